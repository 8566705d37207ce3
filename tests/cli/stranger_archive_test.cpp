// An archive from a stranger, handled as root: nothing outside the archive is
// read, written, created or removed, nothing edited is blessed, hostile lists
// cost little memory, one bad entry does not stop the rest, and the archive's
// texts cannot drive the terminal. Each case plants what the stranger could
// and compares owner, mode, bytes (and access time where a read is the fault)
// of every target outside the archive before and after.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "archive/archive_status.h"
#include "archive/manifest_file.h"
#include "archive/sha256_inventory.h"
#include "support/runs_as_root.h"
#include "support/test_support.h"
#include "verify/archive_fixture.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;
using test::CommandResult;
using test::engine;
using test::readFile;
using test::runCommand;
using test::TempDir;
using test::writeFile;

// getpwnam returns a pointer to storage that the C library owns and may overwrite in a later
// lookup. The callers here look up this same user, so a reference held across calls still reads
// the same entry. Without the user the test fails with an exception instead of being skipped.
const passwd& strangerUser() {
    const passwd* pw = ::getpwnam("tolvane-test");
    if (pw == nullptr) throw std::runtime_error("the user tolvane-test is missing; run scripts/setup");
    return *pw;
}

// Owner, mode and bytes of every entry below `root`, links not followed.
std::map<std::string, std::string> strangerTreeOf(const fs::path& root) {
    std::map<std::string, std::string> tree;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        struct stat st {};
        ::lstat(it->path().c_str(), &st);
        // st_mode holds the file type as well as the permissions and is written in decimal: a
        // root-owned regular file with mode 0600 starts with "0:0 33152 ". A file replaced by a
        // link therefore shows too.
        std::string entry = std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " +
                            std::to_string(st.st_mode) + " ";
        if (S_ISLNK(st.st_mode))
            entry += "link " + fs::read_symlink(it->path()).string();
        else if (S_ISREG(st.st_mode))
            entry += readFile(it->path());
        tree[it->path().lexically_relative(root).generic_string()] = entry;
    }
    return tree;
}

// A root-only folder of things the stranger's links point at.
struct RootOnlyTargets {
    explicit RootOnlyTargets(const fs::path& path) : folder(path) {
        fs::create_directories(folder / "folder");
        writeFile(folder / "secret.txt", "root's own line\n");
        writeFile(folder / "folder" / "image.img.zst.part0001", "root's own chunk\n");
        for (const char* name : {"secret.txt", "folder/image.img.zst.part0001"})
            ::chmod((folder / name).c_str(), 0600);
        // The snapshot reads the chunk, so it comes before the access time is set; the other way
        // round, this read could already move the time that expectUntouched compares with 1.
        before = strangerTreeOf(folder);
        // A read of it shows: its access time is now older than its change.
        const timespec times[2] = {{1, 0}, {0, UTIME_OMIT}};
        ::utimensat(AT_FDCWD, (folder / "folder" / "image.img.zst.part0001").c_str(), times, 0);
    }
    // Nothing read the planted chunk; owner, mode and bytes are as they were.
    void expectUntouched() const {
        struct stat st {};
        // stat leaves the access time alone, whereas strangerTreeOf below reads the file and may
        // move it, so the time is checked first. For the same reason, call this once per object,
        // at the end of a test.
        ASSERT_EQ(::stat((folder / "folder" / "image.img.zst.part0001").c_str(), &st), 0);
        EXPECT_EQ(st.st_atim.tv_sec, 1) << "the target of a planted folder link was read";
        EXPECT_EQ(strangerTreeOf(folder), before);
    }
    fs::path folder;
    std::map<std::string, std::string> before;
};

// A fixture archive handed to the stranger.
fs::path strangersArchive(const fs::path& path) {
    test::makeFixtureArchive(path);
    const passwd& user = strangerUser();
    // -h changes a link itself and not what it points at, so a link in the archive cannot hand a
    // file outside it to the user.
    runCommand({"chown", "-R", "-h", std::to_string(user.pw_uid) + ":" + std::to_string(user.pw_gid),
                path.string()});
    return path;
}

