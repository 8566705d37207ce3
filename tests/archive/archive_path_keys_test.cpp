/*
 * Checks how names and folders are brought to a form that can be compared. Relative paths are held
 * to Windows naming rules as well, and their keys ignore case and separator style. Directory keys
 * keep case and raw bytes, because they stand for folders on the local file system. Refusals are
 * ToolErrors whose text begins with the label given by the caller, except for the UTF-8 one in the
 * path table.
 */
#include "archive/archive_path_keys.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/test_support.h"
#include "util/errors.h"

namespace tvn {
namespace {

// Takes a view and reports the refusal text, or "accepted", so that a missing refusal fails the
// comparison.
std::string refusal(std::string_view text) {
    try {
        safeRelativePath(text, "member");
    } catch (const ToolError& error) {
        return error.what();
    }
    return "accepted";
}

// Inputs that break several rules show the order of the checks: "../x" is named a traversal
// although its first component also ends in a dot, and ".../x" falls through to the
// Windows-ambiguous message.
TEST(SafeRelativePath, NormalisesOrRefusesWithTheFirstFailingCheck) {
    // The limit is inclusive: 32767 bytes pass and one more is refused.
    const std::string longest(32767, 'a');
    const std::string tooLong(32768, '/');  // refused for length before the separator test
    // Only whole device names count, in any letter case and with any extension. "com10",
    // "lpt0.log" and "auxiliary" pass because they merely resemble one, and "con .txt" because a
    // space follows the name.
    const struct {
        std::string text;
        std::string expected;
    } cases[] = {
        {"a\\b\\c.txt", "a/b/c.txt"},
        {"docs/Read Me.TXT", "docs/Read Me.TXT"},
        {"console/com10/lpt0.log/auxiliary", "console/com10/lpt0.log/auxiliary"},
        {"con .txt", "con .txt"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {longest, longest},
        {"", "member is empty"},
        {tooLong, "member is too long"},
        {"\\a", "member must be a non-empty relative file path"},
        {"a/", "member must be a non-empty relative file path"},
        {"a\tb", "member contains a control character"},
        {"a\x7F", "member contains a control character"},
        {"a:b", "member contains a Windows-invalid filename character"},
        {"a?", "member contains a Windows-invalid filename character"},
        {"a//b", "member contains an empty path component"},
        {"a/./b", "member contains a traversal path component"},
        {"../x", "member contains a traversal path component"},
        {"a./b", "member contains a Windows-ambiguous path component"},
        {"a /b", "member contains a Windows-ambiguous path component"},
        {".../x", "member contains a Windows-ambiguous path component"},
        {"a/\xC3", "relative path component is not valid UTF-8"},
        {"a/\xC0\xAF", "relative path component is not valid UTF-8"},
        {"CON", "member contains a reserved Windows device name"},
        {"x/nul.txt", "member contains a reserved Windows device name"},
        {"Com1.tar.gz", "member contains a reserved Windows device name"},
        {"LPT9.log", "member contains a reserved Windows device name"},
    };
    // The result and the error text go into the same variable, so one table covers accepted and
    // refused inputs.
    for (const auto& c : cases) {
        std::string got;
        try {
            got = safeRelativePath(c.text, "member");
        } catch (const ToolError& error) {
            got = error.what();
        }
        // Cut to 40 bytes so that a failure of the very long inputs stays readable.
        EXPECT_EQ(got, c.expected) << c.text.substr(0, 40);
    }
    EXPECT_EQ(refusal("a*b"), "member contains a Windows-invalid filename character");
}

TEST(LowercaseHex, AcceptsExactly64HexDigitsOfEitherCase) {
    EXPECT_EQ(lowercaseHex(std::string(64, 'A'), "hash"), std::string(64, 'a'));
    EXPECT_EQ(lowercaseHex(std::string(32, '0') + std::string(32, 'f'), "hash"),
              std::string(32, '0') + std::string(32, 'f'));
    // One digit short, one too many, and the right length with a character that is not
    // hexadecimal.
    for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g"}) {
        try {
            lowercaseHex(bad, "hash");
            ADD_FAILURE() << bad;
        } catch (const ToolError& error) {
            EXPECT_STREQ(error.what(), "hash must be exactly 64 hexadecimal characters");
        }
    }
}

TEST(RelativePathKey, IgnoresCaseAndSeparatorStyle) {
    EXPECT_EQ(relativePathKey("Docs/Read Me.TXT"), relativePathKey("docs\\read me.txt"));
    // Case is ignored beyond ASCII: C3 89 and C3 A9 are the two cases of one letter.
    EXPECT_EQ(relativePathKey("\xC3\x89t\xC3\xA9"), relativePathKey("\xC3\xA9T\xC3\xA9"));  // Été, éTé
    EXPECT_NE(relativePathKey("a/b"), relativePathKey("a/c"));
    EXPECT_THROW(relativePathKey("../a"), ToolError);
}

TEST(StrictUtf8ToWide, RefusesMalformedText) {
    EXPECT_EQ(strictUtf8ToWide("", "text"), L"");
    // The three bytes carry the bits 2, 02 and 2C, which join to U+20AC, a single wide character.
    EXPECT_EQ(strictUtf8ToWide("\xE2\x82\xAC", "text"), std::wstring(1, L'\x20AC'));
    EXPECT_THROW(strictUtf8ToWide("\xED\xA0\x80", "text"), ToolError);  // a surrogate
}

TEST(CanonicalDirectory, ResolvesLinksAndNamesWhatIsWrong) {
    test::TempDir dir;
    std::filesystem::create_directory(dir / "real");
    std::filesystem::create_directory_symlink(dir / "real", dir / "alias");
    test::writeFile(dir / "file", "x");
    // The expected side is made canonical too, since the temporary folder may itself lie below a
    // link.
    EXPECT_EQ(canonicalDirectory(dir / "alias", "copy"), std::filesystem::canonical(dir / "real"));
    EXPECT_EQ(canonicalDirectory(dir / "real" / "." / ".." / "real", "copy"),
              std::filesystem::canonical(dir / "real"));
    const struct {
        std::filesystem::path path;
        std::string expected;
    } cases[] = {
        {dir / "gone",
         "copy cannot be inspected: " + (dir / "gone").string() + ": No such file or directory"},
        {dir / "file", "copy is not a directory: " + (dir / "file").string()},
    };
    for (const auto& c : cases) {
        try {
            canonicalDirectory(c.path, "copy");
            ADD_FAILURE() << c.path;
        } catch (const ToolError& error) {
            EXPECT_EQ(error.what(), c.expected);
        }
    }
}

// Dots and a trailing slash do not matter, but letter case does, as two such folders can exist
// side by side.
TEST(DirectoryKey, ComparesTheNormalPathsBytesWithoutCaseFolding) {
    EXPECT_EQ(directoryKey("/srv/a/./Disk1"), directoryKey("/srv/a/Disk1"));
    EXPECT_EQ(directoryKey("/srv/a/Disk1/"), directoryKey("/srv/a/Disk1"));
    EXPECT_NE(directoryKey("/srv/a/Disk1"), directoryKey("/srv/a/disk1"));
    // Bytes that are not UTF-8 still tell folders apart.
    EXPECT_NE(directoryKey("/srv/\xC3"), directoryKey("/srv/\xC4"));
    EXPECT_LT(directoryKey("/srv/a"), directoryKey("/srv/b"));
    // A parent sorts before the folders below it.
    EXPECT_LT(directoryKey("/srv/a"), directoryKey("/srv/a/b"));
}

}  // namespace
}  // namespace tvn
