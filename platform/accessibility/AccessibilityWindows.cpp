#include "platform/accessibility/AccessibilityWindows.h"
