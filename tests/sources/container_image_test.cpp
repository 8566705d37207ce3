/*
 * Compares what the container reader delivers with qemu-img's own view of the same images, then
 * checks how image files are described, recognised and reopened from a stored record. Tests create
 * their files first and take on an unprivileged identity only for the calls under test, because
 * container imports are refused for root and qemu-img needs to write to the folder.
 * openContainerImage has three results that the tests keep apart: a source for a container, null
 * for a raw file and an error for a container it can't accept. openDriveSource builds on the
 * record made by describeImageFile, which is why the last test changes the files between the two
 * calls.
 */
#include "sources/container_image.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <string>

#include "sources/block_source.h"
#include "sources/image_file_source.h"
#include "sources/image_fixture.h"
#include "sources/unprivileged.h"
#include "support/runs_as_root.h"
#include "support/test_support.h"
#include "util/errors.h"
#include "util/text.h"

namespace tvn {
namespace {

using test::runTool;

using test::errorOf;

// Every byte of a source, read front to back in 16 MiB requests.
std::string readAll(BlockSource& source) {
    // Reading starts at the source's current position and moves it, so the result is the whole
    // disk only for a source that has just been opened or was set back to 0. A read of 0 bytes
    // ends the loop.
    std::string all;
    AlignedBuffer buffer(16u << 20, sourceBufferAlignment(source.sectorSize()));
    while (const std::uint64_t n = source.read(buffer.data(), buffer.size()))
        all.append(reinterpret_cast<const char*>(buffer.data()), n);
    return all;
}

// The format is named instead of probed, so qemu-img can't take a damaged or unusual file for a
// raw one. If the size isn't found, the test is marked as failed and 0 is returned, which keeps
// the conversion of an empty match from throwing.
std::uint64_t qemuVirtualSize(const std::filesystem::path& image, const std::string& format) {
    const auto info = test::runCommand({"qemu-img", "info", "-f", format, "--output=json", image.string()});
    EXPECT_EQ(info.status, 0) << info.err;
    std::smatch match;
    EXPECT_TRUE(std::regex_search(info.out, match, std::regex("\"virtual-size\": ([0-9]+)"))) << info.out;
    return match.empty() ? 0 : std::stoull(match[1]);
}

std::string qemuToRaw(const test::TempDir& dir, const std::filesystem::path& image,
                      const std::string& format) {
    // The same export file is reused on each call; the bytes are returned by value, so an earlier
    // result outlives the next export.
    const auto out = dir / "qemu-export.raw";
    runTool({"qemu-img", "convert", "-f", format, "-O", "raw", image.string(), out.string()});
    return test::readFile(out);
}

// Needs at least 16 bytes and prints them in stored order, with no swapping of the first groups.
// The 32 digits are split 8-4-4-4-12.
std::string hexUuid(const std::string& bytes) {
    const std::string hex = toHex(bytes.data(), 16);
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) +
           "-" + hex.substr(20);
}

// Each variant is checked twice: against qemu-img's export for the exact bytes, and against the
// raw disk the image was made from.
TEST(VhdImage, QemuFixedAndDynamicImagesReadLikeTheirRawDisk) {
    test::TempDir dir;
    const auto raw = test::makeExt4Image(dir);
    const std::string rawBytes = test::readFile(raw);
    const struct {
        const char* options;
        const char* format;
        bool exactSize;       // without force_size qemu rounds the size up to a CHS geometry
        const char* creator;  // qemu marks exact-size images with a creator of its own
    } cases[] = {{"subformat=fixed", "vhd-fixed", false, "qemu"},
                 {"subformat=dynamic", "vhd-dynamic", false, "qemu"},
                 {"subformat=fixed,force_size=on", "vhd-fixed", true, "qem2"},
                 {"subformat=dynamic,force_size=on", "vhd-dynamic", true, "qem2"}};
    for (const auto& c : cases) {
        const auto vhd = dir / "disk.vhd";
        std::filesystem::remove(vhd);
        runTool(
            {"qemu-img", "convert", "-f", "raw", "-O", "vpc", "-o", c.options, raw.string(), vhd.string()});
        // qemu-img's answers and the footer are collected before the guard below changes the
        // identity.
        const std::uint64_t qemuSize = qemuVirtualSize(vhd, "vpc");
        const std::string qemuBytes = qemuToRaw(dir, vhd, "vpc");
        const std::string footer = test::readFile(vhd).substr(std::filesystem::file_size(vhd) - 512);

        test::RunUnprivileged user(dir.path());
        const auto source = openContainerImage(vhd);
        ASSERT_TRUE(source) << c.options;
        EXPECT_EQ(containerImageFormat(*source), c.format) << c.options;
        EXPECT_EQ(source->size(), qemuSize) << c.options;
        EXPECT_EQ(source->sectorSize(), 512u);
        const ContainerMetadata meta = containerImageMetadata(*source);
        EXPECT_EQ(meta.creator, c.creator) << c.options;
        // The UUID is bytes 68 to 83 of the footer, the last 512 bytes of the file.
        EXPECT_EQ(meta.diskUuid, hexUuid(footer.substr(68, 16))) << c.options;
        const std::string bytes = readAll(*source);
        // Compared inside EXPECT_TRUE so that a mismatch prints the options and not megabytes of
        // disk content.
        EXPECT_TRUE(bytes == qemuBytes) << c.options << ": differs from qemu-img convert -O raw";
        if (c.exactSize) {
            EXPECT_TRUE(bytes == rawBytes) << c.options << ": differs from the raw disk";
        } else {
            // The rounded-up disk is longer than the raw one, so only the common start can be
            // equal.
            EXPECT_TRUE(bytes.substr(0, rawBytes.size()) == rawBytes) << c.options;
        }
        EXPECT_EQ(source->badBytes(), 0u);
        EXPECT_TRUE(source->badRegions().empty());
    }
}

// A fixed image whose data part was cut short: qemu-img reads what the file
// holds (and then its footer and zeros as disk bytes); we read the same bytes
// as far as the data goes and the rest as unreadable, recorded as such.
TEST(VhdImage, AFixedDiskCutShortReadsItsMissingTailAsUnreadable) {
    test::TempDir dir;
    const auto raw = test::makeExt4Image(dir, 4u << 20, 1000);
    const auto whole = dir / "whole.vhd";
    runTool({"qemu-img", "convert", "-f", "raw", "-O", "vpc", "-o", "subformat=fixed,force_size=on",
             raw.string(), whole.string()});
    const std::string bytes = test::readFile(whole);
    const std::string footer = bytes.substr(bytes.size() - 512);
    // With an exact-size fixed image, everything before the footer is disk data, so this is also
    // the logical size: 4 MiB, or 4194304 bytes.
    const std::uint64_t disk = bytes.size() - 512;
    // The first cut drops 100 whole sectors, 51200 bytes. The second keeps 1000 bytes and so ends
    // inside the second sector, which shows that readable data is counted in bytes.
    for (const std::uint64_t kept : {disk - 512 * 100, std::uint64_t{1000}}) {
        const auto vhd = dir / "cut.vhd";
        // The intact footer goes straight after the shortened data and still declares the full
        // size; the gap between the two is the missing tail.
        test::writeFile(vhd, bytes.substr(0, kept) + footer);
        std::string qemuBytes;
        if (kept % 512 == 0) {  // qemu-img refuses a file that is no whole number of sectors
            EXPECT_EQ(qemuVirtualSize(vhd, "vpc"), disk);
            qemuBytes = qemuToRaw(dir, vhd, "vpc");
        }

        test::RunUnprivileged user(dir.path());
        const auto source = openContainerImage(vhd);
        ASSERT_TRUE(source) << kept;
        EXPECT_EQ(source->size(), disk);
        const std::string read = readAll(*source);
        ASSERT_EQ(read.size(), disk);
        EXPECT_TRUE(read.substr(0, kept) == bytes.substr(0, kept)) << kept;
        if (!qemuBytes.empty()) {
            EXPECT_TRUE(read.substr(0, kept) == qemuBytes.substr(0, kept));
        }
        // Unreadable bytes are delivered as zeros, so the disk keeps its full length. Only the
        // record checked next tells them from real zeros.
        EXPECT_TRUE(read.substr(kept) == std::string(disk - kept, '\0')) << kept;
        ASSERT_EQ(source->badRegions().size(), 1u);
        // The bad region starts exactly where the data stops. For the second cut that is offset
        // 1000 with length 4193304, not rounded to a sector and not split into pieces.
        EXPECT_EQ(source->badRegions()[0].offset, kept);
        EXPECT_EQ(source->badRegions()[0].length, disk - kept);
        EXPECT_EQ(source->badBytes(), disk - kept);
    }
}

TEST(VhdxImage, QemuImagesReadLikeTheirRawDisk) {
    test::TempDir dir;
    const auto raw = test::makeExt4Image(dir);
    const std::string rawBytes = test::readFile(raw);
    // The creator text in a VHDX includes the qemu version, so it is asked for here instead of
    // being fixed in the test. The result must stay alive through the loop, as match points into
    // its output.
    const auto version = test::runCommand({"qemu-img", "--version"});
    std::smatch match;
    ASSERT_TRUE(std::regex_search(version.out, match, std::regex("version ([0-9.]+)")));
    // The options vary how blocks are stored and how zero blocks are marked; the logical content
    // has to be the same for all four.
    for (const char* options : {"subformat=dynamic", "subformat=dynamic,block_size=1M", "subformat=fixed",
                                "subformat=dynamic,block_state_zero=off"}) {
        const auto vhdx = dir / "disk.vhdx";
        std::filesystem::remove(vhdx);
        runTool(
            {"qemu-img", "convert", "-f", "raw", "-O", "vhdx", "-o", options, raw.string(), vhdx.string()});
        const std::uint64_t qemuSize = qemuVirtualSize(vhdx, "vhdx");

        test::RunUnprivileged user(dir.path());
        const auto source = openContainerImage(vhdx);
        ASSERT_TRUE(source) << options;
        EXPECT_EQ(containerImageFormat(*source), "vhdx");
        EXPECT_EQ(source->size(), qemuSize) << options;
        EXPECT_EQ(source->sectorSize(), 512u);
        const ContainerMetadata meta = containerImageMetadata(*source);
        EXPECT_EQ(meta.creator, "QEMU v" + match[1].str()) << options;
        // Either size is accepted, so the test doesn't depend on which one qemu-img writes.
        EXPECT_TRUE(meta.physicalSectorSize == 512 || meta.physicalSectorSize == 4096)
            << meta.physicalSectorSize;
        EXPECT_TRUE(std::regex_match(meta.diskUuid, std::regex("[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}")))
            << meta.diskUuid;
        EXPECT_TRUE(readAll(*source) == rawBytes) << options;
    }
}

TEST(ImageFile, DescribesRawFilesAndContainers) {
    test::TempDir dir;
    const auto raw = test::makeExt4Image(dir);
    const auto vhdx = dir / "disk.vhdx";
    runTool({"qemu-img", "convert", "-f", "raw", "-O", "vhdx", raw.string(), vhdx.string()});
    // 1000 bytes are no whole number of sectors, and the description must still report the file's
    // exact size.
    test::writeFile(dir / "small.bin", std::string(1000, 'x'));
    std::filesystem::create_directory(dir / "folder");
    test::writeFile(dir / "empty.img", "");

    test::RunUnprivileged user(dir.path());
    const DriveInfo plain = describeImageFile(dir / "small.bin");
    // An image file has no drive number, which -1 stands for; the bus text is what marks the
    // record as an image.
    EXPECT_EQ(plain.number, -1);
    EXPECT_EQ(plain.devicePath, dir / "small.bin");
    EXPECT_EQ(plain.model, "small.bin");
    EXPECT_EQ(plain.bus, "ImageFile");
    EXPECT_TRUE(isImageFileSource(plain));
    EXPECT_EQ(plain.sizeBytes, 1000u);
    EXPECT_EQ(plain.sectorSize, 512u);
    EXPECT_EQ(plain.containerFormat, "raw");
    EXPECT_TRUE(plain.diskUuid.empty() && plain.creator.empty());

    const DriveInfo container = describeImageFile(vhdx);
    EXPECT_EQ(container.containerFormat, "vhdx");
    // For a container the size is that of the disk inside, equal to the raw image, and not the
    // length of the container file.
    EXPECT_EQ(container.sizeBytes, std::filesystem::file_size(raw));
    EXPECT_EQ(container.model, "disk.vhdx");
    EXPECT_FALSE(container.diskUuid.empty());
    EXPECT_EQ(container.physicalSectorSize == 512 || container.physicalSectorSize == 4096, true);

    DriveInfo drive;
    // Only the exact spelling "ImageFile" counts, so the comparison must not ignore case.
    drive.bus = "imagefile";
    EXPECT_FALSE(isImageFileSource(drive));

    EXPECT_EQ(errorOf([&] { describeImageFile(dir / "folder"); }),
              "the image path is a folder, not an image file: " + (dir / "folder").string());
    EXPECT_EQ(errorOf([&] { describeImageFile(dir / "absent.img"); }),
              "image file not found: " + (dir / "absent.img").string());
    EXPECT_EQ(errorOf([&] { describeImageFile(dir / "empty.img"); }),
              "image file is empty or unreadable: " + (dir / "empty.img").string());
}

TEST(ImageFile, WhatIsNotAReadableFileIsNamedForWhatItIs) {
    test::TempDir dir;
    // A blocking open of a FIFO for reading waits for a writer, so the test would hang if the path
    // were opened that way before its type is checked.
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0644), 0);
    test::writeFile(dir / "private.img", std::string(4096, 'p'));
    std::filesystem::permissions(dir / "private.img", std::filesystem::perms::owner_read);
    test::RunUnprivileged user(dir.path());
    EXPECT_EQ(errorOf([&] { describeImageFile(dir / "pipe"); }),
              "the image path is a FIFO (named pipe), not an image file: " + (dir / "pipe").string() +
                  "; save the image to a regular file first");
    EXPECT_EQ(errorOf([&] { describeImageFile("/dev/null"); }),
              "the image path is a device node, not an image file: /dev/null; to image a drive, name it with "
              "--drive");
    // Under the test's own identity the owner may read the file, and then there is nothing to
    // refuse. The check therefore runs only where reading is really denied, as when root created
    // the file.
    if (::access((dir / "private.img").c_str(), R_OK) != 0) {  // root's file, read as tolvane-test
        EXPECT_EQ(errorOf([&] { describeImageFile(dir / "private.img"); }),
                  "cannot read the image file " + (dir / "private.img").string() +
                      ": Permission denied (imports read the image as the user who runs the command)");
    }
}

