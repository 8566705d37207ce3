/*
 * Checks how the app finds and reads its help documents, legal texts and version. An AppBundle
 * describes where the program runs from, DocumentLocation turns it into an ordered list of
 * directories, and the catalogue and AboutInfo read the first match in that list. Temporary trees
 * exercise search order, depth limits and failures, while a few tests use the real source tree and
 * the built engine. Those last ones depend on the paths compiled in as TVN_SOURCE_DIR and
 * TVN_CLI_PATH.
 */
#include "core/help_documents.h"

#include <gtest/gtest.h>

#include "core/about_info.h"
#include "core/build_layout.h"
#include "core/record_test_support.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::writeFile;

// Writes the marker files that identify a source tree. Passing false leaves out the engine header,
// so the tree is one marker short and must not be recognised as a root.
void makeDevelopmentTree(const fs::path& root, bool withAllMarkers = true) {
    writeFile(root / "VERSION", "9.8.7\n");
    writeFile(root / "RECOVERY.md", "# Recovery\n");
    writeFile(root / "CMakeLists.txt", "project(x)\n");
    if (withAllMarkers) writeFile(root / "engine/util/porcelain.h", "#pragma once\n");
}

TEST(HelpDocumentCatalog, ListsTheThreeDocumentsRecoveryFirst) {
    const auto& all = HelpDocumentCatalog::all();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0], (HelpDocument{"recovery", "Recover an archive",
                                    "Exact, tool-independent recovery steps and open file formats.",
                                    "RECOVERY.md", true}));
    EXPECT_EQ(all[1].fileName, "USER-GUIDE.md");
    EXPECT_EQ(all[2].fileName, "README.md");
    EXPECT_FALSE(all[1].isRecovery);
    // Comparing addresses requires recovery() to return a reference to the catalogue's own first
    // entry, not an equal copy.
    EXPECT_EQ(&HelpDocumentCatalog::recovery(), &all[0]);
    EXPECT_EQ(HelpDocumentCatalog::select("guide").key, "guide");
    // An unknown key selects the recovery document, so callers get a usable entry instead of an
    // error.
    EXPECT_EQ(HelpDocumentCatalog::select("no-such-key").key, "recovery");
}

TEST(RepositoryLayout, FindsThisRepositoryFromInsideIt) {
    // The real tree: the engine's porcelain header, the build's project file,
    // the recovery guide and the version.
    const auto root = RepositoryLayout::findRoot(fs::path(TVN_SOURCE_DIR) / "engine/util", 12);
    ASSERT_TRUE(root.has_value());
    // Both sides are made canonical so that symbolic links or a different spelling of the same
    // directory do not fail the comparison.
    EXPECT_EQ(fs::canonical(*root), fs::canonical(TVN_SOURCE_DIR));
}

TEST(RepositoryLayout, NeedsEveryMarkerWithinTheDepthLimit) {
    TempDir dir;
    const fs::path root = dir / "tree";
    makeDevelopmentTree(root);
    fs::path deep = root;
    // Builds d0 to d11, twelve levels below the root, and d12 then makes a thirteenth.
    for (int i = 0; i < 12; ++i) deep /= "d" + std::to_string(i);
    fs::create_directories(deep / "d12");
    // The limit counts steps upwards from the start: twelve steps from d11 just reach the root,
    // while from d12 they end at d0. A limit of 0 tests the starting directory alone.
    EXPECT_EQ(RepositoryLayout::findRoot(deep, 12), root);
    EXPECT_FALSE(RepositoryLayout::findRoot(deep / "d12", 12).has_value());
    EXPECT_EQ(RepositoryLayout::findRoot(root, 0), root);
    EXPECT_FALSE(RepositoryLayout::findRoot(root / "d0", 0).has_value());
    // ".." components are resolved before the walk.
    EXPECT_EQ(RepositoryLayout::findRoot(root / "d0" / ".." / "d0" / "d1", 12), root);

    const fs::path partial = dir / "partial";
    makeDevelopmentTree(partial, false);
    fs::create_directories(partial / "sub");
    EXPECT_FALSE(RepositoryLayout::findRoot(partial / "sub", 12).has_value());
}

