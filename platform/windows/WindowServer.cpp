#include "platform/windows/WindowServer.h"