// Removes one line made of 64 hexadecimal digits, two spaces, the name and a newline. The search
// finds the two spaces, so the line starts 64 characters before them; for manifest.toml, 64 + 2 +
// 13 + 1 = 80 characters go. A name that is not listed fails the test and leaves the list as it
// was.
void dropListLine(const fs::path& archive, const std::string& name) {
    std::string list = readFile(archive / "MANIFEST.sha256");
    const std::size_t at = list.find("  " + name + "\n");
    ASSERT_NE(at, std::string::npos) << name;
    list.erase(at - 64, 64 + 2 + name.size() + 1);
    writeFile(archive / "MANIFEST.sha256", list);
}

// An empty part is found in any text, so a case with an empty message passes this check whatever
// was printed.
bool strangerTextContains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(StrangerArchive, IntegrityNothingEditedIsBlessedAndARepairIsNotAPass) {
    if (!tvn::test::runsAsRoot()) GTEST_SKIP() << "acting on another user's archive as root needs root";
    TempDir dir;
    RootOnlyTargets outside(dir / "outside");

    const fs::path edited = strangersArchive(dir / "edited");
    // With its line gone, no hash in the list contradicts the edited manifest. Repair must refuse
    // it instead of listing the new bytes as good.
    dropListLine(edited, "manifest.toml");
    std::string manifest = readFile(edited / "manifest.toml");
    manifest.replace(manifest.find("fixture disk"), 12, "edited label");
    writeFile(edited / "manifest.toml", manifest);
    const std::string list = readFile(edited / "MANIFEST.sha256");
    EXPECT_EQ(engine({"verify", edited.string()}).status, 2);
    const CommandResult repaired = engine({"repair", edited.string()});
    EXPECT_EQ(repaired.status, 2) << repaired.err;
    EXPECT_TRUE(strangerTextContains(repaired.err, "MANIFEST.sha256 does not list manifest.toml"))
        << repaired.err;
    EXPECT_EQ(readFile(edited / "MANIFEST.sha256"), list);
    const CommandResult after = engine({"verify", edited.string(), "--full"});
    EXPECT_EQ(after.status, 2) << after.err;
    EXPECT_TRUE(strangerTextContains(after.err, "extra file not listed in MANIFEST.sha256: manifest.toml"))
        << after.err;

    const fs::path added = strangersArchive(dir / "added");
    writeFile(added / "notes.txt", "added later\n");
    const CommandResult addedRun = engine({"repair", added.string()});
    EXPECT_EQ(addedRun.status, 2) << addedRun.err;
    EXPECT_TRUE(strangerTextContains(addedRun.err,
                                     "notes.txt is in the archive but MANIFEST.sha256 does not list it"));
    EXPECT_EQ(engine({"verify", added.string()}).status, 2);

    // A repair stopped part-way (or still running) has not passed, in the
    // exit status and in the nightly history.
    const fs::path roots = dir / "shelf";
    const fs::path repairing = strangersArchive(roots / "repairing");
    // Refreshing the status file's hash afterwards keeps the list in agreement with it, so the
    // state is what makes verify fail and not a changed file.
    writeArchiveStatus(repairing, "repairing", "repair command started");
    updateArchiveSha256(repairing, {"ARCHIVE_STATUS.txt"});
    EXPECT_EQ(engine({"verify", repairing.string()}).status, 2);
    const fs::path history = dir / "history.ndjson";
    const CommandResult nightly =
        engine({"--porcelain", "scheduled-health", "--root", roots.string(), "--history", history.string()});
    EXPECT_EQ(nightly.status, 2) << nightly.err;
    EXPECT_EQ(
        test::jq(".outcome + \" \" + (.detail | test(\"state=repairing\") | tostring)", readFile(history)),
        "failed true\n");
    outside.expectUntouched();
}