TEST(HelpDocumentCatalog, LoadsFromTheFirstDirectoryThatHasTheFile) {
    TempDir dir;
    writeFile(dir / "b/README.md", "second");
    writeFile(dir / "c/README.md", "third");
    // This file holds nothing but a byte order mark, so it loads as an empty string and is not
    // treated as missing.
    writeFile(dir / "a/RECOVERY.md", "\xEF\xBB\xBF");
    // Only one leading byte order mark is stripped, so the second remains in the loaded text. The
    // last hex escape ends before "guide" because g is not a hex digit.
    writeFile(dir / "a/USER-GUIDE.md", "\xEF\xBB\xBF\xEF\xBB\xBFguide");
    const DocumentLocation location{{dir / "a", dir / "b", dir / "c"}};
    // Directory a has no README.md, so the search moves on to b and stops there, without reaching
    // c.
    EXPECT_EQ(HelpDocumentCatalog::loadText(HelpDocumentCatalog::select("technical"), location), "second");
    EXPECT_EQ(HelpDocumentCatalog::loadFile("RECOVERY.md", location), "");
    EXPECT_EQ(HelpDocumentCatalog::loadFile("USER-GUIDE.md", location), "\xEF\xBB\xBFguide");
    EXPECT_EQ(location.url("README.md"), dir / "b/README.md");
    EXPECT_FALSE(location.url("EULA.txt").has_value());
}

TEST(HelpDocumentCatalog, FirstExistingCandidateDecidesEvenWhenUnusable) {
    TempDir dir;
    // The byte C3 opens a two-byte UTF-8 sequence, but 28 is not a continuation byte, so the text
    // is invalid. The good copy in b must not be used in its place, as that would hide the damaged
    // file.
    writeFile(dir / "a/README.md", "bad \xC3\x28 byte");
    writeFile(dir / "b/README.md", "good");
    fs::create_directories(dir / "f/RECOVERY.md");
    writeFile(dir / "g/RECOVERY.md", "good");
    try {
        HelpDocumentCatalog::loadFile("README.md", DocumentLocation{{dir / "a", dir / "b"}});
        FAIL() << "invalid UTF-8 loaded";
    } catch (const HelpDocumentError& e) {
        EXPECT_EQ(e, HelpDocumentError::notUTF8((dir / "a/README.md").string()));
        EXPECT_EQ(e.description(), (dir / "a/README.md").string() + " is not valid UTF-8 text.");
    }
    // A folder of the same name counts as existing; reading it fails there.
    EXPECT_THROW(HelpDocumentCatalog::loadFile("RECOVERY.md", DocumentLocation{{dir / "f", dir / "g"}}),
                 DocumentReadError);
}

TEST(HelpDocumentCatalog, MissingListsEveryCandidate) {
    TempDir dir;
    // Directory x is listed twice on purpose: the error reports the candidates as searched, in
    // order and without removing duplicates.
    const DocumentLocation location{{dir / "x", dir / "x", dir / "y"}};
    try {
        HelpDocumentCatalog::loadFile("USER-GUIDE.md", location);
        FAIL() << "missing document loaded";
    } catch (const HelpDocumentError& e) {
        const std::string x = (dir / "x/USER-GUIDE.md").string();
        const std::string y = (dir / "y/USER-GUIDE.md").string();
        EXPECT_EQ(e.kind(), HelpDocumentError::Kind::missing);
        EXPECT_EQ(e.searched(), (std::vector<std::string>{x, x, y}));
        EXPECT_EQ(e.description(), "The built-in help document 'USER-GUIDE.md' is missing. Searched:\n  " +
                                       x + "\n  " + x + "\n  " + y);
    }
    try {
        HelpDocumentCatalog::loadFile("README.md", DocumentLocation{});
        FAIL();
    } catch (const HelpDocumentError& e) {
        // With no directories to search, the message still ends in the line break and indent that
        // precede the first path.
        EXPECT_EQ(e.description(), "The built-in help document 'README.md' is missing. Searched:\n  ");
    }
}

