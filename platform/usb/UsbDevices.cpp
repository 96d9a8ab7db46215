/*
 * Holds the out-of-line destructors of the two abstract USB interfaces.
 */
#include "platform/usb/UsbDevices.h"

namespace platform {

UsbDevices::~UsbDevices() = default;
UsbDeviceNotifications::~UsbDeviceNotifications() = default;

}  // namespace platform
