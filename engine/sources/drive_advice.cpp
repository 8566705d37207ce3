/*
 * Turns what is known about a drive into plain sentences for the user: how fast its link can be,
 * what a capture will miss, whether an adapter needs more power, what to confirm first. The advice
 * functions decide from the DriveInfo or UsbLink they are given and return an empty string when
 * they do not apply. driveCapabilityNotes runs most of them over one drive and keeps the non-empty
 * answers in a fixed order, adding notes on the system disk, stacked devices and the bus; for
 * stacked devices it also looks the disk up under the given sysfs roots. Nothing changeable is
 * kept between calls, so the functions can be called in any order.
 */
#include "sources/drive_advice.h"

#include <algorithm>
#include <cstdio>

#include "sources/sysdisk/whole_disk.h"
#include "util/text.h"

namespace tvn {

namespace {

// Ends without a full stop on purpose: emptyDriveAdvice continues it once with ", then look
// again." and once with a new sentence, so a full stop added here would break the first.
constexpr const char* kAdapterPowerSentences =
    "Unpowered (USB-powered) SATA-to-USB adapters only work with 2.5-inch drives; 3.5-inch drives require an "
    "adapter with its own power supply. For an unpowered adapter, connect the SATA end to the drive before "
    "plugging the USB end into the computer. For a powered adapter, plug in the power supply first, then "
    "connect "
    "the SATA end, and finally plug the USB end into the computer. Use a port directly on the computer "
    "rather "
    "than a hub or a front-panel port";

// An empty token counts as contained. The match is case-sensitive, so callers pass text already
// put through upperAscii together with upper-case tokens.
bool containsToken(std::string_view text, std::string_view token) {
    return token.empty() || text.find(token) != std::string_view::npos;
}

std::string trimAsciiWhitespace(std::string_view text) {
    const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && isSpace(text[begin])) ++begin;
    while (end > begin && isSpace(text[end - 1])) --end;
    return std::string(text.substr(begin, end - begin));
}

// Changes only a to z, whatever the locale; other bytes, including those of multi-byte UTF-8
// characters, pass through unchanged.
std::string upperAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// The format must consume exactly one double, since that is all that is passed. The result is cut
// at 63 characters, which the short formats used here do not reach.
std::string formatted(const char* format, double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, format, value);
    return buffer;
}

// Uses decimal megabytes, with one decimal place below 10 so that slow links do not round to a
// misleading figure: 1,250,000 bytes per second gives "1.3 MB/s" or "1.2 MB/s" by rounding,
// 35,400,000 gives "35 MB/s".
std::string megabytesPerSecond(double bytesPerSecond) {
    const double rate = bytesPerSecond / 1000000.0;
    return formatted(rate < 10 ? "%.1f MB/s" : "%.0f MB/s", rate);
}

// Any single sign of USB is enough, because the bus name may say something else while link details
// were still found. A vendor id of 0 counts as not known.
bool isUsbAttached(const DriveInfo& drive) {
    const UsbLink& link = drive.usbLink;
    return drive.bus == "USB" || link.speed != UsbSpeed::unknown || !link.transport.empty() ||
           !link.controllerId.empty() || link.vendorId != 0;
}

// The physical disks beneath a device-mapper or RAID disk, as the user picks them.
std::string describeStores(const std::vector<std::int32_t>& stores, const sysdisk::Roots& roots) {
    // Joins the stores with commas, such as "disk 0 (/dev/sda), disk 1". A store that cannot be
    // described keeps its bare number, so it is still listed.
    std::string text;
    for (const auto number : stores) {
        if (!text.empty()) text += ", ";
        text += "disk " + std::to_string(number);
        if (const auto store = sysdisk::describeWholeDisk(number, roots))
            text += " (" + pathToUtf8(store->devicePath) + ")";
    }
    return text;
}

}  // namespace

