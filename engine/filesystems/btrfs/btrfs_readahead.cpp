// Read-ahead of the Btrfs reader: the trees a walk reads, announced to the
// image source level by level, and their leaves fetched in windows in image
// order.
#include <algorithm>

#include "filesystems/btrfs/btrfs_internal.h"
#include "filesystems/common/read_ahead.h"
#include "util/bytes.h"
#include "util/cancel.h"
#include "util/errors.h"

namespace tvn::btrfs {

namespace {

// Blocks listed over both trees: 4 GiB of 16 KiB blocks, whose list of leaves
// takes about 12 MiB.
constexpr std::size_t kMaxAnnouncedBlocks = 262'144;
// How many times over the windows may fetch the listed leaves.
constexpr std::size_t kWindowPasses = 4;

}  // namespace

void Filesystem::announceTrees() {
    leafOrders_.clear();
    leafPlaces_.clear();
    windowBlocks_ = 0;
    std::size_t announced = 0;
    for (const std::uint64_t id : {defaultSubvolume_, kExtentTreeId}) {
        std::vector<std::uint64_t> level;
        std::uint8_t depth = 0;
        unlessDamaged([&] {
            const TreeRoot root = tree(id);
            level.push_back(root.block);
            depth = root.level;
        });
        for (; !level.empty() && depth > 0; --depth) {
            // Nodes above the leaves are few: the source decodes them ahead, and
            // they are read (and kept) for their children.
            std::vector<BadRegion> ranges;
            for (const std::uint64_t address : level) {
                if (nodes_.contains(address)) continue;
                unlessDamaged([&] {
                    const Chunk& c = chunk(address, nodeSize_, 0x6, "tree block");
                    const std::uint64_t offset = address - c.logicalStart + c.stripes.front();
                    if (rangeInside(offset, nodeSize_, volume_.length))
                        ranges.push_back({volume_.offset + offset, nodeSize_});
                });
            }
            unlessDamaged([&] { source_.willRead(unionAllocatedRanges(std::move(ranges))); });
            std::vector<std::uint64_t> below;
            for (const std::uint64_t address : level) {
                throwIfCancelled("reading Btrfs tree");
                unlessDamaged([&] {
                    Walk state;
                    const std::shared_ptr<const Node> node =
                        readNode(address, depth, state, std::nullopt, std::nullopt);
                    for (std::uint32_t i = 0; i < node->items && announced < kMaxAnnouncedBlocks;
                         ++i, ++announced) {
                        const std::byte* p =
                            node->bytes.data() + tree_block::kHeaderSize + tree_block::kKeyPointerSize * i;
                        below.push_back(loadLe64(p + tree_block::kKeyPointerChild));
                    }
                });
            }
            level = std::move(below);
        }
        // The leaves are not announced: a large tree's leaves outgrow what the
        // source keeps ahead, and those it drops cost a frame decoded again
        // each. The walk fetches them a window at a time instead.
        if (depth != 0 || level.empty()) continue;
        const auto tree = static_cast<std::uint32_t>(leafOrders_.size());
        for (std::size_t i = 0; i < level.size(); ++i)
            leafPlaces_.try_emplace(level[i], tree, static_cast<std::uint32_t>(i));
        leafOrders_.push_back(std::move(level));
    }
    unlessDamaged([&] { gatherAllocatedExtents(); });
}

void Filesystem::loadLeavesAround(std::uint64_t address) {
    const auto place = leafPlaces_.find(address);
    // A walk that jumps about the tree would fetch a window per leaf it needs:
    // past a few times the listed leaves, the walk reads them one by one.
    if (place == leafPlaces_.end() || windowBlocks_ > kWindowPasses * leafPlaces_.size()) return;
    const std::vector<std::uint64_t>& order = leafOrders_[place->second.first];
    const std::size_t at = place->second.second;
    // Three quarters of the cache, so that the inner nodes and the leaves the
    // walk stands in stay; an eighth of it behind, for a walk that steps back.
    const std::size_t window = std::max<std::uint64_t>(1, nodes_.maxBytes() / 4 * 3 / nodeSize_);
    const std::size_t first = at - std::min(at, window / 8);
    const std::size_t end = std::min(order.size(), first + window);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> wanted;  // (image offset, address)
    for (std::size_t i = first; i < end; ++i) {
        const std::uint64_t leaf = order[i];
        if (nodes_.contains(leaf)) continue;
        unlessDamaged([&] {
            const Chunk& c = chunk(leaf, nodeSize_, 0x6, "tree block");
            wanted.emplace_back(leaf - c.logicalStart + c.stripes.front(), leaf);
        });
    }
    std::sort(wanted.begin(), wanted.end());
    // When one window holds the whole tree, an archive decodes its frames ahead,
    // several at a time. A larger tree's windows are not announced: the source
    // keeps a quarter of its memory for what it decodes ahead, and what it drops
    // of a window would be decoded a second time by the reads.
    if (first == 0 && end == order.size()) {
        std::vector<BadRegion> ranges;
        for (const auto& entry : wanted)
            if (rangeInside(entry.first, nodeSize_, volume_.length))
                ranges.push_back({volume_.offset + entry.first, nodeSize_});
        unlessDamaged([&] { source_.willRead(unionAllocatedRanges(std::move(ranges))); });
    }
    windowBlocks_ += wanted.size();
    for (const auto& entry : wanted) {
        throwIfCancelled("reading Btrfs tree");
        unlessDamaged([&] { fetchNode(entry.second); });
    }
}

}  // namespace tvn::btrfs
