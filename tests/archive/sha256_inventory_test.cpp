/*
 * Tests the checksum list MANIFEST.sha256 of an archive directory: writing it, reading it,
 * verifying files against it, and adding or updating entries. The usual path is a temporary
 * directory filled by makeArchiveFiles, a list made by writeArchiveSha256, one deliberate change
 * to a file or to the list, and a call whose message or count is compared. errorOf turns a thrown
 * error into text and gives "(no error)" when nothing is thrown. Where the format matters,
 * sha256sum acts as a second judge. Tests that set an observer through detail clear it again,
 * because it refers to their local variables.
 */
#include "archive/sha256_inventory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "archive/digest.h"
#include "inventory_fixture.h"
#include "support/test_support.h"
#include "util/errors.h"

namespace tvn {
namespace {

using test::checkWithSha256sum;
using test::makeArchiveFiles;
using test::readFile;
using test::TempDir;
using test::writeFile;

using test::errorOf;

std::string inventorySha(const std::string& bytes) { return Sha256::hashHex(bytes.data(), bytes.size()); }

// The list's paths in file order.
std::vector<std::string> listedPaths(const std::filesystem::path& dir) {
    std::vector<std::string> paths;
    std::istringstream in(readFile(dir / "MANIFEST.sha256"));
    // Each line is 64 hex digits, two separator characters and the path, so the path starts at
    // offset 66. A shorter line makes substr throw std::out_of_range, which fails the test.
    for (std::string line; std::getline(in, line);) paths.push_back(line.substr(66));
    return paths;
}

TEST(Sha256Inventory, WritesAListThatSha256sumChecks) {
    TempDir dir;
    makeArchiveFiles(dir.path());
    writeFile(dir / ".hidden", "h");
    std::filesystem::create_directories(dir / "a");
    writeFile(dir / "a" / "b", "ab");
    writeFile(dir / "a-b", "a-b");
    writeFile(dir / "a.b", "a.b");
    // Only names at the top level are special: the list leaves itself out there, while files
    // called archive.log and MANIFEST.sha256 under a/ are content and get hashed.
    writeFile(dir / "a" / "archive.log", "nested log is content");
    writeFile(dir / "a" / "MANIFEST.sha256", "nested list is content");
    writeArchiveSha256(dir.path());

    const auto check = checkWithSha256sum(dir.path());
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    // Order goes by path component, not by the bytes of the whole string. In plain byte order '-'
    // (0x2D) and '.' (0x2E) come before '/' (0x2F), which would put a-b and a.b ahead of a/b; here
    // the directory a sorts before both because its name is a prefix of theirs. Upper case comes
    // before lower case, so a/MANIFEST.sha256 precedes a/archive.log.
    EXPECT_EQ(listedPaths(dir.path()),
              (std::vector<std::string>{".hidden", "ARCHIVE_STATUS.txt", "a/MANIFEST.sha256", "a/archive.log",
                                        "a/b", "a-b", "a.b", "image.img.zst.part0001",
                                        "image.img.zst.part0001.par2", "image.img.zst.part0002",
                                        "manifest.toml", "provenance/label photo.jpg"}));
    // The 67 characters are the 64 digits, the two spaces and the first character of the name,
    // which is the dot of .hidden.
    EXPECT_EQ(readFile(dir / "MANIFEST.sha256").substr(0, 67), inventorySha("h") + "  .");
}

// A write running beside the one that lists (index-files, sign, the image
// catalogue) keeps its temporary out of the list, in the durable writer's exact
// shape only: a name that merely holds ".tolvane-tmp.", or names a process that
// runs another program, is a file like any other and is listed.
TEST(Sha256Inventory, ListsEverythingButTheTemporariesOfARunningWriter) {
    TempDir dir;
    makeArchiveFiles(dir.path());
    const test::WaitingCopy writer;
    const std::string live = std::to_string(writer.pid());
    const std::string running = "files.sha256.tolvane-tmp." + live + ".3";
    // Each name has something that makes it an ordinary file: pid 1 runs another program, the
    // second has an extra .4 at its end, the third has no number after the pid, and the last has
    // the full shape but sits in a subdirectory.
    const std::vector<std::string> listed = {
        "files.sha256.tolvane-tmp.1.3",  // pid 1 always lives, and is not this program
        "files.sha256.tolvane-tmp." + live + ".3.4",
        "notes.tolvane-tmp." + live,
        "provenance/files.sha256.tolvane-tmp." + live + ".3",
    };
    writeFile(dir / running, "being written");
    for (const std::string& name : listed) writeFile(dir / name, "a file");
    writeArchiveSha256(dir.path());
    const std::vector<std::string> paths = listedPaths(dir.path());
    for (const std::string& name : listed)
        EXPECT_NE(std::find(paths.begin(), paths.end(), name), paths.end()) << name;
    EXPECT_EQ(std::find(paths.begin(), paths.end(), running), paths.end());
}

// Both files present are ones the list does not cover, so nothing is left to list. The result is a
// file of zero bytes that replaces the stale list, not an error and not a missing file.
TEST(Sha256Inventory, WritesAnEmptyListForAnEmptyArchive) {
    TempDir dir;
    writeFile(dir / "archive.log", "x");
    writeFile(dir / "MANIFEST.sha256", "stale");
    writeArchiveSha256(dir.path());
    EXPECT_EQ(readFile(dir / "MANIFEST.sha256"), "");
}

// An archive holds its files themselves: a link anywhere in it, leading in or
// out, stops the list before anything is hashed through it.
TEST(Sha256Inventory, RefusesEveryLinkInTheArchive) {
    TempDir outside;
    writeFile(outside / "secret", "not archive content");
    // Each case plants one link in a fresh archive: to a file inside, a directory inside, a file
    // outside and a directory outside.
    const struct {
        const char* name;
        std::function<void(const std::filesystem::path&)> plant;
    } cases[] = {
        {"manifest-link",
         [](const auto& d) { std::filesystem::create_symlink("manifest.toml", d / "manifest-link"); }},
        {"provenance/inner-link",
         [](const auto& d) {
             // A relative target resolves from the directory that holds the link, so ".." in
             // provenance/ leads back to the archive root. A walk that followed it would come
             // round to the same link again.
             std::filesystem::create_directory_symlink("..", d / "provenance" / "inner-link");
         }},
        {"out-file",
         [&](const auto& d) { std::filesystem::create_symlink(outside / "secret", d / "out-file"); }},
        {"out-dir",
         [&](const auto& d) { std::filesystem::create_directory_symlink(outside.path(), d / "out-dir"); }},
    };
    for (const auto& c : cases) {
        TempDir archive;
        makeArchiveFiles(archive.path());
        c.plant(archive.path());
        // The message names the archive by its canonical path, so the expected text has to resolve
        // the path too: the temporary directory may itself lie behind a link.
        const std::string expected =
            std::string("refusing to follow the symbolic link ") + c.name + " in the archive directory " +
            std::filesystem::canonical(archive.path()).string() +
            ": an archive holds its files themselves; replace the link with the file it names";
        EXPECT_EQ(errorOf([&] { writeArchiveSha256(archive.path()); }), expected) << c.name;
        // A refusal must leave no list behind, since an empty one would read as the valid list of
        // an empty archive.
        EXPECT_FALSE(std::filesystem::exists(archive / "MANIFEST.sha256")) << c.name;
    }
}

// Every reader streams the list with a bounded line: a sparse list of zeros,
// one endless line, a FIFO or a link under its name ends at once with a clear
// message, whatever the file's size.
TEST(Sha256Inventory, EveryReaderRefusesAHostileListAtOnce) {
    // The long lines below have 64 digits, two spaces and 40000 letters, which makes 40066 bytes
    // and exceeds this limit.
    const std::string tooLong = "is longer than 32834 bytes, more than any listed file needs";
    const struct {
        const char* name;
        std::function<void(const std::filesystem::path&)> plant;
        std::string error;  // a part of every reader's message
    } cases[] = {
        {"sparse",
         [](const auto& list) {
             // Emptying the list first means that growing it to 256 MiB gives nothing but zero
             // bytes, with no line feed among them. A reader that collected a whole line before
             // checking its length would have to hold all of it.
             std::ofstream(list, std::ios::binary | std::ios::trunc).close();
             std::filesystem::resize_file(list, std::uint64_t{256} << 20);
         },
         "MANIFEST.sha256 line 1 " + tooLong},
        {"endless line",
         [](const auto& list) { writeFile(list, inventorySha("x") + "  " + std::string(40000, 'a')); },
         "MANIFEST.sha256 line 1 " + tooLong},
        {"late endless line",
         [](const auto& list) {
             writeFile(list, readFile(list) + inventorySha("x") + "  " + std::string(40000, 'a') + "\n");
         },
         "MANIFEST.sha256 line 7 " + tooLong},
        {"fifo",
         [](const auto& list) {
             // mkfifo fails when the name exists, so the list is removed first. Opening a FIFO for
             // reading normally blocks until a writer appears, and none does here, so a reader
             // that opened it that way would hang the test.
             std::filesystem::remove(list);
             ASSERT_EQ(::mkfifo(list.c_str(), 0600), 0);
         },
         "it is not an ordinary file"},
        {"link",
         [](const auto& list) {
             // The link leads to an exact copy of the good list, so the refusal can come only from
             // the link and not from the content.
             writeFile(list.parent_path() / "elsewhere", readFile(list));
             std::filesystem::remove(list);
             std::filesystem::create_symlink("elsewhere", list);
         },
         "it is a symbolic link"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        makeArchiveFiles(dir.path());
        writeArchiveSha256(dir.path());
        c.plant(dir / "MANIFEST.sha256");
        // archiveFileMatchesStoredSha256 reports failure by its return value and a message, so its
        // wrapper throws that message to let errorOf treat all four readers alike. Should it
        // return true, errorOf would give "(no error)" and the search below would fail.
        const std::function<void()> readers[] = {
            [&] { readArchiveSha256(dir.path()); },
            [&] { verifyArchiveSha256(dir.path(), {}); },
            [&] { requireArchiveSha256Updatable(dir.path(), {"manifest.toml"}); },
            [&] {
                std::string error;
                if (!archiveFileMatchesStoredSha256(dir.path(), "manifest.toml", error))
                    throw ToolError(error);
            },
        };
        for (const auto& read : readers) {
            const std::string error = errorOf(read);
            EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
        }
    }
}

TEST(Sha256Inventory, VerifyCountsFilesAndReportsProgress) {
    TempDir dir;
    makeArchiveFiles(dir.path());
    writeArchiveSha256(dir.path());
    std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
    // The callback gets the bytes done and the total. The vector has no lock, so the test relies
    // on these calls not overlapping.
    const auto checked =
        verifyArchiveSha256(dir.path(), [&](std::uint64_t d, std::uint64_t t) { calls.emplace_back(d, t); });
    EXPECT_EQ(checked, 6u);
    // Stops the test here if there were no calls, because back() on an empty vector is undefined.
    ASSERT_EQ(calls.size(), 6u);
    EXPECT_EQ(calls.back().first, calls.back().second);
    // The total is built from the listed files alone, so the bytes of the list itself are not part
    // of the progress.
    std::uint64_t total = 0;
    for (const auto& name : listedPaths(dir.path())) total += std::filesystem::file_size(dir / name);
    EXPECT_EQ(calls.back().second, total);
}

TEST(Sha256Inventory, VerifyReportsDamageLikeSha256sumDoes) {
    // `expected` is a function of the directory because the message for a missing file holds its
    // full path, which is not known until the case has its own temporary directory.
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> damage;
        std::function<std::string(const std::filesystem::path&)> expected;
    };
    const std::string chunkHash = inventorySha(std::string(70000, 'x'));
    // The tampered chunk keeps its length, "second chunk" against "second chunK", so its size
    // gives nothing away and only the hash can.
    const Case cases[] = {
        {"tampered", [](const auto& d) { writeFile(d / "image.img.zst.part0002", "second chunK"); },
         [&](const auto&) {
             return "SHA-256 mismatch for image.img.zst.part0002 (expected " + inventorySha("second chunk") +
                    ", got " + inventorySha("second chunK") + ")";
         }},
        {"extra", [](const auto& d) { writeFile(d / "provenance" / "extra.txt", "new"); },
         [](const auto&) {
             return std::string("extra file not listed in MANIFEST.sha256: provenance/extra.txt");
         }},
        {"missing", [](const auto& d) { std::filesystem::remove(d / "manifest.toml"); },
         [](const auto& d) { return "failed to open for hashing: " + (d / "manifest.toml").string(); }},
        {"uppercase",
         [&](const auto& d) {
             std::string list = readFile(d / "MANIFEST.sha256");
             // Changes the 64 digits of that one hash in place; toupper leaves 0 to 9 alone, so
             // only a to f differ afterwards.
             for (std::size_t i = list.find(chunkHash), k = 0; k < 64; ++k)
                 list[i + k] = static_cast<char>(std::toupper(list[i + k]));
             writeFile(d / "MANIFEST.sha256", list);
         },
         [&](const auto&) {
             // The hashes are compared as text: the listed one in upper case and the computed one
             // in lower case count as a mismatch, although both stand for the same bytes.
             std::string upper = chunkHash;
             for (auto& c : upper) c = static_cast<char>(std::toupper(c));
             return "SHA-256 mismatch for image.img.zst.part0001 (expected " + upper + ", got " + chunkHash +
                    ")";
         }},
        {"unsafe path",
         [&](const auto& d) {
             writeFile(d / "MANIFEST.sha256", readFile(d / "MANIFEST.sha256") + chunkHash + "  ../outside\n");
         },
         [](const auto&) {
             return std::string(
                 "MANIFEST.sha256 line 7 lists '../outside', which is not a plain relative path inside the "
                 "archive");
         }},
    };
    for (const auto& c : cases) {
        TempDir dir;
        makeArchiveFiles(dir.path());
        writeArchiveSha256(dir.path());
        c.damage(dir.path());
        EXPECT_EQ(errorOf([&] { verifyArchiveSha256(dir.path(), {}); }), c.expected(dir.path())) << c.name;
        // sha256sum -c does not look for unlisted files and reads hex digits in either case.
        if (std::string(c.name) != "extra" && std::string(c.name) != "uppercase") {
            EXPECT_NE(checkWithSha256sum(dir.path()).status, 0) << c.name;
        }
    }
}

TEST(Sha256Inventory, VerifyDoesNotReadThroughALinkOutOfTheArchive) {
    TempDir dir;
    TempDir outside;
    makeArchiveFiles(dir.path());
    writeArchiveSha256(dir.path());
    writeFile(outside / "secret", "secret");
    // The link is made only after the list is written, because writeArchiveSha256 refuses an
    // archive with a link in it. That is also why the entry is added by hand.
    std::filesystem::create_directory_symlink(outside.path(), dir / "out");
    // The hash is right for the file behind the link, so reading through it would pass. The verify
    // has to fail on the directory link in the middle of the path, even though its last part is an
    // ordinary file.
    writeFile(dir / "MANIFEST.sha256",
              readFile(dir / "MANIFEST.sha256") + inventorySha("secret") + "  out/secret\n");
    EXPECT_EQ(errorOf([&] { verifyArchiveSha256(dir.path(), {}); }),
              "failed to open for hashing: refusing to open " + (dir / "out" / "secret").string() + ": " +
                  (dir / "out").string() + " is a symbolic link");
}

TEST(Sha256Inventory, VerifyRefusesAFileThatGrowsWhileHashed) {
    TempDir dir;
    makeArchiveFiles(dir.path());
    {
        std::ofstream out(dir / "image.img.zst.part0003", std::ios::binary);
        // Seeking to offset 33554431 and writing one byte gives a file of exactly 32 MiB. It has
        // to exist before the list is written, so that it has an entry to be verified against.
        out.seekp((32 << 20) - 1);
        out.put('\0');
    }
    writeArchiveSha256(dir.path());
    const std::string path = (dir / "image.img.zst.part0003").string();
    // The file grows once the verifier has read 1 MiB of it (only this file is that large).
    bool grown = false;
    // Set only after the list is written, since listing the file hashes it too and could make it
    // grow too early. `grown` lets the append happen once; without it, later reports would keep
    // adding 4096 bytes.
    detail::setHashReadObserver([&](std::uint64_t read) {
        if (grown || read < (1 << 20)) return;
        std::ofstream(path, std::ios::binary | std::ios::app) << std::string(4096, 'g');
        grown = true;
    });
    const std::string text = errorOf([&] { verifyArchiveSha256(dir.path(), {}); });
    detail::setHashReadObserver({});
    EXPECT_TRUE(grown);
    // rfind with position 0 tests for a prefix. The rest of the message after "got " is left open.
    EXPECT_EQ(text.rfind("read failed while hashing " + path + ": got ", 0), 0u) << text;
}

TEST(Sha256Inventory, VerifyWaitsBrieflyForARecoveryFileBeingListed) {
    TempDir dir;
    makeArchiveFiles(dir.path());
    writeArchiveSha256(dir.path());
    writeFile(dir / "image.img.zst.part0002.par2", "late recovery file");
    // The delay gives the verify time to meet the unlisted file first and start waiting. The hash
    // of the list is taken inside the thread; the list has not changed by then, so
    // addArchiveSha256Entries accepts it.
    std::thread lister([&] {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        addArchiveSha256Entries(dir.path(),
                                {{"image.img.zst.part0002.par2", inventorySha("late recovery file")}},
                                hashFileSha256(dir / "MANIFEST.sha256"));
    });
    std::uint64_t checked = 0;
    const std::string text = errorOf([&] { checked = verifyArchiveSha256(dir.path(), {}); });
    // Joined before the checks, so that the thread has finished with the list and the directory
    // when the second half starts.
    lister.join();
    EXPECT_EQ(text, "(no error)");
    EXPECT_EQ(checked, 7u);

    // No thread lists this file, so the wait runs out and the verify fails. A recovery file gets
    // the hint about build-recovery, while the plain extra.txt in the damage test gets the short
    // message.
    writeFile(dir / "image.img.zst.part0003.vol0+1.par2", "never listed");
    EXPECT_EQ(
        errorOf([&] { verifyArchiveSha256(dir.path(), {}); }),
        "extra file not listed in MANIFEST.sha256: image.img.zst.part0003.vol0+1.par2 (an unlisted "
        "recovery file: build-recovery was probably interrupted while adding it; running build-recovery "
        "again replaces it)");
}

// Returns once a file written now gets a change time later than `after`, so a
// write that follows cannot share a clock tick with the stamps taken before.
void waitForANewChangeTime(const std::filesystem::path& dir, std::int64_t after) {
    // Probes with a new file in each round, because file system time can move in steps coarser
    // than a nanosecond and several writes may share one value. The probe is removed in the same
    // round, as a leftover .tick would be an unlisted file to a later verify.
    for (;;) {
        writeFile(dir / ".tick", "t");
        struct stat st {};
        // A fatal assertion returns from this helper only; the calling test goes on.
        ASSERT_EQ(::stat((dir / ".tick").c_str(), &st), 0);
        std::filesystem::remove(dir / ".tick");
        // Seconds and nanoseconds become one count: 5 s and 7 ns give 5000000007. The time must be
        // strictly later, since an equal one would still be the same tick.
        if (static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec > after) return;
    }
}

TEST(Sha256Inventory, AnEarlierPassKeepsOnlyTheFilesThatMatched) {
    TempDir dir;
    makeArchiveFiles(dir.path());
    writeArchiveSha256(dir.path());
    const ArchiveSha256Map listed = readArchiveSha256(dir.path());
    writeFile(dir / "image.img.zst.part0002", "second chunk, changed");
    std::filesystem::remove(dir / "provenance" / "label photo.jpg");

    // checkArchiveFiles leaves out the changed chunk and the removed photo instead of throwing, so
    // four of the six files come back. Absence from the result is how a failed file shows.
    const CheckedArchiveFiles checked = checkArchiveFiles(dir.path(), listed);
    std::vector<std::string> paths;
    for (const auto& [path, file] : checked) {
        paths.push_back(path);
        EXPECT_EQ(file.sha256, listed.at(path)) << path;
        EXPECT_EQ(file.stamp.size, std::filesystem::file_size(dir / path)) << path;
    }
    EXPECT_EQ(paths, (std::vector<std::string>{"ARCHIVE_STATUS.txt", "image.img.zst.part0001",
                                               "image.img.zst.part0001.par2", "manifest.toml"}));
}

// What a later verify takes from the earlier pass, and what it reads again.
TEST(Sha256Inventory, VerifyReadsAgainOnlyWhatChangedSinceAnEarlierPass) {
    namespace fs = std::filesystem;
    const std::string chunk = "image.img.zst.part0001";
    // Each case makes one change after the early pass. An early result counts only while both the
    // file's stamp and its listed hash are the same; the cases alter neither, one or both.
    const struct {
        const char* name;
        std::function<void(const fs::path&)> change;
        std::vector<std::string> readAgain;
        std::string error;  // the start of the verify's failure; empty when it passes
    } cases[] = {
        {"nothing changed", [](const fs::path&) {}, {}, ""},
        {"a chunk damaged in place",
         [&](const fs::path& dir) {
             // Alters one of the 70000 letters without changing the size, so size alone cannot
             // show that the chunk needs another read.
             std::fstream f(dir / chunk, std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(5000);
             f.put('y');
         },
         {chunk},
         "SHA-256 mismatch for " + chunk},
        {"a file replaced by a copy of its own bytes",
         [](const fs::path& dir) {
             // The bytes stay the same, so the verify passes, but the renamed file is a different
             // file with a stamp of its own. It is read again, because equal content cannot be
             // known without reading.
             writeFile(dir / "manifest.toml.new", readFile(dir / "manifest.toml"));
             fs::rename(dir / "manifest.toml.new", dir / "manifest.toml");
         },
         {"manifest.toml"},
         ""},
        {"a file rewritten and listed again",
         [](const fs::path& dir) {
             writeFile(dir / "ARCHIVE_STATUS.txt", "state=complete\ndetail=again\n");
             updateArchiveSha256(dir, {"ARCHIVE_STATUS.txt"});
         },
         {"ARCHIVE_STATUS.txt"},
         ""},
        {"a file listed under another hash since",
         [](const fs::path& dir) {
             std::string list = readFile(dir / "MANIFEST.sha256");
             // The two spaces in front and the line feed behind make the match one whole path, so
             // it cannot land on a longer name. The hash is the 64 characters just before it. The
             // file itself stays as it was, so only the list can cause the second read.
             const std::size_t at = list.find("  image.img.zst.part0002\n") - 64;
             list.replace(at, 64, std::string(64, '0'));
             writeFile(dir / "MANIFEST.sha256", list);
         },
         {"image.img.zst.part0002"},
         "SHA-256 mismatch for image.img.zst.part0002"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        makeArchiveFiles(dir.path());
        writeArchiveSha256(dir.path());
        const CheckedArchiveFiles early = checkArchiveFiles(dir.path(), readArchiveSha256(dir.path()));
        ASSERT_EQ(early.size(), 6u);
        std::int64_t latest = 0;
        for (const auto& [path, file] : early) latest = std::max(latest, file.stamp.changedNs);
        // Without this wait, the change below could get the same change time as the early pass
        // recorded, and the damaged chunk, whose size is unchanged, could be taken as already
        // checked.
        waitForANewChangeTime(dir.path(), latest);
        c.change(dir.path());

        std::mutex mutex;
        std::vector<std::string> read;
        // Set after the early pass and after the change, because both can hash files and only
        // reads by the verify should count. The lock allows calls from several threads.
        detail::setHashedFileObserver([&](const fs::path& shown) {
            const std::lock_guard lock(mutex);
            read.push_back(shown.lexically_relative(dir.path()).generic_string());
        });
        std::uint64_t checked = 0;
        const std::string error = errorOf([&] { checked = verifyArchiveSha256(dir.path(), {}, &early); });
        detail::setHashedFileObserver({});
        // No case expects more than one name, so the order in which files are read does not
        // matter.
        EXPECT_EQ(read, c.readAgain);
        if (c.error.empty()) {
            EXPECT_EQ(error, "(no error)");
            EXPECT_EQ(checked, 6u);
        } else {
            EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
        }
    }
}

TEST(Sha256Inventory, ReadsTolerantlyButNotUnsafePaths) {
    TempDir dir;
    const std::string h1 = std::string(64, 'a');
    const std::string h2 = std::string(63, 'B') + "c";
    // One input holds what the reader accepts: an empty line, a CRLF line end, upper case digits,
    // a path listed twice and a last line without a line feed. The later x wins, so x ends up with
    // h2, its digits kept as written.
    writeFile(dir / "MANIFEST.sha256", h1 + "  x\n\n" + h2 + "  x\r\n" + h1 + "  y/z");
    const auto map = readArchiveSha256(dir.path());
    EXPECT_EQ(map, (ArchiveSha256Map{{"x", h2}, {"y/z", h1}}));

    // A single space as separator and an empty path are both malformed. The path a/../../b leaves
    // the archive: a/.. is back at the root, and the next .. climbs out of it.
    const struct {
        std::string list;
        std::string error;
    } bad[] = {
        {h1 + " x\n", "malformed MANIFEST.sha256 line 1"},
        {h1 + "  x\n" + h1 + "  \n", "malformed MANIFEST.sha256 line 2"},
        {h1 + "  /etc/shadow\n",
         "MANIFEST.sha256 line 1 lists '/etc/shadow', which is not a plain relative path inside the archive"},
        {h1 + "  a/../../b\n",
         "MANIFEST.sha256 line 1 lists 'a/../../b', which is not a plain relative path inside the archive"},
    };
    for (const auto& c : bad) {
        writeFile(dir / "MANIFEST.sha256", c.list);
        EXPECT_EQ(errorOf([&] { readArchiveSha256(dir.path()); }), c.error);
    }
    std::filesystem::remove(dir / "MANIFEST.sha256");
    EXPECT_EQ(errorOf([&] { readArchiveSha256(dir.path()); }),
              "cannot read " + (dir / "MANIFEST.sha256").string());
}

TEST(Sha256Inventory, AddsEntriesOnlyToTheListTheCallerRead) {
    TempDir dir;
    makeArchiveFiles(dir.path());
    writeArchiveSha256(dir.path());
    // This hash tells addArchiveSha256Entries which list the caller has read. The refused calls
    // below must leave the file untouched, or the valid call that reuses this value would be
    // refused too.
    const std::string before = hashFileSha256(dir / "MANIFEST.sha256");
    writeFile(dir / "image.img.zst.part0002.par2", "index");
    writeFile(dir / "image.img.zst.part0002.vol0+1.par2", "volume");
    EXPECT_EQ(errorOf([&] {
                  addArchiveSha256Entries(dir.path(), {{"x", "abc"}}, before);
              }),
              "invalid SHA-256 for x");
    EXPECT_EQ(errorOf([&] {
                  addArchiveSha256Entries(dir.path(), {{"../x.par2", inventorySha("index")}}, before);
              }),
              "cannot add '../x.par2' to MANIFEST.sha256: not a plain archive-relative path");
    // No entries are passed and the call still fails, so the comparison with the list's hash does
    // not depend on there being something to add.
    EXPECT_EQ(errorOf([&] { addArchiveSha256Entries(dir.path(), {}, std::string(64, '0')); }),
              "MANIFEST.sha256 changed while recovery data was being built");
    // The volume is passed before the index, yet the list must come out sorted, because the full
    // rewrite below has to give the same bytes.
    addArchiveSha256Entries(dir.path(),
                            {{"image.img.zst.part0002.vol0+1.par2", inventorySha("volume")},
                             {"image.img.zst.part0002.par2", inventorySha("index")}},
                            before);
    EXPECT_EQ(checkWithSha256sum(dir.path()).status, 0);
    const std::string added = readFile(dir / "MANIFEST.sha256");
    writeArchiveSha256(dir.path());
    EXPECT_EQ(readFile(dir / "MANIFEST.sha256"), added);  // the same order either way
}

TEST(Sha256Inventory, UpdatesNamedEntriesAndStopsAtDrift) {
    TempDir dir;
    makeArchiveFiles(dir.path());
    writeArchiveSha256(dir.path());
    const std::string original = readFile(dir / "MANIFEST.sha256");

    const struct {
        std::vector<std::string> paths;
        std::string error;
    } refused[] = {
        {{"./image-files.tsv"},
         "cannot update MANIFEST.sha256 for './image-files.tsv': not a plain archive-relative path"},
        {{"../x"}, "cannot update MANIFEST.sha256 for '../x': not a plain archive-relative path"},
        {{"archive.log"},
         "cannot update MANIFEST.sha256 for 'archive.log': the checksum list never covers it"},
        {{"MANIFEST.sha256"},
         "cannot update MANIFEST.sha256 for 'MANIFEST.sha256': the checksum list never covers it"},
    };
    // Both functions must refuse in the same words, so that the dry run predicts what the real
    // update would do.
    for (const auto& c : refused) {
        EXPECT_EQ(errorOf([&] { updateArchiveSha256(dir.path(), c.paths); }), c.error);
        EXPECT_EQ(errorOf([&] { requireArchiveSha256Updatable(dir.path(), c.paths); }), c.error);
    }

    // image-files.tsv is named in the call, so it may be unlisted; stray.txt is not named and
    // counts as drift. One such file stops the whole update.
    writeFile(dir / "image-files.tsv", "catalogue");
    writeFile(dir / "stray.txt", "added by hand");
    const std::string drift =
        "refusing to update MANIFEST.sha256: stray.txt is in the archive but not in its checksum list, and "
        "this "
        "operation did not write it. Run verify on the archive to see what changed.";
    EXPECT_EQ(errorOf([&] { requireArchiveSha256Updatable(dir.path(), {"image-files.tsv"}); }), drift);
    EXPECT_EQ(errorOf([&] { updateArchiveSha256(dir.path(), {"image-files.tsv"}); }), drift);
    EXPECT_EQ(readFile(dir / "MANIFEST.sha256"), original);
    std::filesystem::remove(dir / "stray.txt");

    std::filesystem::remove(dir / "image.img.zst.part0001.par2");
    EXPECT_EQ(
        errorOf([&] { updateArchiveSha256(dir.path(), {"image-files.tsv"}); }),
        "refusing to update MANIFEST.sha256: it lists image.img.zst.part0001.par2, which is no longer in "
        "the archive, and this operation did not remove it. Run verify on the archive to see what changed.");

    // Naming the removed file as well makes its loss part of the operation. The update drops its
    // line and adds the new one, so 6 - 1 + 1 leaves 6 files for the verify below.
    requireArchiveSha256Updatable(dir.path(), {"image-files.tsv", "image.img.zst.part0001.par2"});
    EXPECT_EQ(readFile(dir / "MANIFEST.sha256"), original);  // the dry run writes nothing
    updateArchiveSha256(dir.path(), {"image-files.tsv", "image.img.zst.part0001.par2"});
    const auto paths = listedPaths(dir.path());
    EXPECT_NE(std::find(paths.begin(), paths.end(), "image-files.tsv"), paths.end());
    EXPECT_EQ(std::find(paths.begin(), paths.end(), "image.img.zst.part0001.par2"), paths.end());
    EXPECT_EQ(checkWithSha256sum(dir.path()).status, 0);
    EXPECT_EQ(verifyArchiveSha256(dir.path(), {}), 6u);
}

// An update is stricter than readArchiveSha256, which accepts a path listed twice and upper case
// digits; here both are refused.
TEST(Sha256Inventory, UpdateRefusesAListItCannotTrust) {
    TempDir dir;
    makeArchiveFiles(dir.path());
    writeArchiveSha256(dir.path());
    const std::string list = readFile(dir / "MANIFEST.sha256");
    // Keeps the line feed. For ARCHIVE_STATUS.txt the line has 64 + 2 + 18 + 1 = 85 characters, so
    // substr(66, 85 - 67) below gives the 18 of the path.
    const std::string first = list.substr(0, list.find('\n') + 1);
    std::string upper = first;
    // A and B are valid hex digits, so the refusal has to come from their case.
    upper[0] = 'A';
    upper[1] = 'B';
    const struct {
        std::string list;
        std::string error;
    } cases[] = {
        {list + first,
         "cannot update MANIFEST.sha256: it lists " + first.substr(66, first.size() - 67) + " twice"},
        {upper + list.substr(first.size()),
         "cannot update MANIFEST.sha256: line 1 is not a lowercase SHA-256"},
        {list + "short\n", "cannot update MANIFEST.sha256: malformed line 7"},
        {list + std::string(64, 'a') + "  /etc/passwd\n",
         "cannot update MANIFEST.sha256 line 7 lists '/etc/passwd', which is not a plain relative path "
         "inside "
         "the archive"},
    };
    for (const auto& c : cases) {
        // Replaces the whole list, so nothing carries over from the case before. manifest.toml is
        // present and listed, which leaves the list as the only ground for refusal.
        writeFile(dir / "MANIFEST.sha256", c.list);
        EXPECT_EQ(errorOf([&] { updateArchiveSha256(dir.path(), {"manifest.toml"}); }), c.error);
    }
    std::filesystem::remove(dir / "MANIFEST.sha256");
    EXPECT_EQ(errorOf([&] { updateArchiveSha256(dir.path(), {"manifest.toml"}); }),
              "cannot update MANIFEST.sha256: it is missing or unreadable in " + dir.path().string());
}

}  // namespace
}  // namespace tvn
