#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/runs_as_root.h"
#include "support/test_support.h"
#include "util/archive_file.h"
#include "util/archive_folder.h"
#include "util/durable.h"
#include "util/invoking_user_access.h"
#include "util/log.h"
#include "util/output_file.h"
#include "util/read_only_file.h"
#include "util/system.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;

std::string refusalFor(const fs::path& path) {
    return "refusing to open " + path.string() +
           " by name with root's file rights: root's own steps work only through folders and files they hold "
           "open";
}

// Names, kinds and contents below a folder: what a call made or changed shows.
std::map<std::string, std::string> folderContents(const fs::path& folder) {
    std::map<std::string, std::string> contents;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it)
        contents[it->path().lexically_relative(folder).string()] =
            it->is_regular_file() ? test::readFile(it->path()) : "(folder)";
    return contents;
}

// Inside a root scope every helper of util that takes a path by name refuses
// before it touches anything, so a by-name step in root's code fails here and
// not in the field. The descriptor forms stay open to it, and outside the scope
// the same calls work.
TEST(RootFileAccess, EveryHelperThatTakesAPathByNameRefusesInside) {
    test::TempDir dir;
    const fs::path existing = dir / "existing";
    test::writeFile(existing, "kept");
    const struct {
        const char* helper;
        fs::path named;  // the path the refusal names
        std::function<void()> call;
    } cases[] = {
        {"writeFileAtomically", dir / "new", [&] { writeFileAtomically(dir / "new", "x", "new file"); }},
        {"renameReplace", existing, [&] { renameReplace(existing, dir / "moved", "moving"); }},
        {"appendLineLocked", dir / "log", [&] { appendLineLocked(dir / "log", "x\n", "log"); }},
        {"flushFileToStableStorage", existing, [&] { flushFileToStableStorage(existing); }},
        {"openContainingFolder", dir / "new", [&] { openContainingFolder(dir / "new", "opening"); }},
        {"openInFolder", dir / "new", [&] { openInFolder(dir / "new", O_WRONLY | O_CREAT); }},
        {"createFoldersInFolder", dir / "a/b", [&] { createFoldersInFolder(dir / "a/b"); }},
        {"makeFolderInFolder", dir / "made", [&] { makeFolderInFolder(dir / "made", 0700); }},
        {"renameInFolders", existing, [&] { renameInFolders(existing, dir / "moved"); }},
        {"ArchiveFolder", dir.path(), [&] { ArchiveFolder folder(dir.path()); }},
        {"openArchiveFile", dir.path(), [&] { openArchiveFile(dir.path(), "existing"); }},
        {"readArchiveFileIfPresent", dir.path(),
         [&] { readArchiveFileIfPresent(dir.path(), "existing", 64); }},
        {"ReadOnlyFile", existing, [&] { ReadOnlyFile file(existing); }},
        {"readFileBounded", existing, [&] { readFileBounded(existing, 64); }},
        {"OutputFile", dir / "out",
         [&] { OutputFile file(dir / "out", ExistingOutput::refuse, "--replace"); }},
        {"folderNameLimit", dir.path(), [&] { folderNameLimit(dir.path()); }},
        {"partialOutputPath", dir.path(), [&] { partialOutputPath(dir / "out"); }},
        {"BufferedInputFile", existing, [&] { BufferedInputFile file(existing, 4096); }},
        {"ensureDirectory", dir / "e", [&] { ensureDirectory(dir / "e"); }},
        {"isLinkOrReparsePoint", existing, [&] { isLinkOrReparsePoint(existing); }},
        {"CaptureLogLock", dir / "archive.log", [&] { CaptureLogLock lock(dir.path(), false); }},
    };
    const auto before = folderContents(dir.path());
    for (const auto& c : cases) {
        const RootFileAccess asRoot;
        EXPECT_EQ(test::errorOf(c.call), refusalFor(c.named)) << c.helper;
    }
    {
        // unlinkInFolder never throws: it removes nothing and says EPERM.
        const RootFileAccess asRoot;
        EXPECT_EQ(unlinkInFolder(existing), EPERM);
    }
    EXPECT_EQ(folderContents(dir.path()), before);

    {
        // Scopes nest: the outer one still refuses after the inner one ends.
        const RootFileAccess outer;
        { const RootFileAccess inner; }
        EXPECT_TRUE(insideRootFileAccess());
        EXPECT_EQ(test::errorOf([&] { writeFileAtomically(dir / "new", "x", "new file"); }),
                  refusalFor(dir / "new"));
        // Through a folder held open is the way root's steps write.
        const FileDescriptor folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        writeFileAtomicallyAt(folder.get(), "held", "y", 1, "held file");
    }
    EXPECT_FALSE(insideRootFileAccess());
    EXPECT_EQ(test::readFile(dir / "held"), "y");
    for (const auto& c : cases) EXPECT_NE(test::errorOf(c.call).rfind("refusing to open", 0), 0u) << c.helper;
}

// The owner a file made now gets is the file system uid in force, which is the
// invoking user's while the engine acts for that user: an owner check compares
// with it, never with the effective uid (root's).
TEST(FileSystemUidInForce, IsTheOwnerOfWhatIsMadeNow) {
    test::TempDir dir;
    const auto madeNow = [&](const char* name) {
        const FileDescriptor fd(::open((dir / name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        struct stat st {};
        EXPECT_EQ(::fstat(fd.get(), &st), 0);
        return st.st_uid;
    };
    EXPECT_EQ(madeNow("plain"), fileSystemUidInForce());
    if (!tvn::test::runsAsRoot()) return;
    const passwd* pw = ::getpwnam("tolvane-test");
    ASSERT_NE(pw, nullptr) << "scripts/setup creates the user tolvane-test";
    ::chmod(dir.path().c_str(), 0777);
    const test::ScopedCaller caller(test::testUserSudoVariables());
    const InvokingUserFileAccess asUser;
    EXPECT_EQ(fileSystemUidInForce(), pw->pw_uid);
    EXPECT_EQ(madeNow("as-user"), fileSystemUidInForce());
}

}  // namespace
}  // namespace tvn
