/*
 * Exercises hash listings in the format of md5sum, sha1sum and sha256sum: reading them, writing
 * them into an archive, and comparing a provider's listing with the archive's own hashes.
 * ListedArchive builds a finished archive and runs the coreutils tools over it, and their output
 * plays the provider's part when checkRemoteListing reads it from a file kept outside the archive.
 * The order of steps matters, because the listing is taken before a further MANIFEST list is added
 * and the expected counts rest on that.
 */
#include "archive/hash_lists.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "archive/recovery_docs.h"
#include "archive/sha256_inventory.h"
#include "inventory_fixture.h"
#include "sources/unprivileged.h"
#include "support/test_support.h"
#include "util/errors.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::runCommand;
using test::TempDir;
using test::writeFile;

// Hands back the text of the ToolError, so a test can compare the whole message. A body that
// throws nothing yields "no error", which equals none of the expected messages, and an exception
// of another type is not caught here.
std::string hashListFailureOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const ToolError& error) {
        return error.what();
    }
    return "no error";
}

// An archive as the engine finishes it: its files, survival documents, and the
// SHA-256 inventory.
struct ListedArchive {
    ListedArchive() {
        // The inventory records the files present when it is written, so the documents have to be
        // there first. They bring the six files that makeArchiveFiles writes besides the log to
        // the eight that the tests count.
        test::makeArchiveFiles(dir.path());
        writeRecoveryDocs(dir.path(), emptyToolRoot.path());
        writeArchiveSha256(dir.path());
    }
    // The provider's view: the coreutils tool run over every file of the archive.
    std::string providerListing(const std::string& tool,
                                const std::vector<std::string>& extraArgs = {}) const {
        // The word after the script becomes $0, the directory $1 and the flags $2. The
        // NUL-separated pipeline keeps "label photo.jpg" in one piece, and $2 stays unquoted so
        // that an empty value vanishes and several flags split into words.
        std::vector<std::string> argv{
            "sh", "-c", "cd \"$1\" && find . -type f -print0 | sort -z | xargs -0 " + tool + " $2", "sh",
            dir.path().string()};
        std::string flags;
        for (const std::string& a : extraArgs) flags += a + " ";
        argv.push_back(flags);
        const test::CommandResult result = runCommand(argv);
        // This has to be a non-fatal check: the ASSERT macros return without a value, which does
        // not compile in a function that returns a string.
        EXPECT_EQ(result.status, 0) << result.err;
        return result.out;
    }
    // Also holds the provider listings, which keeps them out of the archive and so out of the
    // files being counted.
    TempDir emptyToolRoot;
    TempDir dir;
};

TEST(HashListing, ReadsTheLinesOfTheCommonChecksumTools) {
    TempDir dir;
    // Thirty-two digits, the width of an MD5 hash. The listing has them in upper case and the
    // expected value in lower case, so the reader must fold the case.
    const std::string a32 = std::string(31, 'A') + "B";
    writeFile(dir / "listing.txt",
              "# provider export\n"
              "\n" +
                  a32 + "  ./a/b.bin\r\n" +                // upper case, ./ prefix, CRLF
                  std::string(32, '1') + " *c\\d.bin\n" +  // binary marker, backslash
                  std::string(32, '2') + " single blank\n" + std::string(32, '3') + "   three blanks\n" +
                  std::string(32, '4') + "  twice\n" + std::string(32, '5') + "  twice\n" +
                  std::string(32, '6') + "  ././deep/./x");
    const HashListing listing = readHashListing(dir / "listing.txt", HashAlgorithm::md5);
    // One blank after the hash is enough, but two form the separator, so a third belongs to the
    // name and " three blanks" keeps it. Of the two hashes for "twice" the later one wins. Leading
    // "./" is stripped repeatedly, while the one inside "deep/./x" stays.
    const HashListing expected{
        {"a/b.bin", std::string(31, 'a') + "b"}, {"c/d.bin", std::string(32, '1')},
        {"single blank", std::string(32, '2')},  {" three blanks", std::string(32, '3')},
        {"twice", std::string(32, '5')},         {"deep/./x", std::string(32, '6')}};
    EXPECT_EQ(listing, expected);
}

TEST(HashListing, NamesTheLineItCannotRead) {
    TempDir dir;
    // A SHA-1 hash has 40 hex digits. The cases are a hash one digit short, a 'g' among the 40
    // digits, a hash with no blank after it, and two empty paths, one of them empty only once "./"
    // is stripped.
    const struct {
        std::string line;
        std::string message;
    } cases[] = {
        {std::string(39, 'a') + " x", "listing.txt line 2: expected '<sha1 hex>  <path>'"},
        {std::string(39, 'a') + "g  x", "listing.txt line 2: not a sha1 listing"},
        {std::string(40, 'a') + "-x y", "listing.txt line 2: not a sha1 listing"},
        {std::string(40, 'a') + "  ", "listing.txt line 2: no path"},
        {std::string(40, 'a') + "  ./", "listing.txt line 2: no path"},
    };
    for (const auto& c : cases) {
        writeFile(dir / "listing.txt", std::string(40, 'f') + "  ok\n" + c.line + "\n");
        EXPECT_EQ(hashListFailureOf([&] { readHashListing(dir / "listing.txt", HashAlgorithm::sha1); }),
                  c.message);
    }
    EXPECT_EQ(hashListFailureOf([&] { readHashListing(dir / "absent.txt", HashAlgorithm::md5); }),
              "cannot read hash listing: " + (dir / "absent.txt").string());
}

