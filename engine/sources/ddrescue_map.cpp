/*
 * Turns ddrescue map text into a list of blocks, and a list of unreadable ranges into map text.
 * Reading takes a size-limited file through parseDdrescueMap, which goes line by line and accepts
 * blocks solely as an unbroken run from offset 0; the summaries of a parsed map rest on that
 * order. Writing clips, sorts and merges the ranges, fills the gaps between them with finished
 * blocks and hands the text to an atomic file write.
 */
#include "sources/ddrescue_map.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "util/durable.h"
#include "util/errors.h"
#include "util/file_descriptor.h"
#include "util/number_text.h"
#include "util/read_only_file.h"
#include "util/text.h"
#include "util/version.h"

namespace tvn {
namespace {

// The length is tested first, so an empty token is refused before token[0] is read, and so is a
// longer one such as "+-".
bool isBlockStatus(std::string_view token) {
    return token.size() == 1 && std::string_view("?*/-+").find(token[0]) != std::string_view::npos;
}

std::string hex(std::uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
    return text;
}

std::string lineError(std::size_t line, std::string_view what) {
    return "ddrescue map line " + std::to_string(line) + ": " + std::string(what);
}

std::uint64_t parseHex(std::string_view token, std::size_t line) {
    // At least one digit must follow the prefix, so a bare "0x" fails here, as does a plain
    // decimal number.
    if (token.size() < 3 || token[0] != '0' || (token[1] != 'x' && token[1] != 'X'))
        throw ToolError(lineError(line, "expected a 0x number, got '" + std::string(token) + "'"));
    std::uint64_t value = 0;
    for (const char c : token.substr(2)) {
        const int digit = hexDigitValue(c);
        if (digit < 0) throw ToolError(lineError(line, "bad hexadecimal '" + std::string(token) + "'"));
        // Tested before the shift: above this value the top four bits are in use and shifting
        // would lose them. Sixteen digits fit; a seventeenth passes only when the number has a
        // leading zero.
        if (value > 0x0FFFFFFFFFFFFFFFULL) throw ToolError(lineError(line, "number too large"));
        value = (value << 4) | static_cast<unsigned>(digit);
    }
    return value;
}

// Up to the first three blank- or tab-separated tokens of a trimmed line.
std::vector<std::string_view> firstTokens(std::string_view line) {
    std::vector<std::string_view> tokens;
    std::size_t at = 0;
    while (tokens.size() < 3 && at < line.size()) {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
        // Trailing blanks end the scan here; without this an empty token would be added and
        // counted as a column.
        if (at == line.size()) break;
        std::size_t end = at;
        while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
        tokens.push_back(line.substr(at, end - at));
        at = end;
    }
    return tokens;
}

std::string_view trimBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

}  // namespace

std::vector<BadRegion> DdrescueMap::unreadableRegions() const {
    std::vector<BadRegion> regions;
    for (const DdrescueBlock& block : blocks) {
        // The parser refuses blocks of size 0, but blocks is a public field that can also be
        // filled by hand.
        if (block.status == '+' || block.size == 0) continue;
        appendBadRegion(regions, block.pos, block.size);
    }
    return regions;
}

std::uint64_t DdrescueMap::coveredBytes() const {
    // Relies on the blocks being contiguous from 0: blocks of 0x200 bytes at 0 and 0x600 bytes at
    // 0x200 cover 0x800.
    return blocks.empty() ? 0 : blocks.back().pos + blocks.back().size;
}

// The first line that is neither blank nor a comment must be the status line, and each later one a
// block. A bad line throws, so no half-read map is returned.
DdrescueMap parseDdrescueMap(std::string_view text) {
    DdrescueMap map;
    bool haveStatus = false;
    std::uint64_t expected = 0;
    std::size_t lineNumber = 0;
    while (!text.empty()) {
        // Counted before blank and comment lines are skipped, so the number in an error matches
        // the line in the file.
        ++lineNumber;
        const std::size_t end = text.find('\n');
        // Without a newline end is npos and substr takes the rest, so an unterminated last line is
        // parsed too.
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = trimBlanks(line);
        if (line.empty() || line.front() == '#') continue;
        const std::vector<std::string_view> tokens = firstTokens(line);
        if (!haveStatus) {
            if (tokens.size() < 2 || !isBlockStatus(tokens[1]))
                throw ToolError(lineError(lineNumber, "expected the status line"));
            map.currentPos = parseHex(tokens[0], lineNumber);
            map.currentStatus = tokens[1][0];
            haveStatus = true;
            continue;
        }
        if (tokens.size() < 3 || !isBlockStatus(tokens[2]))
            throw ToolError(lineError(lineNumber, "expected 'pos size status'"));
        const std::uint64_t pos = parseHex(tokens[0], lineNumber);
        const std::uint64_t size = parseHex(tokens[1], lineNumber);
        // expected starts at 0 and then holds the end of the previous block. After a block of
        // 0x200 bytes at 0, a next pos of 0x300 is a gap and 0x100 an overlap; both are refused.
        if (pos != expected) {
            throw ToolError(lineError(lineNumber, "blocks are not contiguous (expected offset " +
                                                      hex(expected) + ", got " + hex(pos) + ")"));
        }
        // The second test catches a sum that wraps past 64 bits, which would otherwise give
        // expected a small value and let later blocks start over near 0.
        if (size == 0 || pos + size < pos) throw ToolError(lineError(lineNumber, "bad block size"));
        map.blocks.push_back({pos, size, tokens[2][0]});
        expected = pos + size;
    }
    if (!haveStatus) throw ToolError("not a ddrescue map: no status line");
    if (map.blocks.empty()) throw ToolError("not a ddrescue map: no blocks");
    return map;
}

DdrescueMap readDdrescueMap(const std::filesystem::path& path, std::uint64_t sizeLimit) {
    const std::string shown = pathToUtf8(path);
    // A blocking open, unlike ReadOnlyFile's: the map may come through a pipe the user named.
    const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.isOpen()) throw ToolError("cannot read ddrescue map: " + shown);
    // Neither a huge file nor one that grows while it is read is taken in whole.
    const BoundedFileRead read = readRestBounded(fd.get(), sizeLimit);
    if (read.error != 0) throw ToolError("cannot read ddrescue map: " + shown);
    if (read.tooLarge) throw ToolError("ddrescue map is implausibly large: " + shown);
    return parseDdrescueMap(read.bytes);
}