TEST(StrangerArchive, RootReadsAndWritesOnlyWhatTheArchiveOwns) {
    if (!tvn::test::runsAsRoot()) GTEST_SKIP() << "acting on another user's archive as root needs root";
    const passwd& user = strangerUser();
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    RootOnlyTargets outside(dir / "outside");
    const fs::path archive = strangersArchive(dir / "archive");

    // extract: a link planted at the output, an existing output, a failure.
    const fs::path out = dir / "user-out";
    fs::create_directories(out);
    writeFile(out / "existing.img", "the user's earlier image\n");
    // The link sits at the output path and points at root's file. Without --replace it is refused;
    // with it, the link gives way to a new file and the target keeps its bytes.
    fs::create_symlink(outside.folder / "secret.txt", out / "out.img");
    runCommand(
        {"chown", "-R", "-h", std::to_string(user.pw_uid) + ":" + std::to_string(user.pw_gid), out.string()});
    const CommandResult linked = engine({"extract", archive.string(), (out / "out.img").string()});
    EXPECT_EQ(linked.status, 2);
    EXPECT_TRUE(strangerTextContains(linked.err, "a symbolic link is in its place")) << linked.err;
    const CommandResult existing = engine({"extract", archive.string(), (out / "existing.img").string()});
    EXPECT_EQ(existing.status, 2);
    EXPECT_TRUE(strangerTextContains(existing.err, "it already exists (pass --replace to replace it)"))
        << existing.err;
    EXPECT_EQ(readFile(out / "existing.img"), "the user's earlier image\n");
    const CommandResult replaced =
        engine({"extract", archive.string(), (out / "out.img").string(), "--replace"});
    EXPECT_EQ(replaced.status, 0) << replaced.err;
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(out / "out.img")));  // the link itself was replaced
    const fs::path damaged = strangersArchive(dir / "damaged");
    test::scramble(damaged / test::fixtureChunkName(1), 300, 64);
    const CommandResult failed = engine({"extract", damaged.string(), (out / "failed.img").string()});
    EXPECT_EQ(failed.status, 2);
    // symlink_status looks at the name itself, so a leftover link to nothing would count as
    // existing too.
    EXPECT_FALSE(fs::exists(fs::symlink_status(out / "failed.img")));

    // verify: a chunk name whose folder is a link to a root-only folder.
    const fs::path folderLink = strangersArchive(dir / "folder-link");
    ArchiveManifest manifest = readManifest(folderLink);
    // As text the name stays inside the archive, but it passes through a link to a folder outside
    // it. A check of the last component alone would miss that, as the link is in the folder part.
    manifest.chunks[0].filename = "folder/" + manifest.chunks[0].filename;
    writeManifest(folderLink, manifest);
    fs::create_symlink(outside.folder / "folder", folderLink / "folder");
    const CommandResult chunkLink = engine({"verify", folderLink.string(), "--full"});
    EXPECT_EQ(chunkLink.status, 2);
    EXPECT_TRUE(
        strangerTextContains(chunkLink.err, "refusing to use chunk " + (folderLink / "folder").string()))
        << chunkLink.err;

    // repair: the list and the survival documents planted as links to root's file.
    for (const char* name : {"MANIFEST.sha256", "RECOVERY.md", "README.txt"}) {
        // The original is removed first, as create_symlink fails on an existing name. The exit
        // status is left open here; what counts is that the target's text is not quoted and, at
        // the end, that the target is unchanged.
        const fs::path planted = strangersArchive(dir / (std::string("planted-") + name));
        fs::remove(planted / name);
        fs::create_symlink(outside.folder / "secret.txt", planted / name);
        const CommandResult run = engine({"repair", planted.string()});
        EXPECT_FALSE(strangerTextContains(run.err, "root's own line")) << name << "\n" << run.err;
    }

    // list-files and search with a FIFO planted as the image catalogue.
    const fs::path fifo = strangersArchive(dir / "shelf" / "fifo");
    // Opening a FIFO for reading normally waits for a writer, and none comes. timeout would end
    // such a run with status 124, so the expected 2 also shows that the engine did not hang.
    ASSERT_EQ(::mkfifo((fifo / "image-files.tsv").c_str(), 0600), 0);
    const CommandResult list = runCommand({"timeout", "120", test::cliPath(), "list-files", fifo.string()});
    EXPECT_EQ(list.status, 2) << list.err;
    const CommandResult search = runCommand(
        {"timeout", "120", test::cliPath(), "search", "--root", (dir / "shelf").string(), "--query", "x"});
    EXPECT_EQ(search.status, 2) << search.err;
    EXPECT_TRUE(strangerTextContains(search.err, "Skipping archive ")) << search.err;

    outside.expectUntouched();
    EXPECT_EQ(readFile(outside.folder / "secret.txt"), "root's own line\n");
}

