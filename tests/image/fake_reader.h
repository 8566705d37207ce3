#pragma once

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "filesystems/reader.h"
#include "util/errors.h"

namespace tvn::test {

// An extent of image bytes.
inline FileExtent imageExtent(std::uint64_t imageOffset, std::uint64_t fileOffset, std::uint64_t length) {
    FileExtent e;
    e.imageOffset = imageOffset;
    e.fileOffset = fileOffset;
    e.length = length;
    return e;
}

// A filesystem reader over a tree declared in the test: every entry's record,
// children, layout, named streams and receipt fields are given directly, so a
// test can hand extraction any layout (resident data, image extents, holes,
// unavailable pieces, gaps, decoders, short extents) and any hostile tree.
class FakeReader : public FilesystemReader {
public:
    struct Entry {
        ImageFile file;
        std::vector<std::string> childPaths;
        std::vector<ImageFile> extraChildren;  // records listed but not in the tree
        FileLayout layout;
        std::vector<ImageFile> streams;
        std::map<std::string, FileLayout> streamLayouts;
    };

    FakeReader() {
        ImageFile root;
        root.directory = true;
        root.id = 1;
        entries_[""].file = root;
    }

    ImageFile& addDirectory(const std::string& path, std::uint64_t id) {
        ImageFile f;
        f.path = path;
        f.directory = true;
        f.id = id;
        return add(f);
    }
    ImageFile& addFile(const std::string& path, std::uint64_t size, FileLayout layout = {}) {
        ImageFile f;
        f.path = path;
        f.size = size;
        f.id = nextId_++;
        f.modifiedUnixSeconds = 1'700'000'000;
        entries_[path].layout = std::move(layout);
        return add(f);
    }
    void addStream(const std::string& owner, const std::string& name, std::uint64_t size, FileLayout layout) {
        ImageFile s;
        s.path = owner;
        s.size = size;
        s.streamName = name;
        entries_.at(owner).streams.push_back(s);
        entries_.at(owner).streamLayouts[name] = std::move(layout);
    }
    // Lists a record as a child of parent without adding it to the tree (aliases).
    void addChildRecord(const std::string& parent, const ImageFile& child) {
        entries_.at(parent).extraChildren.push_back(child);
    }
    Entry& entry(const std::string& path) { return entries_.at(path); }
    // list of the directory at path throws a ToolError with this text.
    void failList(const std::string& path, const std::string& message) { listFailures_[path] = message; }
    // A file with this id has a layout that throws "damaged extent tree".
    static constexpr std::uint64_t kFailingLayout = 999'999;

    std::vector<ReceiptField> receipt;  // replaces the default when set
    bool useReceipt = false;

    ImageFile find(const std::string& path) override { return entries_.at(normalizeImagePath(path)).file; }
    std::vector<ImageFile> list(const ImageFile& directory) override {
        if (const auto failure = listFailures_.find(directory.path); failure != listFailures_.end())
            throw ToolError(failure->second);
        const auto it = entries_.find(directory.path);
        if (it == entries_.end()) return {};
        const auto& e = it->second;
        std::vector<ImageFile> out;
        for (const auto& p : e.childPaths) out.push_back(entries_.at(p).file);
        out.insert(out.end(), e.extraChildren.begin(), e.extraChildren.end());
        return out;
    }
    FileLayout layout(const ImageFile& file) override {
        if (!file.unsupportedReason.empty()) throw std::logic_error("layout asked of an unsupported entry");
        if (file.id == kFailingLayout) throw ToolError("damaged extent tree");
        auto& e = entries_.at(file.path);
        return file.streamName.empty() ? e.layout : e.streamLayouts.at(file.streamName);
    }
    std::vector<ImageFile> namedStreams(const ImageFile& file) override {
        const auto it = entries_.find(file.path);
        return it == entries_.end() ? std::vector<ImageFile>{} : it->second.streams;
    }
    std::vector<BadRegion> allocatedRanges() override { return {}; }
    std::string name() const override { return "fakefs"; }
    std::vector<ReceiptField> receiptFields(const ImageFile& file) const override {
        if (useReceipt) return receipt;
        return {{"modified_unix_seconds", std::to_string(file.modifiedUnixSeconds)}};
    }

private:
    ImageFile& add(const ImageFile& f) {
        const auto slash = f.path.rfind('/');
        const std::string parent = slash == std::string::npos ? "" : f.path.substr(0, slash);
        entries_.at(parent).childPaths.push_back(f.path);
        entries_[f.path].file = f;
        return entries_[f.path].file;
    }

    std::map<std::string, Entry> entries_;
    std::map<std::string, std::string> listFailures_;
    std::uint64_t nextId_ = 1000;
};

// A decoder whose bytes are a pattern of the offset, or a wrong length on request.
class PatternDecoder : public ExtentDecoder {
public:
    explicit PatternDecoder(std::uint64_t extra = 0) : extra_(extra) {}
    std::vector<std::byte> read(std::uint64_t offset, std::uint64_t length) override {
        std::vector<std::byte> out(length + extra_);
        for (std::uint64_t i = 0; i < out.size(); ++i) out[i] = byteAt(offset + i);
        return out;
    }
    static std::byte byteAt(std::uint64_t decodedOffset) { return std::byte(0x40 + decodedOffset % 23); }

private:
    std::uint64_t extra_;
};

}  // namespace tvn::test
