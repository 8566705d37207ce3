// The one opening of every file of an archive folder, and the one creation of
// every output file a command is given.
#include "util/archive_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/test_support.h"
#include "util/errors.h"
#include "util/output_file.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;

// Gives the text of the ToolError that opening throws, or "(no error)" when the open succeeds. An
// exception of another kind comes back with a prefix, so comparing with an exact message checks
// both the kind of the error and its wording.
std::string openError(const fs::path& folder, const std::string& relative, int flags = O_RDONLY) {
    return test::errorOf([&] { (void)openArchiveFile(folder, relative, flags); });
}

// A folder its owner controls: links to a file and a folder outside it, a
// dangling link, a hard link, a FIFO and a link inside a folder chain.
class PlantedFolder : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so each starts from freshly planted
    // files. A failed ASSERT here keeps the test body from running on a half-made tree.
    void SetUp() override {
        fs::create_directories(outside_ / "secret-folder");
        test::writeFile(outside_ / "secret", "root only\n");
        test::writeFile(outside_ / "secret-folder" / "chunk", "root only\n");
        fs::create_directories(archive_ / "recovery");
        test::writeFile(archive_ / "recovery" / "c.par2", "par2\n");
        test::writeFile(archive_ / "plain", "plain\n");
        ASSERT_EQ(::symlink((outside_ / "secret").c_str(), (archive_ / "link").c_str()), 0);
        ASSERT_EQ(::symlink((outside_ / "nothing").c_str(), (archive_ / "dangling").c_str()), 0);
        ASSERT_EQ(::symlink((outside_ / "secret-folder").c_str(), (archive_ / "folder-link").c_str()), 0);
        // "plain" and "hard" are now two names of one inode, so either reports a link count of
        // two. A case that needs a file with a single link uses recovery/c.par2 instead.
        ASSERT_EQ(::link((archive_ / "plain").c_str(), (archive_ / "hard").c_str()), 0);
        ASSERT_EQ(::mkfifo((archive_ / "fifo").c_str(), 0600), 0);
        fs::create_directory(archive_ / "sub");
        // This link leads back into the archive folder itself, so refusing it shows that a link in
        // the middle of a path is refused for being a link, not for where it leads.
        ASSERT_EQ(::symlink((archive_ / "recovery").c_str(), (archive_ / "sub" / "inner").c_str()), 0);
    }

    // Must stay declared before the two paths below, whose initializers use it: members are
    // initialized in the order of their declaration. The two folders are siblings in it, so
    // "../outside/secret" really leads from the archive to an existing file.
    test::TempDir dir_;
    fs::path archive_ = dir_ / "archive";
    fs::path outside_ = dir_ / "outside";
};

TEST_F(PlantedFolder, RefusesEveryLinkAndSpecialFileBeforeReading) {
    // Joins the name as the message is expected to show it. The cases of an absolute and an empty
    // name are spelled out instead: there the join would give "/etc/passwd" alone, and the folder
    // with a trailing slash.
    const auto refused = [&](const std::string& name, const std::string& why) {
        return "refusing to open " + (archive_ / name).string() + ": " + why;
    };
    // The flags matter to the outcome: "hard" is refused here when opened for appending, while the
    // next test reads the same name successfully. "dangling" is opened with O_CREAT because a
    // plain open with that flag would follow the link and create its target.
    const struct {
        std::string relative;
        int flags;
        std::string error;
    } cases[] = {
        {"link", O_RDONLY, refused("link", "it is a symbolic link")},
        {"link", O_WRONLY | O_APPEND, refused("link", "it is a symbolic link")},
        {"dangling", O_WRONLY | O_CREAT, refused("dangling", "it is a symbolic link")},
        {"folder-link/chunk", O_RDONLY,
         refused("folder-link/chunk", (archive_ / "folder-link").string() + " is a symbolic link")},
        {"sub/inner/c.par2", O_RDONLY,
         refused("sub/inner/c.par2", (archive_ / "sub" / "inner").string() + " is a symbolic link")},
        {"plain/x", O_RDONLY, refused("plain/x", (archive_ / "plain").string() + " is not a folder")},
        {"fifo", O_RDONLY, refused("fifo", "it is not an ordinary file")},  // and never waits for a writer
        {"recovery", O_RDONLY, refused("recovery", "it is not an ordinary file")},
        {"hard", O_WRONLY | O_APPEND, refused("hard", "it has a second hard link")},
        {"../outside/secret", O_RDONLY, refused("../outside/secret", "it has a \".\" or \"..\" component")},
        {"/etc/passwd", O_RDONLY, "refusing to open /etc/passwd: it is not a relative path"},
        {"recovery/", O_RDONLY, refused("recovery/", "it ends with a folder separator")},
        {"", O_RDONLY, "refusing to open " + archive_.string() + "/: it is empty"},
    };
    // EXPECT lets the remaining cases run after a mismatch, and the streamed name tells which one
    // failed.
    for (const auto& c : cases) EXPECT_EQ(openError(archive_, c.relative, c.flags), c.error) << c.relative;
    // Would exist if the O_CREAT case had gone through the dangling link.
    EXPECT_FALSE(fs::exists(outside_ / "nothing"));
    EXPECT_EQ(test::readFile(outside_ / "secret"), "root only\n");
}