// Speaks only for low, full and high speed links; faster or unknown ones get an empty string
// through the default case. Floppies are left out, as are unresponsive drives, whose reported
// values cannot be relied on.
std::string usbLinkAdvice(const DriveInfo& drive) {
    if (drive.unresponsive || drive.mediaKind == MediaKind::floppy) return {};
    const UsbLink& link = drive.usbLink;
    const std::uint64_t rate = usbPracticalReadBytesPerSecond(link.speed);
    std::string timeSentence;
    // Both values must be known: a zero rate would divide by zero, and a zero size would promise a
    // read time for a drive with no medium.
    if (rate != 0 && drive.sizeBytes != 0) {
        const double hours = static_cast<double>(drive.sizeBytes) / static_cast<double>(rate) / 3600.0;
        std::string value;
        // The unit follows the length. With a rate of 40,000,000 bytes per second, 60 GB takes
        // 1,500 seconds, or 0.42 hours, and reads "about 25 minutes"; 2 TB takes 13.9 hours and
        // reads "about 14 hours"; from 48 hours on it is given in days. The floor of 1 keeps a
        // tiny drive from showing "about 0 minutes".
        if (hours < 1.5) {
            value = formatted("about %.0f minutes", std::max(hours * 60.0, 1.0));
        } else if (hours < 48) {
            value = formatted("about %.0f hours", hours);
        } else {
            value = formatted("about %.0f days", hours / 24.0);
        }
        timeSentence = " Reading this whole drive takes " + value + " at that rate.";
    }
    const std::string label = usbSpeedLabel(link.speed);
    const std::string rateText = megabytesPerSecond(static_cast<double>(rate));
    switch (link.speed) {
        case UsbSpeed::low:
        case UsbSpeed::full: {
            std::string text =
                "Connected at " + label + ", which reads at about " + rateText + " at best." + timeSentence;
            // Only a definite "no" lets the text say that the device itself is the limit. When the
            // answer is unknown or yes, the user is sent to check the hub, cable and port instead.
            if (link.deviceSupportsFasterLink.has_value() && !*link.deviceSupportsFasterLink) {
                text +=
                    " This device only supports USB 1.1, so another port or cable will not make it faster.";
            } else {
                text +=
                    " Some small devices only support USB 1.1, but on a drive or card reader this usually "
                    "means an "
                    "old hub, a worn cable or a loose plug somewhere in the path. Plug it into a port "
                    "directly on "
                    "the computer and look again.";
            }
            return text;
        }
        case UsbSpeed::high:
            return "Connected at " + label + ", which limits reading to about " + rateText + "." +
                   timeSentence +
                   " If the enclosure or adapter is USB 3, a USB 3 port (often blue, or marked SS) and a USB "
                   "3 cable "
                   "with no hub in between would read it several times faster.";
        default:
            return {};
    }
}

std::string sharedUsbControllerAdvice(const UsbLink& source, const UsbLink& destination) {
    // An empty id means the controller is not known. Testing the source for it first keeps two
    // unknown controllers from comparing equal; an unknown destination then fails the comparison
    // by itself.
    if (source.controllerId.empty() || source.controllerId != destination.controllerId) return {};
    return "The source drive and the archive destination are on the same USB controller, so every byte read "
           "crosses it twice and both share its bandwidth; expect the capture to run slower than either "
           "drive "
           "could alone. If both are bus-powered on one hub, they also share its power, which is a common "
           "cause of "
           "drives dropping off mid-capture. A destination on another controller (a port on the other side "
           "of the "
           "computer, or an internal disk) avoids both.";
}

// Judges which side was the bottleneck by comparing the average rate with the practical rate of
// the link. Without a known link rate it gives the average alone.
std::string readSpeedSummary(std::uint64_t bytesRead, double seconds, const UsbLink& link) {
    // Written as !(seconds > 0) so that a NaN duration is refused along with zero and negative
    // ones.
    if (bytesRead == 0 || !(seconds > 0)) return {};
    const double rate = static_cast<double>(bytesRead) / seconds;
    std::string text = "Average read speed " + megabytesPerSecond(rate);
    if (link.speed == UsbSpeed::unknown || usbPracticalReadBytesPerSecond(link.speed) == 0) return text + ".";
    text += " over " + usbSpeedLabel(link.speed);
    if (!link.transport.empty()) text += " " + link.transport;
    // Reaching 80% of the practical rate counts as link-limited. For a practical rate of
    // 40,000,000 bytes per second the line lies at 32,000,000: an average of 33 MB/s blames the
    // connection, 30 MB/s the drive or its adapter.
    const double threshold = static_cast<double>(usbPracticalReadBytesPerSecond(link.speed)) * 0.8;
    if (rate >= threshold) {
        text += ": the connection was the limit";
        // A faster port is suggested only for the three slow speeds; on a faster link the text
        // stops at naming the limit.
        if (link.speed == UsbSpeed::low || link.speed == UsbSpeed::full || link.speed == UsbSpeed::high)
            text += "; a faster port would have finished sooner";
        text += ".";
    } else {
        text += ": the drive or its adapter set the pace, not the link.";
    }
    return text;
}

