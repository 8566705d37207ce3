#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "archive/capture_journal.h"
#include "capture_cli_fixture.h"
#include "cli/signing_archive_fixture.h"
#include "support/runs_as_root.h"
#include "support/test_support.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;
using test::CommandResult;
using test::SigningFixture;

std::vector<std::string> archiveWords(const fs::path& image, const fs::path& out,
                                      std::vector<std::string> extra) {
    std::vector<std::string> words{"--porcelain",  "archive", "--from-image",
                                   image.string(), "--out",   out.string(),
                                   "--zstd-level", "1",       "--skip-verify"};
    words.insert(words.end(), extra.begin(), extra.end());
    return words;
}

// A porcelain refusal: the error as a log event, then the end with status 2.
void expectPorcelainRefusal(const CommandResult& run, const std::string& message) {
    EXPECT_EQ(run.status, 2) << run.err;
    const auto events = test::porcelainLines(run.out);
    const auto errors = test::eventsNamed(events, "log");
    ASSERT_FALSE(errors.empty()) << run.out;
    EXPECT_EQ(errors.back().value("level", ""), "error");
    EXPECT_NE(errors.back().value("msg", "").find(message), std::string::npos) << run.out;
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().value("e", ""), "done") << run.out;
    EXPECT_EQ(events.back().value("exit_code", -1), 2) << run.out;
}

// A signer that cannot sign is refused before the source is read or the
// archive folder made, in the words the signing would use; a usable one, in
// any form a fingerprint may be typed, signs the archive.
TEST(CaptureSigner, ArchiveRefusesAnUnusableSignerBeforeReadingOrMakingAnything) {
    SigningFixture fixture;
    test::TempDir dir;
    test::writeFile(dir / "disk.raw", test::diskLikeBytes(1 << 20));
    const fs::path out = dir / "out";
    for (const auto& c : test::unusableSigners(fixture)) {
        SCOPED_TRACE(c.name);
        fixture.installSigner();
        c.setup();
        const CommandResult run =
            test::runEngine(fixture, archiveWords(dir / "disk.raw", out, {"--signer", c.fingerprint}));
        expectPorcelainRefusal(run, c.message);
        EXPECT_FALSE(fs::exists(out)) << run.err;
        // The source was never opened: its description comes first of all.
        EXPECT_EQ(run.err.find("Target: image file"), std::string::npos) << run.err;
        fs::remove_all(out);
    }

    fixture.installSigner();
    std::string typed = "SHA1:";
    for (std::size_t i = 0; i < fixture.signerSha1.size(); i += 2)
        typed += (i == 0 ? "" : ":") + fixture.signerSha1.substr(i, 2);
    const CommandResult signedRun =
        test::runEngine(fixture, archiveWords(dir / "disk.raw", out, {"--signer", typed}));
    ASSERT_EQ(signedRun.status, 0) << signedRun.err;
    const fs::path archive = test::onlyArchiveIn(out);
    EXPECT_EQ(fixture.opensslVerify(archive), 0);
    EXPECT_EQ(test::manifestValue(archive, "signer_fingerprint"), fixture.signerSha1);
}

// Resume checks the signer it would sign with, given now or kept in the
// journal, before it reads the source or changes the journal or the status;
// once the identity is usable again, the kept signer signs the archive.
TEST(CaptureSigner, ResumeRefusesAnUnusableSignerBeforeTheJournalChanges) {
    SigningFixture fixture;
    fixture.installSigner();
    test::TempDir dir;
    test::writeFile(dir / "disk.raw", test::diskLikeBytes(1 << 20));
    fs::create_directories(dir / "empty-evidence/sub");
    // Fails before it reads: no files to copy from --provenance-dir.
    const CommandResult failed =
        test::runEngine(fixture, archiveWords(dir / "disk.raw", dir / "out",
                                              {"--signer", fixture.signerSha256, "--provenance-dir",
                                               (dir / "empty-evidence").string()}));
    ASSERT_EQ(failed.status, 2) << failed.err;
    const fs::path archive = test::onlyArchiveIn(dir / "out");
    const std::string id = readCaptureJournal(archive).archive_id;
    const auto before = test::directoryState(archive);
    ASSERT_EQ(before.count("capture-state.toml"), 1u);
    ASSERT_EQ(before.count("ARCHIVE_STATUS.txt"), 1u);

    const auto expectRefused = [&](const std::vector<std::string>& words, const std::string& message) {
        const CommandResult run = test::runEngine(fixture, words);
        expectPorcelainRefusal(run, message);
        EXPECT_EQ(test::directoryState(archive), before);
        EXPECT_EQ(run.err.find("Target: image file"), std::string::npos) << run.err;
    };
    for (const auto& c : test::unusableSigners(fixture)) {
        SCOPED_TRACE(c.name);
        fixture.installSigner();
        c.setup();
        expectRefused({"--porcelain", "resume", archive.string(), "--signer", c.fingerprint}, c.message);
        // The journal's own signer is the fixture's: only a change to its identity stops it.
        if (c.fingerprint != fixture.signerSha256) continue;
        expectRefused({"--porcelain", "resume", archive.string()}, c.message);
        expectRefused({"--porcelain", "resume", archive.string(), "--signer", ""}, c.message);
        expectRefused({"--porcelain", "resume", archive.string(), "--retry-archive-id", id}, c.message);
    }
    fs::remove(fixture.identities / "signer.crt");
    expectRefused({"--porcelain", "resume", archive.string()},
                  "no certificate with fingerprint " + fixture.signerSha256 + " exists");

    fixture.installSigner();
    const CommandResult resumed = test::runEngine(fixture, {"resume", archive.string()});
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    test::expectCompleteArchive(archive, test::sha256Of(dir / "disk.raw"));
    EXPECT_EQ(fixture.opensslVerify(archive), 0);
    EXPECT_EQ(test::manifestValue(archive, "signer_fingerprint"), fixture.signerSha256);
}