// A missing file is an ordinary answer for the "try" and "IfPresent" calls, which return an empty
// optional, but an error for openArchiveFile.
TEST_F(PlantedFolder, OpensPlainFilesAndTellsAMissingOneApart) {
    const std::optional<std::string> plain = readArchiveFileIfPresent(archive_, "recovery/c.par2", 100);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(*plain, "par2\n");
    // A read through a hard link shows only what its maker could read.
    EXPECT_EQ(readArchiveFileIfPresent(archive_, "hard", 100).value_or(""), "plain\n");
    EXPECT_FALSE(tryOpenArchiveFile(archive_, "missing").has_value());
    // Here a folder on the way is missing rather than the file itself, and the answer must be the
    // same empty optional, not an exception.
    EXPECT_FALSE(tryOpenArchiveFile(archive_, "no-folder/missing").has_value());
    EXPECT_FALSE(readArchiveFileIfPresent(archive_, "missing", 100).has_value());
    EXPECT_EQ(openError(archive_, "missing"),
              "cannot open " + (archive_ / "missing").string() + " (errno 2: No such file or directory)");
    // "plain\n" is 6 bytes, so a limit of 5 is passed by exactly one byte; the content must be
    // refused, not cut to fit.
    EXPECT_EQ(test::errorOf([&] { (void)readArchiveFileIfPresent(archive_, "plain", 5); }),
              (archive_ / "plain").string() + " is larger than 5 bytes, more than this file ever holds");
    FileDescriptor created = openArchiveFile(archive_, "recovery/new", O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_EQ(::write(created.get(), "n", 1), 1);
    EXPECT_EQ(test::readFile(archive_ / "recovery" / "new"), "n");
    // The descriptor blocks again after the open.
    EXPECT_EQ(::fcntl(created.get(), F_GETFL) & O_NONBLOCK, 0);
}

// The table covers refusals made by the constructor alone; the blocks after it let objects go out
// of scope without commit(), which is how a failed run looks to OutputFile.
TEST(OutputFile, RefusesAnExistingPathOrLinkAndRemovesWhatItBeganOnFailure) {
    test::TempDir dir;
    test::writeFile(dir / "kept", "old\n");
    test::writeFile(dir / "target", "someone else's\n");
    ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
    ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str()), 0);
    const struct {
        const char* name;
        std::string error;
    } cases[] = {
        {"kept", "refusing to write " + (dir / "kept").string() +
                     ": it already exists (pass --replace to replace it)"},
        {"link",
         "refusing to write " + (dir / "link").string() +
             ": a symbolic link is in its place (remove it, or pass --replace to replace the link itself)"},
        {"dangling",
         "refusing to write " + (dir / "dangling").string() +
             ": a symbolic link is in its place (remove it, or pass --replace to replace the link "
             "itself)"},
        {"", "refusing to write " + (dir.path() / "").string() + ": it does not name a file"},
    };
    // Each object is a temporary that nothing commits, so the message can only come from its
    // construction.
    for (const auto& c : cases)
        EXPECT_EQ(test::errorOf([&] { OutputFile(dir / c.name, ExistingOutput::refuse, "--replace"); }),
                  c.error)
            << c.name;
    EXPECT_EQ(test::readFile(dir / "kept"), "old\n");
    EXPECT_EQ(test::readFile(dir / "target"), "someone else's\n");
    EXPECT_FALSE(fs::exists(dir / "nowhere"));

    {
        OutputFile abandoned(dir / "new.img", ExistingOutput::refuse, "--replace");
        ASSERT_EQ(::write(abandoned.fd(), "part", 4), 4);
        EXPECT_TRUE(fs::exists(dir / "new.img.tolvane-partial"));
        EXPECT_FALSE(fs::exists(dir / "new.img"));  // never a short file under the name itself
    }
    EXPECT_FALSE(fs::exists(dir / "new.img"));
    EXPECT_FALSE(fs::exists(dir / "new.img.tolvane-partial"));
    {
        // Something else took the name meanwhile: it is not the output's to remove.
        OutputFile abandoned(dir / "taken.img", ExistingOutput::refuse, "--replace");
        fs::remove(dir / "taken.img");
        test::writeFile(dir / "taken.img", "theirs");
    }
    EXPECT_EQ(test::readFile(dir / "taken.img"), "theirs");

    OutputFile done(dir / "done.img", ExistingOutput::refuse, "--replace");
    ASSERT_EQ(::write(done.fd(), "image", 5), 5);
    done.commit();
    // "done" is still alive here, so the finished file must be in place when commit() returns, not
    // only once the destructor has run.
    EXPECT_EQ(test::readFile(dir / "done.img"), "image");
}

