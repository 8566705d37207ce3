#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "filesystems/btrfs/btrfs_reader.h"
#include "filesystems/ext/ext_fixture.h"
#include "support/ordered_tree.h"
#include "support/runs_as_root.h"
#include "util/bytes.h"
#include "util/crc32c.h"

namespace tvn::test {

// The images make_btrfs_images.sh makes with mkfs.btrfs --rootdir, built once
// per build tree.
struct BtrfsImages {
    std::filesystem::path dir;
    std::filesystem::path src;

    std::filesystem::path image(const std::string& name) const { return dir / (name + ".img"); }
};

inline const BtrfsImages& btrfsImages() {
    static const BtrfsImages images = [] {
        BtrfsImages im;
        im.dir = sharedFixture("btrfs-images-v5", [](const std::filesystem::path& out) {
            const OrderedTree tree(out / "src");
            mustRun({"bash", std::string(TVN_SOURCE_DIR) + "/tests/filesystems/btrfs/make_btrfs_images.sh",
                     out.string(), "rootdir", tree.path().string()});
        });
        im.src = im.dir / "src";
        return im;
    }();
    return images;
}

// The images it makes through a loop mount ("compressed", "default-vol"), built
// once per build tree by root: an ordinary user's run makes none and keeps no
// reason, so that a root run in the same tree still makes them.
struct BtrfsKernelImages {
    std::filesystem::path dir;
    std::string noMount;  // why they are missing, or empty

    std::filesystem::path image(const std::string& name) const { return dir / (name + ".img"); }
};

inline const BtrfsKernelImages& btrfsKernelImages() {
    static const BtrfsKernelImages images = [] {
        BtrfsKernelImages im;
        if (!runsAsRoot()) {
            im.noMount = "making a Btrfs image through a loop mount needs root";
            return im;
        }
        im.dir = sharedFixture("btrfs-kernel-v1", [](const std::filesystem::path& out) {
            mustRun({"bash", std::string(TVN_SOURCE_DIR) + "/tests/filesystems/btrfs/make_btrfs_images.sh",
                     out.string(), "kernel"});
        });
        if (std::filesystem::exists(im.dir / "nomount")) im.noMount = readFile(im.dir / "nomount");
        return im;
    }();
    return images;
}

// The stored bytes of a name whose unsafe bytes the reader wrote as %XX.
inline std::string decodePercent(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// A copy of an image with `edit` applied to its bytes at `offset`.
template <typename Edit>
std::filesystem::path editedCopy(const std::filesystem::path& dir, const std::filesystem::path& image,
                                 const std::string& name, std::uint64_t offset, std::size_t length,
                                 Edit edit) {
    const auto copy = dir / name;
    mustRun({"cp", "--sparse=always", image.string(), copy.string()});
    std::fstream f(copy, std::ios::in | std::ios::out | std::ios::binary);
    std::string bytes(length, '\0');
    f.seekg(static_cast<std::streamoff>(offset));
    f.read(bytes.data(), static_cast<std::streamsize>(length));
    edit(reinterpret_cast<std::byte*>(bytes.data()));
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(bytes.data(), static_cast<std::streamsize>(length));
    return copy;
}

// A copy whose CRC-32C superblock (the primary, or the copy at byte `at`) is
// changed by `edit` and checksummed again.
template <typename Edit>
std::filesystem::path superblockEdited(const std::filesystem::path& dir, const std::filesystem::path& image,
                                       const std::string& name, Edit edit, std::uint64_t at = 65'536) {
    return editedCopy(dir, image, name, at, 4'096, [&](std::byte* s) {
        edit(s);
        storeLe32(s, crc32c(s + 32, 4'096 - 32));
    });
}

}  // namespace tvn::test
