// The archive command end to end on every kind of source, checked with the
// standard tools: zstd, sha256sum, par2 and jq.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "capture_cli_fixture.h"
#include "image/image_catalog.h"
#include "sources/ddrescue_map.h"
#include "support/runs_as_root.h"
#include "support/test_support.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;
using test::runCommand;

// Makes one 8 MiB disk image, wraps it in several container formats with outside tools and
// archives each through the command line program. The Source entries all expect the hash of the
// same raw bytes, so a reader that loses, pads or reorders data fails whatever the container.
// archiveWithPorcelain is the shared path: it runs the command, checks the event stream and
// returns the archive directory that later checks open, or an empty path that a test must stop on.
// The loop device test takes the same path and adds checks for drives.
constexpr std::uint64_t kImageBytes = 8u << 20;

// One row of the table the first test walks; name also becomes the label and part of the output
// folder, so it has to be unique.
struct Source {
    std::string name;
    fs::path file;             // what --from-image names
    std::string sourceSha256;  // of the logical disk bytes
    std::vector<std::string> extra;
};

// A failed ASSERT leaves only this helper, not the calling test, which goes on without the file
// that was not made.
void runTool(const std::vector<std::string>& argv) {
    const auto result = runCommand(argv);
    ASSERT_EQ(result.status, 0) << argv[0] << ": " << result.out << result.err;
}

// The phases in the order the porcelain stream announced them, as "name index".
std::vector<std::string> phases(const std::vector<nlohmann::json>& events) {
    std::vector<std::string> names;
    for (const auto& e : test::eventsNamed(events, "phase")) {
        // The total stays 8 although fewer phases are announced: indexes can be skipped or shared.
        EXPECT_EQ(e["total"], 8);
        names.push_back(e["name"].get<std::string>() + " " + std::to_string(e["index"].get<int>()));
    }
    return names;
}

// Runs the archive command in porcelain mode and checks the stream: valid JSON
// for jq, the phases in order, and the result naming the archive directory.
fs::path archiveWithPorcelain(const std::vector<std::string>& argv, bool asTestUser,
                              std::vector<std::string> expectedPhases) {
    // The parameter hides the function of the same name, so the qualified call is needed.
    auto command = asTestUser ? test::asTestUser(argv) : argv;
    const auto run = runCommand(command);
    EXPECT_EQ(run.status, 0) << run.err;
    // With -e, jq also fails when it produced no output at all, so an empty stream does not pass
    // as valid JSON.
    const auto jq = runCommand({"jq", "-e", "-c", "."}, run.out);
    EXPECT_EQ(jq.status, 0) << "jq refused the event stream: " << jq.err;
    const auto events = test::porcelainLines(run.out);
    EXPECT_EQ(phases(events), expectedPhases);
    const auto results = test::eventsNamed(events, "result");
    if (results.size() != 1) {
        ADD_FAILURE() << "no result event: " << run.out << run.err;
        return {};
    }
    EXPECT_EQ(results[0]["cmd"], "archive");
    EXPECT_EQ(test::eventsNamed(events, "done").back()["exit_code"], 0);
    return results[0]["archive_dir"].get<std::string>();
}

// Seven entries with indexes 2 to 8: manifest and par2 share 4, and 5 is not announced. The
// comparison is exact, so a new, renamed or reordered phase has to be changed here too.
const std::vector<std::string> kImagePhases{"imaging 2",     "health 3",  "manifest 4", "par2 4",
                                            "sha256-list 6", "catalog 7", "verify 8"};

