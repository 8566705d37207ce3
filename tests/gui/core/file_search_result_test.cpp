/*
 * Checks how a file search result is built from a line of engine output and which texts it yields
 * for display. The helper parses a JSON line into an event, takes the file event out of it and
 * constructs the result, so most tests cover parsing and construction together. The archive name
 * test bypasses that path and sets the field on a default result.
 */
#include "core/file_search_result.h"

#include <gtest/gtest.h>

namespace tolvane {
namespace {

FileSearchResult resultOf(const std::string& line) {
    const CliEvent event = CliEvent::parse(line);
    const FileEvent* file = event.as<FileEvent>();
    // A line that parses to some other event throws here, so gtest fails the calling test instead
    // of a null pointer being dereferenced.
    if (!file) throw std::runtime_error("not a file event: " + line);
    return FileSearchResult(*file);
}

TEST(FileSearchResult, CountsTheArchiveItselfWhenNoCopiesAreListed) {
    const FileSearchResult r = resultOf(
        R"j({"e":"file","archive_id":"id1","archive":"/Volumes/A/disk1","path":"Users/a.txt","sha256":"","partial":false,"replicas":[]})j");
    // With an empty replicas list the archive's own path stands in as the one copy, so the count
    // is 1, not 0, and the text uses the singular.
    EXPECT_EQ(r.replicaPaths, std::vector<std::string>{"/Volumes/A/disk1"});
    EXPECT_EQ(r.replicaCount(), 1u);
    EXPECT_EQ(r.searchDetailText(), "1 archive copy \u00b7 File list complete");
    EXPECT_EQ(r.sha256, "");
    EXPECT_EQ(r.archiveId, "id1");
    EXPECT_EQ(r.path, "Users/a.txt");
    EXPECT_EQ(r.replicaPathsText(), "/Volumes/A/disk1");
}

TEST(FileSearchResult, ListsEveryCopy) {
    const FileSearchResult r = resultOf(
        R"j({"e":"file","archive_id":"id1","archive":"/b/disk1","path":"x","sha256":"ab","partial":true,"replicas":["/a/disk1","/b/disk1","/c/disk1"]})j");
    EXPECT_EQ(r.replicaCount(), 3u);
    EXPECT_EQ(r.searchDetailText(),
              "3 archive copies \u00b7 File list incomplete; some files could not be catalogued");
    EXPECT_EQ(r.replicaPathsText(), "/a/disk1\n/b/disk1\n/c/disk1");
    // This archive path is not among the replicas, yet the count stays 3: a non-empty list is
    // taken as it is and the archive is not added to it. The omitted archive_id, path and sha256
    // do not stop the line from parsing.
    const FileSearchResult complete =
        resultOf(R"j({"e":"file","archive":"/b/disk1","partial":false,"replicas":["/a","/b","/c"]})j");
    EXPECT_EQ(complete.searchDetailText(), "3 archive copies \u00b7 File list complete");
}

TEST(FileSearchResult, ArchiveNameIsTheLastComponent) {
    // Trailing slashes are ignored, a path made of slashes alone keeps a single one, and an empty
    // path gets a placeholder name.
    const struct {
        const char* archive;
        const char* name;
    } cases[] = {{"/Volumes/A/disk1", "disk1"},
                 {"/Volumes/A/disk1/", "disk1"},
                 {"/Volumes/A/disk1///", "disk1"},
                 {"/", "/"},
                 {"//", "/"},
                 {"disk1", "disk1"},
                 {"rel/disk1/", "disk1"},
                 {"", "Unnamed archive"}};
    for (const auto& c : cases) {
        FileSearchResult r;
        r.archive = c.archive;
        EXPECT_EQ(r.archiveName(), c.name) << c.archive;
    }
}

// The engine writes "partial" as a boolean; a number still reads the same.
TEST(FileSearchResult, EqualResultsCompareEqual) {
    const std::string line =
        R"j({"e":"file","archive_id":"i","archive":"/a","path":"p","sha256":"s","partial":1,"replicas":["/a",5]})j";
    EXPECT_EQ(resultOf(line), resultOf(line));
    EXPECT_TRUE(resultOf(line).partial);
    // The number 5 among the replicas is dropped without rejecting the line or the valid entry
    // before it.
    EXPECT_EQ(resultOf(line).replicaPaths, std::vector<std::string>{"/a"});
}

}  // namespace
}  // namespace tolvane
