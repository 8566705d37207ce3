#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tvn::test {

// Writes small EWF E01 sets section by section, so that tests can build the
// cases acquisition tools never produce (acquisition errors, conflicting hashes,
// header sections in odd orders, broken mirrors). ewfexport and ewfinfo read
// what it writes; the tests check that before relying on it.
struct EwfSpec {
    std::string data;  // the disk; a whole number of sectors
    std::uint32_t bytesPerSector = 512;
    std::uint32_t sectorsPerChunk = 64;
    bool compress = true;
    std::uint32_t chunksPerSegment = 0;  // 0: everything in one segment
    // Sections written into the first segment before the volume section, in order.
    struct Header {
        bool header2 = true;  // "header2" (UTF-16) or "header" (one byte a character)
        std::string text;     // ASCII text
    };
    std::vector<Header> headers;
    std::vector<std::string> extraSections;  // types of small sections written after the headers
    std::string volumeType = "volume";       // the first segment's geometry section
    std::vector<std::pair<std::uint32_t, std::uint32_t>> errors;  // first sector, sector count
    std::vector<std::string> hashMd5s;                            // "hash" sections, 16 raw bytes each
    std::vector<std::pair<std::string, std::string>> digests;     // "digest" sections: MD5, SHA-1 raw bytes
    bool omitTable2 = false;
    bool corruptTable = false;      // one entry byte flipped, its checksum left as it was
    bool corruptTable2 = false;     // the same for the mirror
    bool rechecksumTable2 = false;  // the flipped mirror gets a matching checksum
    std::uint8_t setId[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE,
                              0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
};

namespace ewfdetail {

inline void putLe32(std::string& s, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}
inline void putLe64(std::string& s, std::size_t at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}
inline std::uint32_t adler(const std::string& s, std::size_t from, std::size_t n) {
    return static_cast<std::uint32_t>(
        ::adler32(1, reinterpret_cast<const Bytef*>(s.data() + from), static_cast<uInt>(n)));
}
inline std::string zlibCompress(const std::string& in) {
    uLongf size = compressBound(in.size());
    std::string out(size, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(in.data()),
              in.size(), 6);
    out.resize(size);
    return out;
}

// Appends a section (descriptor and data) at the end of file; next points past it
// (or at itself for the terminal "next" and "done").
inline void section(std::string& file, const std::string& type, const std::string& data) {
    const std::uint64_t offset = file.size();
    std::string d(76, '\0');
    std::memcpy(d.data(), type.data(), type.size());
    const bool terminal = type == "next" || type == "done";
    putLe64(d, 16, terminal ? offset : offset + 76 + data.size());
    putLe64(d, 24, 76 + data.size());
    putLe32(d, 72, adler(d, 0, 72));
    file += d + data;
}

}  // namespace ewfdetail

// The segment files of the set, first segment first.
inline std::vector<std::string> writeEwf(const EwfSpec& spec) {
    using namespace ewfdetail;
    const std::uint64_t chunkSize = std::uint64_t{spec.bytesPerSector} * spec.sectorsPerChunk;
    const std::uint64_t chunkCount = (spec.data.size() + chunkSize - 1) / chunkSize;
    const std::uint64_t perSegment = spec.chunksPerSegment == 0 ? chunkCount : spec.chunksPerSegment;

    std::string volume(1052, '\0');
    volume[0] = 1;
    putLe32(volume, 4, static_cast<std::uint32_t>(chunkCount));
    putLe32(volume, 8, spec.sectorsPerChunk);
    putLe32(volume, 12, spec.bytesPerSector);
    putLe64(volume, 16, spec.data.size() / spec.bytesPerSector);
    std::memcpy(volume.data() + 64, spec.setId, 16);
    putLe32(volume, 1048, adler(volume, 0, 1048));

    std::vector<std::string> segments;
    std::uint64_t chunk = 0;
    for (std::uint16_t number = 1; chunk < chunkCount || number == 1; ++number) {
        std::string file("EVF\x09\x0D\x0A\xFF\x00", 8);
        file += '\x01';
        file += static_cast<char>(number & 0xFF);
        file += static_cast<char>(number >> 8);
        file += std::string(2, '\0');
        if (number == 1) {
            for (const auto& h : spec.headers) {
                std::string text;
                if (h.header2) {
                    text = "\xFF\xFE";
                    for (const char c : h.text) text += std::string{c, '\0'};
                } else {
                    text = h.text;
                }
                section(file, h.header2 ? "header2" : "header", zlibCompress(text));
            }
        }
        if (number == 1)
            for (const std::string& type : spec.extraSections) section(file, type, std::string(4, '\0'));
        section(file, number == 1 ? spec.volumeType : "data", volume);

        const std::uint64_t first = chunk;
        const std::uint64_t last = std::min(chunkCount, chunk + perSegment);
        std::string sectors;
        std::vector<std::uint32_t> entries;
        const std::uint64_t sectorsData = file.size() + 76;
        for (; chunk < last; ++chunk) {
            const std::string raw = spec.data.substr(chunk * chunkSize, chunkSize);
            entries.push_back(static_cast<std::uint32_t>(sectorsData + sectors.size()) |
                              (spec.compress ? 0x80000000u : 0));
            if (spec.compress) {
                sectors += zlibCompress(raw);
            } else {
                std::string stored = raw + std::string(4, '\0');
                putLe32(stored, raw.size(), adler(raw, 0, raw.size()));
                sectors += stored;
            }
        }
        if (last > first) {
            section(file, "sectors", sectors);
            std::string table(24 + 4 * entries.size() + 4, '\0');
            putLe32(table, 0, static_cast<std::uint32_t>(entries.size()));
            putLe32(table, 20, adler(table, 0, 20));
            for (std::size_t i = 0; i < entries.size(); ++i) putLe32(table, 24 + 4 * i, entries[i]);
            putLe32(table, 24 + 4 * entries.size(), adler(table, 24, 4 * entries.size()));
            std::string mirror = table;
            if (spec.corruptTable) table[25] ^= 1;
            section(file, "table", table);
            if (!spec.omitTable2) {
                if (spec.corruptTable2) mirror[25] ^= 1;
                if (spec.rechecksumTable2)
                    putLe32(mirror, 24 + 4 * entries.size(), adler(mirror, 24, 4 * entries.size()));
                section(file, "table2", mirror);
            }
        }
        const bool lastSegment = chunk >= chunkCount;
        if (lastSegment) {
            if (!spec.errors.empty()) {
                std::string e(524 + 8 * spec.errors.size(), '\0');
                putLe32(e, 0, static_cast<std::uint32_t>(spec.errors.size()));
                putLe32(e, 516, adler(e, 0, 516));
                for (std::size_t i = 0; i < spec.errors.size(); ++i) {
                    putLe32(e, 520 + 8 * i, spec.errors[i].first);
                    putLe32(e, 524 + 8 * i, spec.errors[i].second);
                }
                putLe32(e, 520 + 8 * spec.errors.size(), adler(e, 520, 8 * spec.errors.size()));
                section(file, "error2", e);
            }
            for (const std::string& md5 : spec.hashMd5s) {
                std::string h(36, '\0');
                std::memcpy(h.data(), md5.data(), 16);
                putLe32(h, 32, adler(h, 0, 32));
                section(file, "hash", h);
            }
            for (const auto& [md5, sha1] : spec.digests) {
                std::string d(80, '\0');
                std::memcpy(d.data(), md5.data(), 16);
                std::memcpy(d.data() + 16, sha1.data(), 20);
                putLe32(d, 76, adler(d, 0, 76));
                section(file, "digest", d);
            }
        }
        section(file, lastSegment ? "done" : "next", "");
        segments.push_back(std::move(file));
    }
    return segments;
}

}  // namespace tvn::test
