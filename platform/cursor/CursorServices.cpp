#include "platform/cursor/CursorServices.h"
