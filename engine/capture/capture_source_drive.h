#pragma once

#include <string>

#include "archive/capture_journal.h"
#include "sources/drive_advice.h"
#include "sources/drive_info.h"
#include "util/text.h"

namespace tvn {

// The source identity of a drive record. Inline on purpose: the archive library does
// not link the sources library, so only callers that hold drive records and know the
// drive vocabulary (and link both) compile these.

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

// True when the identity can tell this source from another disk of the same size: a
// serial that is not a bridge's placeholder, or a recorded sample fingerprint.
inline bool captureSourceHasStrongIdentity(const CaptureSourceIdentity& identity) {
    return !isPlaceholderSerial(identity.serial) || !identity.first_sample_sha256.empty() ||
           !identity.last_sample_sha256.empty();
}

// captureSourceMatches against the drive's identity, which has no sample fingerprints.
inline bool captureSourceMatches(const CaptureSourceIdentity& recorded, const DriveInfo& drive,
                                 std::string* why = nullptr) {
    return captureSourceMatches(recorded, captureSourceIdentity(drive), why);
}

}  // namespace tvn
