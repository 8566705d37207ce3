// Archive cards: grouping copies of one archive, the verification fields and
// the texts a card shows.
#include "core/archive_card.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include "core/test_process.h"

namespace tolvane {
namespace {

using namespace std::chrono;

// Tests pass in only the keys they are about. Keys left out must fall back to defaults in the
// card, which the first test below checks with an empty object.
ResultEvent info(const std::string& json) { return ResultEvent{"info", JSONValue::parse(json)}; }

// Builds the info of a finished copy without a "resumable" key, so copies made here can be
// grouped. Both arguments are pasted into the JSON unescaped and must not contain quotes or
// backslashes.
ResultEvent complete(const std::string& id, const std::string& label = "") {
    return info(R"({"archive_id":")" + id + R"(","status":"complete","label":")" + label + R"("})");
}

TEST(ArchiveCard, AnInfoResultWithoutKeysGivesEmptyFieldsAndStandsAlone) {
    const ArchiveCard card({"/v/a"}, info("{}"));
    EXPECT_EQ(card.archiveId, "");
    EXPECT_EQ(card.rawSize, 0u);
    EXPECT_FALSE(card.hasFileIndex);
    EXPECT_EQ(card.summaryText(), "(unknown drive)");
    EXPECT_EQ(card.verificationText, "No scheduled verification history.");
    // Two folders whose info has no identifier must not merge: a missing identifier is not a
    // shared one.
    const auto cards = ArchiveCard::group({{"/v/a", info("{}")}, {"/v/b", info("{}")}});
    ASSERT_EQ(cards.size(), 2u);
}

TEST(ArchiveCard, CompleteCopiesOfOneIdentifierShareACardWhateverTheirCase) {
    // The three complete copies share one identifier in different letter cases. The last three
    // pairs carry it too, but each fails one condition for sharing: it is resumable, missing or
    // still in progress.
    const auto cards = ArchiveCard::group({
        {"/b/x", complete("ABC-1", "first")},
        {"/A/x", complete("abc-1", "second")},
        {"/a/y", complete("Abc-1", "third")},
        {"/c/resumable", info(R"({"archive_id":"abc-1","status":"complete","resumable":true})")},
        {"/c/missing", info(R"({"archive_id":"abc-1","status":"missing"})")},
        {"/c/unfinished", info(R"({"archive_id":"abc-1","status":"in_progress"})")},
    });
    // Three of the six pairs merge into one card and three stand alone, so 1 + 3 = 4.
    ASSERT_EQ(cards.size(), 4u);
    // Paths come out sorted although /b/x was given first, so a card does not depend on the order
    // in which folders were scanned.
    EXPECT_EQ(cards[0].replicaPaths, (std::vector<std::string>{"/A/x", "/a/y", "/b/x"}));
    // Metadata from the first pair in input order, not from the first folder.
    EXPECT_EQ(cards[0].label, "first");
    // A card's id is its first replica path after sorting. The cards are ordered as well:
    // /c/missing comes before /c/resumable, the reverse of the input.
    EXPECT_EQ(cards[0].id(), "/A/x");
    EXPECT_EQ(cards[1].id(), "/c/missing");
    EXPECT_EQ(cards[2].id(), "/c/resumable");
    EXPECT_EQ(cards[3].id(), "/c/unfinished");
}

// The card counts for the copy with the least recovery data, names every copy
// lacking some, and keeps the whole archive's line where the engine says
// nothing of recovery data (an older engine) or "complete".
TEST(ArchiveCard, RecoveryDataIsCountedForTheWeakestCopy) {
    // Makes the info of a copy with three chunks, of which the given number are covered by
    // recovery data.
    const auto with = [](const std::string& state, int covered) {
        return info(R"({"archive_id":"id","status":"complete","chunks":3,"recovery":")" + state +
                    R"(","recovery_covered_chunks":)" + std::to_string(covered) + "}");
    };
    // Each row lists copies in input order with what the merged card must say. With /b partial at
    // 2 and /a partial at 1, the card takes 1 and names /a before /b, in path order. A pending
    // copy outranks a partial one. A copy whose engine says nothing of recovery is not counted as
    // lacking, so the last row names just /a.
    const struct {
        std::string name;
        std::vector<std::pair<std::string, ResultEvent>> copies;
        std::string recovery;
        std::uint64_t covered;
        std::vector<std::string> lacking;
    } cases[] = {
        {"an engine that does not say", {{"/a", complete("id")}, {"/b", complete("id")}}, "", 0, {}},
        {"whole", {{"/a", with("complete", 3)}}, "complete", 3, {}},
        {"first whole, second partial",
         {{"/a", with("complete", 3)}, {"/b", with("partial", 2)}},
         "partial",
         2,
         {"/b"}},
        {"the least of two partial",
         {{"/b", with("partial", 2)}, {"/a", with("partial", 1)}},
         "partial",
         1,
         {"/a", "/b"}},
        {"pending before partial",
         {{"/a", with("partial", 1)}, {"/b", with("pending", 0)}},
         "pending",
         0,
         {"/a", "/b"}},
        {"unknown", {{"/a", with("unknown", 0)}, {"/b", complete("id")}}, "unknown", 0, {"/a"}},
    };
    for (const auto& c : cases) {
        const auto cards = ArchiveCard::group(c.copies);
        // The cards are indexed below, so a wrong count must end the test here.
        ASSERT_EQ(cards.size(), 1u) << c.name;
        EXPECT_EQ(cards[0].recovery, c.recovery) << c.name;
        EXPECT_EQ(cards[0].recoveryCoveredChunks, c.covered) << c.name;
        EXPECT_EQ(cards[0].foldersLackingRecovery, c.lacking) << c.name;
        // The flag must agree with the list of lacking folders, also in the first row, where no
        // copy reports a state.
        EXPECT_EQ(cards[0].recoveryWhole(), c.lacking.empty()) << c.name;
    }
    // Constructed directly, without grouping, so the texts must also work for a card made from a
    // single info.
    const ArchiveCard unknown({"/a"}, with("unknown", 0));
    EXPECT_EQ(unknown.protectionText(),
              "One copy in the folders you have added, whose recovery data could not be counted: see "
              "tolvane-cli build-recovery --status");
    EXPECT_EQ(unknown.buildRecoveryCommand(), "tolvane-cli build-recovery /a");
    // The command is meant for a shell, so a path with blanks or an apostrophe needs quoting. The
    // single quotes are closed, the apostrophe is put between double quotes, and the single quotes
    // are opened again. The plain path /a above stays unquoted.
    const ArchiveCard quoted({"/srv/my archives/it's"}, with("pending", 0));
    EXPECT_EQ(quoted.buildRecoveryCommand(), "tolvane-cli build-recovery '/srv/my archives/it'\"'\"'s'");
}