TEST(DocumentLocation, StandardListsResourcesThenEachRootFound) {
    TempDir dir;
    const fs::path root = dir / "tree";
    makeDevelopmentTree(root);
    AppBundle bundle;
    // Neither this directory nor the executable below is created on disk. The standard list is
    // still expected to name them, so it must work from the paths alone and leave existence checks
    // to the lookup.
    bundle.resourceDirectory = dir / "res";
    bundle.executablePath = root / "build/gui/app/tolvane";
    // After the executable's tree come the trees of the program holding this
    // code and of the working directory, each time one is found, duplicates kept.
    std::vector<fs::path> expected = {dir / "res", dir / "res/licenses", root, root / "third_party"};
    const auto code = DocumentLocationAnchor::codeLocation();
    ASSERT_TRUE(code.has_value());
    // These two roots depend on where the test program lies and where it is started, so the
    // expected list is computed with the same search. Started inside a source tree, both may yield
    // the same root twice.
    for (const fs::path& start : {code->parent_path(), fs::current_path()}) {
        if (auto found = RepositoryLayout::findRoot(start, 12)) {
            expected.push_back(*found);
            expected.push_back(*found / "third_party");
        }
    }
    EXPECT_EQ(DocumentLocation::standard(bundle).searchDirectories, expected);

    AppBundle bare;
    // An empty bundle has no resource directory and no executable path, so the first four entries
    // go: res, its licenses folder, the tree and its third_party folder.
    expected.erase(expected.begin(), expected.begin() + 4);
    EXPECT_EQ(DocumentLocation::standard(bare).searchDirectories, expected);
}

TEST(DocumentLocation, AnchorNamesTheRunningProgram) {
    const auto code = DocumentLocationAnchor::codeLocation();
    ASSERT_TRUE(code.has_value());
    // On Linux /proc/self/exe links to the running executable, and canonical() follows that link
    // to the real file.
    EXPECT_EQ(fs::canonical(*code), fs::canonical("/proc/self/exe"));
}

TEST(AboutInfo, VersionFromTheInstalledBuildOrTheDevelopmentTree) {
    TempDir dir;
    writeFile(dir / "dev/VERSION", "2.6.0\n");
    writeFile(dir / "blank/VERSION", " \n\t\n");
    const DocumentLocation dev{{dir / "dev"}};
    AppBundle installed;
    installed.identifier = "com.brakmoor.tolvane.app";
    installed.shortVersion = "2.5.1";
    // The bundle's own version wins over the VERSION file in dev, which would have given 2.6.0.
    EXPECT_EQ(AboutInfo(installed, dev).versionText, "Tolvane 2.5.1");
    // An empty bundle version falls through to the VERSION file, whose trailing newline is trimmed
    // before the suffix is added.
    installed.shortVersion = "";
    EXPECT_EQ(AboutInfo(installed, dev).versionText, "Tolvane 2.6.0 (development build)");
    AppBundle other;
    other.identifier = "org.example.tolvane";
    other.shortVersion = "7.0";
    // With a different identifier the bundle's 7.0 is ignored, so a version counts as installed
    // only together with the expected identifier.
    EXPECT_EQ(AboutInfo::displayVersion(other, dev), "2.6.0 (development build)");
    // A VERSION file of nothing but whitespace is empty once trimmed and gives the same result as
    // having no file.
    EXPECT_EQ(AboutInfo::displayVersion(other, DocumentLocation{{dir / "blank"}}), "unknown");
    EXPECT_EQ(AboutInfo::displayVersion(other, DocumentLocation{}), "unknown");
}

TEST(AboutInfo, LegalTextsLoadOrFallBackOneByOne) {
    TempDir dir;
    // The byte FF cannot occur in UTF-8, so the notices fail to load and their fallback text
    // appears. The agreement must still load, which shows that one failure does not affect the
    // other.
    writeFile(dir / "res/THIRD-PARTY-NOTICES.txt", "bad \xFF notices");
    writeFile(dir / "res/licenses/EULA.txt", "  Agreement text\n");
    const AboutInfo info(AppBundle{}, DocumentLocation{{dir / "res", dir / "res/licenses"}});
    EXPECT_EQ(info.thirdPartyNotices, AboutInfo::noticesUnavailableText);
    // The surrounding whitespace is kept, unlike that of a version.
    EXPECT_EQ(info.eulaText, "  Agreement text\n");
    const AboutInfo none(AppBundle{}, DocumentLocation{});
    EXPECT_EQ(
        none.thirdPartyNotices,
        "Third-party notices are unavailable in this build. See THIRD-PARTY-NOTICES.txt beside Tolvane.");
    EXPECT_EQ(none.eulaText,
              "The end user licence agreement is unavailable in this build. See EULA.txt beside Tolvane.");
    EXPECT_EQ(none.versionText, "Tolvane unknown");
}

