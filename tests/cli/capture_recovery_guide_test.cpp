// RECOVERY.md followed word for word on an archive this engine made, with the
// standard tools only: status, inventory, a chunk damaged and repaired with
// par2, and the raw image rebuilt with zstd.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "archive/recovery_docs.h"
#include "capture/archive_command.h"
#include "capture_cli_fixture.h"
#include "cli/cmd_archive.h"
#include "support/test_support.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;

// The fenced block of the guide whose first line is `firstLine`.
std::string guideBlock(const std::string& firstLine) {
    const std::string_view guide = embedded::kRecoveryGuide;
    const std::size_t at = guide.find("\n" + firstLine + "\n");
    if (at == std::string_view::npos) {
        ADD_FAILURE() << "the guide has no block starting with: " << firstLine;
        return {};
    }
    const std::size_t end = guide.find("\n```", at + 1);
    return std::string(guide.substr(at + 1, end - at));
}

// One line the guide gives, verbatim.
std::string guideLine(const std::string& line) {
    EXPECT_NE(embedded::kRecoveryGuide.find(line), std::string_view::npos) << "not in the guide: " << line;
    return line + "\n";
}

// Every occurrence of each placeholder replaced, in order: a later placeholder
// is also looked for in what earlier ones put in.
std::string substituted(std::string text,
                        const std::vector<std::pair<std::string, std::string>>& replacements) {
    for (const auto& [from, to] : replacements) {
        EXPECT_NE(text.find(from), std::string::npos) << "missing in guide text: " << from;
        for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
    }
    return text;
}

// The guide's temporary files come from mktemp, here in this process's own folder.
test::CommandResult shell(const std::string& script) {
    return test::runCommand({"sh", "-e", "-c", script}, {}, {"TMPDIR=" + test::processScratch().string()});
}

TEST(CaptureRecoveryGuide, FollowedLiterallyOnAFinishedArchive) {
    test::TempDir work;  // stands for the guide's /recovery
    const fs::path image = work / "source.raw";
    test::writeFile(image, test::diskLikeBytes(34u << 20, 9));
    ArchiveOptions options;
    options.sourceImage = image;
    options.outputDirectory = work / "out";
    options.zstdLevel = 3;
    options.chunkSizeBytes = 16u << 20;  // three chunks: the guide's examples name the third
    options.frameSpanBytes = 4u << 20;
    options.par2RedundancyPercent = 10;
    const fs::path archive = runArchive(options, captureServices());
    const std::string dir = archive.string();
    const std::string tmp = work.path().string();
    const std::string rawSha = test::manifestValue(archive, "raw_image_sha256");

    const auto status = shell(substituted(guideLine("cat ARCHIVE/ARCHIVE_STATUS.txt"),
                                          {{"ARCHIVE/ARCHIVE_STATUS", dir + "/ARCHIVE_STATUS"}}));
    EXPECT_EQ(status.out.substr(0, 15), "state=complete\n");

    const auto inventory = shell(
        substituted(guideBlock("# Check every file against MANIFEST.sha256"), {{"cd ARCHIVE", "cd " + dir}}));
    EXPECT_EQ(inventory.status, 0) << inventory.out;
    const auto unlisted = shell(substituted(guideBlock("# Look for files that MANIFEST.sha256 does not list"),
                                            {{"cd ARCHIVE", "cd " + dir}}));
    EXPECT_EQ(unlisted.status, 0) << unlisted.err;
    EXPECT_EQ(unlisted.out, "") << "present but unlisted, or listed but missing";

    // Damage the third chunk, then check and repair it as the guide says.
    const fs::path chunk = archive / "image.img.zst.part0003";
    const std::string intact = test::readFile(chunk);
    std::string damaged = intact;
    for (std::size_t i = 1000; i < 1064; ++i) damaged[i] = static_cast<char>(damaged[i] ^ 0x5A);
    test::writeFile(chunk, damaged);
    const std::string cd = "cd " + dir + "\n";
    EXPECT_NE(shell(cd + "sha256sum --quiet -c MANIFEST.sha256").status, 0);
    EXPECT_NE(shell(cd + guideLine("par2 verify image.img.zst.part0003.par2")).status, 0);
    const auto repair = shell(cd + guideLine("par2 repair image.img.zst.part0003.par2"));
    EXPECT_EQ(repair.status, 0) << repair.out;
    EXPECT_TRUE(test::readFile(chunk) == intact);
    const auto moved = shell(
        substituted(guideLine("mv ARCHIVE/image.img.zst.part0003.1 /recovery/image.img.zst.part0003.damaged"),
                    {{"ARCHIVE/", dir + "/"}, {"/recovery/", tmp + "/"}}));
    EXPECT_EQ(moved.status, 0) << moved.err;
    EXPECT_EQ(shell(cd + "sha256sum --quiet -c MANIFEST.sha256").status, 0);

    // The index file lost as well: the guide names a recovery volume instead,
    // and par2 alone repairs the chunk from the volumes.
    fs::remove(archive / "image.img.zst.part0003.par2");
    test::writeFile(chunk, damaged);
    EXPECT_NE(shell(cd + "par2 verify image.img.zst.part0003.par2").status, 0);
    const auto listed = shell(cd + guideLine("ls image.img.zst.part0003.vol*.par2"));
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find("image.img.zst.part0003.vol"), std::string::npos) << listed.out;
    const auto volumeVerify =
        shell(cd + guideLine("par2 verify \"$(ls image.img.zst.part0003.vol*.par2 | head -n 1)\""));
    EXPECT_NE(volumeVerify.out.find("Repair is possible"), std::string::npos) << volumeVerify.out;
    const auto volumeRepair =
        shell(cd + guideLine("par2 repair \"$(ls image.img.zst.part0003.vol*.par2 | head -n 1)\""));
    EXPECT_EQ(volumeRepair.status, 0) << volumeRepair.out;
    EXPECT_TRUE(test::readFile(chunk) == intact);
    EXPECT_EQ(
        shell(substituted(
                  guideLine("mv ARCHIVE/image.img.zst.part0003.1 /recovery/image.img.zst.part0003.damaged"),
                  {{"ARCHIVE/", dir + "/"}, {"/recovery/", tmp + "/again-"}}))
            .status,
        0);
    const auto listCheck = shell(cd + "sha256sum --quiet -c MANIFEST.sha256");
    EXPECT_NE(listCheck.status, 0);
    EXPECT_EQ(listCheck.out, "image.img.zst.part0003.par2: FAILED open or read\n") << "only the lost index";
    guideLine("`tolvane-cli build-recovery ARCHIVE`");
    const auto setRebuilt = test::runCommand({test::cliPath(), "build-recovery", dir});
    EXPECT_EQ(setRebuilt.status, 0) << setRebuilt.err;
    EXPECT_EQ(shell(cd + "sha256sum --quiet -c MANIFEST.sha256").status, 0);
    EXPECT_EQ(shell(cd + "par2 verify image.img.zst.part0003.par2").status, 0);

    const std::string out = tmp + "/image.raw";
    const auto rebuilt =
        shell(substituted(guideBlock("# Rebuild the raw image with standard tools"),
                          {{"OUT=/recovery/image.raw", "OUT=" + out}, {"cd ARCHIVE", "cd " + dir}}));
    EXPECT_EQ(rebuilt.status, 0) << rebuilt.err;
    EXPECT_EQ(rebuilt.out, std::to_string(34u << 20) + "\n" + rawSha + "  " + out + "\n");
    EXPECT_EQ(rawSha, test::sha256Of(image));
}

}  // namespace
}  // namespace tvn