// An image in a folder this user cannot enter is not "not found".
TEST(ImageFile, AnUnreachableImageIsNotCalledMissing) {
    test::TempDir dir;
    std::filesystem::create_directory(dir / "closed");
    test::writeFile(dir / "closed" / "disk.img", std::string(4096, 'x'));
    ::chmod((dir / "closed").c_str(), 0);
    {
        // The folder is closed before this guard, since root could enter it whatever its mode. The
        // inner scope ends the guard before the mode is restored, so the original identity makes
        // that change, and the open folder can then be removed with the rest.
        const test::RunUnprivileged user(dir.path());
        EXPECT_EQ(errorOf([&] { describeImageFile(dir / "closed" / "disk.img"); }),
                  "cannot reach image file " + (dir / "closed" / "disk.img").string() +
                      ": errno 13: Permission denied");
    }
    ::chmod((dir / "closed").c_str(), 0700);
}

TEST(ContainerRecognition, ExtensionsSignaturesAndTheRootRefusal) {
    test::TempDir dir;
    const std::string rawBytes(1 << 20, '\x5a');
    test::writeFile(dir / "plain.vhd", rawBytes);
    test::writeFile(dir / "plain.img", rawBytes);
    test::writeFile(dir / "plain.vhdx", std::string(2 << 20, '\0'));
    test::writeFile(dir / "plain.e01", rawBytes);
    test::writeFile(dir / "evf2.img", "EVF2" + rawBytes);
    test::writeFile(dir / "lvf.img", "LVF" + rawBytes);
    test::writeFile(dir / "logical.L01", rawBytes);
    test::writeFile(dir / "v2.Ex01", rawBytes);
    // Eight bytes of correct signature, but far short of the 512 a footer takes.
    test::writeFile(dir / "tiny.vhd", "conectix");
    const auto raw = test::makeExt4Image(dir, 4u << 20, 1000);
    // The content wins over a wrong extension: a dynamic VHD starts with its footer copy, so it is
    // recognised although the name says E01.
    runTool(
        {"qemu-img", "convert", "-f", "raw", "-O", "vpc", raw.string(), (dir / "actually-vhd.e01").string()});
    // A fixed VHD begins with plain disk data, and here the extension says nothing either, which
    // leaves only the end of the file to identify it.
    runTool({"qemu-img", "convert", "-f", "raw", "-O", "vpc", "-o", "subformat=fixed", raw.string(),
             (dir / "fixed-vhd.bin").string()});

    // This part has to come before the guard below, which gives up the very identity it tests.
    if (tvn::test::runsAsRoot()) {
        // Before anything is parsed: the file need not even be valid.
        EXPECT_EQ(errorOf([&] { openContainerImage(dir / "plain.vhd"); }),
                  "image container: container imports must run without administrator or root privileges");
        EXPECT_EQ(openContainerImage(dir / "plain.img"), nullptr);  // raw files are not affected
    }

    test::RunUnprivileged user(dir.path());
    const std::string refused =
        "image container: EWF2, logical evidence and SMART containers are not supported; export a raw image "
        "first (ewfexport does this for Ex01 and S01 files)";
    const struct {
        const char* name;
        std::string message;
    } cases[] = {
        {"plain.vhd", "image container: VHD footer signature missing"},
        {"plain.vhdx", "image container: VHDX identifier missing"},
        {"plain.e01", "image container: invalid E01 segment header or sequence"},
        {"evf2.img", refused},
        {"lvf.img", refused},
        {"logical.L01", refused},
        {"v2.Ex01", refused},
        {"tiny.vhd", "image container: VHD footer missing"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(errorOf([&] { openContainerImage(dir / c.name); }), c.message) << c.name;
    // Null with no error is how a raw file is reported; callers must check for it before using the
    // source.
    EXPECT_EQ(openContainerImage(dir / "plain.img"), nullptr);
    const auto vhd = openContainerImage(dir / "actually-vhd.e01");
    ASSERT_TRUE(vhd);
    EXPECT_EQ(containerImageFormat(*vhd), "vhd-dynamic");
    const auto fixed = openContainerImage(dir / "fixed-vhd.bin");  // found by its trailing footer
    ASSERT_TRUE(fixed);
    EXPECT_EQ(containerImageFormat(*fixed), "vhd-fixed");
}

TEST(ContainerSource, KeepsTheBlockSourceContract) {
    test::TempDir dir;
    const auto raw = test::makeExt4Image(dir, 4u << 20, 1000);
    const auto vhd = dir / "disk.vhd";
    runTool(
        {"qemu-img", "convert", "-f", "raw", "-O", "vpc", "-o", "force_size=on", raw.string(), vhd.string()});
    test::RunUnprivileged user(dir.path());
    const auto source = openContainerImage(vhd);
    ASSERT_TRUE(source);
    AlignedBuffer buffer(128u << 20, 4096);
    const std::uint64_t size = source->size();
    // Exactly at the end is a valid position that yields 0 bytes, while one sector further is an
    // error. A request for 0 bytes succeeds too.
    EXPECT_EQ(source->readAt(size, buffer.data(), 512, 0).bytes, 0u);
    EXPECT_TRUE(source->readAt(0, buffer.data(), 0, 0).ok);
    EXPECT_EQ(errorOf([&] { source->readAt(size + 512, buffer.data(), 512, 0); }),
              "image container: unaligned read or read past logical disk");
    // Offset 100 and, in the next check, length 700 are no multiples of the 512-byte sector. They
    // are refused, not rounded.
    EXPECT_EQ(errorOf([&] { source->readAt(100, buffer.data(), 512, 0); }),
              "image container: unaligned read or read past logical disk");
    EXPECT_EQ(errorOf([&] { source->readAt(0, buffer.data(), 700, 0); }),
              "image container: unaligned read or read exceeds 64 MiB budget");
    EXPECT_EQ(errorOf([&] { source->seekTo(size + 512); }),
              "image container: unaligned seek or seek past logical disk");
    EXPECT_EQ(errorOf([&] { source->seekTo(1); }),
              "image container: unaligned seek or seek past logical disk");
    // Two sectors remain, so a request for 16 MiB is cut to 1024 bytes, the next one gives 0 and
    // the position rests at the end.
    source->seekTo(size - 1024);
    EXPECT_EQ(source->read(buffer.data(), 16u << 20), 1024u);
    EXPECT_EQ(source->read(buffer.data(), 16u << 20), 0u);
    EXPECT_EQ(source->position(), size);
    source->seekTo(0);
    // readAt takes its own offset and leaves the read position alone: it is set to 0 just before
    // and must still be 0 after the whole disk has been read.
    const RawReadResult r = source->readAt(0, buffer.data(), size, 5000);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.bytes, size);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()), size), test::readFile(raw));
    EXPECT_EQ(source->position(), 0u);
}

