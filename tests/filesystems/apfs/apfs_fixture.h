/*
 * Builds APFS disk images with mkapfs and ApfsBuilder, and gives the tests the contents they
 * should read back. apfsImages() is the way in: its first call has the images ready, fills in
 * their paths and the table of contents, and later calls return the same object. File contents are
 * written down twice, in buildApfsImages() and in apfsExpectedContents(), so both have to change
 * together. apfsContents() turns a layout from the reader into bytes to compare with that table.
 */
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "filesystems/apfs/apfs_builder.h"
#include "filesystems/apfs/apfs_reader.h"
#include "filesystems/ext/ext_fixture.h"

namespace tvn::test {

// Containers made once per build tree: an empty one straight from mkapfs, a
// populated one with three volumes and two checkpoints, and one holding files
// compressed into their resource forks. `expected` maps reader paths to contents.
struct ApfsImages {
    std::filesystem::path dir;
    std::filesystem::path empty;
    std::filesystem::path data;
    std::filesystem::path packed;
    std::filesystem::path wide;  // 3,000 files: object maps and trees of three levels
    std::map<std::string, std::string> expected;
};

inline std::string patterned(std::size_t size, unsigned seed) {
    std::string s(size, '\0');
    // i * 7 alone repeats every 256 bytes, so all 4096-byte blocks would look alike and one read
    // from the wrong place would pass; the i / 1000 term sets neighbours apart. With seed 1, byte
    // 0 is 13 and byte 1000 is 7014 & 0xFF = 102.
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + seed * 13 + i / 1000) & 0xFF);
    return s;
}

// Random-looking bytes that zlib cannot shrink, so chunks are stored raw.
inline std::string noisy(std::size_t size, unsigned seed) {
    std::string s(size, '\0');
    // The shifts below turn a zero state into zero for good, so the seed must not equal this
    // constant.
    std::uint32_t x = 0x9E3779B9u ^ seed;
    for (auto& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x & 0xFF);
    }
    return s;
}

