/*
 * Tests how a signature is declared in the text of manifest.toml and how that declaration is held
 * against the signature file. patchManifestSignatureDeclaration takes the text and a fingerprint
 * and returns the text with its [signature] table set; one table of inputs feeds both an exact
 * comparison and a parse by Python's tomllib. Ambiguous layouts must raise a ToolError with a
 * fixed message. validateManifestSignatureBinding takes the declared values and a verification
 * result, and throws when they disagree.
 */
#include "archive/signature_declaration.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"
#include "util/errors.h"

namespace tvn {
namespace {

using test::TempDir;
using test::writeFile;

// This has 64 hex digits, the length of a SHA-256, and the other one has the 40 of a SHA-1. A
// declaration may use either length.
const std::string kFingerprint = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kOtherFingerprint = "fedcba9876543210fedcba9876543210fedcba98";

// Gives the three keys in the order in which the patch adds missing ones. The tests compare whole
// strings, so order, spacing and line ends all count.
std::string keyLines(const std::string& nl, const std::string& fingerprint = kFingerprint) {
    return "scheme = \"cms-detached-v1\"" + nl + "file = \"manifest.toml.p7s\"" + nl +
           "signer_fingerprint = \"" + fingerprint + "\"" + nl;
}

std::string table(const std::string& nl = "\n") { return "[signature]" + nl + keyLines(nl); }

// Only ToolError is caught; another exception type leaves the function and fails the test.
// Accepted text gives "(no error)", which matches no expected message.
std::string patchError(const std::string& text, const std::string& fingerprint = kFingerprint) {
    try {
        patchManifestSignatureDeclaration(text, fingerprint);
    } catch (const ToolError& error) {
        return error.what();
    }
    return "(no error)";
}

struct PatchCase {
    std::string name;
    std::string input;
    std::string expected;
};

// The table is built once and shared by two tests, so a new case must also be valid TOML after
// patching, not just equal to its expected text.
const std::vector<PatchCase>& patchCases() {
    const std::string fp = "\"" + kFingerprint + "\"";
    static const std::vector<PatchCase> cases{
        {"empty text", "", table()},
        {"no final line feed", "a = 1", "a = 1\n" + table()},
        {"CRLF text", "a = 1\r\nb = 2\r\n", "a = 1\r\nb = 2\r\n" + table("\r\n")},
        {"CRLF text without final line end", "a = 1\r\nb = 2", "a = 1\r\nb = 2\r\n" + table("\r\n")},
        {"other tables, comments and blank lines", "# head\n\n[tool]\nname = \"tolvane-cli\" # c\n\n",
         "# head\n\n[tool]\nname = \"tolvane-cli\" # c\n\n" + table()},
        {"full table replaced in place",
         "[signature]\nscheme = \"old\"\nfile = \"old.p7s\"\nsigner_fingerprint = \"abc\"\n\n[par2]\nx = 1\n",
         table() + "\n[par2]\nx = 1\n"},
        {"literal value with comment keeps key, spacing and comment",
         "[signature]\nscheme  =\t'old'   # keep me\n",
         "[signature]\nscheme  =\t\"cms-detached-v1\"   # keep me\nfile = \"manifest.toml.p7s\"\n"
         "signer_fingerprint = " +
             fp + "\n"},
        {"missing keys go before the next header, after blank lines",
         "[signature]\nscheme = \"x\"\n\n\n[par2]\nr = 1\n",
         "[signature]\nscheme = \"cms-detached-v1\"\n\n\nfile = \"manifest.toml.p7s\"\nsigner_fingerprint "
         "= " +
             fp + "\n[par2]\nr = 1\n"},
        {"quoted header with spaces and CRLF", "[ \"signature\" ]\r\nscheme = \"x\"\r\n",
         "[ \"signature\" ]\r\nscheme = \"cms-detached-v1\"\r\nfile = "
         "\"manifest.toml.p7s\"\r\nsigner_fingerprint = " +
             fp + "\r\n"},
        {"header of escaped name, comment after it", "[\"sign\\u0061ture\"] # c\nkeep = 'x'\n",
         "[\"sign\\u0061ture\"] # c\nkeep = 'x'\n" + keyLines("\n")},
        {"header without line end", "[signature]", table()},
        {"other keys of the table stay", "[signature]\ncomment = \"hi = there\"\n\"file\" = \"x\"\n",
         "[signature]\ncomment = \"hi = there\"\n\"file\" = \"manifest.toml.p7s\"\nscheme = "
         "\"cms-detached-v1\"\n"
         "signer_fingerprint = " +
             fp + "\n"},
        {"look-alikes in a string and a comment", "note = \"[signature]\"\n# [signature]\n",
         "note = \"[signature]\"\n# [signature]\n" + table()},
        {"look-alike inside a multi-line basic string", "text = \"\"\"\n[signature]\nscheme = 1\n\"\"\"\n",
         "text = \"\"\"\n[signature]\nscheme = 1\n\"\"\"\n" + table()},
        {"look-alike inside a multi-line literal string", "text = '''\n[signature]\n'''\n",
         "text = '''\n[signature]\n'''\n" + table()},
        {"escaped quotes before a closing run", "t = \"\"\"a\\\"\"\"\n[signature]\n\"\"\"\n",
         "t = \"\"\"a\\\"\"\"\n[signature]\n\"\"\"\n" + table()},
        {"closing runs of four and five quotes", "a = '''x''''\nb = \"\"\"y\"\"\"\"\"\n",
         "a = '''x''''\nb = \"\"\"y\"\"\"\"\"\n" + table()},
        {"dotted signature key inside another table", "[tool]\nsignature.scheme = \"x\"\n",
         "[tool]\nsignature.scheme = \"x\"\n" + table()},
        {"arrays across lines with brackets in strings", "a = [\n  [1, 2],\n  \"]\",\n  '[signature]',\n]\n",
         "a = [\n  [1, 2],\n  \"]\",\n  '[signature]',\n]\n" + table()},
        {"inline table and equals signs in strings", "t = { a = \"[x]\", b = 2 }\n\"k=v\" = \"x=y\"\n",
         "t = { a = \"[x]\", b = 2 }\n\"k=v\" = \"x=y\"\n" + table()},
        {"array of tables elsewhere", "[[chunks]]\nfilename = \"c1\"\n[[chunks]]\nfilename = \"c2\"\n",
         "[[chunks]]\nfilename = \"c1\"\n[[chunks]]\nfilename = \"c2\"\n" + table()},
    };
    return cases;
}

TEST(PatchManifestSignatureDeclaration, ChangesOnlyTheDeclaration) {
    for (const PatchCase& c : patchCases()) {
        EXPECT_EQ(patchManifestSignatureDeclaration(c.input, kFingerprint), c.expected) << c.name;
    }
}

TEST(PatchManifestSignatureDeclaration, OutputParsesWithPythonTomllib) {
    // A missing python3 fails the test instead of skipping it, so this check cannot drop out
    // unnoticed.
    if (!test::haveTool("python3")) FAIL() << "python3 is needed to check the output with tomllib";
    TempDir dir;
    // With -c, sys.argv[1:] holds the paths appended below, so one Python process checks every
    // case. A file that does not parse or has no signature table raises in the script and gives a
    // non-zero status.
    std::vector<std::string> argv{
        "python3", "-c",
        "import sys, tomllib\n"
        "for path in sys.argv[1:]:\n"
        "    with open(path, 'rb') as f:\n"
        "        s = tomllib.load(f)['signature']\n"
        "    print(path.rsplit('/', 1)[1], s['scheme'], s['file'], s['signer_fingerprint'])\n"};
    std::string expected;
    int index = 0;
    for (const PatchCase& c : patchCases()) {
        // The files are numbered because the case names hold spaces and commas. Paths and expected
        // lines are added in the same order, so the whole output can be compared as one string.
        const std::string name = "case" + std::to_string(index++);
        writeFile(dir / name, patchManifestSignatureDeclaration(c.input, kFingerprint));
        argv.push_back((dir / name).string());
        expected += name + " cms-detached-v1 manifest.toml.p7s " + kFingerprint + "\n";
    }
    const test::CommandResult result = test::runCommand(argv);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, expected) << result.err;
}

TEST(PatchManifestSignatureDeclaration, SecondSigningReplacesOnlyTheValues) {
    const std::string manifest = "# Tolvane archive manifest\n[format]\nschema = \"tolvane-manifest-v1\"\n";
    const std::string once = patchManifestSignatureDeclaration(manifest, kFingerprint);
    // The SHA1: prefix is dropped before the value is written: the expected text has only the 40
    // digits.
    const std::string twice = patchManifestSignatureDeclaration(once, "SHA1:" + kOtherFingerprint);
    EXPECT_EQ(twice, manifest + "[signature]\n" + keyLines("\n", kOtherFingerprint));
    // Going back to the first fingerprint gives the first result byte for byte, so repeated
    // signing leaves no extra lines behind.
    EXPECT_EQ(patchManifestSignatureDeclaration(twice, kFingerprint), once);
}

TEST(PatchManifestSignatureDeclaration, RefusesAmbiguousLayouts) {
    const struct {
        std::string input;
        std::string message;
    } cases[] = {
        {"[signature.sub]\n", "manifest.toml contains an ambiguous [signature] namespace"},
        {"[[signature]]\n", "manifest.toml contains an ambiguous [signature] namespace"},
        {"[signature]\n[tool]\n['signature']\n", "manifest.toml contains duplicate [signature] tables"},
        {"signature.scheme = \"x\"\n[tool]\n",
         "manifest.toml contains an ambiguous dotted signature declaration"},
        {"signature = { scheme = \"x\" }\n",
         "manifest.toml contains an ambiguous dotted signature declaration"},
        {"[signature]\nscheme = 1\n", "manifest [signature] values must be single-line strings"},
        {"[signature]\nfile =\n", "manifest [signature] values must be single-line strings"},
        {"[signature]\nscheme = \"\"\"x\"\"\"\n",
         "manifest [signature] values must not use multiline strings"},
        {"[signature]\nscheme = '''x'''\n", "manifest [signature] values must not use multiline strings"},
        {"[signature]\nscheme = \"x\" y\n", "manifest [signature] value has ambiguous trailing syntax"},
        {"[signature]\nscheme = \"x\",\n", "manifest [signature] value has ambiguous trailing syntax"},
        {"[signature]\nscheme.sub = \"x\"\n", "manifest.toml contains an ambiguous nested [signature] key"},
        {"[signature]\nscheme = \"a\"\n'scheme' = \"b\"\n",
         "manifest.toml contains a duplicate [signature].scheme"},
        {"  = 1\n", "manifest.toml contains an empty assignment key"},
        {"a = \"x\n", "manifest.toml contains an unterminated basic string"},
        {"a = \"x\\\"\n", "manifest.toml contains an unterminated basic string"},
        {"a = 'x\n", "manifest.toml contains an unterminated literal string"},
        {"a = \"\"\"x\"\"\"\"\"\"\n", "manifest.toml contains an unterminated basic string"},
        {"a = \"\"\"x\n", "manifest.toml contains an unterminated multiline string"},
        {"a = '''x\n", "manifest.toml contains an unterminated multiline string"},
        {"a = [1,\n", "manifest.toml contains an unterminated array or inline table"},
        {"a = ]\n", "manifest.toml contains an unmatched array bracket"},
        {"a = }\n", "manifest.toml contains an unmatched inline-table brace"},
        {"a = \"x\n[signature]\n", "manifest.toml contains an unterminated basic string"},
        {"[a] b\n", "manifest.toml contains an ambiguous table header"},
        {"[[a]\n", "manifest.toml contains an ambiguous table header"},
        {"[]\n", "manifest.toml contains an empty TOML key"},
        {"[a.]\n", "manifest.toml contains an empty TOML key"},
        {"[a b]\n", "manifest.toml contains an invalid dotted key"},
        {"[!]\n", "manifest.toml contains an invalid bare key"},
        {"[\"\\u12\"]\n", "manifest.toml contains a short Unicode key escape"},
        {"[\"\\uZZZZ\"]\n", "manifest.toml contains an invalid Unicode key escape"},
        {"[\"\\uD800\"]\n", "manifest.toml contains an invalid Unicode key"},
        {"[\"\\U00110000\"]\n", "manifest.toml contains an invalid Unicode key"},
        {"[\"\\q\"]\n", "manifest.toml contains an unsupported quoted key escape"},
    };
    for (const auto& c : cases) EXPECT_EQ(patchError(c.input), c.message) << c.input;
    // The fingerprint is checked before the text is looked at.
    EXPECT_EQ(patchError("a = ]\n", "xyz"), "certificate fingerprint contains a non-hexadecimal character");
}

// Signer fingerprints are filled in only for the two verdicts that imply a valid signature. For
// the others they are left as constructed, so those cases must be decided by the verdict.
ManifestSignatureResult resultOf(ManifestSignatureVerdict verdict) {
    ManifestSignatureResult result;
    result.verdict = verdict;
    result.detail = "the detail.";
    if (verdict == ManifestSignatureVerdict::ValidUntrusted || verdict == ManifestSignatureVerdict::Trusted) {
        result.signer_sha1 = kOtherFingerprint;
        result.signer_sha256 = kFingerprint;
    }
    return result;
}

TEST(ValidateManifestSignatureBinding, ComparesTheDeclarationWithTheSignatureFile) {
    using V = ManifestSignatureVerdict;
    // substr(3) in the table cuts off the AB: again, leaving 40 upper case digits after SHA1:. The
    // result holds the same digits in lower case, so the comparison has to ignore both the prefix
    // and the case.
    const std::string upperSha1 = "AB:" + std::string("FEDCBA9876543210FEDCBA9876543210FEDCBA98");
    // With all three fields empty nothing is declared, and the check passes for Unsigned and
    // Invalid alike. An empty scheme next to a file and a fingerprint does count as a declaration
    // and is refused. ValidUntrusted passes like Trusted: the binding is about which certificate
    // signed, not about trust in it.
    const struct {
        std::string scheme, file, fingerprint;
        V verdict;
        std::string message;  // empty: passes
    } cases[] = {
        {"", "", "", V::Invalid, ""},
        {"", "", "", V::Unsigned, ""},
        {"cms-detached-v1", "manifest.toml.p7s", kFingerprint, V::ValidUntrusted, ""},
        {"cms-detached-v1", "manifest.toml.p7s", "SHA1:" + upperSha1.substr(3), V::Trusted, ""},
        {"other", "manifest.toml.p7s", kFingerprint, V::Trusted,
         "manifest declares an unsupported signature scheme"},
        {"", "manifest.toml.p7s", kFingerprint, V::Trusted,
         "manifest declares an unsupported signature scheme"},
        {"cms-detached-v1", "x.p7s", kFingerprint, V::Trusted,
         "manifest declares an invalid detached signature file"},
        {"cms-detached-v1", "manifest.toml.p7s", "", V::Trusted,
         "manifest signature declaration has no signer fingerprint"},
        {"cms-detached-v1", "manifest.toml.p7s", kFingerprint, V::Invalid,
         "manifest signature is invalid: the detail."},
        {"cms-detached-v1", "manifest.toml.p7s", kFingerprint, V::Unsigned,
         "manifest declares a detached signature, but manifest.toml.p7s is missing"},
        {"cms-detached-v1", "manifest.toml.p7s", std::string(64, 'a'), V::ValidUntrusted,
         "manifest signer fingerprint does not match the certificate in manifest.toml.p7s"},
        {"cms-detached-v1", "manifest.toml.p7s", "nothex", V::ValidUntrusted,
         "certificate fingerprint contains a non-hexadecimal character"},
    };
    for (const auto& c : cases) {
        std::string message;
        try {
            validateManifestSignatureBinding(c.scheme, c.file, c.fingerprint, resultOf(c.verdict));
        } catch (const ToolError& error) {
            message = error.what();
        }
        // The verdict is printed too, because some cases differ in nothing else.
        EXPECT_EQ(message, c.message) << c.scheme << " " << c.file << " " << c.fingerprint << " "
                                      << manifestSignatureVerdictName(c.verdict);
    }
}

}  // namespace
}  // namespace tvn
