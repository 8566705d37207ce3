/*
 * Tests both ends of a small text protocol. probedVolumesText examines a disk image through a
 * descriptor and writes one tab-separated line per volume (start, length, filesystem) and a
 * closing "end" line; parseProbedVolumes reads that text back, checks it against the image size
 * and throws on whatever does not fit.
 */
#include "verify/mount_probe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/test_support.h"
#include "util/errors.h"
#include "util/file_descriptor.h"

namespace tvn {
namespace {

using test::errorOf;

constexpr std::uint64_t kImageBytes = 16 << 20;

TEST(MountProbeAnswer, ReadsEveryVolumeTheWorkerNames) {
    // Volumes may overlap, and one may fill the image exactly: 0 + 16777216 equals kImageBytes. A
    // length of 0 is accepted as well.
    const std::string text =
        "volume\t1048576\t14680064\text2/3/4\n"
        "volume\t0\t16777216\tunsupported filesystem\n"
        "volume\t512\t0\tISO 9660\n"
        "end\n";
    const std::vector<ProbedVolume> expected{
        {1048576, 14680064, "ext2/3/4"}, {0, 16777216, "unsupported filesystem"}, {512, 0, "ISO 9660"}};
    EXPECT_EQ(parseProbedVolumes(text, kImageBytes), expected);
    EXPECT_EQ(parseProbedVolumes("end\n", kImageBytes), std::vector<ProbedVolume>{});
}

// The worker is a process of the user's: whatever it prints, root takes no
// volume outside the image, no name the probes do not give, nothing unended.
TEST(MountProbeAnswer, RefusesAnAnswerThatIsNotTheWorkers) {
    std::string many;
    // These 257 lines of 17 bytes make 4369 bytes, far below the 70000 of the length case, so it
    // is the number of volumes that gets refused.
    for (int i = 0; i < 257; ++i) many += "volume\t0\t512\tFAT\n";
    // The range cases sit on the edges. Start 16777217 is one past the image's end, so even length
    // 0 is refused. 512 + 16777216 runs 512 bytes over. 18446744073709551615 + 2 wraps round to 1
    // in 64 bits, so a check on the plain sum would let it through.
    const struct {
        std::string text;
        std::string message;
    } cases[] = {
        {"", "the volume probe's answer has no end"},
        {"volume\t0\t512\tFAT\n", "the volume probe's answer has no end"},
        {"end", "the volume probe's answer ends mid-line"},
        {"end\nvolume\t0\t512\tFAT\n", "the volume probe's answer goes on after its end"},
        {"end\nend\n", "the volume probe's answer goes on after its end"},
        {"volume\t0\t512\n", "the volume probe's answer has a line that is not a volume"},
        {"volume\t0\t512\tFAT\textra\n", "the volume probe's answer has a line that is not a volume"},
        {"partition\t0\t512\tFAT\n", "the volume probe's answer has a line that is not a volume"},
        {"volume\t-1\t512\tFAT\n", "the volume probe's answer names a volume outside the image"},
        {"volume\t 0\t512\tFAT\n", "the volume probe's answer names a volume outside the image"},
        {"volume\t16777217\t0\tFAT\n", "the volume probe's answer names a volume outside the image"},
        {"volume\t512\t16777216\tFAT\n", "the volume probe's answer names a volume outside the image"},
        {"volume\t18446744073709551615\t2\tFAT\n",
         "the volume probe's answer names a volume outside the image"},
        {"volume\t0\t512\tFAT12; rm -rf /\n",
         "the volume probe's answer names a filesystem this engine does not know"},
        {"volume\t0\t512\t\n", "the volume probe's answer names a filesystem this engine does not know"},
        {many + "end\n", "the volume probe's answer names more volumes than an image can hold"},
        {std::string(70000, 'x'), "the volume probe's answer is too long"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(errorOf([&] { parseProbedVolumes(c.text, kImageBytes); }), c.message)
            << c.text.substr(0, 80);
}

// The worker's own side: the sample disk's table and filesystem, read from a
// descriptor, in the form the root side reads back.
TEST(MountProbeAnswer, TheWorkersAnswerForAPartitionedDiskReadsBack) {
    test::TempDir dir;
    // The partition runs from 1 MiB to 15 MiB, which gives the start 1048576 and length 14680064
    // expected below. dd puts the 14 MiB filesystem at that start, and notrunc keeps the rest of
    // the 16 MiB disk behind it.
    const std::string script =
        "set -e; cd \"$1\"; truncate -s 16M disk.img; parted -s disk.img mklabel msdos mkpart primary ext4 "
        "1MiB 15MiB; truncate -s 14M fs.img; mkfs.ext4 -q fs.img; "
        "dd if=fs.img of=disk.img bs=1M seek=1 conv=notrunc status=none";
    const test::CommandResult made = test::runCommand({"sh", "-c", script, "sh", dir.path().string()});
    ASSERT_EQ(made.status, 0) << made.err;
    const FileDescriptor fd(::open((dir / "disk.img").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.isOpen());
    const std::string text = probedVolumesText(fd.get(), 512);
    EXPECT_EQ(text, "volume\t1048576\t14680064\text2/3/4\nend\n");
    EXPECT_EQ(parseProbedVolumes(text, kImageBytes),
              (std::vector<ProbedVolume>{{1048576, 14680064, "ext2/3/4"}}));
    // Not an image at all: refused before anything is read.
    const FileDescriptor folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A folder can be opened for reading, so the refusal has to come from the probe itself.
    EXPECT_EQ(errorOf([&] { probedVolumesText(folder.get(), 512); }),
              "the volume probe reads a disk image on its standard input");
}

}  // namespace
}  // namespace tvn
