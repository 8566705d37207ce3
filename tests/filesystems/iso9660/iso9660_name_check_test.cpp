// The name check on pairs of names genisoimage and xorriso wrote for one file
// (each pair as the reader lists it: versions and a file's last dot dropped),
// and on pairs one byte of damage set apart.
#include <gtest/gtest.h>

#include <string>

#include "filesystems/iso9660/iso9660_internal.h"

namespace tvn {
namespace {

// Appends whole copies of `s`, so a multi-byte character stays intact: repeat("\xC3\xA9", 15) is
// 15 characters in 30 bytes. A count of zero or less gives an empty string.
std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// `utf8`'s bytes read as ISO 8859-1 characters, written in UTF-8, to `units` characters.
std::string readAsLatin1(const std::string& utf8, std::size_t units) {
    std::string out;
    // One input byte becomes one output character, so `units` limits the bytes read and not the
    // bytes written; the result can be up to twice that long. The cut may fall between the two
    // bytes of a UTF-8 character, which does no harm because each byte is converted by itself.
    for (std::size_t i = 0; i < utf8.size() && i < units; ++i) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            // Splits a byte from 0x80 up into the two-byte UTF-8 form: 0xC3 gives C3 83 and 0xA9
            // gives C2 A9, so one accented letter turns into two characters.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Four UTF-8 bytes for one character that UTF-16 can only hold as a surrogate pair, the case where
// a Joliet name ends early or gets a '_'.
const std::string kEmoji = "\xF0\x9F\x98\x80";
// 14 bytes of mixed text, 140 bytes of the repeated letter and 4 of extension: 158 bytes. Read as
// ISO 8859-1 it loses its extension when cut at 103 units and stays whole under a limit of 200.
// The literal is broken before 'd' because 'd' is a hexadecimal digit and would be taken into the
// escape.
const std::string kAccented =
    "\xC3\xBC\xC3\xB1\xC3\xAD\xC3\xA7\xC3\xB8"
    "d\xC3\xA9 " +
    repeat("\xC3\xA9", 70) + ".txt";

TEST(Iso9660NameCheck, NamesMakersDeriveAgreeAndDamagedOnesDoNot) {
    // Rows are filled by position. In a row that agrees, the differences come from cutting, case,
    // counters or replaced characters: "AAAAA000.TXT" still fits 100 letters and ".tx", since 103
    // units leave no room for the last 't' and the digits are a counter. In a row that does not, a
    // character both names keep has changed, as 'f' to 'g' in "gile-number-105.txt" beside
    // "FILE_NUM.TXT".
    const struct {
        const char* label;
        std::string other;  // the Rock Ridge name, or the ISO 9660 identifier
        // Says which kind of name `other` holds, and so which rules apply: a Rock Ridge name is
        // the file's own, while an identifier may itself have been shortened.
        bool rockRidge;
        std::string joliet;
        bool agree;
    } cases[] = {
        // No Rock Ridge: both names derived from one the disc does not hold.
        {"Joliet cut at 103 units whole, identifier ended in a counter", "AAAAA000.TXT", false,
         std::string(100, 'a') + ".tx", true},
        {"Joliet cut at 64 units losing its extension", "CCCCCCCC.TGZ", false, std::string(64, 'c'), true},
        {"Joliet cut keeping its extension, both ended in counters", "AAAAAAA1.TXT", false,
         std::string(60, 'a') + "1.txt", true},
        {"a folder's Joliet name cut at 64 units", "AAAAAAAA.DIR", false, std::string(64, 'a'), true},
        {"a relaxed identifier keeps the ';' Joliet writes '_'", "SEMI;COL.TXT", false, "semi_colon.txt",
         true},
        {"the base's dots written '_'", "MANY_DOT.TXT", false, "many.dots.in.a.name.txt", true},
        {"two extensions written as one", "ARCHIVE.TGZ", false, "archive.tar.gz", true},
        {"a collision's counter in an uncut name", "X000.HTM", false, "x.htmly", true},
        {"an untranslated identifier's end listed as its version", "a", false, "a_1", true},
        {"a last dot written '_' where the Joliet listing drops it", "TRAILING_", false, "trailing", true},
        {"a leading dot kept, what follows taken for the extension", ".F__", false, ".f\xE5\xAD\x97szokv",
         true},
        {"Joliet ended at a character outside the BMP", "EMOJI___.TXT", false, "emoji ", true},
        {"'_' one per character in the base, one per byte in the extension",
         "_______________.T__T__T__T__T__", false, repeat("\xC3\xA9", 15) + ".t" + repeat("\xC3\xA9t", 8),
         true},
        {"a 31-character identifier cut by the bytes of the name", "E__L_____L______X1EI4Y_D.H5", false,
         "E!.l\xE3\x81\x8B\xC3\x86l.\xE3\x82\xAB\xC3\x9Cx1ei4y>Duk3_.ug..+rrn1DCew4n=_d31bM._ .h5ym q", true},
        {"'_' in both names side by side", "tB:2lz-do__:gAY_vqm7__N_ifzfdSYl0.wp1", false,
         "tB_2lz-do\xC3\xA7__gAY\xC3\xA7vqm7_\xEC\x96\xB4N\xE5\xAD\x97ifzfdSYl0wg\xE3\x82\xAB.e\xEA\xB5\xAD"
         "cvCqk\xC3\x85__Y\xC3\x85gs1r_d.wp1-kf",
         true},
        {"a later session's Joliet name cut at the identifier's ';'", "SEMI;COL.TXT", false, "SEMI", true},
        {"an extension the identifier dropped", "Q50_XFH.", false,
         "q50\xC3\x9FXfh.\xC3\xB6qviCws\xC3\xA7whfgn.1J_m_icxS x)MHDS_xyf.5UE[Tyjyte9.\xEA\xB5\xAD"
         "d\xE6\x97\xA5\xC3\xA8-\xE6\x9C\xAC\xC3\xBC@b",
         true},
        {"Joliet read as ISO 8859-1 and cut at 103 units", "________.TXT", false,
         readAsLatin1(kAccented, 103), true},
        // Rock Ridge: the Joliet name derived from the file's own.
        {"Joliet cut keeping its extension", std::string(120, 'c') + ".tar.gz", true,
         std::string(62, 'c') + ".gz", true},
        {"Joliet cut keeping its extension, ended in a counter", std::string(100, 'a') + "2.txt", true,
         std::string(60, 'a') + "1.txt", true},
        {"Joliet cut at 64 units whole", std::string(120, 'c') + ".tar.gz", true, std::string(64, 'c'), true},
        {"Joliet ended at a character outside the BMP", "emoji " + kEmoji + " x.txt", true, "emoji ", true},
        {"a character outside the BMP written '_'", "emoji " + kEmoji + ".txt", true, "emoji _.txt", true},
        {"a file's Joliet name listed without its last dot", "two dots..", true, "two dots.", true},
        {"Joliet read as ISO 8859-1", kAccented, true, readAsLatin1(kAccented, 200), true},
        // One byte of damage where both names keep the same characters.
        {"Joliet name damaged", "FILE_NUM.TXT", false, "gile-number-105.txt", false},
        {"identifier damaged", "GILE_NUM.TXT", false, "file-number-105.txt", false},
        {"a cut Joliet name damaged at its start", "CCCCCCCC.TGZ", false, "b" + std::string(63, 'c'), false},
        {"an uncut extension damaged", "SHORT.C", false, "short.d", false},
        {"a base cut shorter than 8.3 cuts", "AB.TXT", false, "abc.txt", false},
        {"Rock Ridge name damaged", "file-number-105.txt", true, "gile-number-105.txt", false},
        {"a Joliet name cut keeping its extension, damaged before its counter",
         std::string(100, 'a') + ".txt", true, std::string(59, 'a') + "b0.txt", false},
        {"a Joliet name cut whole, damaged at its end", std::string(120, 'c') + ".tar.gz", true,
         std::string(63, 'c') + "d", false},
        {"an uncut Joliet extension damaged", "report.txt", true, "report.txu", false},
    };
    // EXPECT lets the remaining rows run after a failure, and the label with both names tells
    // which row failed.
    for (const auto& c : cases)
        EXPECT_EQ(iso9660::namesAgree(c.other, c.rockRidge, c.joliet), c.agree)
            << c.label << ": " << c.other << " / " << c.joliet;
}

}  // namespace
}  // namespace tvn
