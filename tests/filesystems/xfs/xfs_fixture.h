#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "filesystems/common/portable_name.h"
#include "filesystems/ext/ext_fixture.h"
#include "support/runs_as_root.h"
#include "support/test_support.h"

namespace tvn::test {

// XFS images made by mkfs.xfs from one source tree through a protofile (no
// mount), built once per build tree.
struct XfsImages {
    std::filesystem::path dir;
    std::filesystem::path src;
    std::map<std::string, std::filesystem::path> images;  // by variant name
};

// The image written through a loop mount, built once per build tree by root.
struct XfsMountedImage {
    std::filesystem::path image;     // empty when no loop mount was possible
    std::filesystem::path expected;  // the bytes written to it, by path under tree/
    std::string problem;             // why, when empty
};

// mkfs.xfs refuses volumes below 300 MB unless it believes it runs under the
// filesystem test suite; small sparse images keep the fixtures cheap.
inline std::vector<std::string> smallMkfsEnvironment() {
    return {"TEST_DIR=/nonexistent", "TEST_DEV=/nonexistent", "QA_CHECK_FS=xfs"};
}

inline void mustRunSmallMkfs(std::vector<std::string> argv) {
    const auto r = runCommand(argv, {}, smallMkfsEnvironment());
    if (r.status != 0) {
        std::string line;
        for (const auto& a : argv) line += a + " ";
        throw std::runtime_error(line + "failed: " + r.err + r.out);
    }
}

// Pattern bytes that differ per file, so a wrong block shows in the hash.
inline void writePattern(const std::filesystem::path& p, std::size_t size, unsigned seed) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + i / 977) & 0xFF);
    writeFile(p, s);
}

// The protofile lines for one directory of the source tree (names must hold no
// white space or colon: the protofile splits on them).
inline void appendProto(std::string& out, const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    std::vector<fs::directory_entry> entries{fs::directory_iterator(dir), fs::directory_iterator()};
    std::sort(entries.begin(), entries.end());
    for (const auto& e : entries) {
        const std::string name = e.path().filename().string();
        if (e.is_symlink()) {
            out += name + " l--777 0 0 " + fs::read_symlink(e.path()).string() + "\n";
        } else if (e.is_directory()) {
            out += name + " d--755 0 0\n";
            appendProto(out, e.path());
            out += "$\n";
        } else if (e.is_fifo()) {
            out += name + " p--644 0 0\n";
        } else {
            out += name + " ---644 0 0 " + e.path().string() + "\n";
        }
    }
}

inline void makeProtoImage(const std::filesystem::path& src, const std::filesystem::path& image,
                           const std::string& size, const std::vector<std::string>& options) {
    const std::filesystem::path proto = image.string() + ".proto";
    std::string text = "tolvane\n0 0\nd--755 0 0\n";
    appendProto(text, src);
    text += "$\n";
    writeFile(proto, text);
    mustRun({"truncate", "-s", size, image.string()});
    std::vector<std::string> argv{"mkfs.xfs", "-q", "-f", "-p", proto.string()};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(image.string());
    mustRunSmallMkfs(argv);
}

inline void buildXfsSource(const std::filesystem::path& s) {
    namespace fs = std::filesystem;
    fs::create_directories(s / "deep/d1/d2/d3/d4/d5");
    fs::create_directories(s / "small");
    fs::create_directories(s / "emptydir");
    fs::path nested = s;
    for (int i = 0; i < 64; ++i) nested /= "n";
    fs::create_directories(nested);
    writeFile(s / "a.txt", "hello\n");
    writeFile(s / "empty", "");
    writePattern(s / "one-block", 4096, 1);
    writePattern(s / "block-plus-one", 4097, 2);
    writePattern(s / "big.bin", 300 * 1024 + 17, 3);
    writeFile(s / "deep/d1/d2/d3/d4/d5/leaf.txt", "deep leaf\n");
    writeFile(s / "r\xc3\xa9sum\xc3\xa9.txt", "utf8 name\n");
    writeFile(s / "con", "device name\n");
    writeFile(s / "trail.", "trailing dot\n");
    writeFile(s / "100%", "percent\n");
    writeFile(s / "Upper", "upper\n");
    writeFile(s / "upper", "lower\n");
    writeFile(s / "caf\xe9", "latin-1 name\n");
    writeFile(s / "small/x", "x\n");
    writeFile(s / "small/y", "y\n");
    fs::create_symlink("a.txt", s / "link");
    ::mkfifo((s / "fifo").c_str(), 0644);
    // A block or leaf directory and a node directory (its leaves no longer fit
    // one directory block).
    fs::create_directories(s / "many");
    for (int i = 0; i < 300; ++i)
        writeFile(s / "many" / ("file-" + std::to_string(i)), std::to_string(i) + "\n");
    fs::create_directories(s / "huge");
    for (int i = 0; i < 2500; ++i)
        writeFile(s / "huge" / ("entry-with-a-longer-name-" + std::to_string(i)), std::to_string(i));
}

