/*
 * Defines two interfaces' virtual destructors out of line, which anchors their vtables here.
 */
#include "platform/sidecar/SidecarDevices.h"

namespace platform {

SidecarObject::~SidecarObject() = default;
SidecarDevices::~SidecarDevices() = default;

}  // namespace platform
