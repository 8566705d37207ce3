// Read-ahead hints of the Btrfs reader: the trees a walk reads, announced to
// the image source level by level.
#include <algorithm>

#include "filesystems/btrfs/btrfs_internal.h"
#include "filesystems/common/read_ahead.h"
#include "util/bytes.h"
#include "util/cancel.h"
#include "util/errors.h"

namespace tvn::btrfs {

namespace {

// As many blocks as one walk may visit.
constexpr std::size_t kMaxAnnouncedBlocks = 65'536;

}  // namespace

void Filesystem::announceTrees() {
    std::vector<std::pair<std::uint64_t, std::uint8_t>> level;  // (logical address, level)
    for (const std::uint64_t id : {defaultSubvolume_, kExtentTreeId}) {
        unlessDamaged([&] {
            const TreeRoot root = tree(id);
            level.emplace_back(root.block, root.level);
        });
    }
    std::size_t announced = 0;
    while (!level.empty()) {
        std::vector<BadRegion> ranges;
        for (const auto& entry : level) {
            const std::uint64_t address = entry.first;
            if (nodes_.contains(address)) continue;
            unlessDamaged([&] {
                const Chunk& c = chunk(address, nodeSize_, 0x6, "tree block");
                const std::uint64_t offset = address - c.logicalStart + c.stripes.front();
                if (rangeInside(offset, nodeSize_, volume_.length))
                    ranges.push_back({volume_.offset + offset, nodeSize_});
            });
        }
        source_.willRead(ranges);
        // Nodes above the leaves are read (and kept) for their children; the
        // leaves are left to the walk, from the pages now decoded.
        std::vector<std::pair<std::uint64_t, std::uint8_t>> below;
        for (const auto& entry : level) {
            const std::uint64_t address = entry.first;
            const std::uint8_t depth = entry.second;
            if (depth == 0) continue;
            throwIfCancelled("reading Btrfs tree");
            unlessDamaged([&] {
                Walk state;
                const std::shared_ptr<const Node> node =
                    readNode(address, depth, state, std::nullopt, std::nullopt);
                for (std::uint32_t i = 0; i < node->items && announced < kMaxAnnouncedBlocks;
                     ++i, ++announced) {
                    const std::byte* p =
                        node->bytes.data() + tree_block::kHeaderSize + tree_block::kKeyPointerSize * i;
                    below.emplace_back(loadLe64(p + tree_block::kKeyPointerChild),
                                       static_cast<std::uint8_t>(depth - 1));
                }
            });
        }
        level = std::move(below);
    }
}

}  // namespace tvn::btrfs