// Writes a fragmented file (more extents than the inode holds: a B+tree), a
// sparse file and a file with preallocated space through a loop mount, and
// records their expected bytes under expected/. Returns why it could not.
inline std::string buildMountedImage(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    const fs::path image = dir / "mounted.img";
    const fs::path mountPoint = dir / "mnt";
    fs::create_directories(mountPoint);
    mustRun({"truncate", "-s", "24M", image.string()});
    mustRunSmallMkfs({"mkfs.xfs", "-q", "-f", image.string()});
    const auto mounted = runCommand({"mount", "-o", "loop", image.string(), mountPoint.string()});
    if (mounted.status != 0) return "the kernel refused a loop mount of XFS: " + mounted.err;
    const std::string script =
        "set -e; cd '" + mountPoint.string() +
        "'; mkdir tree; "
        // 64 blocks, then every other block punched: 32 extents.
        "head -c 262144 /dev/urandom > tree/fragmented; "
        "for i in $(seq 1 2 63); do fallocate -p -o $((i*4096)) -l 4096 tree/fragmented; done; "
        "truncate -s 3000000 tree/sparse; printf 'middle' | dd of=tree/sparse bs=1 seek=1500000 conv=notrunc "
        "status=none; printf 'end' | dd of=tree/sparse bs=1 seek=2999997 conv=notrunc status=none; "
        "printf 'head' > tree/prealloc; fallocate -o 4096 -l 65536 tree/prealloc; truncate -s 40000 "
        "tree/prealloc; "
        "for i in $(seq 1 40); do printf 'piece %d\\n' $i >> tree/appended; sync tree/appended; "
        "head -c 4096 /dev/zero > tree/spacer-$i; sync tree/spacer-$i; done; "
        "sync; cp -a tree '" +
        (dir / "expected").string() + "'";
    const auto wrote = runCommand({"bash", "-c", script});
    const auto unmounted = runCommand({"umount", mountPoint.string()});
    if (wrote.status != 0) throw std::runtime_error("writing the mounted XFS image failed: " + wrote.err);
    if (unmounted.status != 0) throw std::runtime_error("umount failed: " + unmounted.err);
    return {};
}

inline const XfsImages& xfsImages() {
    namespace fs = std::filesystem;
    static XfsImages* built = [] {
        auto* im = new XfsImages;
        const std::map<std::string, std::pair<std::string, std::vector<std::string>>> variants{
            {"v5", {"24M", {}}},
            {"v5-dir16k", {"24M", {"-n", "size=16384"}}},
            {"v5-4ksector", {"24M", {"-s", "size=4096"}}},
            {"v5-1kblock", {"24M", {"-b", "size=1024"}}},
            {"v5-nrext64-rmap", {"48M", {"-i", "nrext64=1,size=1024", "-m", "rmapbt=1"}}},
            {"v5-4ag", {"72M", {"-d", "agcount=4"}}},
            {"v4", {"24M", {"-m", "crc=0"}}},
            {"v4-ftype0", {"24M", {"-m", "crc=0", "-n", "ftype=0"}}},
            {"v4-512block", {"24M", {"-m", "crc=0", "-b", "size=512", "-n", "ftype=1"}}},
        };
        im->dir = sharedFixture("xfs-images-v2", [&](const fs::path& dir) {
            buildXfsSource(dir / "src");
            for (const auto& [name, spec] : variants)
                makeProtoImage(dir / "src", dir / (name + ".img"), spec.first, spec.second);
        });
        im->src = im->dir / "src";
        for (const auto& [name, spec] : variants) im->images[name] = im->dir / (name + ".img");
        return im;
    }();
    return *built;
}

// Volumes of 300 MiB with mkfs.xfs's own geometry (four allocation groups, so
// three secondary superblocks), version 5 and version 4, holding the source
// tree of xfsImages; built once per build tree. The log is kept to 10 MiB, of
// the 64 MiB mkfs would write, to keep the images small.
inline const XfsImages& xfsFourGroupImages() {
    namespace fs = std::filesystem;
    static XfsImages* built = [] {
        auto* im = new XfsImages;
        const std::map<std::string, std::vector<std::string>> variants{
            {"v5", {"-l", "size=10m"}}, {"v4", {"-m", "crc=0", "-l", "size=10m"}}};
        im->src = xfsImages().src;
        im->dir = sharedFixture("xfs-four-groups-v2", [&](const fs::path& dir) {
            for (const auto& [name, options] : variants)
                makeProtoImage(im->src, dir / (name + ".img"), "300M", options);
        });
        for (const auto& [name, options] : variants) im->images[name] = im->dir / (name + ".img");
        return im;
    }();
    return *built;
}

