#include "image/registry.h"

#include <gtest/gtest.h>

#include <cstring>

#include "filesystems/drivers.h"
#include "filesystems/file_image_source.h"
#include "support/test_support.h"

namespace tvn {
namespace {

using test::MemoryImageSource;

std::vector<std::byte> sectorWith(std::size_t size, std::size_t at, const char* text) {
    std::vector<std::byte> bytes(size);
    std::memcpy(bytes.data() + at, text, std::strlen(text));
    return bytes;
}

TEST(DriverRegistry, HoldsEveryFamilyInProbeOrder) {
    std::vector<std::string> first;
    for (const FilesystemDriver* driver : filesystemDrivers()) first.push_back(driver->names.at(0));
    const std::vector<std::string> expected{"BitLocker (encrypted; not opened)",
                                            "exFAT",
                                            "NTFS",
                                            "FAT",
                                            "APFS",
                                            "HFS+",
                                            "ext2/3/4",
                                            "Btrfs",
                                            "XFS",
                                            "UDF",
                                            "ISO 9660"};
    EXPECT_EQ(first, expected);
    EXPECT_EQ(filesystemDrivers()[0], &encryptedVolumeDriver());
    EXPECT_EQ(filesystemDrivers()[5], &hfsDriver());
}

TEST(DriverRegistry, FindsDriversByExactName) {
    EXPECT_EQ(driverNamed("HFSX"), &hfsDriver());
    EXPECT_EQ(driverNamed("HFS"), &hfsDriver());
    EXPECT_EQ(driverNamed("hfs+"), nullptr);
    EXPECT_EQ(driverNamed("LUKS (encrypted; not opened)"), &encryptedVolumeDriver());
}

TEST(DriverRegistry, EncryptedVolumesAreRecognisedFirstAndNeverOpened) {
    // An NTFS-looking boot sector that BitLocker took over keeps its jump code.
    std::vector<std::byte> bitlocker = sectorWith(4096, 3, "-FVE-FS-");
    bitlocker[510] = std::byte{0x55};
    bitlocker[511] = std::byte{0xAA};
    MemoryImageSource source(bitlocker);
    EXPECT_EQ(probeFilesystem(source, 0, 4096), "BitLocker (encrypted; not opened)");
    MemoryImageSource luks(sectorWith(4096, 0, "LUKS\xBA\xBE"));
    EXPECT_EQ(probeFilesystem(luks, 0, 4096), "LUKS (encrypted; not opened)");
    EXPECT_EQ(probeFilesystem(luks, 0, 511), "unsupported filesystem");

    ImageVolume volume;
    volume.length = 4096;
    probeVolume(source, volume);
    EXPECT_EQ(volume.probe, FilesystemProbe::recognised);
    EXPECT_EQ(volume.driver, &encryptedVolumeDriver());
    EXPECT_FALSE(filesystemReadable(volume));
    EXPECT_EQ(test::errorOf([&] { openFilesystem(source, volume); }),
              "BitLocker (encrypted; not opened); use whole-image extract or mounting for this volume");
    volume.length = 511;
    probeVolume(luks, volume);
    EXPECT_EQ(volume.probe, FilesystemProbe::unsupported);
    EXPECT_EQ(volume.driver, nullptr);
    EXPECT_EQ(test::errorOf([&] { openFilesystem(luks, volume); }),
              "unsupported filesystem; use whole-image extract or mounting for this volume");
}

TEST(DriverRegistry, UnreadableFirstBytesMakeMetadataUnreadable) {
    MemoryImageSource source(std::vector<std::byte>(8192), {{100, 1}});
    EXPECT_EQ(probeFilesystem(source, 0, 8192), "unreadable filesystem metadata");
    EXPECT_EQ(probeRange(source, 0, 8192).outcome, FilesystemProbe::unreadableMetadata);
    EXPECT_EQ(probeFilesystem(source, 4096, 4096), "unsupported filesystem");
    EXPECT_EQ(probeRange(source, 4096, 4096).outcome, FilesystemProbe::unsupported);
}

TEST(DriverRegistry, ProbesOnlyInsideTheImage) {
    MemoryImageSource source(std::vector<std::byte>(4096));
    EXPECT_EQ(probeFilesystem(source, 4096, 0), "unsupported filesystem");
    EXPECT_EQ(test::errorOf([&] { probeFilesystem(source, 4096, 1); }), "volume outside image bounds");
    EXPECT_EQ(test::errorOf([&] { probeFilesystem(source, 4097, 0); }), "volume outside image bounds");
}

}  // namespace
}  // namespace tvn
