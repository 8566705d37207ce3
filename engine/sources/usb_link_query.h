#pragma once

#include <cstdint>
#include <optional>

#include "sources/drive_info.h"
#include "sources/sysdisk/sysfs.h"

namespace tvn {

// How a whole disk is attached over USB, read from sysfs only (the device is never
// touched): the link speed of the drive's USB device, the mass-storage transport
// (UASP for the uas driver, BOT for usb-storage), its vendor and product ids, and
// the host controller it hangs from ("pci-" and the PCI function above the root
// hub, or the controller's bus and name). Sets deviceSupportsFasterLink only to
// false, for a low- or full-speed device that declares a USB version below 2.0.
// None for a negative number, an unknown disk, a disk not on USB, or when nothing
// about the link could be read. Never throws.
std::optional<UsbLink> queryUsbLink(std::int32_t number, const sysdisk::Roots& roots = {});

}  // namespace tvn