// The tree's VERSION is what a development build shows: it must name the
// version the engine reports.
TEST(AboutInfo, RepositoryVersionMatchesTheEngine) {
    // A depth of 0 means TVN_SOURCE_DIR must itself be the root, not a folder inside it.
    const auto root = RepositoryLayout::findRoot(TVN_SOURCE_DIR, 0);
    ASSERT_TRUE(root.has_value());
    // The empty bundle supplies no version, so the text comes from the tree's VERSION file.
    const std::string shown = AboutInfo::displayVersion(AppBundle{}, DocumentLocation{{*root}});
    const auto hello = testing::runProgram({TVN_CLI_PATH, "--porcelain", "settings"});
    const std::string marker = "\"version\":\"";
    const auto at = hello.output.find(marker);
    ASSERT_NE(at, std::string::npos) << hello.output;
    // Cuts out the text between the marker and the next quote. With the 11-character marker at 10
    // and the closing quote at 26, the value starts at 21 and is 26 - 10 - 11 = 5 characters long.
    const std::string engineVersion = hello.output.substr(
        at + marker.size(), hello.output.find('"', at + marker.size()) - at - marker.size());
    EXPECT_EQ(shown, engineVersion + " (development build)");
}

// An installed copy keeps its documents in <prefix>/share/tolvane beside the
// folder of its program, and shows the version it was built as.
TEST(AppBundle, AnInstalledCopyFindsItsDocumentsAndVersion) {
    TempDir dir;
    const auto program = dir / "prefix/bin/Tolvane";
    // An empty file is enough, since the program is only located, not run.
    writeFile(program, "");
    for (const char* name : {"RECOVERY.md", "USER-GUIDE.md", "EULA.txt", "THIRD-PARTY-NOTICES.txt"})
        writeFile(dir / "prefix/share/tolvane" / name, std::string("installed ") + name);
    const AppBundle bundle = AppBundle::forExecutable(program);
    ASSERT_TRUE(bundle.resourceDirectory);
    EXPECT_EQ(*bundle.resourceDirectory, dir / "prefix/share/tolvane");
    EXPECT_FALSE(bundle.sourceTree);
    const DocumentLocation location = DocumentLocation::standard(bundle);
    ASSERT_FALSE(location.searchDirectories.empty());
    // Only the first entry is checked, because later ones depend on where the tests run. Being
    // first is what makes the installed documents win over those of a source tree.
    EXPECT_EQ(location.searchDirectories.front(), dir / "prefix/share/tolvane");
    EXPECT_EQ(HelpDocumentCatalog::loadText(HelpDocumentCatalog::select("guide"), location),
              "installed USER-GUIDE.md");
    const AboutInfo info(bundle);
    EXPECT_EQ(info.eulaText, "installed EULA.txt");
    EXPECT_EQ(info.thirdPartyNotices, "installed THIRD-PARTY-NOTICES.txt");
    // The installed version comes from the compiled build data, as no VERSION file is written
    // under the prefix.
    EXPECT_EQ(info.versionText, "Tolvane " + BuildLayout::compiled().version);

    // Without share/tolvane beside it, nothing is taken for installed.
    const auto loose = dir / "loose/Tolvane";
    writeFile(loose, "");
    const AppBundle plain = AppBundle::forExecutable(loose);
    EXPECT_FALSE(plain.resourceDirectory);
    // The empty identifier keeps such a copy from being shown with an installed version.
    EXPECT_TRUE(plain.identifier.empty());
}

// The documents the app ships are in the source tree, where a development run
// finds them; the version shown is the tree's.
TEST(AppBundle, TheSourceTreeShipsEveryDocument) {
    AppBundle bundle;
    // Set by hand, with no resource directory or executable path, so that the documents have to be
    // found through the source tree.
    bundle.sourceTree = BuildLayout::compiled().sourceRoot;
    const DocumentLocation location = DocumentLocation::standard(bundle);
    for (const HelpDocument& document : HelpDocumentCatalog::all())
        EXPECT_NO_THROW(HelpDocumentCatalog::loadText(document, location)) << document.fileName;
    const AboutInfo info(bundle, location);
    // Looking for a known phrase shows that the real text was loaded and not the fallback, without
    // tying the test to the full wording.
    EXPECT_NE(info.eulaText.find("Apache License"), std::string::npos);
    EXPECT_NE(info.thirdPartyNotices.find("Zstandard"), std::string::npos);
    // This also fails when the version compiled into the build and the tree's VERSION file differ,
    // for example after VERSION is edited without reconfiguring.
    EXPECT_EQ(info.versionText, "Tolvane " + BuildLayout::compiled().version + " (development build)");
    EXPECT_EQ(BuildLayout::compiled().sourceRoot, std::filesystem::path(TVN_SOURCE_DIR));
}

}  // namespace
}  // namespace tolvane
