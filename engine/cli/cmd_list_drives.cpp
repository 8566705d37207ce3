/*
 * Takes one list from enumerateDrives and shows it in one of two forms. In porcelain mode
 * emitDriveEvent turns each drive into an event, working out the advice texts as it goes.
 * Otherwise printLine lays out a header and a row per drive, with flagsOf condensing the drive's
 * states into the last column.
 */
#include "cli/cmd_list_drives.h"

#include <cstdio>
#include <iostream>
#include <string>

#include "sources/drive_advice.h"
#include "sources/drive_enumeration.h"
#include "util/porcelain.h"
#include "util/text.h"

namespace tvn {
namespace {

void emitDriveEvent(const DriveInfo& drive) {
    porcelain::Event("drive")
        .field("number", static_cast<int>(drive.number))
        .field("model", drive.model)
        .field("serial", drive.serial)
        .field("bus", drive.bus)
        .field("size_bytes", drive.sizeBytes)
        .field("sector_size", static_cast<std::uint64_t>(drive.sectorSize))
        .field("removable", drive.removable)
        .field("is_system_drive", drive.isSystemDrive)
        .field("unresponsive", drive.unresponsive)
        .field("media", mediaKindName(drive.mediaKind))
        .field("retention_advice", flashRetentionAdvice(isFlashMedia(drive), std::nullopt))
        .field("usb_speed", usbSpeedName(drive.usbLink.speed))
        .field("usb_transport", drive.usbLink.transport)
        .field("usb_advice", usbLinkAdvice(drive))
        .field("empty_advice", emptyDriveAdvice(drive))
        .field("adapter_advice", sataAdapterAdvice(drive))
        .field("notes", driveCapabilityNotes(drive))
        .emit();
}

// Each flag carries its own trailing space, so they join without separators: a system drive on a
// high-speed link gives "SYSTEM USB2-LINK ". Speeds other than low, full and high add nothing.
std::string flagsOf(const DriveInfo& drive) {
    std::string flags;
    if (drive.isSystemDrive) flags += "SYSTEM ";
    if (drive.removable) flags += "REMOVABLE ";
    if (drive.unresponsive) flags += "NO-RESPONSE ";
    if (drive.usbLink.speed == UsbSpeed::high) flags += "USB2-LINK ";
    if (drive.usbLink.speed == UsbSpeed::low || drive.usbLink.speed == UsbSpeed::full) flags += "USB1-LINK ";
    return flags;
}

// The first snprintf only measures, the second fills. The measured length leaves out the
// terminator, hence size() + 1. A negative length, a formatting error, ends as an empty line.
// Strings must come as char pointers, since the values pass through C varargs.
void printLine(const char* format, auto... values) {
    const int length = std::snprintf(nullptr, 0, format, values...);
    std::string line(static_cast<std::size_t>(length > 0 ? length : 0), '\0');
    std::snprintf(line.data(), line.size() + 1, format, values...);
    std::cout << line;
}

}  // namespace

int cmdListDrives(const Words&) {
    const auto drives = enumerateDrives();
    // Without drives this mode emits no event at all; the "no drives" text belongs to the table.
    if (porcelain::enabled()) {
        for (const auto& drive : drives) emitDriveEvent(drive);
        return 0;
    }
    if (drives.empty()) {
        std::cout << "(no drives found)\n";
    } else {
        printLine("%-5s %-8s %-10s %-20s %-28s %s\n", "NUM", "SIZE", "BUS", "SERIAL", "MODEL", "FLAGS");
        // The temporaries behind c_str() live until printLine returns. Column widths are minimums,
        // so a long model pushes FLAGS to the right uncut.
        for (const auto& drive : drives)
            printLine("%-5d %-8s %-10s %-20s %-28s %s\n", static_cast<int>(drive.number),
                      humanSize(drive.sizeBytes).c_str(), drive.bus.c_str(), drive.serial.c_str(),
                      drive.model.c_str(), flagsOf(drive).c_str());
    }
    std::cout.flush();
    return 0;
}

}  // namespace tvn
