/*
 * Turns path text into checked relative paths and comparison keys. For a relative key the text
 * passes through safeRelativePath, which unifies separators and checks each component, then
 * through strict UTF-8 decoding and case folding. Folder keys take a separate route that keeps
 * letter case and works on raw bytes, so the two kinds of key must not be compared with each
 * other. Failed checks throw ToolError with a message that starts with the caller's label.
 */
#include "archive/archive_path_keys.h"

#include <array>
#include <cstdint>
#include <system_error>

#include "util/errors.h"
#include "util/number_text.h"
#include "util/text.h"

namespace tvn {
namespace {

constexpr std::size_t kMaxRelativePathBytes = 32767;
constexpr std::uint64_t kMaxUtf8Bytes = 2147483647;

bool isWindowsInvalid(char c) {
    return c == '"' || c == '*' || c == ':' || c == '<' || c == '>' || c == '?' || c == '|';
}

// Expects a name already folded to lower case. Only the digits 1 to 9 count, so com1 is reserved
// while com0 and com10 are not.
bool isReservedDeviceName(const std::wstring& folded) {
    static const std::array<std::wstring_view, 4> plain{L"con", L"prn", L"aux", L"nul"};
    for (std::wstring_view name : plain)
        if (folded == name) return true;
    if (folded.size() == 4 && (folded.compare(0, 3, L"com") == 0 || folded.compare(0, 3, L"lpt") == 0))
        return folded[3] >= L'1' && folded[3] <= L'9';
    return false;
}

void checkComponent(std::string_view component, std::string_view label) {
    const std::string prefix(label);
    if (component.empty()) throw ToolError(prefix + " contains an empty path component");
    if (component == "." || component == "..")
        throw ToolError(prefix + " contains a traversal path component");
    // Windows drops trailing dots and blanks, so "a." and "a" could end up as the same file there.
    if (component.back() == '.' || component.back() == ' ')
        throw ToolError(prefix + " contains a Windows-ambiguous path component");
    // Called only for its exception: the whole component must be valid UTF-8, not just the stem
    // decoded below.
    strictUtf8ToWide(component, "relative path component");
    // The stem ends at the first dot, so nul.tar.gz is refused as nul; without a dot it is the
    // whole component.
    const std::string_view stem = component.substr(0, component.find('.'));
    if (isReservedDeviceName(foldCaseInvariant(strictUtf8ToWide(stem, "relative path component"))))
        throw ToolError(prefix + " contains a reserved Windows device name");
}

}  // namespace

std::string lowercaseHex(std::string_view text, std::string_view label) {
    if (!isSha256Hex(text, HexCase::either))
        throw ToolError(std::string(label) + " must be exactly 64 hexadecimal characters");
    std::string lower(text);
    // Each digit goes through its value and back, so 'A' becomes 10 and then 'a'.
    for (char& c : lower) c = hexDigit(static_cast<unsigned>(hexDigitValue(c)));
    return lower;
}

std::string safeRelativePath(std::string_view text, std::string_view label) {
    const std::string prefix(label);
    if (text.empty()) throw ToolError(prefix + " is empty");
    if (text.size() > kMaxRelativePathBytes) throw ToolError(prefix + " is too long");
    const auto isSeparator = [](char c) { return c == '/' || c == '\\'; };
    if (isSeparator(text.front()) || isSeparator(text.back()))
        throw ToolError(prefix + " must be a non-empty relative file path");
    std::string normal(text);
    for (char& c : normal) {
        // Where char is signed, the bytes of non-ASCII characters are negative and would count as
        // control characters without this cast.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) throw ToolError(prefix + " contains a control character");
        if (isWindowsInvalid(c)) throw ToolError(prefix + " contains a Windows-invalid filename character");
        // Done before the split below, so that a\..\b is seen as three components and its ".." is
        // refused.
        if (c == '\\') c = '/';
    }
    for (std::size_t start = 0;;) {
        const std::size_t end = normal.find('/', start);
        // For "a/b" the first pass takes "a" and the second, with no separator left, takes the
        // rest. Two separators in a row give an empty component, which checkComponent refuses.
        checkComponent(std::string_view(normal).substr(start, end == std::string::npos ? end : end - start),
                       label);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return normal;
}

PathKey relativePathKey(std::string_view text) {
    return foldCaseInvariant(strictUtf8ToWide(safeRelativePath(text, "relative path"), "UTF-8 text"));
}

std::wstring strictUtf8ToWide(std::string_view text, std::string_view label) {
    if (text.size() > kMaxUtf8Bytes) throw ToolError(std::string(label) + " is too long");
    // Validated before the conversion, so utf8ToWide receives only well-formed text here.
    if (!isValidUtf8(text)) throw ToolError(std::string(label) + " is not valid UTF-8");
    return utf8ToWide(text);
}

std::filesystem::path canonicalDirectory(const std::filesystem::path& path, std::string_view label) {
    const std::string prefix(label);
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(path, ec);
    if (ec) throw ToolError(prefix + " cannot be inspected: " + pathToUtf8(path) + ": " + ec.message());
    if (!std::filesystem::is_directory(status))
        throw ToolError(prefix + " is not a directory: " + pathToUtf8(path));
    std::filesystem::path canonical = std::filesystem::canonical(path, ec);
    if (ec) throw ToolError(prefix + " cannot be canonicalized: " + pathToUtf8(path) + ": " + ec.message());
    return canonical;
}

PathKey directoryKey(const std::filesystem::path& path) {
    // Normalizing keeps a trailing slash, so it is stripped below to give /srv/a/ and /srv/a one
    // key; the root "/" stays as it is.
    std::string bytes = path.lexically_normal().native();
    while (bytes.size() > 1 && bytes.back() == '/') bytes.pop_back();
    PathKey key;
    key.reserve(bytes.size());
    // Going through unsigned char keeps each element between 0 and 255; a byte such as 0xC3 would
    // otherwise be sign-extended where char is signed.
    for (char c : bytes) key.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
    return key;
}

}  // namespace tvn
