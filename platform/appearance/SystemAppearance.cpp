#include "platform/appearance/SystemAppearance.h"
