#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "sources/block_source.h"

namespace tvn {

// Imported disk images in container formats (VHD fixed and dynamic, VHDX, EWF
// E01), opened as sources. Parsing is strict: every structure is range-checked
// against the file before it is read, checksummed where the format has
// checksums and checked for overlaps. Every refusal is a ToolError whose text
// starts "image container: ".

// What a container records about the disk it holds; empty or 0 when absent.
struct ContainerMetadata {
    std::string diskUuid;                  // VHD unique id, VHDX virtual disk id, E01 set identifier
    std::string creator;                   // VHD creator application, VHDX creator, E01 "av"
    std::uint32_t physicalSectorSize = 0;  // VHDX only
    std::string sourceMd5;                 // E01 hash or digest section, lower-case hex
    std::string sourceSha1;                // E01 digest section
    std::string caseNumber;                // E01 header "c"
    std::string evidenceNumber;            // "n"
    std::string examiner;                  // "e"
    std::string description;               // "a"
    std::string acquiredDate;              // "m", as %Y-%m-%dT%H:%M:%SZ when it is a time

    bool operator==(const ContainerMetadata&) const = default;
};

// Opens path as a container when its first or last bytes or its extension say
// it is one; nullptr for a raw image. Refuses EWF2, logical-evidence and SMART
// files, and every container import while running as root. The sources'
// badBytes is always 0; an E01 set's acquisition errors are its badRegions.
std::unique_ptr<BlockSource> openContainerImage(const std::filesystem::path& path);

// Whether openContainerImage would take path for a container (or refuse it as an
// unsupported one) rather than a raw image; reads only its first and last 512
// bytes, parses nothing. Throws the file errors of openContainerImage.
bool looksLikeContainerImage(const std::filesystem::path& path);

// The container's format word ("vhd-fixed", "vhd-dynamic", "vhdx", "e01"), or
// "raw" for any other source.
std::string containerImageFormat(const BlockSource& source);
// A copy of a container's metadata; an empty record for any other source.
ContainerMetadata containerImageMetadata(const BlockSource& source);

}  // namespace tvn
