#include "platform/hotkeys/HotKeys.h"