// The media kinds are tested before the removable flag, so a floppy or optical drive that is also
// removable gets its specific text rather than the general one.
std::string removableCaptureAdvice(const DriveInfo& drive) {
    if (drive.mediaKind == MediaKind::floppy)
        return "Floppy capture preserves the sectors exposed by the drive. Flux, unusual track layouts and "
               "copy "
               "protection require specialist hardware.";
    if (drive.mediaKind == MediaKind::optical)
        return "Optical capture preserves the data sectors exposed by the drive. Audio tracks, subchannels "
               "and copy "
               "protection are not preserved; use a specialist disc-imaging tool for those.";
    if (drive.removable)
        return "Removable media is captured through the sectors exposed by its adapter. Audio tracks, copy "
               "protection and floppy flux are not preserved.";
    return {};
}

// Decides by USB vendor and product id where the vendor is listed, and by words in the model name
// otherwise. A listed vendor settles the matter: a product ruled out in the switch returns false
// without the model being looked at.
bool isLikelySataToUsbAdapter(const DriveInfo& drive) {
    if (drive.mediaKind == MediaKind::optical || drive.mediaKind == MediaKind::floppy) return false;
    if (!isUsbAttached(drive)) return false;
    const std::uint16_t vendor = drive.usbLink.vendorId;
    const std::uint16_t product = drive.usbLink.productId;
    switch (vendor) {
        // The first vendor accepts only the products named, while the next two accept everything
        // except the products named. A new id must be added in the matching sense.
        case 0x04FC:
            return product == 0x0C15 || product == 0x0C25;
        case 0x152D:
            return product != 0x0583 && product != 0xA583;
        case 0x174C:
            return product != 0x2362 && product != 0x2364 && product != 0x2464;
        case 0x13FD:
        case 0x14B0:
        case 0x1F75:
        case 0x2109:
            return true;
        default:
            break;
    }
    // Reached only for vendors not listed above, including a vendor id of 0. The name is
    // upper-cased because the tokens are.
    const std::string model = upperAscii(drive.model);
    static constexpr std::string_view kTokens[] = {"ASMT",        "ASM105",      "ASM115",   "ASM213",
                                                   "ASM223",      "ASM235",      "JMICRON",  "VL71",
                                                   "USB312SAT",   "USB3S2SAT",   "USB-SATA", "USB TO SATA",
                                                   "SATA TO USB", "SATA BRIDGE", "SATA/USB", "USB/SATA"};
    for (const auto token : kTokens)
        if (containsToken(model, token)) return true;
    // "JMS578" in the model counts as an adapter, "JMS583" does not, which is why the shorter
    // token is kept out of the table and tested with its exception.
    return containsToken(model, "JMS5") && !containsToken(model, "JMS583");
}

// Requires a size of zero, where sataAdapterAdvice requires a non-zero one, so a drive never gets
// both texts. The cases run from the most specific cause to the most general.
std::string emptyDriveAdvice(const DriveInfo& drive) {
    if (drive.sizeBytes != 0 || drive.unresponsive) return {};
    if (drive.mediaKind == MediaKind::floppy) return "The drive reports no disk. Insert one and look again.";
    if (drive.mediaKind == MediaKind::optical)
        return "The drive reports no disc. Insert one, wait for the drive to stop spinning up, and look "
               "again.";
    if (isLikelySataToUsbAdapter(drive))
        return std::string(
                   "This looks like a SATA-to-USB adapter, but it reports a size of zero — the adapter is "
                   "answering while no drive behind it has started. ") +
               kAdapterPowerSentences +
               ", then look again. If the drive clicks, buzzes or stays silent with enough power, the drive "
               "itself "
               "may have failed.";
    const std::string first = drive.removable
                                  ? "The device reports a size of zero. For a card reader that means no "
                                    "card is inserted, or the card is not seated. "
                                  : "The device reports a size of zero. ";
    return first +
           "For a hard drive in a SATA-to-USB adapter or enclosure, it usually means the adapter is "
           "answering while "
           "the drive behind it did not start, most often for want of power. " +
           kAdapterPowerSentences +
           ". If the drive clicks, buzzes or stays silent with enough power, the drive itself may have "
           "failed.";
}

