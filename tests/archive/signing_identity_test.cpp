// Signing identities are the invoking user's files: a root run reads them with
// that user's rights and never through a link.
#include "archive/signing_identity.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "signing_fixture.h"
#include "support/runs_as_root.h"
#include "support/test_support.h"
#include "util/errors.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;

// The key of an identity as loadIdentityPrivateKey takes it, or its refusal.
std::string keyOutcome(const SigningIdentity& identity) {
    try {
        return loadIdentityPrivateKey(identity) ? "loaded" : "no key";
    } catch (const ToolError& error) {
        return error.what();
    }
}

TEST(SigningIdentity, AKeyIsNeverReadThroughALink) {
    test::SigningFixture fixture;
    fixture.installSigner();
    const fs::path key = fixture.identities / "signer.key";
    fs::rename(key, fixture.dir / "elsewhere.key");
    fs::create_symlink(fixture.dir / "elsewhere.key", key);
    const std::vector<SigningIdentity> identities = copyAllSigningIdentities(fixture.identities);
    ASSERT_EQ(identities.size(), 1u);
    EXPECT_EQ(keyOutcome(identities[0]), "refusing private key file " + key.string() +
                                             ": it is a symbolic link. Keep the key file itself in the "
                                             "identities folder");
    fs::remove(key);
    fs::rename(fixture.dir / "elsewhere.key", key);
    EXPECT_EQ(keyOutcome(copyAllSigningIdentities(fixture.identities)[0]), "loaded");
}

// As root for a sudo caller, a key the caller cannot read (planted by a link
// or left there root-only) is not loaded, and a certificate linked in from
// elsewhere is not listed.
TEST(SigningIdentity, RootReadsIdentitiesWithTheInvokingUsersRights) {
    if (!tvn::test::runsAsRoot()) GTEST_SKIP() << "reading as another user needs root";
    const passwd* pw = ::getpwnam("tolvane-test");
    ASSERT_NE(pw, nullptr) << "scripts/setup creates the user tolvane-test";
    test::SigningFixture fixture;
    fixture.installSigner("own");
    fixture.installSigner("rootonly");
    fixture.installSigner("linked");
    ::chmod(fixture.dir.path().c_str(), 0755);
    for (const fs::path& folder :
         {fixture.home, fixture.home / ".config", fixture.home / ".config" / "tolvane", fixture.identities})
        ASSERT_EQ(::chown(folder.c_str(), pw->pw_uid, pw->pw_gid), 0);
    for (const char* file : {"own.crt", "own.key", "rootonly.crt", "linked.key"})
        ASSERT_EQ(::chown((fixture.identities / file).c_str(), pw->pw_uid, pw->pw_gid), 0);
    // root's own key, readable by root alone, under the user's name for it
    fs::rename(fixture.identities / "linked.crt", fixture.dir / "root.crt");
    fs::create_symlink(fixture.dir / "root.crt", fixture.identities / "linked.crt");
    const std::string previousStyle = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::setenv("SUDO_UID", std::to_string(pw->pw_uid).c_str(), 1);
            ::setenv("SUDO_GID", std::to_string(pw->pw_gid).c_str(), 1);
            ::setenv("SUDO_USER", "tolvane-test", 1);
            std::string seen;
            for (const SigningIdentity& identity : copyAllSigningIdentities(fixture.identities))
                seen += identity.name + "=" + keyOutcome(identity) + "\n";
            std::fprintf(stderr, "%s", seen.c_str());
            test::endDeathTestChild(0);
        },
        testing::ExitedWithCode(0),
        "own=loaded\nrootonly=opening private key file .*rootonly.key \\(errno 13: Permission denied\\)\n$");
    GTEST_FLAG_SET(death_test_style, previousStyle);
}

}  // namespace
}  // namespace tvn