TEST(ArchiveHashList, IsWhatMd5sumAndSha1sumCheck) {
    ListedArchive archive;
    writeArchiveHashList(archive.dir.path(), HashAlgorithm::md5);
    writeArchiveHashList(archive.dir.path(), HashAlgorithm::sha1);
    for (const char* check : {"md5sum", "sha1sum"}) {
        // The first letter tells the tools apart: md5sum checks MANIFEST.md5 and sha1sum checks
        // MANIFEST.sha1. The listed paths are relative, so the tool runs inside the archive, and
        // --strict makes a badly formed line fail the run.
        const std::string list = std::string("MANIFEST.") + (check[0] == 'm' ? "md5" : "sha1");
        const test::CommandResult result =
            runCommand({"env", "-C", archive.dir.path().string(), check, "--strict", "-c", list});
        EXPECT_EQ(result.status, 0) << result.out << result.err;
        EXPECT_EQ(readFile(archive.dir / list).find("archive.log"), std::string::npos);
        // MANIFEST.md5 already existed when the SHA-1 list was written, so this also shows that
        // one list does not take in another.
        EXPECT_EQ(readFile(archive.dir / list).find("MANIFEST."), std::string::npos);
    }
    EXPECT_NE(readFile(archive.dir / "MANIFEST.md5").find("  provenance/label photo.jpg\n"),
              std::string::npos);
    EXPECT_EQ(hashListFailureOf([&] { writeArchiveHashList(archive.dir.path(), HashAlgorithm::sha256); }),
              "MANIFEST.sha256 is written by the archive itself");
}

TEST(RemoteListing, CreatesTheListOnceAndCountsAProvidersMd5sumListing) {
    ListedArchive archive;
    // Taken before MANIFEST.md5 exists, so it names MANIFEST.sha256 and archive.log beside the
    // eight counted files, but not the list that the check is about to create.
    const std::string provider = archive.providerListing("md5sum");
    writeFile(archive.emptyToolRoot / "provider.md5", provider);

    const RemoteCheckResult first =
        checkRemoteListing(archive.dir.path(), archive.emptyToolRoot / "provider.md5", HashAlgorithm::md5);
    EXPECT_TRUE(first.createdList);
    EXPECT_TRUE(first.listNotStored.empty());
    EXPECT_EQ(first.matched, 8u);  // every file but the lists and the log
    EXPECT_TRUE(first.mismatched.empty());
    EXPECT_TRUE(first.missing.empty());
    EXPECT_TRUE(first.unknown.empty())
        << first.unknown.front();  // MANIFEST.sha256 and archive.log are not unknown
    // The new list must have entered the inventory too: eight files plus MANIFEST.md5 make the
    // nine verified below.
    EXPECT_EQ(test::checkWithSha256sum(archive.dir.path()).status, 0);
    EXPECT_NE(readFile(archive.dir / "MANIFEST.sha256").find("  MANIFEST.md5\n"), std::string::npos);
    EXPECT_EQ(verifyArchiveSha256(archive.dir.path(), {}), 9u);

    // The provider's copy of one file differs, one file is gone, one is extra.
    std::string changed = provider;
    // The match starts at the blank after the hash, so the character before it is the last hash
    // digit. A '0' becomes '1' and anything else becomes '0', so the hash always changes.
    const std::size_t chunkLine = changed.find("  ./image.img.zst.part0002\n");
    changed[chunkLine - 1] = changed[chunkLine - 1] == '0' ? '1' : '0';
    const std::size_t readme = changed.find("  ./README.txt\n");
    // Cuts the whole line, from just after the preceding newline to the end of the 15 characters
    // of "  ./README.txt\n". On a first line rfind finds nothing, and npos + 1 wraps to 0, the
    // start of the text.
    changed.erase(changed.rfind('\n', readme) + 1, readme + 15 - (changed.rfind('\n', readme) + 1));
    changed += std::string(32, 'e') + "  stray.bin\n";
    writeFile(archive.emptyToolRoot / "provider.md5", changed);
    const std::string listBefore = readFile(archive.dir / "MANIFEST.md5");
    const RemoteCheckResult second =
        checkRemoteListing(archive.dir.path(), archive.emptyToolRoot / "provider.md5", HashAlgorithm::md5);
    EXPECT_FALSE(second.createdList);
    EXPECT_EQ(readFile(archive.dir / "MANIFEST.md5"), listBefore);
    // Of eight files one differs and one is missing, which leaves six. The stray file does not
    // enter the total of 8 in the sentence below.
    EXPECT_EQ(second.matched, 6u);
    EXPECT_EQ(second.mismatched, std::vector<std::string>{"image.img.zst.part0002"});
    EXPECT_EQ(second.missing, std::vector<std::string>{"README.txt"});
    EXPECT_EQ(second.unknown, (std::vector<std::string>{"stray.bin"}));
    EXPECT_EQ(
        describeRemoteCheck(second, "2024-05-01"),
        "Checked from the provider's md5 hashes on 2024-05-01: 6 of 8 files match; 1 differ "
        "(image.img.zst.part0002); 1 missing at the provider (README.txt); 1 listed file(s) are not part "
        "of this archive.");
}

