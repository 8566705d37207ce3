#pragma once

// A disc whose folder dir/ holds numbered files, each holding its own name and
// a line end, and that folder's listing through a reader: for tests that
// damage one record and check that only what it held is lost.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "filesystems/ext/ext_fixture.h"
#include "filesystems/file_image_source.h"
#include "filesystems/reader.h"

namespace tvn::test {

inline std::string numberedFile(int i) { return "file-number-" + std::to_string(100 + i) + ".txt"; }

// Every numbered file by name, with its contents.
inline std::map<std::string, std::string> numberedFiles(int count) {
    std::map<std::string, std::string> files;
    for (int i = 0; i < count; ++i) files[numberedFile(i)] = numberedFile(i) + "\n";
    return files;
}

// Writes src/dir/ with `count` numbered files under `dir`; returns src.
inline std::filesystem::path writeNumberedTree(const std::filesystem::path& dir, int count) {
    std::filesystem::create_directories(dir / "src" / "dir");
    for (int i = 0; i < count; ++i) writeFile(dir / "src" / "dir" / numberedFile(i), numberedFile(i) + "\n");
    return dir / "src";
}

// <fixture>/disc.iso, made once per build tree by `tool` (its arguments up to
// the output's "-o") from a tree of `count` numbered files.
inline std::filesystem::path numberedDisc(const std::string& fixture, std::vector<std::string> tool,
                                          int count) {
    return sharedFixture(fixture,
                         [&](const std::filesystem::path& dir) {
                             const std::filesystem::path src = writeNumberedTree(dir, count);
                             tool.insert(tool.end(), {"-o", (dir / "disc.iso").string(), src.string()});
                             mustRun(tool);
                         }) /
           "disc.iso";
}

struct FolderListing {
    std::map<std::string, std::string> files;  // name in dir/ to contents, or "(reason)" when unextractable
    std::map<std::string, FileState> states;   // name in dir/ to its layout's state, for those extractable
    std::string note;                          // the reader's browseNote
    std::vector<std::string> issues;           // the reader's volumeIssues
    FileLayout folder;                         // dir/'s own layout once listed: its state and detail
};

// dir/ of the volume that is the whole image, read through `driver`.
inline FolderListing listNumberedFolder(const FilesystemDriver& driver, std::vector<std::byte> image,
                                        std::vector<BadRegion> gaps = {}) {
    MemoryImageSource source(std::move(image), std::move(gaps));
    ImageVolume v;
    v.number = 1;
    v.length = source.size();
    const auto reader = driver.open(source, v);
    FolderListing out;
    const ImageFile dir = reader->find("dir");
    for (const ImageFile& f : reader->list(dir)) {
        const std::string name = f.path.substr(4);
        if (!f.unsupportedReason.empty()) {
            out.files[name] = "(" + f.unsupportedReason + ")";
            continue;
        }
        const FileLayout layout = reader->layout(f);
        out.states[name] = layout.state;
        const auto bytes = ::tvn::test::readThroughLayout(source, layout, f.size);
        out.files[name] = std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    out.folder = reader->layout(dir);
    out.note = reader->browseNote();
    out.issues = reader->volumeIssues();
    return out;
}

}  // namespace tvn::test
