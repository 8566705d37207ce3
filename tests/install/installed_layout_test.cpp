// What `cmake --install` puts where, and that the installed app finds its
// engine, its documents and its version from its own location.

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/about_info.h"
#include "core/cli_runner.h"
#include "core/help_documents.h"
#include "core/privileged_launcher.h"
#include "install/install_fixture.h"
#include "support/runs_as_root.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using install::InstalledPrefix;

// Reads the bytes unchanged. A file that cannot be opened gives an empty string, not an error.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Gives the permission bits together with setuid, setgid and sticky, so a stray special bit also
// fails a comparison with 0755. lstat looks at a link itself, not its target, and a missing path
// gives 0, which matches none of the expected modes.
unsigned modeOf(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

TEST(InstalledLayout, CmakeInstallYieldsTheLayoutTheAppExpects) {
    // Each test makes its own install. The skip comes before the assertion because a user who
    // cannot install at all has why() set too, and would otherwise see a failure.
    const InstalledPrefix prefix;
    if (!prefix.skip().empty()) GTEST_SKIP() << prefix.skip();
    ASSERT_TRUE(prefix.installed()) << prefix.why();
    std::vector<std::string> expected{
        "bin/Tolvane",
        "bin/tolvane-cli -> ../libexec/tolvane/tolvane-cli",
        "libexec/tolvane/tolvane-cli",
        "share/applications/com.brakmoor.tolvane.desktop",
        "share/doc/tolvane/LICENSE",
        "share/icons/hicolor/scalable/apps/com.brakmoor.tolvane.svg",
        "share/polkit-1/actions/com.brakmoor.tolvane.policy",
        "share/tolvane/EULA.txt",
        "share/tolvane/README.md",
        "share/tolvane/RECOVERY.md",
        "share/tolvane/THIRD-PARTY-NOTICES.txt",
        "share/tolvane/USER-GUIDE.md",
    };
    // The specs are read from the source tree, so a new one there is expected in the install
    // without a change here. Only the top level is read: a subfolder would be expected as a single
    // entry, which listTree() does not produce.
    for (const auto& entry : fs::directory_iterator(fs::path(TVN_SOURCE_DIR) / "specs"))
        expected.push_back("share/tolvane/specs/" + entry.path().filename().string());
    // Directory order is unspecified, and listTree() sorts by bytes, so the expected list needs
    // the same sort before the two can be equal.
    std::sort(expected.begin(), expected.end());
    // The whole lists are compared, so an extra installed file fails just as a missing one does.
    EXPECT_EQ(install::listTree(prefix.path()), expected);

    // Programs run by everyone, changed by their owner alone; so are the folders.
    EXPECT_EQ(modeOf(prefix.engine()), 0755u);
    EXPECT_EQ(modeOf(prefix.app()), 0755u);
    EXPECT_EQ(modeOf(prefix.path() / "share/tolvane/EULA.txt"), 0644u);
    EXPECT_EQ(modeOf(prefix.path() / "share/polkit-1/actions/com.brakmoor.tolvane.policy"), 0644u);
    // listTree() leaves folders out, so their modes are checked by name here.
    for (const char* folder : {"bin", "libexec", "libexec/tolvane", "share", "share/tolvane",
                               "share/tolvane/specs", "share/applications", "share/polkit-1/actions"})
        EXPECT_EQ(modeOf(prefix.path() / folder), 0755u) << folder;
    // Installed by root, the engine is one root may run: nobody else can replace it.
    if (tvn::test::runsAsRoot()) {
        // An empty answer means no objection. It is asked only as root, since files installed by
        // another user belong to that user.
        EXPECT_EQ(untrustedForRoot(prefix.engine()), "");
    }
    // Ties the installed text to the source LICENSE and then to the system's own copy of the
    // licence, so a change to either the install rule or the source file shows up.
    EXPECT_EQ(slurp(prefix.path() / "share/tolvane/EULA.txt"), slurp(fs::path(TVN_SOURCE_DIR) / "LICENSE"));
    EXPECT_EQ(slurp(prefix.path() / "share/tolvane/EULA.txt"),
              slurp("/usr/share/common-licenses/Apache-2.0"));
}

// The desktop entry and the polkit action name the programs of this prefix, in
// forms their own validators accept.
TEST(InstalledLayout, DesktopEntryAndPolkitActionNameTheInstalledPrograms) {
    const InstalledPrefix prefix;
    if (!prefix.skip().empty()) GTEST_SKIP() << prefix.skip();
    ASSERT_TRUE(prefix.installed()) << prefix.why();
    const fs::path desktop = prefix.path() / "share/applications/com.brakmoor.tolvane.desktop";
    const auto validated = install::run({"desktop-file-validate", desktop.string()});
    EXPECT_EQ(validated.status, 0) << validated.out << validated.err;
    // The validator can print warnings and still exit with 0, so its output must be empty as well.
    EXPECT_EQ(validated.out + validated.err, "");
    const std::string entry = slurp(desktop);
    // The newlines on both sides make this match a whole line, with the program's path in quotes
    // and nothing after it.
    EXPECT_NE(entry.find("\nExec=\"" + prefix.app().string() + "\"\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("\nIcon=com.brakmoor.tolvane\n"), std::string::npos) << entry;

    const fs::path policy = prefix.path() / "share/polkit-1/actions/com.brakmoor.tolvane.policy";
    const auto wellFormed = install::run({"xmllint", "--noout", policy.string()});
    EXPECT_EQ(wellFormed.status, 0) << wellFormed.err;
    const auto path =
        install::run({"xmllint", "--xpath", "string(//annotate[@key='org.freedesktop.policykit.exec.path'])",
                      policy.string()});
    // xmllint ends the string it prints with a newline, hence the one added here. The path must be
    // the engine itself, not the link in bin.
    EXPECT_EQ(path.out, prefix.engine().string() + "\n");
    const std::string action = slurp(policy);
    EXPECT_NE(action.find("<action id=\"com.brakmoor.tolvane.engine\">"), std::string::npos);
    EXPECT_NE(action.find("Tolvane needs an administrator password"), std::string::npos);
    EXPECT_EQ(action.find("allow_active>yes"), std::string::npos) << "never without a password";
}

// Started from <prefix>/bin, the app runs the installed engine, shows the
// installed documents and the built version, and names no build tree.
TEST(InstalledLayout, TheInstalledAppFindsItsEngineAndDocuments) {
    const InstalledPrefix prefix;
    if (!prefix.skip().empty()) GTEST_SKIP() << prefix.skip();
    ASSERT_TRUE(prefix.installed()) << prefix.why();
    // The working directory given is /, not the build tree, so an engine found there could not
    // pass for the installed one.
    const CliRunner runner = CliRunner::locate(prefix.app(), prefix.path() / "bin", "/");
    // Both sides are resolved because bin/tolvane-cli is a link to the engine, and either path may
    // be the one found.
    EXPECT_EQ(fs::canonical(runner.cliPath()), fs::canonical(prefix.engine()));
    EXPECT_FALSE(runner.foundFromWorkingDirectory());

    const AppBundle bundle = AppBundle::forExecutable(prefix.app());
    // Must stop the test when empty, as the next line dereferences it.
    ASSERT_TRUE(bundle.resourceDirectory);
    EXPECT_EQ(*bundle.resourceDirectory, prefix.path() / "share/tolvane");
    const DocumentLocation location = DocumentLocation::standard(bundle);
    for (const HelpDocument& document : HelpDocumentCatalog::all()) {
        EXPECT_EQ(location.url(document.fileName), prefix.path() / "share/tolvane" / document.fileName);
        EXPECT_FALSE(HelpDocumentCatalog::loadText(document, location).empty()) << document.fileName;
    }
    const AboutInfo about(bundle);
    EXPECT_EQ(about.versionText, std::string("Tolvane ") + TVN_PROJECT_VERSION);
    EXPECT_NE(about.eulaText.find("Apache License"), std::string::npos);
    EXPECT_NE(about.thirdPartyNotices.find("nlohmann/json"), std::string::npos);

    // The installed engine answers, and knows its documents are in share/tolvane.
    const auto hello =
        install::run({(prefix.path() / "bin/tolvane-cli").string(), "--porcelain", "settings"});
    EXPECT_EQ(hello.status, 0) << hello.err;
    // The engine is started through the link in bin, and its version must be the one this build
    // was configured with, quotes included.
    EXPECT_NE(hello.out.find(std::string("\"version\":\"") + TVN_PROJECT_VERSION + "\""), std::string::npos);
}

}  // namespace
}  // namespace tolvane