// Folders that differ only in case are two copies, kept in the order found.
TEST(ArchiveCard, FoldersDifferingOnlyInCaseAreTwoCopies) {
    const auto cards = ArchiveCard::group({{"/m/Disk", complete("id")}, {"/m/disk", complete("id")}});
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_EQ(cards[0].replicaPaths, (std::vector<std::string>{"/m/Disk", "/m/disk"}));
}

// The capture's catalogue lists names without checksums: a card says which
// search can find this archive, read from the files its copies hold.
TEST(ArchiveCard, DetailSaysWhatEachSearchCovers) {
    // Real folders are needed because the presence is read from disk. One holds files.sha256, one
    // holds image-files.tsv and one holds neither.
    test::TempDir dir;
    std::filesystem::create_directories(dir / "indexed");
    std::filesystem::create_directories(dir / "catalogued");
    std::filesystem::create_directories(dir / "bare");
    test::writeText(dir / "indexed" / "files.sha256", "");
    test::writeText(dir / "catalogued" / "image-files.tsv", "");
    // The third row combines a catalogued and an indexed copy: one copy that supports the SHA-256
    // search is enough for the whole card to offer it.
    const struct {
        std::vector<std::string> folders;
        const char* detail;
    } cases[] = {
        {{(dir / "indexed").string()}, "Search by name or SHA-256 is available"},
        {{(dir / "catalogued").string()},
         "Search by name is available; a SHA-256 search needs Index files\xE2\x80\xA6"},
        {{(dir / "catalogued").string(), (dir / "indexed").string()},
         "Search by name or SHA-256 is available"},
        {{(dir / "bare").string()}, "File search is available"},  // what info says, nothing more known
    };
    // The keys are the same folder strings that the cards below are built with, so that each card
    // can find its copies in the map.
    std::map<std::string, ArchiveCard::CatalogPresence> presence;
    for (const char* name : {"indexed", "catalogued", "bare"})
        presence[(dir / name).string()] = ArchiveCard::readCatalogPresence((dir / name).string());
    // The first flag stands for files.sha256 and the second for image-files.tsv; this folder holds
    // just the first.
    EXPECT_EQ(presence[(dir / "indexed").string()], (ArchiveCard::CatalogPresence{true, false}));
    for (const auto& c : cases) {
        // Every row says files_index is true, so any difference in the text comes from the
        // presence map and not from the info.
        ArchiveCard card(c.folders, info(R"({"files_index":true})"));
        card.applyCatalogs(presence);
        EXPECT_EQ(card.detailText(), c.detail) << c.folders.front();
    }
}

