#include "platform/events/EventMonitors.h"