// Keys are paths as the reader lists them; two volumes are named Data, hence the slot in their
// folder names. The symbolic link and the files of the wide image are left out, so tests check
// those on their own.
inline std::map<std::string, std::string> apfsExpectedContents() {
    std::string sparse(2 << 20, '\0');
    std::fill(sparse.begin(), sparse.begin() + 5000, 'a');
    std::fill(sparse.begin() + (1 << 20), sparse.begin() + (1 << 20) + 4096, 'b');
    std::map<std::string, std::string> m{
        {"Data (volume 0)/hello.txt", "hello world\n"},
        {"Data (volume 0)/docs/big.bin", patterned(300'000, 1)},
        {"Data (volume 0)/docs/sparse.bin", sparse},
        {"Data (volume 0)/attrs.txt", "with attributes\n"},
        {"Data (volume 0)/c3.txt", std::string(20'000, 'z') + "end"},
        {"Data (volume 0)/c3raw.txt", "stored as is"},
        {"Packed/c3stream.bin", noisy(6000, 6)},
        {"Data (volume 0)/empty", ""},
        {"Second/Readme", "second volume\n"},
        {"Second/A.txt", "upper"},
        {"Second/a.txt", "lower"},
        {"Data (volume 2)/note", "a second volume named Data\n"},
        {"Packed/c4.bin", patterned(300'000, 2)},
        {"Packed/c4raw.bin", noisy(70'000, 3)},
        {"Packed/c4tiny.txt", "tiny"},
        {"Packed/plain.txt", "not compressed\n"},
    };
    for (int i = 0; i < 150; ++i)
        m["Data (volume 0)/docs/many/f" + std::to_string(i) + ".txt"] = "file " + std::to_string(i);
    return m;
}

inline void makeContainer(const std::filesystem::path& image, const std::string& size,
                          const std::string& label) {
    mustRun({"truncate", "-s", size, image.string()});
    mustRun({"mkapfs", "-L", label, image.string()});
}

inline void buildApfsImages(const std::filesystem::path& dir) {
    makeContainer(dir / "empty.img", "128M", "MyVol");

    // Three volumes need a container of at least 1 GiB + 1 (one per 512 MiB).
    makeContainer(dir / "data.img", "1536M", "Data");
    {
        ApfsBuilder b(dir / "data.img");
        // The first argument is the volume's slot, the second the parent folder's inode number; 2
        // is the root directory of an APFS volume.
        const auto docs = b.mkdir(0, 2, "docs");
        b.addFile(0, 2, "hello.txt", "hello world\n");
        b.addFile(0, docs, "big.bin", patterned(300'000, 1));
        // The 5,000 bytes at the start take two 4096-byte blocks, so the first hole begins at 8192
        // and not at 5000.
        b.addFile(0, docs, "sparse.bin", 2 << 20,
                  {{0, std::string(5000, 'a')}, {1 << 20, std::string(4096, 'b')}});
        const auto attrs = b.addFile(0, 2, "attrs.txt", "with attributes\n");
        b.addXattr(0, attrs, "user.small", "tiny value");
        b.addXattr(0, attrs, "com.apple.ResourceFork", patterned(10'000, 4), true);
        b.addCompressed(0, 2, "c3.txt", std::string(20'000, 'z') + "end", 3);
        b.addCompressed(0, 2, "c3raw.txt", "stored as is", 3, true);
        b.addFile(0, 2, "empty", "");
        b.addSymlink(0, 2, "link", "hello.txt");
        const auto many = b.mkdir(0, docs, "many");
        for (int i = 0; i < 150; ++i)
            b.addFile(0, many, "f" + std::to_string(i) + ".txt", "file " + std::to_string(i));
        // A.txt and a.txt differ in case alone, so this volume has to be case-sensitive.
        const auto second = b.addVolume("Second", true);
        b.addFile(second, 2, "Readme", "second volume\n");
        b.addFile(second, 2, "A.txt", "upper");
        b.addFile(second, 2, "a.txt", "lower");
        const auto third = b.addVolume("Data");
        b.addFile(third, 2, "note", "a second volume named Data\n");
        b.write();
        // Comes after write(), so that a reader finds an older and a newer checkpoint and has to
        // choose.
        b.addCheckpoint();
    }

    makeContainer(dir / "packed.img", "128M", "Packed");
    {
        ApfsBuilder b(dir / "packed.img");
        b.addCompressed(0, 2, "c4.bin", patterned(300'000, 2), 4);
        b.addCompressed(0, 2, "c4raw.bin", noisy(70'000, 3), 4, true);
        b.addCompressed(0, 2, "c4tiny.txt", "tiny", 4);
        // Too long to embed: the attribute keeps its payload in a stream of its own.
        b.addCompressed(0, 2, "c3stream.bin", noisy(6000, 6), 3, true);
        b.addFile(0, 2, "plain.txt", "not compressed\n");
        b.write();
    }

    makeContainer(dir / "wide.img", "512M", "Wide");
    {
        ApfsBuilder b(dir / "wide.img");
        for (int d = 0; d < 3; ++d) {
            const auto folder = b.mkdir(0, 2, "d" + std::to_string(d));
            // The content follows from the path, d2/f17 holding 2017, so a test needs no table for
            // these files.
            for (int f = 0; f < 1000; ++f)
                b.addFile(0, folder, "f" + std::to_string(f), std::to_string(d * 1000 + f));
        }
        b.write();
    }
}

inline const ApfsImages& apfsImages() {
    static const ApfsImages* built = [] {
        auto* im = new ApfsImages;
        // The images are made once per build tree, so a change to what buildApfsImages() writes
        // needs a new name here, or a tree that has the old images would go on using them.
        im->dir =
            sharedFixture("apfs-images-v7", [](const std::filesystem::path& dir) { buildApfsImages(dir); });
        im->empty = im->dir / "empty.img";
        im->data = im->dir / "data.img";
        im->packed = im->dir / "packed.img";
        im->wide = im->dir / "wide.img";
        im->expected = apfsExpectedContents();
        return im;
    }();
    return *built;
}

// A file's bytes as extraction writes them, decoders included.
inline std::string apfsContents(ImageSource& source, const FileLayout& layout, std::uint64_t size) {
    std::string out(reinterpret_cast<const char*>(layout.residentData.data()), layout.residentData.size());
    // Extents are appended in list order and fileOffset is not looked at, so a range left out of
    // the list would shift the bytes after it.
    for (const auto& e : layout.extents) {
        if (e.decoder) {
            for (std::uint64_t done = 0; done < e.length;) {
                const std::uint64_t piece = std::min<std::uint64_t>(e.length - done, 1 << 20);
                const auto bytes = e.decoder->read(done, piece);
                out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
                done += piece;
            }
        } else if (e.zero || e.unavailable) {
            out.append(e.length, '\0');
        } else {
            const auto bytes = source.read(e.imageOffset, e.length, true);
            out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        }
    }
    // The result has the asked size whatever the layout held: a block's tail is cut, a shortfall
    // filled with zeros. Callers therefore have to compare bytes, not lengths.
    out.resize(size, '\0');
    return out;
}

// A sparse copy of an image for a test that damages it.
inline std::filesystem::path damagedCopy(const std::filesystem::path& image, const std::string& name) {
    const auto dir = test::processScratch() / "apfs-damage";
    std::filesystem::create_directories(dir);
    const auto copy = dir / name;
    // A second call with the same name in one process replaces the first copy, so tests need names
    // of their own.
    std::filesystem::remove(copy);
    mustRun({"cp", "--sparse=always", image.string(), copy.string()});
    return copy;
}

}  // namespace tvn::test