std::string sataAdapterAdvice(const DriveInfo& drive) {
    if (drive.unresponsive || drive.sizeBytes == 0 || !isLikelySataToUsbAdapter(drive)) return {};
    return "This drive appears to be connected through a SATA-to-USB adapter. Unpowered (USB-powered) "
           "SATA-to-USB "
           "adapters only work with 2.5-inch drives; 3.5-inch drives require an adapter with its own power "
           "supply. "
           "When connecting or swapping drives: with an unpowered adapter, plug the SATA end into the drive "
           "before "
           "plugging the USB end into the computer; with a powered adapter, plug in the power supply first, "
           "then "
           "connect the SATA end, and finally plug the USB end into the computer.";
}

// Whitespace around the serial and letter case do not matter. An empty serial counts as a
// placeholder.
bool isPlaceholderSerial(std::string_view serial) {
    const std::string s = upperAscii(trimAsciiWhitespace(serial));
    if (s.empty()) return true;
    // Zeros alone or Fs alone are refused at any length, even a single character; other repeated
    // characters need the length test below.
    if (s.find_first_not_of('0') == std::string::npos || s.find_first_not_of('F') == std::string::npos)
        return true;
    // One character repeated eight times or more is refused, so "11111111" is a placeholder and
    // "1111111" is not. Reading s[0] relies on the empty case having returned already.
    if (s.size() >= 8 && s.find_first_not_of(s[0]) == std::string::npos) return true;
    // These patterns count anywhere in the serial, while the counting sequences below must be the
    // whole of it, so a longer serial that merely begins with one is kept.
    if (containsToken(s, "AAAABBBBCCCC") || containsToken(s, "CCCCBBBBAAAA")) return true;
    return s == "0123456789AB" || s == "0123456789ABCDEF" || s == "123456789012" || s == "1234567890123456";
}

// Relies on the serialIsPlaceholder flag already set in the DriveInfo and does not examine the
// serial again.
std::string bridgeSerialAdvice(const DriveInfo& drive) {
    if (!drive.serialIsPlaceholder || drive.unresponsive || drive.sizeBytes == 0) return {};
    return "The USB adapter reported a placeholder or adapter serial instead of the drive's own serial "
           "number, and "
           "did not answer direct pass-through queries for the drive behind it.";
}

// The bus names must match exactly, including case. A USB device counts as flash only when its
// media kind says solid state.
bool isFlashMedia(MediaKind kind, std::string_view bus) {
    return kind == MediaKind::solidState || bus == "SD" || bus == "MMC" || bus == "NVMe";
}

bool isFlashMedia(const DriveInfo& drive) { return isFlashMedia(drive.mediaKind, drive.bus); }

std::string flashRetentionAdvice(bool flash, std::optional<std::uint32_t> enduranceUsedPercent) {
    if (!flash) return {};
    std::string text =
        "Flash memory keeps its contents only while it is powered from time to time. A consumer SSD, memory "
        "card "
        "or USB stick left unplugged can lose data within one to three years, sooner if it was heavily used "
        "or "
        "stored somewhere warm. Read it this year rather than later.";
    if (enduranceUsedPercent) {
        // Endurance use may reach or pass 100, so 99 is printed as a percentage while 100 and 130
        // both get the sentence for fully used endurance.
        if (*enduranceUsedPercent < 100)
            text += " This drive reports " + std::to_string(*enduranceUsedPercent) +
                    "% of its rated write endurance used.";
        else
            text +=
                " This drive reports all of its rated write endurance used, so its retention is at its "
                "shortest.";
    }
    return text;
}