std::string renderDdrescueMap(std::uint64_t imageSize, const std::vector<BadRegion>& regions,
                              std::string_view commandLine) {
    // Merge overlapping ranges instead of dropping the later one, so that no
    // unreadable byte is ever written down as finished.
    std::vector<BadRegion> bad;
    for (const BadRegion& r : regions) {
        if (r.length == 0 || r.offset >= imageSize) continue;
        // Comparing with the space left avoids adding two numbers that might overflow; the skip
        // above ensures that the subtraction cannot wrap. In an image of 1000 bytes, offset 900
        // with length 200 ends at 1000.
        const std::uint64_t end = r.length > imageSize - r.offset ? imageSize : r.offset + r.length;
        bad.push_back({r.offset, end - r.offset});
    }
    std::sort(bad.begin(), bad.end(),
              [](const BadRegion& a, const BadRegion& b) { return a.offset < b.offset; });

    std::string out;
    out += "# Mapfile. Created by Tolvane " + std::string(kToolVersion) + "\n";
    out += "# Command line: " + std::string(commandLine) + "\n";
    out += "# Start time: " + isoTimestampUtc() + "\n";
    out += "# current_pos  current_status  current_pass\n";
    out += hex(imageSize) + "     +               1\n";
    out += "#      pos        size  status\n";
    std::uint64_t cursor = 0;
    std::size_t i = 0;
    while (i < bad.size()) {
        const std::uint64_t start = bad[i].offset;
        std::uint64_t end = start + bad[i].length;
        // Touching ranges merge because of the <=, so 100 to 200 and 200 to 300 become one block.
        // The max keeps the longer end when a later range lies wholly inside an earlier one.
        for (++i; i < bad.size() && bad[i].offset <= end; ++i)
            end = std::max(end, bad[i].offset + bad[i].length);
        // cursor is the end of what has been written so far. With 0x200 to 0x400 bad in an image
        // of 0x1000, the lines are 0x0 + 0x200 finished, 0x200 + 0x200 bad and, after the loop,
        // 0x400 + 0xC00 finished.
        if (cursor < start) out += hex(cursor) + "  " + hex(start - cursor) + "  +\n";
        out += hex(start) + "  " + hex(end - start) + "  -\n";
        cursor = end;
    }
    if (cursor < imageSize) out += hex(cursor) + "  " + hex(imageSize - cursor) + "  +\n";
    return out;
}

void writeDdrescueMap(const std::filesystem::path& path, std::uint64_t imageSize,
                      const std::vector<BadRegion>& regions, std::string_view commandLine) {
    writeFileAtomically(path, renderDdrescueMap(imageSize, regions, commandLine), "rescue map");
}

}  // namespace tvn