TEST(ArchiveCard, TextsFollowCountsAndFlags) {
    // The first row shows 1536 / 1024 = 1.50 KiB, and "piece" and "region" are singular at exactly
    // one. In the last row the detail parts keep a fixed order: checkpoint, unreadable regions,
    // then the file index.
    const struct {
        const char* json;
        const char* size;
        const char* detail;
    } cases[] = {
        {R"({"raw_image_size":1536,"compressed_size":100,"chunks":1,"files_index":true})",
         "Original drive: 1.50 KiB \xC2\xB7 Stored image: 100 B in 1 piece", "File search is available"},
        {R"({"chunks":0,"read_errors":1})", "Original drive: 0 B \xC2\xB7 Stored image: 0 B in 0 pieces",
         "1 unreadable region recorded \xC2\xB7 No file-search index has been created"},
        {R"({"chunks":3,"read_errors":2,"resumable":true})",
         "Original drive: 0 B \xC2\xB7 Stored image: 0 B in 3 pieces",
         "A committed checkpoint is available; reconnect the original drive to resume \xC2\xB7 2 unreadable "
         "regions recorded \xC2\xB7 No file-search index has been created"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const ArchiveCard card({"/v/a"}, info(c.json));
        EXPECT_EQ(card.sizeText(), c.size);
        EXPECT_EQ(card.detailText(), c.detail);
    }
    // The folder ends in a slash on purpose: the directory name must still be Disk-A and not
    // empty. With no label in the info, the display name falls back to that directory name.
    const ArchiveCard full(
        {"/Volumes/Backup/Disk-A/"},
        info(R"({"drive_model":"WD","drive_serial":"S1","capture_utc":"2024-05-01T03:00:00Z"})"));
    EXPECT_EQ(full.summaryText(), "WD \xC2\xB7 S1 \xC2\xB7 captured 2024-05-01T03:00:00Z");
    EXPECT_EQ(full.dirName(), "Disk-A");
    EXPECT_EQ(full.displayName(), "Disk-A");
    // The root has no last component to show, so it is kept as it is.
    EXPECT_EQ(ArchiveCard({"/"}, info("{}")).dirName(), "/");
    // Searching backwards from position 0 can match only at the start, so a result of 0 means the
    // text begins with this sentence.
    EXPECT_EQ(full.attentionAdvice().rfind("This is the only copy", 0), 0u);
    EXPECT_EQ(ArchiveCard({"/a", "/b", "/c"}, info("{}"))
                  .attentionAdvice()
                  .rfind("You have 3 copies of this archive.", 0),
              0u);
    EXPECT_EQ(LibraryText::describeCopiesKnown(1),
              "One copy in the folders you have added, protected by its own recovery data");
    EXPECT_EQ(LibraryText::describeCopiesKnown(2),
              "Protected by 2 copies in the folders you have added, and its own recovery data");
}

TEST(ArchiveCard, VerificationHistoryFillsTheCheckFields) {
    // One card takes several summaries in turn, so each apply must replace what the one before it
    // left.
    ArchiveCard card({"/v/a"}, complete("id"));
    VerificationHistorySummary none;
    // Overdue with no attempt recorded: the card must say so without claiming that a check ever
    // ran.
    none.isOverdue = true;
    card.apply(none);
    EXPECT_EQ(card.verificationText, "scheduled verification overdue");
    EXPECT_FALSE(card.everChecked);
    EXPECT_EQ(card.lastCheckedText, "");

    VerificationHistorySummary failed;
    // A bare date is midnight, which is why the text shows 00:00 UTC for the pass and 03:00 UTC
    // for the failure.
    failed.lastSuccessfulUtc = TimePoint(sys_days{2024y / 3 / 5});
    failed.lastFailedUtc = TimePoint(sys_days{2024y / 5 / 1} + 3h);
    failed.lastAttemptUtc = failed.lastFailedUtc;
    failed.lastAttemptFailed = true;
    failed.lastDetail = "piece 3 damaged";
    failed.unresolvedSinceUtc = TimePoint(sys_days{2024y / 3 / 5});
    // After one failing check the age sentence stays empty; it appears from the second on, as the
    // count of 2 below shows.
    failed.unresolvedCheckCount = 1;
    card.apply(failed);
    EXPECT_EQ(card.verificationText,
              "last passed 2024-03-05 00:00 UTC \xC2\xB7 last failed 2024-05-01 03:00 UTC");
    EXPECT_TRUE(card.needsAttention);
    EXPECT_TRUE(card.everChecked);
    EXPECT_EQ(card.lastCheckedText, "Checked 2024-05-01 03:00 UTC");
    EXPECT_EQ(card.lastOutcomeText, "Last check: piece 3 damaged");
    EXPECT_EQ(card.attentionAgeText, "");
    failed.unresolvedCheckCount = 2;
    card.apply(failed);
    EXPECT_EQ(card.attentionAgeText, "First reported 5 March 2024, and still unresolved after 2 checks.");

    // Failure flags and the unresolved date are left at their defaults, so applying this must
    // clear the attention state, outcome and age texts set by the failure.
    VerificationHistorySummary healthy;
    healthy.lastAttemptUtc = TimePoint(sys_days{2024y / 5 / 2} + 1h + 30min);
    healthy.lastSuccessfulUtc = healthy.lastAttemptUtc;
    card.apply(healthy);
    EXPECT_EQ(card.lastCheckedText, "Checked 2024-05-02 01:30 UTC. Healthy.");
    EXPECT_FALSE(card.needsAttention);
    EXPECT_EQ(card.lastOutcomeText, "");
    EXPECT_EQ(card.attentionAgeText, "");
}

TEST(ArchiveCard, StatusPillTable) {
    // The status is matched by exact case: "Complete" reads the same as "complete" but gets the
    // danger tone. A resumable capture is shown as incomplete even when its status is complete.
    // Unknown words are shown with hyphens turned into blanks. Spaces and tabs count as blank, but
    // a newline does not and is shown as it stands.
    const struct {
        const char* status;
        bool resumable;
        const char* text;
        CheckTone tone;
    } cases[] = {
        {"complete", false, "Complete", CheckTone::success},
        {"complete", true, "Capture incomplete", CheckTone::warning},
        {"Complete", false, "Complete", CheckTone::danger},
        {"repairing", false, "repairing", CheckTone::danger},
        {"in-progress-now", false, "in progress now", CheckTone::danger},
        {" \t ", false, "Status unavailable", CheckTone::danger},
        {"", false, "Status unavailable", CheckTone::danger},
        {"\n", false, "\n", CheckTone::danger},
    };
    for (const auto& c : cases) {
        ArchiveCard card({"/shelf/disk"}, ResultEvent{"info", JSONValue::parse("{}")});
        // The fields are set directly, so the tab and newline rows need no JSON escaping.
        card.status = c.status;
        card.isResumable = c.resumable;
        const auto [text, tone] = card.statusPill();
        EXPECT_EQ(text, c.text) << c.status;
        EXPECT_EQ(tone, c.tone) << c.status;
    }
}

}  // namespace
}  // namespace tolvane
