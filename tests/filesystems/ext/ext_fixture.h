#pragma once

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "filesystems/file_image_source.h"
#include "filesystems/reader.h"
#include "support/test_support.h"
#include "util/bytes.h"
#include "util/errors.h"

namespace tvn::test {

// Runs a command and fails the test when it does not exit 0.
inline std::string mustRun(const std::vector<std::string>& argv) {
    const auto r = runCommand(argv);
    if (r.status != 0) {
        std::string line;
        for (const auto& a : argv) line += a + " ";
        throw std::runtime_error(line + "failed: " + r.err + r.out);
    }
    return r.out;
}

inline std::string sha256Hex(const std::vector<std::byte>& bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : digest) {
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
    return out;
}

// A file's bytes as extraction would write them: resident bytes, then each
// extent (zeros for zero, unavailable and gap bytes), zeros up to the size.
inline std::vector<std::byte> readThroughLayout(ImageSource& source, const FileLayout& layout,
                                                std::uint64_t size) {
    std::vector<std::byte> out(layout.residentData);
    for (const auto& e : layout.extents) {
        if (out.size() != e.fileOffset) throw std::runtime_error("non-contiguous layout");
        if (e.zero || e.unavailable) {
            out.resize(out.size() + e.length);
            continue;
        }
        for (std::uint64_t done = 0; done < e.length;) {
            const std::uint64_t piece = std::min<std::uint64_t>(e.length - done, 1 << 20);
            const auto bytes = source.read(e.imageOffset + done, piece, true);
            out.insert(out.end(), bytes.begin(), bytes.end());
            done += piece;
        }
    }
    out.resize(size);
    for (const auto& g : layout.gaps)
        std::fill(out.begin() + static_cast<std::ptrdiff_t>(g.offset),
                  out.begin() + static_cast<std::ptrdiff_t>(g.offset + g.length), std::byte{0});
    return out;
}

// Every entry below a directory, depth first, keyed by path (through a reader
// or a reader's internal filesystem). With `failures`, a folder that cannot be
// listed is kept there with its error and the walk goes on.
template <typename Reader>
void walkTree(Reader& reader, const ImageFile& directory, std::map<std::string, ImageFile>& out,
              std::map<std::string, std::string>* failures = nullptr) {
    std::vector<ImageFile> children;
    try {
        children = reader.list(directory);
    } catch (const ToolError& e) {
        if (failures == nullptr) throw;
        (*failures)[directory.path] = e.what();
        return;
    }
    for (const auto& child : children) {
        out[child.path] = child;
        if (child.directory && child.unsupportedReason.empty()) walkTree(reader, child, out, failures);
    }
}

// The paths fls lists in an image, recursively (`options` such as "-F" for
// files only), its $OrphanFiles folder and what is below it aside.
inline std::set<std::string> flsPaths(const std::filesystem::path& image,
                                      const std::vector<std::string>& options = {}) {
    std::vector<std::string> argv{"fls", "-r", "-p"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(image.string());
    std::set<std::string> names;
    std::istringstream out(mustRun(argv));
    const std::regex line(R"(^\S+ \*?\s*[0-9]+(?:-[0-9]+-[0-9]+)?:\t(.*)$)");
    for (std::string l; std::getline(out, l);) {
        std::smatch m;
        if (std::regex_match(l, m, line) && !m.str(1).starts_with("$OrphanFiles")) names.insert(m[1]);
    }
    return names;
}

inline std::vector<std::byte> fileBytes(const std::filesystem::path& path) {
    const std::string s = readFile(path);
    return {reinterpret_cast<const std::byte*>(s.data()),
            reinterpret_cast<const std::byte*>(s.data()) + s.size()};
}

// Whether a file laid out by a reader holds its source's bytes: outside the
// layout's gaps the bytes must be the source file's, inside they read as zeros.
inline bool holdsSourceBytes(ImageSource& source, const FileLayout& layout,
                             const std::filesystem::path& sourceFile) {
    auto expected = fileBytes(sourceFile);
    for (const BadRegion& g : layout.gaps) {
        if (g.offset > expected.size() || g.length > expected.size() - g.offset) return false;
        std::fill(expected.begin() + static_cast<std::ptrdiff_t>(g.offset),
                  expected.begin() + static_cast<std::ptrdiff_t>(g.offset + g.length), std::byte{0});
    }
    // Qualified: a test that also includes the FAT helpers sees their
    // readThroughLayout, of the same parameters, through a using-directive.
    return sha256Hex(::tvn::test::readThroughLayout(source, layout, expected.size())) == sha256Hex(expected);
}

// Whether every gap of a layout lies at the end of the file: the only loss a
// volume cut short causes to a file stored in one piece.
inline bool gapsEndTheFile(const FileLayout& layout, std::uint64_t size) {
    return layout.gaps.empty() ||
           (layout.gaps.size() == 1 && layout.gaps[0].offset + layout.gaps[0].length == size);
}

// How many files of a source tree a volume cut short holds whole, and how many
// only in part or not at all.
struct HeldFiles {
    std::size_t intact = 0;
    std::size_t cut = 0;
};

// Checks every file of the source tree `src` against its entry (keyed by path)
// as the reader lays it out: the entry is listed, holds the source's bytes
// outside its gaps, and when not intact says `cutDetail`; with `gapsAtEnd`, its
// gaps lie at its end.
template <typename Reader>
HeldFiles checkHeldFiles(ImageSource& source, Reader& reader, const std::map<std::string, ImageFile>& entries,
                         const std::filesystem::path& src, const std::string& cutDetail, bool gapsAtEnd) {
    HeldFiles held;
    for (const auto& it : std::filesystem::recursive_directory_iterator(src)) {
        const std::string path = it.path().lexically_relative(src).string();
        const auto entry = entries.find(path);
        EXPECT_NE(entry, entries.end()) << path;
        if (entry == entries.end() || it.is_directory()) continue;
        const FileLayout layout = reader.layout(entry->second);
        EXPECT_TRUE(holdsSourceBytes(source, layout, it.path())) << path;
        if (gapsAtEnd) {
            EXPECT_TRUE(gapsEndTheFile(layout, entry->second.size)) << path;
        }
        if (layout.state == FileState::intact) {
            ++held.intact;
        } else {
            ++held.cut;
            EXPECT_EQ(layout.detail, cutDetail) << path;
        }
    }
    return held;
}

inline ImageVolume wholeImage(const std::filesystem::path& image) {
    ImageVolume v;
    v.number = 1;
    v.length = std::filesystem::file_size(image);
    return v;
}

}  // namespace tvn::test
