#include "image/registry.h"

#include <cstring>

#include "filesystems/drivers.h"
#include "util/errors.h"

namespace tvn {

namespace {

std::string probeEncrypted(ImageSource& source, std::uint64_t offset, std::uint64_t length) {
    if (length < 512) return {};
    const std::vector<std::byte> sector = source.read(offset, 512, false);
    if (std::memcmp(sector.data() + 3, "-FVE-FS-", 8) == 0) return "BitLocker (encrypted; not opened)";
    if (std::memcmp(sector.data(), "LUKS", 4) == 0) return "LUKS (encrypted; not opened)";
    return {};
}

}  // namespace

const FilesystemDriver& encryptedVolumeDriver() {
    static const FilesystemDriver driver{
        .names = {"BitLocker (encrypted; not opened)", "LUKS (encrypted; not opened)"},
        .probe = probeEncrypted,
        .open = nullptr,
        .coexistsWithPartitionTable = false};
    return driver;
}

const std::vector<const FilesystemDriver*>& filesystemDrivers() {
    static const std::vector<const FilesystemDriver*> drivers{&encryptedVolumeDriver(),
                                                              &exfatDriver(),
                                                              &ntfsDriver(),
                                                              &fatDriver(),
                                                              &apfsDriver(),
                                                              &hfsDriver(),
                                                              &extDriver(),
                                                              &btrfsDriver(),
                                                              &xfsDriver(),
                                                              &udfDriver(),
                                                              &iso9660Driver()};
    return drivers;
}

const FilesystemDriver* driverNamed(const std::string& name) {
    for (const FilesystemDriver* driver : filesystemDrivers())
        for (const char* candidate : driver->names)
            if (name == candidate) return driver;
    return nullptr;
}

ProbeResult probeRange(ImageSource& source, std::uint64_t offset, std::uint64_t length) {
    if (offset > source.size() || length > source.size() - offset)
        throw ToolError("volume outside image bounds");
    ProbeResult result;
    for (const FilesystemDriver* driver : filesystemDrivers()) {
        if (driver->probe == nullptr) continue;
        try {
            std::string name = driver->probe(source, offset, length);
            if (!name.empty()) return {FilesystemProbe::recognised, driver, std::move(name)};
        } catch (const CancelledError&) {
            throw;
        } catch (const ToolError&) {
            result.outcome = FilesystemProbe::unreadableMetadata;
        }
    }
    return result;
}

void probeVolume(ImageSource& source, ImageVolume& volume) {
    ProbeResult result = probeRange(source, volume.offset, volume.length);
    volume.filesystem = probeText(result);
    volume.probe = result.outcome;
    volume.driver = result.driver;
}

std::string probeText(const ProbeResult& result) {
    switch (result.outcome) {
        case FilesystemProbe::recognised:
            return result.name;
        case FilesystemProbe::unreadableMetadata:
            return "unreadable filesystem metadata";
        case FilesystemProbe::unsupported:
            break;
    }
    return "unsupported filesystem";
}

std::string probeFilesystem(ImageSource& source, std::uint64_t offset, std::uint64_t length) {
    return probeText(probeRange(source, offset, length));
}

bool filesystemReadable(const ImageVolume& volume) {
    return volume.driver != nullptr && volume.driver->open != nullptr;
}

std::unique_ptr<FilesystemReader> openFilesystem(ImageSource& source, const ImageVolume& volume) {
    if (!filesystemReadable(volume))
        throw ToolError(volume.filesystem + "; use whole-image extract or mounting for this volume");
    std::unique_ptr<FilesystemReader> reader = volume.driver->open(source, volume);
    if (!reader) throw ToolError("filesystem driver returned no reader");
    return reader;
}

}  // namespace tvn