TEST(OutputFile, ReplacesOnlyWhenAskedAndNeverWritesThroughALink) {
    test::TempDir dir;
    test::writeFile(dir / "target", "someone else's\n");
    ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "out.img").c_str()), 0);
    test::writeFile(dir / "old.img", "old\n");
    {
        // Leaves its scope uncommitted, so the half-written bytes must be dropped and the earlier
        // file kept, even though replacing was allowed.
        OutputFile failed(dir / "old.img", ExistingOutput::replace, "--replace");
        ASSERT_EQ(::write(failed.fd(), "half", 4), 4);
    }
    EXPECT_EQ(test::readFile(dir / "old.img"), "old\n");  // a failed run keeps the earlier file

    OutputFile replaced(dir / "out.img", ExistingOutput::replace, "--replace");
    ASSERT_EQ(::write(replaced.fd(), "image", 5), 5);
    EXPECT_TRUE(fs::is_symlink(dir / "out.img"));  // nothing changes before the commit
    replaced.commit();
    EXPECT_FALSE(fs::is_symlink(dir / "out.img"));
    EXPECT_EQ(test::readFile(dir / "out.img"), "image");
    // The link was replaced as a directory entry; had the bytes been written through it, they
    // would be found here.
    EXPECT_EQ(test::readFile(dir / "target"), "someone else's\n");
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 3u);  // target, old.img, out.img: no temporary left
    // Made only after the count above, which it would raise to 4. Permission to replace does not
    // extend to folders, and the refusal comes at construction, before anything could be written.
    fs::create_directory(dir / "folder");
    EXPECT_EQ(test::errorOf([&] { OutputFile(dir / "folder", ExistingOutput::replace, "--replace"); }),
              "refusing to write " + (dir / "folder").string() + ": it is a folder");
}

// A killed run leaves only its unfinished file, which the next run replaces; a
// run still writing keeps its own; a name taken while the run wrote is not replaced.
TEST(OutputFile, AnUnfinishedFileIsReplacedUnlessARunStillHoldsIt) {
    test::TempDir dir;
    // These 19 bytes are longer than the 5 written next, so a leftover reused without being
    // emptied would show: the result would read "wholehort by a kill".
    test::writeFile(dir / "left.img.tolvane-partial", "cut short by a kill");
    {
        OutputFile next(dir / "left.img", ExistingOutput::refuse, "--replace");
        ASSERT_EQ(::write(next.fd(), "whole", 5), 5);
        next.commit();
    }
    EXPECT_EQ(test::readFile(dir / "left.img"), "whole");
    EXPECT_FALSE(fs::exists(dir / "left.img.tolvane-partial"));

    OutputFile running(dir / "busy.img", ExistingOutput::replace, "--replace");
    // Both objects live in one process, so the hold must also be seen between two opens of the
    // same process; fcntl record locks, which never conflict within a process, would let the
    // second one in. Asking to replace does not override the hold.
    EXPECT_EQ(test::errorOf([&] { OutputFile(dir / "busy.img", ExistingOutput::replace, "--replace"); }),
              "another run is writing " + (dir / "busy.img.tolvane-partial").string() + " now");
    ASSERT_EQ(::write(running.fd(), "mine", 4), 4);
    // Succeeds only if the refused second object left the unfinished file of the first alone.
    running.commit();
    EXPECT_EQ(test::readFile(dir / "busy.img"), "mine");

    // The name is still free at this point, so the construction passes; the clash arises
    // afterwards and only commit() can notice it.
    OutputFile late(dir / "raced.img", ExistingOutput::refuse, "--replace");
    test::writeFile(dir / "raced.img", "theirs");
    EXPECT_EQ(test::errorOf([&] { late.commit(); }),
              "refusing to write " + (dir / "raced.img").string() +
                  ": it already exists (pass --replace to replace it)");
    EXPECT_EQ(test::readFile(dir / "raced.img"), "theirs");
    // "late" has not been destroyed yet, so the failed commit() itself must have removed the
    // unfinished file.
    EXPECT_FALSE(fs::exists(dir / "raced.img.tolvane-partial"));
}

