#include "platform/usb/UsbDevices.h"

namespace platform {

UsbDevices::~UsbDevices() = default;

}  // namespace platform