TEST(RemoteListing, ChecksSha256AgainstTheInventoryItself) {
    ListedArchive archive;
    // With -b the tool puts " *" before each path instead of two blanks.
    writeFile(archive.emptyToolRoot / "provider.sha256", archive.providerListing("sha256sum", {"-b"}));
    const RemoteCheckResult result = checkRemoteListing(
        archive.dir.path(), archive.emptyToolRoot / "provider.sha256", HashAlgorithm::sha256);
    EXPECT_FALSE(result.createdList);
    EXPECT_EQ(result.matched, 8u);
    EXPECT_TRUE(result.unknown.empty());
    // Without the inventory the check fails; it does not build a new one from the files on disk as
    // it does for an MD5 list.
    fs::remove(archive.dir / "MANIFEST.sha256");
    EXPECT_EQ(hashListFailureOf([&] {
                  checkRemoteListing(archive.dir.path(), archive.emptyToolRoot / "provider.sha256",
                                     HashAlgorithm::sha256);
              }),
              "archive has no MANIFEST.sha256: " + archive.dir.path().string());
}

TEST(RemoteListing, OnAReadOnlyCopyComparesWithoutStoringTheList) {
    ListedArchive archive;
    writeFile(archive.emptyToolRoot / "provider.sha1", archive.providerListing("sha1sum", {"-b"}));
    const std::string inventory = readFile(archive.dir / "MANIFEST.sha256");
    fs::permissions(archive.dir.path(), fs::perms::owner_read | fs::perms::owner_exec |
                                            fs::perms::group_read | fs::perms::group_exec |
                                            fs::perms::others_read | fs::perms::others_exec);
    RemoteCheckResult result;
    {
        // Root ignores directory permission bits, so the check runs under this object. The inner
        // block ends its life before the permissions are changed back.
        test::RunUnprivileged user(archive.emptyToolRoot.path());
        result = checkRemoteListing(archive.dir.path(), archive.emptyToolRoot / "provider.sha1",
                                    HashAlgorithm::sha1);
    }
    fs::permissions(archive.dir.path(), fs::perms::owner_all);
    EXPECT_FALSE(result.createdList);
    // Only storing the list failed: the field is non-empty to report that, while all eight files
    // were still compared.
    EXPECT_NE(result.listNotStored, "");
    EXPECT_EQ(result.matched, 8u);
    EXPECT_TRUE(result.mismatched.empty() && result.missing.empty() && result.unknown.empty());
    EXPECT_FALSE(fs::exists(archive.dir / "MANIFEST.sha1"));
    EXPECT_EQ(readFile(archive.dir / "MANIFEST.sha256"), inventory);
}

TEST(RemoteListing, DescribesCleanAndEmptyChecks) {
    RemoteCheckResult result;
    result.algorithm = HashAlgorithm::md5;
    EXPECT_EQ(describeRemoteCheck(result, "2024-05-01"),
              "Checked from the provider's md5 hashes on 2024-05-01: all 0 files match.");
    result.matched = 4;
    result.mismatched = {"a/b.bin"};
    EXPECT_EQ(
        describeRemoteCheck(result, "2024-05-01"),
        "Checked from the provider's md5 hashes on 2024-05-01: 4 of 5 files match; 1 differ (a/b.bin).");
    // The total is 4 + 2 + 2 = 8, without the unknown file. A group with several names shows the
    // first and "...", while a single name stands alone.
    result.mismatched = {"a", "b"};
    result.missing = {"c", "d"};
    result.unknown = {"e"};
    EXPECT_EQ(
        describeRemoteCheck(result, "2024-05-01"),
        "Checked from the provider's md5 hashes on 2024-05-01: 4 of 8 files match; 2 differ (a, ...); 2 "
        "missing at the provider (c, ...); 1 listed file(s) are not part of this archive.");
}

}  // namespace
}  // namespace tvn