// Every name the folder holds can be written: near the limit the unfinished
// file takes a shortened name of its own, found again by the next run after a
// kill, and an existing output is still refused.
TEST(OutputFile, EveryNameTheFolderHoldsCanBeWritten) {
    test::TempDir dir;
    // The suffix ".tolvane-partial" has 16 bytes and a file name may have 255. So 239 + 16 = 255
    // just fits, 240 + 16 = 256 is the first length that needs a shortened name, and 255 is the
    // longest output name there can be.
    const struct {
        const char* label;
        std::string name;
    } cases[] = {
        {"239 bytes", std::string(239, 'n')},
        {"240 bytes", std::string(240, 'n')},
        {"255 bytes", std::string(255, 'n')},
        {"two-byte characters at the cut",
         [] {
             // Stops at 254 bytes, 127 characters of two bytes each, since one more would make
             // 256.
             std::string name;
             while (name.size() + 2 <= 255) name += "\xc3\xa9";  // é
             return name;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path out = dir / c.name;
        const fs::path partial = partialOutputPath(out);
        const std::string partialName = partial.filename().native();
        EXPECT_LE(partialName.size(), 255u);
        EXPECT_NE(partialName.find(".tolvane-partial"), std::string::npos) << partialName;
        // The cut never splits a character.
        const std::size_t tag = partialName.rfind('~');
        // A name that was not shortened has no '~' and is skipped. In a shortened one, a 0xC3 just
        // before the '~' would be the first byte of a character whose second byte was cut off.
        if (tag != std::string::npos) {
            EXPECT_NE(partialName[tag - 1], '\xc3') << partialName;
        }
        {
            OutputFile abandoned(out, ExistingOutput::refuse, "--replace");
            ASSERT_EQ(::write(abandoned.fd(), "part", 4), 4);
            EXPECT_TRUE(fs::exists(partial));
            EXPECT_FALSE(fs::exists(out));
        }
        EXPECT_FALSE(fs::exists(partial));

        // Plants the leftover under the shortened name, which a later run can find only if the
        // same output path gives the same partial path each time.
        test::writeFile(partial, "cut short by a kill");
        OutputFile next(out, ExistingOutput::refuse, "--replace");
        EXPECT_EQ(test::errorOf([&] { OutputFile(out, ExistingOutput::refuse, "--replace"); }),
                  "another run is writing " + partial.string() + " now");
        ASSERT_EQ(::write(next.fd(), "whole", 5), 5);
        next.commit();
        EXPECT_EQ(test::readFile(out), "whole");
        EXPECT_FALSE(fs::exists(partial));
        // "next" has committed but still lives, so the reason must now be the finished file and no
        // longer a run that is writing.
        EXPECT_EQ(test::errorOf([&] { OutputFile(out, ExistingOutput::refuse, "--replace"); }),
                  "refusing to write " + out.string() + ": it already exists (pass --replace to replace it)");
        OutputFile replaced(out, ExistingOutput::replace, "--replace");
        ASSERT_EQ(::write(replaced.fd(), "newer", 5), 5);
        replaced.commit();
        EXPECT_EQ(test::readFile(out), "newer");
        // Clears the folder for the check after the loop that it is empty.
        fs::remove(out);
    }
    // A name the folder cannot hold is refused at once, with nothing left behind.
    const fs::path tooLong = dir / std::string(256, 'n');
    EXPECT_EQ(test::errorOf([&] { OutputFile(tooLong, ExistingOutput::refuse, "--replace"); }),
              "cannot create " + tooLong.string() + " (errno 36: File name too long)");
    EXPECT_TRUE(fs::is_empty(dir.path()));
    // Two long names of one prefix keep apart.
    const std::string prefix(250, 'p');
    // Both names have 253 bytes and need shortening, and they differ only in the last three. Were
    // the shortened name made from the common beginning alone, the two outputs would share one
    // unfinished file and block each other.
    EXPECT_NE(partialOutputPath(dir / (prefix + "one")), partialOutputPath(dir / (prefix + "two")));
    EXPECT_EQ(partialOutputPath(dir / "short.img"), dir / "short.img.tolvane-partial");
}

}  // namespace
}  // namespace tvn