// The peak resident size of a run of the engine, from the kernel's account of the child.
struct MeasuredRun {
    int status = -1;
    std::string err;
    long maxResidentKiB = 0;
};

// Uses fork and wait4 instead of runCommand, because wait4 hands back the resource usage of this
// one child. Standard output is discarded and standard error goes to a file, so the parent has no
// pipe to drain while it waits. If the child cannot be started or waited for, the status stays -1.
MeasuredRun runMeasured(const std::vector<std::string>& words, const fs::path& scratch) {
    const fs::path errPath = scratch / "stderr.txt";
    std::vector<std::string> argv{test::cliPath()};
    argv.insert(argv.end(), words.begin(), words.end());
    // execv needs a null-terminated array of pointers. These point into the strings of argv, which
    // must stay unchanged until the call.
    std::vector<char*> args;
    for (std::string& word : argv) args.push_back(word.data());
    args.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        const int devNull = ::open("/dev/null", O_RDWR);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(devNull, 0);
        ::dup2(devNull, 1);
        ::dup2(err, 2);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    MeasuredRun run;
    int status = 0;
    rusage usage{};
    if (child < 0 || ::wait4(child, &status, 0, &usage) != child) return run;
    // A signal shows as 128 plus its number, 137 for SIGKILL, which keeps a killed engine apart
    // from one that reports status 2.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.maxResidentKiB = usage.ru_maxrss;
    run.err = readFile(errPath);
    return run;
}

TEST(StrangerArchive, HostileListsStayBoundedAndOneBadEntryNeverStopsTheRest) {
    TempDir dir;
    const fs::path shelf = dir / "shelf";
    const fs::path sparseList = shelf / "sparse-list";
    test::makeFixtureArchive(sparseList);
    writeFile(sparseList / "MANIFEST.sha256", "");
    fs::resize_file(sparseList / "MANIFEST.sha256", std::uint64_t{4} << 30);  // 4 GiB of zeros, no line end
    const fs::path sparseCatalogue = shelf / "sparse-catalogue";
    test::makeFixtureArchive(sparseCatalogue);
    writeFile(sparseCatalogue / "files.sha256", "");
    fs::resize_file(sparseCatalogue / "files.sha256", std::uint64_t{4} << 30);
    const fs::path history = dir / "history.ndjson";
    // The rows run in order on the same archives, so repair and build-recovery must leave the
    // hostile list in place for scheduled-health. That row's message is empty because its text is
    // looked for in the history after the loop.
    const struct {
        std::vector<std::string> words;
        const char* message;
    } cases[] = {
        {{"verify", sparseList.string()}, "MANIFEST.sha256 line 1 is longer than"},
        {{"repair", sparseList.string()}, "MANIFEST.sha256 line 1 is longer than"},
        {{"build-recovery", sparseList.string()}, "MANIFEST.sha256 line 1 is longer than"},
        {{"scheduled-health", "--root", shelf.string(), "--history", history.string()}, ""},
        {{"list-files", sparseCatalogue.string()}, "files.sha256 line 1 is too long"},
        {{"search", "--root", shelf.string(), "--query", "report"}, "files.sha256 line 1 is too long"},
    };
    for (const auto& c : cases) {
        const MeasuredRun run = runMeasured(c.words, dir.path());
        EXPECT_EQ(run.status, 2) << c.words[0] << "\n" << run.err;  // a clear failure, not an unexpected one
        EXPECT_TRUE(strangerTextContains(run.err, c.message)) << c.words[0] << "\n" << run.err;
        // 512 * 1024 KiB is 512 MiB, an eighth of the 4 GiB file, so holding the whole list in
        // memory would break the limit.
        EXPECT_LT(run.maxResidentKiB, 512 * 1024) << c.words[0];
    }
    EXPECT_TRUE(strangerTextContains(readFile(history), "MANIFEST.sha256 line 1 is longer than"))
        << readFile(history);
}

