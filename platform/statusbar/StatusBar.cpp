#include "platform/statusbar/StatusBar.h"