// Builds the notes in the order they are shown. Only a responsive drive gets the notes after the
// early return, and it always ends with the filesystem note.
std::vector<std::string> driveCapabilityNotes(const DriveInfo& drive, const sysdisk::Roots& roots) {
    std::vector<std::string> notes;
    // Drops empty strings, which lets the advice functions be called without testing first whether
    // they apply.
    const auto add = [&notes](std::string text) {
        if (!text.empty()) notes.push_back(std::move(text));
    };
    add(removableCaptureAdvice(drive));
    add(emptyDriveAdvice(drive));
    add(sataAdapterAdvice(drive));
    add(bridgeSerialAdvice(drive));
    add(usbLinkAdvice(drive));
    // Stops here because the remaining notes would rest on values that cannot be relied on. Of the
    // calls above, only removableCaptureAdvice can have added anything for such a drive.
    if (drive.unresponsive) {
        add("device did not answer queries within the enumeration deadline; power-cycle or reconnect it "
            "before use "
            "— nothing reported for it is reliable");
        return notes;
    }
    // The unknown state is tested first: while the root disk cannot be traced, isSystemDrive says
    // nothing dependable, and the wider warning must win.
    if (drive.systemDiskUnknown) {
        add("could not determine which disk hosts Linux (the root filesystem could not be traced to a whole "
            "disk) — "
            "every disk is treated as potentially the system disk until that clears");
    } else if (drive.isSystemDrive) {
        add("system disk: hosts the running Linux or is its physical store (a device-mapper or RAID root "
            "device and "
            "the disks beneath it are the same drive); live imaging may not be application-consistent; use "
            "--allow-system-drive only intentionally");
    }
    // A disk that cannot be described, or that is not synthesized, gets no note here.
    if (const auto disk = sysdisk::describeWholeDisk(drive.number, roots); disk && disk->synthesized) {
        // The stores are named as the better thing to archive only when the chain down to them is
        // known; otherwise the user is asked to find the physical drive.
        if (disk->providerChainKnown) {
            const std::string stores = describeStores(disk->physicalStores, roots);
            add("synthesized disk: a device-mapper or RAID device carried by " + stores +
                ". Archiving it captures the device's bytes only; to preserve the whole physical drive, "
                "including "
                "its partition table and any other volumes, archive " +
                stores + " instead");
        } else {
            add("synthesized disk (device-mapper or RAID device) whose physical store could not be resolved: "
                "confirm "
                "which physical drive carries it before archiving");
        }
    }
    if (drive.removable) add("removable drive: confirm power/cable stability before long archive runs");
    // At most one bus note is added. Other known buses, such as SD or NVMe, need none.
    if (drive.bus == "Disk Image") {
        add("disk image attached as a loop device: useful for tests; archive captures the image's bytes as "
            "attached");
    } else if (drive.bus == "Virtual") {
        add("virtual disk: archive captures the exposed virtual disk, not whatever provides it");
    } else if (drive.bus.empty() || drive.bus == "Unknown") {
        add("bus type unknown: confirm this is the intended disk before archiving");
    } else if (drive.bus == "USB") {
        add("USB bridge: the model and serial shown may be the bridge's rather than the drive's, and "
            "SMART/NVMe "
            "evidence through a bridge is usually unavailable on Linux");
    }
    // No endurance figure is at hand here, so the note carries the general retention warning
    // without the wear sentence.
    add(flashRetentionAdvice(isFlashMedia(drive), std::nullopt));
    add(filesystemPreservationNote());
    return notes;
}

const std::string& filesystemPreservationNote() {
    // Built on the first call and kept until the program ends, so callers may hold on to the
    // returned reference.
    static const std::string note =
        "FileVault/APFS/HFS+/exFAT/NTFS and unsupported filesystems are preserved as raw bytes; mounting or "
        "indexing the image may require another OS or tool (Linux mounts journaled HFS+ read-only, and APFS "
        "is fully readable only on macOS)";
    return note;
}

// True as soon as one name calls for the note; an empty list gives false.
bool filesystemPreservationNoteApplies(const std::vector<std::string>& filesystems) {
    for (const std::string& name : filesystems) {
        // Matched as case-sensitive prefixes, so "HFS" also covers "HFS+" and any suffix after a
        // family name is accepted, while "FAT32" does not match "exFAT".
        for (const std::string_view family : {"APFS", "HFS", "exFAT", "NTFS"}) {
            if (name.starts_with(family)) return true;
        }
        // "encrypted" may stand anywhere in the name but must be lower case; the other two must be
        // the whole name. If the wording of these names changes where they are produced, it must
        // change here too.
        if (name.find("encrypted") != std::string::npos || name == "unsupported filesystem" ||
            name == "unreadable filesystem metadata")
            return true;
    }
    return false;
}

}  // namespace tvn
