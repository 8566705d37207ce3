/*
 * Checks that browse and extract-files cope with damaged or unusual volumes, using disk images
 * made by standard tools and then altered at chosen bytes. shellText runs the tools, archiveOf
 * turns the image into an archive in this process, and sharedFixture supplies the finished folder
 * to the tests. The commands under test then run as the unprivileged test user, and their output
 * is compared with hashes or text known from the source files.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "capture/archive_command.h"
#include "capture_cli_fixture.h"
#include "cli/cmd_archive.h"
#include "support/test_support.h"
#include "util/bytes.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;
using test::runCommand;

// Returns the script's stdout with its final newline. pipefail makes a failure in the middle of a
// pipeline count, and the exception stops a fixture from being built on a half-finished step.
std::string shellText(const std::string& script) {
    const test::CommandResult r = test::runCommand({"bash", "-c", "set -euo pipefail; " + script});
    if (r.status != 0) throw std::runtime_error(script + ": " + r.err);
    return r.out;
}

// Expects out to hold no other archive, because onlyArchiveIn finds the new one by its being alone
// there.
fs::path archiveOf(const fs::path& image, const fs::path& out) {
    ArchiveOptions options;
    options.sourceImage = image;
    options.outputDirectory = out;
    options.zstdLevel = 1;
    options.par2RedundancyPercent = 1;
    options.frameSpanBytes = 1u << 20;
    runArchive(options, captureServices());
    return test::onlyArchiveIn(out);
}

// An ext4 volume made by mkfs.ext4 from three folders, the directory block of
// the middle one damaged (its second entry's inode number: the block's checksum
// no longer matches); a 256 MiB file that
// is all hole but for its last bytes; the tree's own SHA-256 list. Archived once
// per build tree.
fs::path damagedExt4() {
    return test::sharedFixture("extraction-damage-ext4-v1", [](const fs::path& dir) {
        const std::string d = dir.string();
        // The hash list covers good1 and good2 but not bad, so it stays valid after the damage. An
        // 8 MiB volume can hold the 256 MiB file because its hole takes up no blocks.
        shellText("mkdir -p '" + d + "/tree/good1' '" + d + "/tree/bad' '" + d +
                  "/tree/good2'; for f in good1 bad good2; do for i in 1 2 3; do echo \"$f file $i\" > '" +
                  d + "/tree/'$f/f$i.txt; done; done; truncate -s 256M '" + d +
                  "/tree/good2/sparse.bin'; printf end >> '" + d + "/tree/good2/sparse.bin'; (cd '" + d +
                  "/tree' && find good1 good2 -type f -print0 | sort -z | "
                  "xargs -0 sha256sum) > '" +
                  d + "/good.sha256'; mkfs.ext4 -q -F -d '" + d + "/tree' '" + d + "/ext4.img' 8M");
        const std::string block = shellText("debugfs -R 'blocks /bad' '" + d + "/ext4.img' 2>/dev/null");
        std::string image = test::readFile(dir / "ext4.img");
        // The volume's blocks are 1024 bytes. In the folder's block the "." and ".." entries take
        // 12 bytes each and the first file 16 (8 of header and a six-letter name, padded), so the
        // second entry starts at 12 + 12 + 16 = 40 with the low byte of its inode number. Flipping
        // bits there would turn inode 16 into 69.
        image[std::stoull(block) * 1024 + 40] ^= 0x55;  // inside the entries, before the tail checksum
        test::writeFile(dir / "ext4.img", image);
        fs::remove_all(dir / "tree");
        archiveOf(dir / "ext4.img", dir / "archives");
    });
}

class ExtractionDamage : public ::testing::Test {
protected:
    // The extraction runs as the test user, who must be able to pass through the temporary folder
    // and write in out.
    void SetUp() override {
        ::chmod(dir_.path().c_str(), 0755);
        test::giveToTestUser(dir_, dir_ / "out");
    }
    test::TempDir dir_;
};

// One damaged record among good ones (the folder's second entry now names a
// free inode): the rest of its folder and everything else come out with their
// source hashes, the entry is named in the report with its reason, exit status 2.
TEST_F(ExtractionDamage, ADamagedRecordIsSkippedAndTheRestExtracted) {
    const fs::path shared = damagedExt4();
    const fs::path archive = test::onlyArchiveIn(shared / "archives");
    const fs::path out = dir_ / "out/volume";
    const auto run =
        runCommand(test::asTestUser({test::cliPath(), "--porcelain", "extract-files", archive.string(),
                                     out.string(), "--volume", "1", "--path", "/", "--skip-unsupported"}));
    EXPECT_EQ(run.status, 2) << run.err;
    const auto result = test::eventsNamed(test::porcelainLines(run.out), "result");
    ASSERT_EQ(result.size(), 1u);
    // Three files from good1, four from good2 with the sparse one, and the two still readable in
    // bad.
    EXPECT_EQ(result[0]["files"], 9);
    EXPECT_EQ(result[0]["skipped_entries"], 1);
    // A skipped entry is reported but does not mark the whole extraction as incomplete.
    EXPECT_FALSE(fs::exists(out / "INCOMPLETE.txt"));
    EXPECT_FALSE(fs::exists(out / "files/bad/f2.txt"));
    // name[1] is the file's digit, so f1.txt must hold "bad file 1" and a newline. These two need
    // their own check because the hash list leaves out their folder.
    for (const char* name : {"f1.txt", "f3.txt"})
        EXPECT_EQ(test::readFile(out / "files/bad" / name), std::string("bad file ") + name[1] + "\n");

    const auto check =
        runCommand({"sh", "-c", "cd \"$1\" && sha256sum -c --quiet", "sh", (out / "files").string()},
                   test::readFile(shared / "good.sha256"));
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    const std::string report = (out / "extraction-report.ndjson").string();
    const auto skipped =
        runCommand({"jq", "-r", "select(.state == \"skipped\") | [.path, .kind, .detail] | @tsv", report});
    EXPECT_EQ(skipped.out, "bad/f2.txt\tfile\text directory references an unallocated inode\n");
    // Rebuilds sha256sum's own line format from the report, with paths relative to the output
    // folder. A report without hashes would fail too, as sha256sum -c rejects an empty list.
    const auto hashes =
        runCommand({"jq", "-r", "select(.output_sha256) | .output_sha256 + \"  files/\" + .path", report});
    EXPECT_EQ(
        runCommand({"sh", "-c", "cd \"$1\" && sha256sum -c --quiet", "sh", out.string()}, hashes.out).status,
        0);
}

// A sparse file stays sparse: its holes are not written out as zeros.
TEST_F(ExtractionDamage, ASparseFileComesOutSparse) {
    const fs::path archive = test::onlyArchiveIn(damagedExt4() / "archives");
    const fs::path out = dir_ / "out/one";
    const auto run =
        runCommand(test::asTestUser({test::cliPath(), "extract-files", archive.string(), out.string(),
                                     "--volume", "1", "--path", "good2/sparse.bin"}));
    ASSERT_EQ(run.status, 0) << run.err;
    const fs::path file = out / "files/good2/sparse.bin";
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The 256 MiB hole plus the three bytes of "end", 268435459 in all.
    EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), (256u << 20) + 3);
    // st_blocks counts units of 512 bytes whatever the filesystem's block size. Written out in
    // full, the file would take at least 524288 of them; the limit of 1 MiB allows 2048.
    EXPECT_LE(static_cast<std::uint64_t>(st.st_blocks) * 512, 1u << 20);
    const std::string expected =
        shellText("grep 'good2/sparse.bin' '" + (damagedExt4() / "good.sha256").string() + "' | cut -c1-64");
    const std::string reported = runCommand({"jq", "-r", "select(.output_sha256) | .output_sha256",
                                             (out / "extraction-report.ndjson").string()})
                                     .out;
    // Both strings keep their newline, so the comparison also requires that the report holds
    // exactly one hash.
    EXPECT_EQ(reported, expected);
}

// A disk whose extended boot record describes a second logical partition in
// its link entry: browse lists it, names the odd record, and its files extract.
TEST_F(ExtractionDamage, ASecondLogicalPartitionInOneRecordIsBrowsedAndExtracted) {
    const fs::path shared = test::sharedFixture("extraction-odd-ebr-v1", [](const fs::path& dir) {
        const std::string d = dir.string();
        // Makes one primary partition, an extended one at sector 4096 and a logical one inside it.
        // The FAT volume is copied to sector 8192, where no partition entry points yet.
        shellText("truncate -s 16M '" + d +
                  "/disk.img'; printf 'label: dos\\nstart=2048, size=2048, type=83\\n"
                  "start=4096, type=5\\nstart=6144, size=2048, type=83\\n' | sfdisk -q '" +
                  d +
                  "/disk.img'; "
                  "truncate -s 1M '" +
                  d + "/fat.img'; mkfs.vfat '" + d + "/fat.img' >/dev/null; echo inside > '" + d +
                  "/a.txt'; mcopy -i '" + d + "/fat.img' '" + d + "/a.txt' ::a.txt; dd if='" + d +
                  "/fat.img' of='" + d + "/disk.img' bs=512 seek=8192 conv=notrunc status=none");
        std::string bytes = test::readFile(dir / "disk.img");
        // The partition table starts at byte 446 of the boot record and its entries are 16 bytes
        // long, so the second, normally the link to the next record, is at 462.
        const std::size_t entry = 4096 * 512 + 462;
        bytes[entry + 4] = '\x0b';
        // The start is relative to this record's sector: 4096 + 4096 = 8192, where dd put the FAT
        // volume. The size of 2048 sectors is its 1 MiB.
        storeLe32(reinterpret_cast<std::byte*>(bytes.data()) + entry + 8, 4096);
        storeLe32(reinterpret_cast<std::byte*>(bytes.data()) + entry + 12, 2048);
        test::writeFile(dir / "disk.img", bytes);
        archiveOf(dir / "disk.img", dir / "archives");
    });
    const fs::path archive = test::onlyArchiveIn(shared / "archives");
    const auto browse = runCommand(test::asTestUser({test::cliPath(), "browse", archive.string()}));
    ASSERT_EQ(browse.status, 0) << browse.err;
    // The primary partition and the ordinary logical one come first, which makes this volume 3.
    EXPECT_NE(browse.out.find("3  FAT  1.00 MiB"), std::string::npos) << browse.out;
    EXPECT_NE(
        browse.err.find("WARN  volume 3: extended boot record at sector 4096 describes a second logical "
                        "partition where the link to the next record belongs"),
        std::string::npos)
        << browse.err;
    const fs::path out = dir_ / "out/fat";
    const auto run = runCommand(test::asTestUser(
        {test::cliPath(), "extract-files", archive.string(), out.string(), "--volume", "3", "--path", "/"}));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(test::readFile(out / "files/a.txt"), "inside\n");
}

}  // namespace
}  // namespace tvn
