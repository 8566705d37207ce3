#pragma once

#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace tvn::test {

// The folder in which to make a source tree that a format's tool copies into
// an image (mkfs.btrfs --rootdir): such a tool takes the order of the tree's
// inodes, or the order its folders list their names, as the order of what it
// writes, and so where each item lands. A disk file system gives a new file the
// lowest free number of its group, which other tests' deleted files leave
// anywhere, and lists a folder in an order of its own hash; a tmpfs numbers
// files in the order they are made and lists them so. The tree is made on
// /dev/shm where it is a tmpfs with `room` free, else in `fallback` (a test
// that edits an image at a place the layout decides may then meet another
// layout, and should check for the same things on every one); the folder made
// there goes with the object. TVN_TREE_FOLDER names another folder to make it
// in: scripts/fixture-layout-loop makes trees on a disk with holes in its
// inode numbers there, to show that the tests pass on any layout.
class OrderedTree {
public:
    explicit OrderedTree(const std::filesystem::path& fallback, unsigned long long room = 32ull << 20) {
        const char* given = std::getenv("TVN_TREE_FOLDER");
        const bool elsewhere = given != nullptr && *given != '\0';
        std::string name = std::string(elsewhere ? given : "/dev/shm") + "/tvn-tree.XXXXXX";
        struct statfs info {};
        const bool tmpfs = !elsewhere && ::statfs("/dev/shm", &info) == 0 && info.f_type == TMPFS_MAGIC &&
                           ::access("/dev/shm", W_OK) == 0 &&
                           static_cast<unsigned long long>(info.f_bavail) * info.f_bsize >= room;
        if ((elsewhere || tmpfs) && ::mkdtemp(name.data()) != nullptr) {
            made_ = name;
            path_ = made_ / "src";
        } else {
            path_ = fallback;
        }
        std::filesystem::create_directories(path_);
    }
    ~OrderedTree() {
        std::error_code ec;
        if (!made_.empty()) std::filesystem::remove_all(made_, ec);
    }
    OrderedTree(const OrderedTree&) = delete;
    OrderedTree& operator=(const OrderedTree&) = delete;

    // An empty folder to make the tree in.
    const std::filesystem::path& path() const { return path_; }
    // Whether it lies apart from the fallback (then copy it there if it is kept).
    bool ordered() const { return !made_.empty(); }

private:
    std::filesystem::path made_;
    std::filesystem::path path_;
};

}  // namespace tvn::test
