/*
 * Compares what list-drives prints with what lsblk, findmnt and sysfs say about the same machine,
 * using loop devices attached for each test as drives of known size. Drives are matched by number:
 * a drive event's number must equal the kernel's diskseq for that disk, so a device name is turned
 * into its diskseq and looked up in a map of parsed events. Other tests' loop devices can appear
 * or vanish between two listings, which is why the comparisons tolerate rows and drives found on
 * one side alone.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "sources/loop_device_fixture.h"
#include "support/test_support.h"

namespace tvn {
namespace {

using test::runCommand;

struct LsblkDisk {
    std::map<std::string, std::string> fields;  // NAME, SIZE, LOG-SEC, RM, MODEL, SERIAL, TYPE
};

// KEY="value" pairs, one device a line (lsblk -P); values escape quotes as \x22.
std::vector<LsblkDisk> lsblkWholeDisks() {
    // -b gives SIZE in bytes, ready to compare with size_bytes, and -d leaves out partitions and
    // other dependent devices.
    const auto result =
        runCommand({"lsblk", "-b", "-d", "-P", "-o", "NAME,SIZE,LOG-SEC,PHY-SEC,RM,MODEL,SERIAL,TYPE"});
    EXPECT_EQ(result.status, 0) << result.err;
    std::vector<LsblkDisk> disks;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
        LsblkDisk disk;
        std::size_t pos = 0;
        // For NAME="sda" SIZE="512" the first pass finds eq at 4 and the closing quote at 9, takes
        // the three characters from 6, and moves pos to 11, past the quote and the space, where
        // SIZE begins. After the last pair pos lies beyond the line and the loop ends.
        while (pos < line.size()) {
            const auto eq = line.find("=\"", pos);
            if (eq == std::string::npos) break;
            const auto close = line.find('"', eq + 2);
            disk.fields[line.substr(pos, eq - pos)] = line.substr(eq + 2, close - eq - 2);
            pos = close + 2;
        }
        disks.push_back(std::move(disk));
    }
    return disks;
}

// Takes the name without /dev/. Callers hand the text to std::stoi, which throws on an empty
// string, so disks that may have no diskseq are tested for that first.
std::string diskseqOf(const std::string& name) {
    std::string text = test::readFile("/sys/block/" + name + "/diskseq");
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// Every line has to be JSON by itself: parse throws on anything else, a blank line included, and
// that fails the calling test.
std::vector<nlohmann::json> porcelainEvents(const std::string& out) {
    std::vector<nlohmann::json> events;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) events.push_back(nlohmann::json::parse(line));
    return events;
}

// Keyed by drive number; if two events carried the same number, the later one would replace the
// earlier.
std::map<int, nlohmann::json> driveEvents(const std::vector<nlohmann::json>& events) {
    std::map<int, nlohmann::json> drives;
    for (const auto& e : events)
        if (e["e"] == "drive") drives[e["number"].get<int>()] = e;
    return drives;
}

// Goes from the source of / to its parent device: /dev/sda2 has the PKNAME sda. A root that is not
// under /dev/, such as an overlay, gives an empty name, and the caller then leaves out the system
// drive check.
std::string rootDiskName() {
    const auto source = runCommand({"findmnt", "-n", "-o", "SOURCE", "/"});
    std::string device = source.out.substr(0, source.out.find('\n'));
    if (device.rfind("/dev/", 0) != 0) return {};
    const auto parent = runCommand({"lsblk", "-n", "-d", "-o", "PKNAME", device});
    std::string name = parent.out.substr(0, parent.out.find('\n'));
    while (!name.empty() && name.back() == ' ') name.pop_back();
    // A filesystem made directly on a whole disk has no parent, so the device's own name is used:
    // /dev/sda becomes sda.
    return name.empty() ? device.substr(5) : name;
}

TEST(ListDrives, AgreesWithLsblkForEveryWholeDiskAndListsAttachedLoopDevices) {
    if (!test::haveTool("lsblk")) GTEST_SKIP() << "lsblk (util-linux) is not installed";
    test::TempDir dir;
    test::LoopDevice small(dir / "a.img", 3 * 1024 * 1024, 0, true);
    // Failing to attach the first device means loop devices are not available here, so the test is
    // skipped; once one has attached, a failure of the second counts as an error.
    if (!small.attached()) GTEST_SKIP() << small.error();
    test::LoopDevice large(dir / "b.img", 8 * 1024 * 1024, 4096, true);
    ASSERT_TRUE(large.attached()) << large.error();

    const auto porcelain = runCommand({test::cliPath(), "--porcelain", "list-drives"});
    ASSERT_EQ(porcelain.status, 0) << porcelain.err;
    const auto events = porcelainEvents(porcelain.out);
    // Guards front() and back() below, which must not be called on an empty vector.
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front()["e"], "hello");
    EXPECT_EQ(events.back()["e"], "done");
    for (const auto& e : events) EXPECT_NE(e["e"], "result") << "list-drives writes no result event";
    const auto drives = driveEvents(events);

    int compared = 0;
    for (const auto& disk : lsblkWholeDisks()) {
        const std::string name = disk.fields.at("NAME");
        const std::string seq = diskseqOf(name);
        // Without a diskseq there is no number to look the disk up by.
        if (seq.empty()) continue;
        // Compressed-memory swap and empty virtual devices are not drives.
        if (name.rfind("zram", 0) == 0) continue;
        // A disk of size 0 that does have a device entry is hardware, such as a card reader
        // without a card, and stays in the comparison.
        if (disk.fields.at("SIZE") == "0" && !std::filesystem::exists("/sys/block/" + name + "/device"))
            continue;
        const auto it = drives.find(std::stoi(seq));
        // Loop devices of tests running beside this one come and go between the two listings.
        if (it == drives.end() && name.rfind("loop", 0) == 0 && name != small.name() && name != large.name())
            continue;
        ASSERT_NE(it, drives.end()) << name << " is missing from list-drives";
        const auto& drive = it->second;
        SCOPED_TRACE(name);
        EXPECT_EQ(drive["size_bytes"].get<std::uint64_t>(), std::stoull(disk.fields.at("SIZE")));
        EXPECT_EQ(drive["sector_size"].get<std::uint64_t>(), std::stoull(disk.fields.at("LOG-SEC")));
        EXPECT_EQ(drive["removable"].get<bool>(), disk.fields.at("RM") == "1");
        const std::string model = drive["model"].get<std::string>();
        const std::string lsblkModel = disk.fields.at("MODEL");
        // Tests that model ends with lsblkModel: "Vendor Disk 9" (13 characters) against "Disk 9"
        // (6) is compared from position 7. The size check comes first because the unsigned
        // subtraction would wrap for a shorter model. An empty lsblk model matches anything.
        EXPECT_TRUE(model.size() >= lsblkModel.size() &&
                    model.compare(model.size() - lsblkModel.size(), lsblkModel.size(), lsblkModel) == 0)
            << model << " vs " << lsblkModel << " (lsblk shows the model without the vendor)";
        // Without udev lsblk shows no serial for some disks that sysfs names one for.
        if (!disk.fields.at("SERIAL").empty()) {
            EXPECT_EQ(drive["serial"].get<std::string>(), disk.fields.at("SERIAL"));
        }
        if (disk.fields.at("TYPE") == "loop") {
            EXPECT_EQ(drive["bus"], "Disk Image");
        }
        ++compared;
    }
    // The two loop devices attached above account for two, so a run whose loop skipped everything
    // cannot pass.
    EXPECT_GE(compared, 2);

    for (const auto* loop : {&small, &large}) {
        const int number = std::stoi(diskseqOf(loop->name()));
        ASSERT_EQ(drives.count(number), 1u) << loop->name();
        EXPECT_EQ(drives.at(number)["bus"], "Disk Image");
        EXPECT_EQ(drives.at(number)["model"], "");
        EXPECT_FALSE(drives.at(number)["is_system_drive"].get<bool>());
        EXPECT_TRUE(drives.at(number)["notes"].is_array());
    }
    EXPECT_EQ(drives.at(std::stoi(diskseqOf(large.name())))["sector_size"], 4096);
    EXPECT_EQ(drives.at(std::stoi(diskseqOf(small.name())))["size_bytes"], 3 * 1024 * 1024);

    const std::string root = rootDiskName();
    if (!root.empty() && !diskseqOf(root).empty()) {
        const int rootNumber = std::stoi(diskseqOf(root));
        ASSERT_EQ(drives.count(rootNumber), 1u) << root;
        EXPECT_TRUE(drives.at(rootNumber)["is_system_drive"].get<bool>()) << root;
    }
}

// The extra word must not change the exit status.
TEST(ListDrives, TerminalTableAgreesWithPorcelainEvents) {
    test::TempDir dir;
    test::LoopDevice loop(dir / "a.img", 1024 * 1024, 0, true);
    if (!loop.attached()) GTEST_SKIP() << loop.error();
    const auto table = runCommand({test::cliPath(), "list-drives", "ignored-word"});
    ASSERT_EQ(table.status, 0) << table.err;
    const auto porcelain = runCommand({test::cliPath(), "--porcelain", "list-drives"});
    ASSERT_EQ(porcelain.status, 0) << porcelain.err;
    const auto drives = driveEvents(porcelainEvents(porcelain.out));

    std::istringstream lines(table.out);
    std::string header;
    std::getline(lines, header);
    EXPECT_EQ(header, "NUM   SIZE     BUS        SERIAL               MODEL                        FLAGS");
    std::map<int, std::string> rows;
    // The number fills the first five columns, padded on the right, and stoi stops at the padding.
    // Any line after the header that does not start with a number makes it throw.
    for (std::string line; std::getline(lines, line);) rows[std::stoi(line.substr(0, 5))] = line;

    const int loopNumber = std::stoi(diskseqOf(loop.name()));
    ASSERT_EQ(rows.count(loopNumber), 1u);
    char expected[256];
    // The empty serial, model and flags still take their widths, so the row ends in blanks and is
    // 76 characters long for a number of up to five digits; the comparison is exact, trailing
    // blanks included.
    std::snprintf(expected, sizeof expected, "%-5d %-8s %-10s %-20s %-28s %s", loopNumber, "1.00 MiB",
                  "Disk Image", "", "", "");
    EXPECT_EQ(rows.at(loopNumber), expected);
    for (const auto& [number, drive] : drives) {
        if (rows.count(number) == 0) continue;  // another test's loop device
        const std::string& row = rows.at(number);
        EXPECT_NE(row.find(drive["bus"].get<std::string>()), std::string::npos) << row;
        // Each flag is searched for with the space after it, so the table has to print that space
        // even after the last flag.
        EXPECT_EQ(row.find("SYSTEM ") != std::string::npos, drive["is_system_drive"].get<bool>()) << row;
        EXPECT_EQ(row.find("REMOVABLE ") != std::string::npos, drive["removable"].get<bool>()) << row;
    }
}

}  // namespace
}  // namespace tvn

namespace tvn {
namespace {

// The listing runs as an ordinary user, yet must give the same sector size and byte count that the
// loop device was made with, and must not call the drive unresponsive.
TEST(ListDrives, RunsWithoutRootAndKeepsTheSysfsGeometry) {
    test::TempDir dir;
    test::LoopDevice loop(dir / "a.img", 2 * 1024 * 1024, 4096, true);
    if (!loop.attached()) GTEST_SKIP() << loop.error();
    // The engine lives under a folder the unprivileged user can reach only when it
    // is world-readable; run it from a copy beside the test's own files.
    std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all |
                                                 std::filesystem::perms::others_exec |
                                                 std::filesystem::perms::group_exec);
    // copy_file carries the permission bits over, so the copy can be executed by whoever could
    // execute the original.
    const auto cli = dir / "tolvane-cli";
    std::filesystem::copy_file(test::cliPath(), cli);
    const auto result =
        runCommand(test::asUser("tolvane-test", {cli.string(), "--porcelain", "list-drives"}));
    ASSERT_EQ(result.status, 0) << result.err;
    const auto drives = driveEvents(porcelainEvents(result.out));
    const int number = std::stoi(diskseqOf(loop.name()));
    ASSERT_EQ(drives.count(number), 1u);
    EXPECT_EQ(drives.at(number)["sector_size"], 4096);
    EXPECT_EQ(drives.at(number)["size_bytes"], 2 * 1024 * 1024);
    EXPECT_FALSE(drives.at(number)["unresponsive"].get<bool>());
}

}  // namespace
}  // namespace tvn
