#include "platform/spaces/DesktopPictures.h"
#include "platform/spaces/SpacesServices.h"
