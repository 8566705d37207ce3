/*
 * Checks the option lists offered for a capture and the planning texts shown beside them. The
 * lists have a fixed order with the recommended entry first, and they are shared objects that
 * several threads may ask for at once. The planning tests compare whole sentences and cover the
 * edges of the arithmetic behind them: limits on the percentage, rounding, and sizes near the top
 * of 64 bits.
 */
#include "core/archive_option_catalog.h"

#include <gtest/gtest.h>

#include <thread>

namespace tolvane {
namespace {

TEST(ArchiveOptionCatalog, FirstEntryIsTheOnlyRecommendedOne) {
    // Pointers let one loop go through both lists without copying them.
    for (const auto* list :
         {&ArchiveOptionCatalog::rescueModes(), &ArchiveOptionCatalog::consistencyModes()}) {
        // The size is asserted because the entries are read by index below.
        ASSERT_EQ(list->size(), 3u);
        EXPECT_TRUE(list->front().isRecommended);
        EXPECT_FALSE((*list)[1].isRecommended);
        EXPECT_FALSE((*list)[2].isRecommended);
    }
    const auto& rescue = ArchiveOptionCatalog::rescueModes();
    EXPECT_EQ(rescue[0].value, "none");
    EXPECT_EQ(rescue[1].value, "gentle");
    EXPECT_EQ(rescue[2].value, "thorough");
    // The suffix is added for the recommended entry alone; the others show their plain label.
    EXPECT_EQ(rescue[0].displayLabel(), "Normal read (recommended default)");
    EXPECT_EQ(rescue[1].displayLabel(), "Gentle retries");
    EXPECT_EQ(rescue[1].id(), "gentle");
    const auto& consistency = ArchiveOptionCatalog::consistencyModes();
    EXPECT_EQ(consistency[0].value, "strict");
    EXPECT_EQ(consistency[1].value, "best-effort");
    EXPECT_EQ(consistency[2].value, "live");
    EXPECT_EQ(consistency[0].displayLabel(), "Unmount source volumes during capture (recommended default)");
    // The startup-disk sentence the wizard relies on, and the file manager named as the desktop names it.
    EXPECT_EQ(consistency[2].whenToUse,
              "Required for the startup disk; otherwise use only when the source cannot be taken offline.");
    // A result other than npos means the sentence contains this phrase; the rest of the wording is
    // left free.
    EXPECT_NE(consistency[0].tradeoff.find("disappear from the file manager temporarily"), std::string::npos);
}

TEST(ArchiveOptionCatalog, ListsAreBuiltOnceAcrossThreads) {
    // Each thread stores the address it got in its own slot, so the threads share no written data.
    // Equal addresses prove that all of them saw one list and not separate copies.
    const std::vector<ArchiveOptionChoice>* seen[4] = {};
    std::vector<std::thread> threads;
    for (auto& slot : seen) threads.emplace_back([&slot] { slot = &ArchiveOptionCatalog::rescueModes(); });
    // Joining before the comparison makes the slots safe to read and ends the threads while the
    // array still exists.
    for (auto& t : threads) t.join();
    for (const auto* s : seen) EXPECT_EQ(s, &ArchiveOptionCatalog::rescueModes());
}

TEST(ArchivePlanning, NormalisesRecoveryPercentage) {
    // Values are limited to 1 through 100: 0 and -5 rise to 1, 250 falls to 100, and both limits
    // are kept as they are.
    const struct { int in, out; } cases[] = {{0, 1}, {-5, 1}, {250, 100}, {37, 37}, {1, 1}, {100, 100}};
    for (const auto& c : cases) EXPECT_EQ(ArchivePlanning::normalizePar2Redundancy(c.in), c.out) << c.in;
}

TEST(ArchivePlanning, RecoveryGuidanceUsesThePercentageUnclamped) {
    // Unlike the estimate below, the guidance repeats the number it is given, so 0 stays 0%.
    const std::string full = ArchivePlanning::recoveryDataGuidance(100);
    EXPECT_EQ(
        full,
        "100% recovery protection can repair roughly that share of missing or damaged archive pieces and may "
        "add up to 100% to the compressed image size. Keep 100% when this may be the only surviving copy; "
        "use less only when you keep another verified copy.");
    EXPECT_TRUE(ArchivePlanning::recoveryDataGuidance(0).starts_with("0% recovery protection"));
}

// The fixed ending of every estimate, kept apart so that the rows below show just the part that
// varies.
constexpr const char* kEstimateTail =
    " This assumes nothing compresses. The finished archive is often smaller, but old or nonzero data in "
    "unused "
    "space and photos or video may compress poorly. Leave a little additional free space for archive records "
    "and "
    "filesystem overhead.";

TEST(ArchivePlanning, EstimateRoundsTheAllowanceDown) {
    // Half of 199 is 99.5, rounded down to 99, and 199 + 99 = 298. A percentage of 0 is counted as
    // 1: the sum of 931.32 and 9.31 GiB shows as 940.64 because it is rounded after adding. For
    // the largest size the true total would be about 16.16 EiB, beyond 64 bits, so it stays at
    // 16.00 EiB instead of wrapping round to a small number.
    const struct {
        std::uint64_t bytes;
        int percent;
        std::string head;
    } cases[] = {
        {199, 50,
         "Planning maximum: 298 B. Drive image before compression: up to 199 B. Recovery protection at 50%: "
         "up to 99 B."},
        {1000000000000ULL, 100,
         "Planning maximum: 1.82 TiB. Drive image before compression: up to 931.32 GiB. Recovery protection "
         "at 100%: "
         "up to 931.32 GiB."},
        {1000000000000ULL, 0,
         "Planning maximum: 940.64 GiB. Drive image before compression: up to 931.32 GiB. Recovery "
         "protection at 1%: "
         "up to 9.31 GiB."},
        {0, 100,
         "Planning maximum: 0 B. Drive image before compression: up to 0 B. Recovery protection at 100%: up "
         "to 0 B."},
        // No overflow for the largest size: the allowance is computed in two halves.
        {18446744073709551615ULL, 1,
         "Planning maximum: 16.00 EiB. Drive image before compression: up to 16.00 EiB. Recovery protection "
         "at 1%: up "
         "to 163.84 PiB."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ArchivePlanning::buildEstimateText(c.bytes, c.percent), c.head + kEstimateTail) << c.bytes;
}

TEST(InspectionPlan, DescribesSamplesAndTail) {
    // This paragraph opens the plan whatever is selected, because the drive head is read in any
    // case.
    const std::string head =
        "Tolvane always reads the first 128 KiB. This area contains the primary partition table and many "
        "common "
        "whole-drive filesystem signatures.\n\n";
    const std::string none =
        "No additional samples are selected. This inspection will not check for data beyond the drive head.";
    const std::string noTail =
        "The final 1 MiB will not be read. The backup-GPT area will not be covered, and Windows dynamic-disk "
        "metadata near the end will not be scanned.";
    EXPECT_EQ(InspectionPlan::buildText(0, false), head + none + "\n\n" + noTail);
    // A negative count must read the same as no samples.
    EXPECT_EQ(InspectionPlan::buildText(-3, false), head + none + "\n\n" + noTail);
    const std::string four = InspectionPlan::buildText(4, true);
    // The middle part changes with the count: several samples are spread over the drive, while a
    // single one, tested last, is read near the middle.
    EXPECT_TRUE(
        four.starts_with(head + "4 additional 128 KiB samples will be spaced evenly across the drive."));
    EXPECT_TRUE(
        four.ends_with("\n\nThe final 1 MiB will also be read. This covers the disk-end area where backup "
                       "GPT data may be stored and scans it for Windows dynamic-disk metadata. The report "
                       "does not validate a backup GPT."));
    EXPECT_NE(InspectionPlan::buildText(1, false).find(
                  "One additional 128 KiB sample will be read near the middle"),
              std::string::npos);
}

}  // namespace
}  // namespace tolvane