// An identity in the test user's own identities folder for the life of the
// object; folders made for it go again when empty.
class UsersIdentity {
public:
    UsersIdentity(const passwd& user, const SigningFixture& fixture) {
        const fs::path identities = fs::path(user.pw_dir) / ".config" / "tolvane" / "identities";
        for (fs::path folder = identities; !fs::exists(folder); folder = folder.parent_path())
            made_.insert(made_.begin(), folder);
        fs::create_directories(identities);
        for (const fs::path& folder : made_) EXPECT_EQ(::chown(folder.c_str(), user.pw_uid, user.pw_gid), 0);
        const std::string name = "capture-signer-" + std::to_string(::getpid());
        certificate_ = identities / (name + ".crt");
        key_ = identities / (name + ".key");
        fs::copy_file(fixture.signerCertificate, certificate_);
        fs::copy_file(fixture.signerKey, key_);
        ::chmod(key_.c_str(), 0600);
        EXPECT_EQ(::chown(certificate_.c_str(), user.pw_uid, user.pw_gid), 0);
    }
    ~UsersIdentity() {
        std::error_code ec;
        fs::remove(certificate_, ec);
        fs::remove(key_, ec);
        for (auto it = made_.rbegin(); it != made_.rend(); ++it) fs::remove(*it, ec);
    }
    UsersIdentity(const UsersIdentity&) = delete;
    UsersIdentity& operator=(const UsersIdentity&) = delete;
    const fs::path& key() const { return key_; }

private:
    std::vector<fs::path> made_;
    fs::path certificate_;
    fs::path key_;
};

// Under sudo the check looks where the signing looks, in the caller's own
// identities folder, and with the caller's rights: a key there that only root
// can read is refused before anything is made, and once it is the caller's it signs.
TEST(CaptureSigner, UnderSudoTheCheckReadsTheCallersIdentitiesWithTheCallersRights) {
    if (!tvn::test::runsAsRoot()) GTEST_SKIP() << "needs root to act as sudo would";
    const passwd* user = ::getpwnam("tolvane-test");
    ASSERT_NE(user, nullptr) << "the user tolvane-test is missing; run scripts/setup";
    const std::vector<std::string> sudo{"SUDO_UID=" + std::to_string(user->pw_uid),
                                        "SUDO_GID=" + std::to_string(user->pw_gid), "SUDO_USER=tolvane-test"};
    SigningFixture fixture;
    const UsersIdentity identity(*user, fixture);
    test::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    test::writeFile(dir / "disk.raw", test::diskLikeBytes(1 << 20));
    ::chmod((dir / "disk.raw").c_str(), 0644);
    const fs::path mine = dir / "mine";
    fs::create_directories(mine);
    ASSERT_EQ(::chown(mine.c_str(), user->pw_uid, user->pw_gid), 0);
    std::vector<std::string> argv{test::cliPath()};
    const auto words = archiveWords(dir / "disk.raw", mine / "out", {"--signer", fixture.signerSha256});
    argv.insert(argv.end(), words.begin(), words.end());

    const CommandResult refused = test::runCommand(argv, {}, sudo);
    expectPorcelainRefusal(
        refused, "opening private key file " + identity.key().string() + " (errno 13: Permission denied)");
    EXPECT_FALSE(fs::exists(mine / "out")) << refused.err;

    ASSERT_EQ(::chown(identity.key().c_str(), user->pw_uid, user->pw_gid), 0);
    const CommandResult signedRun = test::runCommand(argv, {}, sudo);
    ASSERT_EQ(signedRun.status, 0) << signedRun.err;
    EXPECT_EQ(fixture.opensslVerify(test::onlyArchiveIn(mine / "out")), 0);
}

}  // namespace
}  // namespace tvn