TEST(CaptureFormats, EveryImageKindArchivesToItsOwnBytes) {
    test::TempDir dir;
    const fs::path raw = dir / "disk.raw";
    test::writeFile(raw, test::diskLikeBytes(kImageBytes));
    const std::string rawSha = test::sha256Of(raw);

    std::vector<Source> sources;
    sources.push_back({"raw", raw, rawSha, {}});
    // force_size=on keeps the exact 8 MiB; without it qemu-img may round the size to fit a CHS
    // geometry, and the hash of the disk would no longer be rawSha.
    for (const auto& [name, options] : std::vector<std::pair<std::string, std::string>>{
             {"vhd-fixed", "subformat=fixed,force_size=on"},
             {"vhd-dynamic", "subformat=dynamic,force_size=on"}}) {
        const fs::path vhd = dir / (name + ".vhd");
        runTool({"qemu-img", "convert", "-f", "raw", "-O", "vpc", "-o", options, raw.string(), vhd.string()});
        sources.push_back({name, vhd, rawSha, {}});
    }
    runTool({"qemu-img", "convert", "-f", "raw", "-O", "vhdx", raw.string(), (dir / "disk.vhdx").string()});
    sources.push_back({"vhdx", dir / "disk.vhdx", rawSha, {}});
    runTool({"ewfacquire", "-u", "-q", "-c", "deflate:fast", "-S", "1MiB", "-t", (dir / "evidence").string(),
             raw.string()});
    // ewfacquire adds the extension to the -t name itself. The 1 MiB segment size lets the image
    // spread over further files, and only the first is named here.
    sources.push_back({"e01", dir / "evidence.E01", rawSha, {}});
    // ddrescue's own map of the image: everything finished, then one range marked bad.
    writeDdrescueMap(dir / "disk.map", kImageBytes, {{1 << 20, 4096}}, "ddrescue disk.raw disk.raw disk.map");
    sources.push_back({"raw+map", raw, rawSha, {"--map", (dir / "disk.map").string()}});

    for (const Source& s : sources) {
        SCOPED_TRACE(s.name);
        const fs::path out = dir / ("out-" + s.name);
        test::giveToTestUser(dir, out);
        std::vector<std::string> argv{test::cliPath(),
                                      "--porcelain",
                                      "archive",
                                      "--from-image",
                                      s.file.string(),
                                      "--out",
                                      out.string(),
                                      "--label",
                                      s.name,
                                      "--frame-span-mib",
                                      "1"};
        argv.insert(argv.end(), s.extra.begin(), s.extra.end());
        const fs::path archive = archiveWithPorcelain(argv, true, kImagePhases);
        // Ends the whole test, so the sources after a failed one are not tried.
        ASSERT_FALSE(archive.empty());
        EXPECT_EQ(archive.parent_path(), out);
        test::expectCompleteArchive(archive, s.sourceSha256);
        EXPECT_EQ(test::manifestValue(archive, "source_kind"), "image-file");
        // The catalogue step ran its worker: the catalogue is recorded and trusted.
        EXPECT_FALSE(fs::exists(archive / "image-catalog-unavailable.txt"));
        EXPECT_EQ(test::errorOf([&] { readImageCatalog(archive); }), "(no error)");
        if (s.name == "raw+map") {
            EXPECT_EQ(test::manifestValue(archive, "map_file"), "disk.map");
            // The range given as 1 << 20 and 4096 bytes comes back in hex as 0x100000 and 0x1000,
            // and - is ddrescue's mark for a bad sector. The two spaces between columns are part
            // of the match.
            EXPECT_NE(test::readFile(archive / "rescue.map").find("0x100000  0x1000  -"), std::string::npos);
            // The archive keeps the image's own bytes there: nothing was zero-filled.
            const auto health =
                test::runCommand({test::cliPath(), "--porcelain", "health", archive.string()});
            EXPECT_NE(health.out.find("\"source regions were recorded unreadable by the earlier tool\""),
                      std::string::npos)
                << health.out;
            EXPECT_EQ(health.out.find("zero-filled"), std::string::npos) << health.out;
        }
    }
}

// A loop device read as a drive, as root: strict source guard, drive health
// evidence, and the same checks.
TEST(CaptureFormats, LoopDeviceAsADrive) {
    if (!tvn::test::runsAsRoot()) GTEST_SKIP() << "reading a block device needs root";
    test::TempDir dir;
    // Declared after dir, so it is destroyed first, before the folder with its backing file goes.
    test::LoopDevice loop(dir / "backing.img", kImageBytes);
    if (!loop.attached()) GTEST_SKIP() << loop.error();
    // Hashed from the backing file rather than the device, so the expected value does not depend
    // on reading the drive.
    const std::string sourceSha = test::sha256Of(dir / "backing.img");
    const int number = test::diskNumberOf(loop.name());
    const std::vector<std::string> drivePhases{"imaging 2",     "health 3",  "manifest 4", "par2 4",
                                               "sha256-list 6", "catalog 7", "verify 8"};
    const fs::path archive =
        archiveWithPorcelain({test::cliPath(), "--porcelain", "archive", "--drive", std::to_string(number),
                              "--out", (dir / "out").string(), "--frame-span-mib", "1", "--label", "loop"},
                             false, drivePhases);
    ASSERT_FALSE(archive.empty());
    test::expectCompleteArchive(archive, sourceSha);
    EXPECT_TRUE(fs::exists(archive / "drive-health.toml"));
    EXPECT_NE(test::manifestValue(archive, "source_kind"), "image-file");
    EXPECT_EQ(test::manifestValue(archive, "physical_drive_number"), std::to_string(number));
    EXPECT_EQ(test::manifestValue(archive, "file"), "drive-health.toml");
    EXPECT_EQ(test::manifestValue(archive, "result"), "strict");
}

}  // namespace
}  // namespace tvn
