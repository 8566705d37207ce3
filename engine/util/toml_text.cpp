/*
 * Writes and reads TOML basic strings. The writer picks, byte by byte, a short escape, a numeric
 * one or the byte itself. The reader walks the body once and resolves escapes into UTF-8; its
 * rules decide which escapes are known, whether a malformed one ends the reading or stays as text,
 * and whether a closing quote must come.
 */
#include "util/toml_text.h"

#include "util/number_text.h"
#include "util/text.h"

namespace tvn {
namespace {

// The two-character escape of a byte, or null when it has none under these rules.
const char* shortEscape(unsigned char byte, const TomlQuoting& quoting) {
    switch (byte) {
        case 0x08:
            return quoting.shortBackspaceAndFormFeed ? "\\b" : nullptr;
        case 0x0C:
            return quoting.shortBackspaceAndFormFeed ? "\\f" : nullptr;
        case 0x09:
            return "\\t";
        case 0x0A:
            return "\\n";
        case 0x0D:
            return "\\r";
        case '"':
            return "\\\"";
        case '\\':
            return "\\\\";
        default:
            return nullptr;
    }
}

}  // namespace

std::string tomlQuoted(std::string_view text, TomlQuoting quoting) {
    const HexCase letters = quoting.lowerCaseHex ? HexCase::lower : HexCase::upper;
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (const char ch : text) {
        const auto byte = static_cast<unsigned char>(ch);
        // Short escapes come first, so the numeric branch gets only control bytes without one:
        // 0x08 becomes backslash-u 0008 unless its short form is on. The unsigned byte matters
        // below, where a negative char would count as a control byte.
        if (const char* escape = shortEscape(byte, quoting)) {
            out += escape;
        } else if (byte < 0x20 || byte == 0x7F) {
            out += "\\u00";
            appendHexByte(out, byte, letters);
        } else {
            out += ch;
        }
    }
    out += '"';
    return out;
}

TomlStringRead readTomlString(std::string_view body, TomlStringRules rules) {
    TomlStringRead read;
    std::string& out = read.text;
    out.reserve(body.size());
    const auto fail = [&](TomlStringError error) {
        // out refers to read.text, so a failed read carries no partial text, and end stays 0.
        out.clear();
        read.error = error;
        return read;
    };
    for (std::size_t i = 0; i < body.size(); ++i) {
        const char ch = body[i];
        if (rules.stopAtQuote && ch == '"') {
            // Counted from the start of body: for ab" and more text, end is 3. What follows the
            // quote is not looked at.
            read.end = i + 1;
            return read;
        }
        if (rules.refuseControl && static_cast<unsigned char>(ch) < 0x20)
            return fail(TomlStringError::controlCharacter);
        if (ch != '\\') {
            out += ch;
            continue;
        }
        if (i + 1 == body.size()) {
            if (!rules.lenient) return fail(TomlStringError::incompleteEscape);
            out += ch;
            continue;
        }
        const char letter = body[++i];
        // In this switch, continue means the escape is done, while break leads to the
        // unknown-escape handling below it.
        switch (letter) {
            case '"':
            case '\\':
                out += letter;
                continue;
            case 't':
                out += '\t';
                continue;
            case 'n':
                out += '\n';
                continue;
            case 'r':
                out += '\r';
                continue;
            case 'b':
            case 'f':
                if (!rules.backspaceAndFormFeed) break;
                out += letter == 'b' ? '\b' : '\f';
                continue;
            case 'u':
            case 'U': {
                if (letter == 'U' && !rules.longUnicode) break;
                const std::size_t digits = letter == 'u' ? 4 : 8;
                TomlStringError error = TomlStringError::none;
                std::uint32_t value = 0;
                // i stands on the letter, so the digits begin at i + 1 and the subtraction cannot
                // wrap.
                if (body.size() - (i + 1) < digits) error = TomlStringError::shortUnicode;
                for (std::size_t k = 1; error == TomlStringError::none && k <= digits; ++k) {
                    const int digit = hexDigitValue(body[i + k]);
                    if (digit < 0) error = TomlStringError::badHexDigit;
                    // Eight digits just fill 32 bits. A bad digit also lands in value, but the
                    // error set above keeps it from being used.
                    value = value * 16 + static_cast<std::uint32_t>(digit);
                }
                if (error == TomlStringError::none &&
                    (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)))
                    error = TomlStringError::notScalar;
                if (error == TomlStringError::none && value > rules.largestEscape)
                    error = TomlStringError::beyondLargest;
                if (error == TomlStringError::none) {
                    appendUtf8(out, static_cast<char32_t>(value));
                    // Moves i onto the last digit; the loop's own step then passes it.
                    i += digits;
                } else if (rules.lenient) {
                    // i stays on the letter, so whatever follows is read again as ordinary text
                    // and the malformed escape survives as written.
                    out += '\\';
                    out += letter;
                } else {
                    return fail(error);
                }
                continue;
            }
            default:
                break;
        }
        if (!rules.lenient) return fail(TomlStringError::unsupportedEscape);
        // Lenient reading drops the backslash of an unknown escape: \q gives q.
        out += letter;
    }
    // An escaped quote was consumed as part of its escape, so it never counts as the closing one.
    if (rules.stopAtQuote) return fail(TomlStringError::unterminated);
    return read;
}

}  // namespace tvn
