// System use fields (SUSP with continuation areas, the Rock Ridge entries the
// reader honours) and the naming rules of the three name schemes.
#include <cstring>
#include <set>

#include "filesystems/common/portable_name.h"
#include "filesystems/iso9660/iso9660_internal.h"
#include "util/bytes.h"
#include "util/text.h"
#include "util/utf16.h"

namespace tvn::iso9660 {

namespace {

// Counts continuation areas only, not the record's own bytes. The test comes before an area is
// followed, so an eighth is read and a ninth throws.
constexpr std::size_t kMaxAreas = 8;
constexpr std::uint64_t kMaxAreaBytes = 65536;

bool sig(const std::byte* e, char a, char b) {
    return e[0] == static_cast<std::byte>(a) && e[1] == static_cast<std::byte>(b);
}

}  // namespace

// Works through one area at a time, starting with a copy of the record's own bytes. A CE entry is
// only remembered while its area is parsed and is followed once that area ends. Findings
// accumulate in `out`, so a throw can leave it partly filled. `budget` belongs to the caller and
// shrinks with each area read.
void Filesystem::parseSystemUse(const std::byte* bytes, std::size_t length, RockRidge& out,
                                std::uint64_t& budget) {
    if (length < 4) return;
    std::vector<std::byte> area(bytes, bytes + length);
    std::size_t areasFollowed = 0;
    std::uint64_t areaBytes = 0;
    std::set<std::pair<std::uint32_t, std::uint32_t>> followed;
    std::uint64_t entryCount = 0;
    // The RR entry of a record lists the entries written for it, and a name
    // entry says whether another carries on its name.
    bool nameAnnounced = false, nameContinues = false;
    // Runs at each normal end of the chain rather than after each area, because a later area may
    // still supply the announced name or its remaining parts.
    const auto nameWhole = [&] {
        if (nameAnnounced && !out.namePresent)
            throw ToolError("Rock Ridge name entry its RR entry announces is missing");
        if (nameContinues) throw ToolError("Rock Ridge name is cut short");
    };
    for (;;) {
        // Counts the first entry of an area; the increment inside the loop skips position 0, so no
        // entry is counted twice.
        ++entryCount;
        if (entryCount % 1024 == 0) throwIfCancelled("reading ISO 9660 system use entries");
        bool haveCe = false;
        std::uint32_t ceBlock = 0, ceOffset = 0, ceLength = 0;
        std::size_t pos = 0;
        while (area.size() - pos >= 4) {
            const std::byte* e = area.data() + pos;
            // Writers fit an area to its entries, a record's but for one byte
            // that makes its length even: zeros where an entry would fit are
            // an entry lost (a zeroed name, say), and what followed it too.
            if (e[0] == std::byte{0} && e[1] == std::byte{0} && e[2] == std::byte{0})
                throw ToolError(kZerosInSystemUse);
            if (pos != 0 && ++entryCount % 1024 == 0) throwIfCancelled("reading ISO 9660 system use entries");
            const auto len = static_cast<std::uint8_t>(e[2]);
            // A length of zero would keep the loop in place, and one past the area would make the
            // unsigned `area.size() - pos` wrap around.
            if (len < 4 || len > area.size() - pos)
                throw ToolError("invalid ISO 9660 system use entry length");
            const auto version = static_cast<std::uint8_t>(e[3]);
            if (sig(e, 'S', 'T')) return nameWhole();
            if (sig(e, 'E', 'R')) {
                if (len < 8) throw ToolError("invalid ISO 9660 ER entry");
                out.erSeen = true;
            } else if (sig(e, 'C', 'E')) {
                // 28 bytes are the 4-byte header and three 8-byte fields, each holding its number
                // in both byte orders; the little-endian halves at 4, 12 and 20 are used.
                if (len != 28) throw ToolError("invalid ISO 9660 CE entry");
                if (haveCe) throw ToolError("duplicate ISO 9660 CE entry in one area");
                haveCe = true;
                ceBlock = loadLe32(e + 4);
                ceOffset = loadLe32(e + 12);
                ceLength = loadLe32(e + 20);
            } else if (version == 1) {
                if (sig(e, 'N', 'M')) {
                    const auto flags = static_cast<std::uint8_t>(e[4]);
                    // Six bytes are the least that hold a name byte after the header and flags.
                    // Flag bits 1 and 2 mark the current and parent directory, which carry no name
                    // text.
                    if (len >= 6 && (flags & 0x06) == 0) {
                        // Successive NM entries append to one name, so the limit covers the sum:
                        // 250 bytes held and an entry of length 11 make 256, which throws.
                        if (out.name.size() + (len - 5u) > 255)
                            throw ToolError("Rock Ridge name exceeds 255 bytes");
                        out.name.append(reinterpret_cast<const char*>(e + 5), len - 5u);
                        out.namePresent = true;
                        out.rockRidgeSeen = true;
                    }
                    nameContinues = len >= 5 && (flags & 0x01) != 0;
                } else if (sig(e, 'P', 'X')) {
                    if (len < 36) throw ToolError("invalid Rock Ridge PX entry");
                    // Keeps only the file type of the POSIX mode: 0x41ED gives 0x4000, a
                    // directory. Types other than directory and regular file mark the entry
                    // special.
                    const std::uint32_t type = loadLe32(e + 4) & 0xF000;
                    if (type != 0x4000 && type != 0x8000) out.special = true;
                    out.modePresent = true;
                    out.modeDirectory = type == 0x4000;
                    out.linkCount = loadLe32(e + 12);
                } else if (sig(e, 'R', 'R')) {
                    out.rockRidgeSeen = true;
                    if (len >= 5 && (static_cast<std::uint8_t>(e[4]) & 0x08) != 0) nameAnnounced = true;
                } else if (sig(e, 'R', 'E')) {
                    out.relocated = true;
                } else if (sig(e, 'C', 'L')) {
                    if (len != 12) throw ToolError("invalid Rock Ridge CL entry");
                    out.childLink = true;
                    out.childLinkBlock = loadLe32(e + 4);
                } else if (sig(e, 'S', 'F')) {
                    out.sparse = true;
                } else if (sig(e, 'S', 'L')) {
                    out.special = true;
                } else if (sig(e, 'Z', 'F') || sig(e, 'Z', '2')) {
                    out.compressed = true;
                } else if (sig(e, 'T', 'F')) {
                    if (len < 5) throw ToolError("invalid Rock Ridge TF entry");
                    const auto flags = static_cast<std::uint8_t>(e[4]);
                    const std::size_t stamp = (flags & 0x80) ? 17 : 7;
                    std::size_t at = 5;
                    // Stamps are packed in bit order with absent ones left out, so earlier ones
                    // must be stepped over. With flags 0x03 the short stamps lie at 5 and 12, and
                    // the modification time is the one at 12.
                    for (int bit = 0; bit < 7; ++bit) {
                        if ((flags & (1u << bit)) == 0) continue;
                        if (at + stamp > len) throw ToolError("truncated Rock Ridge TF entry");
                        if (bit == 1) {
                            out.modifiedTimePresent = true;
                            out.modifiedTime = stamp == 17 ? longTime(e + at) : shortTime(e + at);
                        }
                        at += stamp;
                    }
                }
            }
            pos += len;
        }
        if (!haveCe) return nameWhole();
        // Computed in 64 bits so that a large block number cannot wrap past the volume check.
        // Block 100, offset 256 and length 512 end at byte 205568.
        const std::uint64_t end = std::uint64_t{ceBlock} * kBlock + ceOffset + ceLength;
        if (areasFollowed >= kMaxAreas || areaBytes + ceLength > kMaxAreaBytes ||
            !followed.insert({ceBlock, ceOffset}).second)
            throw ToolError("ISO 9660 continuation area limit exceeded or cyclic");
        if (budget < ceLength)
            throw ToolError("ISO 9660 directory continuation areas exceed the 64 MiB limit");
        if (ceOffset > 2047 || ceLength == 0 || end > readableLimit_)
            throw ToolError("ISO 9660 continuation area lies outside the volume");
        // Charged only after the checks above, so the subtraction cannot wrap and a rejected area
        // costs nothing.
        budget -= ceLength;
        // Replaces the buffer that the entry pointers referred to, which is why the CE fields were
        // copied into locals.
        area = readVolume(std::uint64_t{ceBlock} * kBlock + ceOffset, ceLength);
        // Measured from the start of the block, so the piece includes the bytes before the area's
        // offset.
        out.continuationAreas.push_back(makePiece(ceBlock, ceOffset + ceLength));
        ++areasFollowed;
        areaBytes += ceLength;
        if (area.size() < 4) return nameWhole();
    }
}

std::string portableIdentifier(std::string_view name, NameMode mode) {
    switch (mode) {
        case kRockRidge:
            return portableName(name.data(), name.size(), "unrepresentable Rock Ridge name");
        case kJoliet:
            return portableName(name.data(), name.size(), "unrepresentable Joliet name");
        case kPlain:
            break;
    }
    return portableLegacyName(name.data(), name.size(), "unrepresentable ISO 9660 name");
}

// A Rock Ridge name is used without version stripping. A record lacking one falls back to its
// identifier under the plain rules, even in Rock Ridge mode.
std::string Filesystem::entryName(const Record& record, const RockRidge& rr, NameMode mode,
                                  bool directory) const {
    if (mode == kRockRidge && rr.namePresent) return portableIdentifier(rr.name, kRockRidge);
    std::string name;
    const std::size_t n = record.identifierLength;
    if (mode == kJoliet) {
        // An odd length would make the last two-byte load read past the identifier.
        if (n % 2 != 0) throw ToolError("ISO 9660 Joliet identifier has an odd length");
        std::u16string units;
        for (std::size_t i = 0; i < n; i += 2) units.push_back(loadBe16(record.identifier + i));
        if (appendUtf16(units, name) != Utf16Status::ok)
            throw ToolError("ISO 9660 Joliet identifier contains a lone UTF-16 surrogate");
    } else {
        name.assign(reinterpret_cast<const char*>(record.identifier), n);
    }
    if (!directory) {
        const auto semi = name.rfind(';');
        if (semi != std::string::npos) {
            const std::size_t digits = name.size() - semi - 1;
            // Only a final semicolon with one to five digits counts as a version: "A;1" becomes
            // "A", while "A;" and "A;123456" stay whole.
            bool allDigits = digits >= 1 && digits <= 5;
            for (std::size_t i = semi + 1; allDigits && i < name.size(); ++i)
                allDigits = name[i] >= '0' && name[i] <= '9';
            if (allDigits) name.resize(semi);
        }
        // Must follow the version's removal: "README.;1" first becomes "README." and then
        // "README".
        if (!name.empty() && name.back() == '.') name.pop_back();
    }
    // Stripping can use up the whole identifier, as with ";1", so the check comes last.
    if (name.empty()) throw ToolError("empty ISO 9660 file identifier");
    return portableIdentifier(name, mode == kJoliet ? kJoliet : kPlain);
}

}  // namespace tvn::iso9660
