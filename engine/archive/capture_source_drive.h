#pragma once

#include <string>

#include "archive/capture_journal.h"
#include "sources/drive_info.h"
#include "util/text.h"

namespace tvn {

// The source identity of a drive record. Inline on purpose: the archive library does
// not link the sources library, so only callers that hold drive records (and link
// both) compile these.

// The [source] identity of the drive: number, device path as UTF-8, model, serial,
// bus, size and sector size; both sample fingerprints empty.
inline CaptureSourceIdentity captureSourceIdentity(const DriveInfo& drive) {
    CaptureSourceIdentity identity;
    identity.drive_number = drive.number;
    identity.device_path = pathToUtf8(drive.devicePath);
    identity.model = drive.model;
    identity.serial = drive.serial;
    identity.bus_type = drive.bus;
    identity.size_bytes = drive.sizeBytes;
    identity.sector_size = drive.sectorSize;
    return identity;
}

// captureSourceMatches against the drive's identity, which has no sample fingerprints.
inline bool captureSourceMatches(const CaptureSourceIdentity& recorded, const DriveInfo& drive,
                                 std::string* why = nullptr) {
    return captureSourceMatches(recorded, captureSourceIdentity(drive), why);
}

}  // namespace tvn