// A private copy of an image, changed by xfs_db -x commands.
struct XfsDbEdit {
    TempDir temp;
    std::filesystem::path path;

    XfsDbEdit(const std::filesystem::path& image, const std::vector<std::string>& commands) {
        path = temp / "edited.img";
        mustRun({"cp", "--sparse=always", image.string(), path.string()});
        std::vector<std::string> argv{"xfs_db", "-x"};
        for (const auto& c : commands) argv.insert(argv.end(), {"-c", c});
        argv.push_back(path.string());
        mustRun(argv);
    }
};

// Every entry below the root as the reader lists it, keyed by the stored name.
inline std::map<std::string, ImageFile> xfsListing(FilesystemReader& reader) {
    std::map<std::string, ImageFile> all;
    walkTree(reader, reader.find(""), all);
    std::map<std::string, ImageFile> decoded;
    for (auto& [path, f] : all) decoded[decodePercentEscapes(path)] = f;
    return decoded;
}

// Checks every entry of `tree` against the reader's listing: kind, size and the
// SHA-256 of the bytes through the layout, and its state: intact, or partial
// with the detail `readThrough` gives for it where that is not empty (folders
// as files).
inline void expectXfsTreeMatches(ImageSource& source, FilesystemReader& reader,
                                 const std::filesystem::path& tree, const std::string& prefix = "",
                                 const std::function<std::string(const ImageFile&)>& readThrough = {}) {
    namespace fs = std::filesystem;
    const auto entries = xfsListing(reader);
    const auto expectState = [&](const ImageFile& f, const FileLayout& layout, const std::string& rel) {
        const std::string detail = readThrough ? readThrough(f) : std::string();
        EXPECT_EQ(layout.state, detail.empty() ? FileState::intact : FileState::partial) << rel;
        if (!detail.empty()) {
            EXPECT_EQ(layout.detail, detail) << rel;
        }
    };
    expectState(reader.find(""), reader.layout(reader.find("")), "/");
    std::size_t files = 0;
    for (const auto& it : fs::recursive_directory_iterator(tree)) {
        const std::string rel = prefix + it.path().lexically_relative(tree).string();
        const auto found = entries.find(rel);
        EXPECT_NE(found, entries.end()) << rel;
        if (found == entries.end()) continue;
        const ImageFile& f = found->second;
        if (it.is_symlink()) {
            EXPECT_EQ(f.unsupportedReason, "XFS symbolic links are not extracted");
            EXPECT_EQ(errorOf([&] { reader.layout(f); }), f.unsupportedReason);
            continue;
        }
        if (it.is_fifo()) {
            EXPECT_EQ(f.unsupportedReason, "XFS special files are not extracted");
            continue;
        }
        EXPECT_EQ(f.directory, it.is_directory()) << rel;
        if (it.is_directory()) {
            expectState(f, reader.layout(f), rel);
            continue;
        }
        EXPECT_TRUE(f.unsupportedReason.empty()) << rel << ": " << f.unsupportedReason;
        const auto expected = fileBytes(it.path());
        EXPECT_EQ(f.size, expected.size()) << rel;
        const FileLayout layout = reader.layout(f);
        expectState(f, layout, rel);
        EXPECT_EQ(sha256Hex(::tvn::test::readThroughLayout(source, layout, f.size)), sha256Hex(expected))
            << rel;
        ++files;
    }
    EXPECT_GT(files, 0u);
}

// A fragmented, a sparse and a preallocated file written by the kernel, where it
// allows a loop mount. That needs root: an ordinary user's run makes nothing and
// keeps no reason, so that a root run in the same tree still makes the image.
inline const XfsMountedImage& xfsMountedImage() {
    namespace fs = std::filesystem;
    static const XfsMountedImage built = [] {
        XfsMountedImage im;
        if (!runsAsRoot()) {
            im.problem = "writing an XFS image through a loop mount needs root";
            return im;
        }
        const fs::path dir = sharedFixture("xfs-mounted-v1", [](const fs::path& out) {
            writeFile(out / "mount-problem.txt", buildMountedImage(out));
        });
        im.problem = readFile(dir / "mount-problem.txt");
        if (im.problem.empty()) {
            im.image = dir / "mounted.img";
            im.expected = dir / "expected";
        }
        return im;
    }();
    return built;
}

}  // namespace tvn::test