TEST(StrangerArchive, OneBadEntryUnderARootIsNamedRecordedAndSkipped) {
    if (!tvn::test::runsAsRoot())
        GTEST_SKIP() << "giving archives to other users and acting as the test user need root";
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const fs::path shelf = dir / "shelf";
    test::makeFixtureArchive(shelf / "good");
    const passwd& owner = strangerUser();
    runCommand({"chown", "-R", std::to_string(owner.pw_uid) + ":" + std::to_string(owner.pw_gid),
                (shelf / "good").string()});
    // This archive stays root's with mode 0700, so the test user cannot enter it. The two links
    // fail in other ways: one has no target, the other leads back to itself.
    test::makeFixtureArchive(shelf / "unreadable");
    fs::permissions(shelf / "unreadable", fs::perms::owner_all);
    fs::create_symlink(dir / "nowhere", shelf / "dangling");
    fs::create_symlink(shelf / "loop", shelf / "loop");
    const passwd& user = strangerUser();
    const fs::path home = dir / "home";
    fs::create_directories(home);
    ::chown(home.c_str(), user.pw_uid, user.pw_gid);
    // Root passes ordinary permission checks, so the engine has to run as the test user for the
    // folder to be unreadable. HOME is a folder that user owns, where the histories are written
    // too.
    const auto asUser = [&](std::vector<std::string> words) {
        std::vector<std::string> argv{"env", "HOME=" + home.string(), test::cliPath()};
        argv.insert(argv.end(), words.begin(), words.end());
        return runCommand(test::asUser("tolvane-test", argv));
    };
    const std::vector<std::string> bad{"unreadable", "dangling", "loop"};
    // A history file per command keeps the first one's entries from satisfying the checks on the
    // second. Status 2 and "good passed" belong together: bad entries fail the run as a whole
    // without keeping the good archive from being handled.
    for (const std::string command : {"scheduled-health", "repair-set"}) {
        SCOPED_TRACE(command);
        const fs::path history = home / (command + ".ndjson");
        const CommandResult run = asUser({command, "--root", shelf.string(), "--history", history.string()});
        EXPECT_EQ(run.status, 2) << run.err;
        for (const std::string& name : bad)
            EXPECT_TRUE(strangerTextContains(run.err, (shelf / name).string())) << name;
        // One line per entry, the good archive's among them.
        const std::string lines =
            test::jq("(.archive_dir | split(\"/\") | last) + \" \" + .outcome", readFile(history));
        for (const std::string& name : bad)
            EXPECT_TRUE(strangerTextContains(lines, name + " failed\n")) << lines;
        EXPECT_TRUE(strangerTextContains(lines, "good passed\n")) << lines;
    }
    const CommandResult search = asUser({"search", "--root", shelf.string(), "--query", "x"});
    EXPECT_EQ(search.status, 2);
    for (const std::string& name : bad)
        EXPECT_TRUE(strangerTextContains(search.err, (shelf / name).string())) << name;
    fs::permissions(shelf / "unreadable",
                    fs::perms::owner_all | fs::perms::group_all | fs::perms::others_all);
}

TEST(StrangerArchive, InfoShowsTheArchivesControlCharactersEscaped) {
    TempDir dir;
    const fs::path archive = dir / "archive";
    test::makeFixtureArchive(archive);
    ArchiveManifest manifest = readManifest(archive);
    // Printed raw, the first sequence would set a terminal's title and the last would clear its
    // screen. The newline in the owner would start a line that looks like a field of its own.
    manifest.label = "disk\x1b]0;owned\x07\x1b[2J";
    manifest.provenance.owner = "line\nforged=1";
    writeManifest(archive, manifest);
    updateArchiveSha256(archive, {"manifest.toml"});
    const CommandResult info = engine({"info", archive.string()});
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_EQ(info.out.find('\x1b'), std::string::npos);
    EXPECT_EQ(info.out.find('\x07'), std::string::npos);
    // Control bytes come out as visible characters: ESC as the four characters \x1b, a newline as
    // a backslash and an n. The last check looks for a real line break before forged=1.
    EXPECT_TRUE(strangerTextContains(info.out, "label=disk\\x1b]0;owned\\x07\\x1b[2J\n")) << info.out;
    EXPECT_TRUE(strangerTextContains(info.out, "owner=line\\nforged=1\n")) << info.out;
    EXPECT_FALSE(strangerTextContains(info.out, "\nforged=1")) << info.out;
}

}  // namespace
}  // namespace tvn
