#include "platform/login/LoginItems.h"
