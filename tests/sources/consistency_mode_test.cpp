/*
 * Checks the pure functions behind the source consistency modes, then the snapshot request that is
 * refused, then the fixed sentences shown to users. No drive is opened: the drive records are
 * filled in by hand. The expected texts and lengths are literal, so a change of wording in the
 * code under test has to be repeated here.
 */
#include "sources/consistency_mode.h"

#include <gtest/gtest.h>

#include <string>

#include "util/errors.h"

namespace tvn {
namespace {

TEST(SourceConsistencyMode, NamesParseBackAndNothingElseParses) {
    for (const auto mode : {SourceConsistencyMode::strict, SourceConsistencyMode::bestEffort,
                            SourceConsistencyMode::live, SourceConsistencyMode::snapshot}) {
        EXPECT_EQ(parseSourceConsistencyMode(sourceConsistencyModeName(mode)), mode);
    }
    EXPECT_EQ(sourceConsistencyModeName(SourceConsistencyMode::bestEffort), "best-effort");
    // The cast makes a value outside the four modes, which must give a name instead of failing.
    EXPECT_EQ(sourceConsistencyModeName(static_cast<SourceConsistencyMode>(7)), "unknown");
    // Near misses of the real names: parsing folds no case, trims no blanks and takes neither an
    // underscore for the hyphen nor a prefix such as "snap".
    for (const char* text : {"Strict", "LIVE", " live", "live ", "best_effort", "besteffort", "", "snap"}) {
        try {
            parseSourceConsistencyMode(text);
            ADD_FAILURE() << text;
        } catch (const ToolError& e) {
            EXPECT_EQ(std::string(e.what()), std::string("unsupported source consistency mode: ") + text);
        }
    }
}

TEST(SourceConsistencyMode, OnlyLiveAndSnapshotMayReadTheSystemDrive) {
    EXPECT_FALSE(allowsSystemDriveCapture(SourceConsistencyMode::strict));
    EXPECT_FALSE(allowsSystemDriveCapture(SourceConsistencyMode::bestEffort));
    EXPECT_TRUE(allowsSystemDriveCapture(SourceConsistencyMode::live));
    EXPECT_TRUE(allowsSystemDriveCapture(SourceConsistencyMode::snapshot));
}

TEST(VolumeSnapshotSet, AlwaysRefusesWithTheSameSentence) {
    DriveInfo system;
    system.number = 3;
    system.isSystemDrive = true;
    std::string first;
    for (const auto& [drive, options] : {std::pair{DriveInfo{}, VolumeSnapshotSet::Options{}},
                                         std::pair{system, VolumeSnapshotSet::Options{true, 4096}}}) {
        try {
            VolumeSnapshotSet::create(drive, options);
            ADD_FAILURE() << "created a snapshot set";
        } catch (const ToolError& e) {
            // The first refusal becomes the reference, so the second drive, with its own options,
            // must produce identical text.
            if (first.empty()) first = e.what();
            EXPECT_EQ(std::string(e.what()), first);
        }
    }
    EXPECT_EQ(first.rfind("snapshot consistency is not available on Linux. ", 0), 0u) << first;
    EXPECT_NE(first.find("--consistency live"), std::string::npos);
}

TEST(ConsistencySentences, AreTheFixedTexts) {
    // Lengths count bytes without the terminating null; any edit that changes the length fails
    // here.
    EXPECT_EQ(snapshotConsistencySentence().size(), 184u);
    EXPECT_EQ(bitLockerReadSentence(true).size(), 143u);
    EXPECT_EQ(bitLockerReadSentence(false).size(), 153u);
    EXPECT_NE(bitLockerReadSentence(true).find("unlocked snapshot"), std::string::npos);
    EXPECT_NE(bitLockerReadSentence(false).find("recovery key"), std::string::npos);
}

}  // namespace
}  // namespace tvn