TEST(DriveSource, OpensImagesByTheirRecordAndRefusesChangedContainers) {
    test::TempDir dir;
    const auto raw = test::makeExt4Image(dir, 4u << 20, 1000);
    const auto vhd = dir / "disk.vhd";
    runTool(
        {"qemu-img", "convert", "-f", "raw", "-O", "vpc", "-o", "force_size=on", raw.string(), vhd.string()});
    const auto bigger = dir / "bigger.raw";
    // One MiB longer than the 4 MiB original, so the container made from it also differs in
    // logical size.
    test::writeFile(bigger, test::readFile(raw) + std::string(1 << 20, '\0'));
    const auto other = dir / "other.vhd";
    runTool({"qemu-img", "convert", "-f", "raw", "-O", "vpc", "-o", "force_size=on", bigger.string(),
             other.string()});

    // Declared outside the block because the records must outlive the guard: they are made before
    // the files change and used afterwards.
    DriveInfo container, plain;
    {
        test::RunUnprivileged user(dir.path());
        container = describeImageFile(vhd);
        plain = describeImageFile(raw);
        EXPECT_EQ(containerImageFormat(*openDriveSource(container)), "vhd-dynamic");
        const auto rawSource = openDriveSource(plain);
        EXPECT_EQ(containerImageFormat(*rawSource), "raw");
        EXPECT_EQ(readAll(*rawSource), test::readFile(raw));
    }
    // The container is replaced by one of another size after it was selected, and
    // the raw file grows.
    std::filesystem::rename(other, vhd);
    // A rename replaces the file under the same path, so the record still finds a file there but
    // no longer the one it describes. It runs between the two guards, under the test's own
    // identity.
    std::filesystem::rename(bigger, raw);
    test::RunUnprivileged user(dir.path());
    EXPECT_EQ(errorOf([&] { openDriveSource(container); }),
              "image container geometry changed since source selection");
    // Only the recorded bytes of the grown raw file are read.
    const auto grown = openDriveSource(plain);
    // The record's size sets the limit: the added MiB is neither counted nor read. Growth is
    // accepted for raw files, while a container with another size is refused.
    EXPECT_EQ(grown->size(), 4u << 20);
    EXPECT_EQ(readAll(*grown).size(), 4u << 20);

    DriveInfo missingDrive;
    missingDrive.number = 99;
    missingDrive.bus = "SATA";
    missingDrive.devicePath = dir / "no-such-device";
    missingDrive.sizeBytes = 1 << 20;
    // Neither the bus nor the number marks this record as an image, so the device path is what
    // gets opened. The system's wording isn't fixed here; it is enough that some error is raised.
    EXPECT_NE(errorOf([&] { openDriveSource(missingDrive); }), "(no error)");
}

}  // namespace
}  // namespace tvn
