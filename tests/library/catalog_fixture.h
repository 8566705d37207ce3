#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "archive/digest.h"
#include "archive/file_inventory.h"
#include "archive/sha256_inventory.h"
#include "image/image_catalog.h"
#include "support/test_support.h"
#include "verify/archive_fixture.h"

namespace tvn::test {

// A small finished archive (one chunk of a few KiB, no recovery data) whose
// archive ID depends on `seed` only: two calls with one seed give two copies of
// one archive, whatever their folders and labels.
inline FixtureArchive makeSmallArchive(const std::filesystem::path& dir, std::uint32_t seed,
                                       const std::string& label = "fixture disk") {
    FixtureArchiveOptions options;
    options.chunks = {DataKind::text};
    options.chunkRawBytes = 8192;
    options.frameSpan = 8192;
    options.recoveryData = false;
    options.frameIndex = false;
    options.seed = seed;
    FixtureArchive archive = makeFixtureArchive(dir, options);
    if (label != archive.manifest.label) {
        archive.manifest.label = label;
        writeManifest(dir, archive.manifest);
        writeArchiveSha256(dir);
    }
    return archive;
}

inline std::string contentSha(const std::string& content) {
    return Sha256::hashHex(content.data(), content.size());
}

// files.sha256 listing each path with the SHA-256 of "content of " + path.
inline std::string inventoryText(const std::vector<std::string>& paths) {
    std::string text;
    for (const std::string& path : paths)
        text += formatFileInventoryLine(contentSha("content of " + path), path);
    return text;
}

inline void writeInventory(const std::filesystem::path& archive, const std::vector<std::string>& paths,
                           bool partial = false) {
    writeFile(archive / kFileInventoryFilename, inventoryText(paths));
    if (partial) writeFile(archive / kFileInventorySkippedFilename, "Some entries were not indexed.\n");
}

struct CatalogFile {
    std::uint32_t volume = 1;
    std::string path;
    std::string state = "intact";
    std::uint64_t size = 0;
    std::string kind = "file";
};

// image-files.tsv for the archive's image, listed in MANIFEST.sha256 so that the
// archive trusts it.
inline void writeImageCatalogFile(const std::filesystem::path& archive, const FixtureArchive& fixture,
                                  const std::vector<CatalogFile>& files, bool partial = false) {
    ImageCatalog catalog;
    catalog.imageSha256 = fixture.manifest.raw_image_sha256;
    catalog.partial = partial;
    if (partial) catalog.issues.push_back({2, "unsupported filesystem", "volume could not be read"});
    for (const CatalogFile& file : files) {
        ImageCatalogEntry entry;
        entry.volume = file.volume;
        entry.filesystem = "FAT32";
        entry.path = file.path;
        entry.kind = file.kind;
        entry.recoverability = fileStateNamed(file.state).value();
        entry.size = file.size;
        if (file.state != "intact") entry.note = "lies on unreadable sectors";
        if (file.state == "partial") entry.gapBytes = 1;  // size must be 2 or more
        if (file.state == "missing") entry.gapBytes = file.size;
        catalog.entries.push_back(entry);
    }
    writeFile(archive / kImageCatalogFilename, serializeImageCatalog(catalog));
    writeArchiveSha256(archive);
}

}  // namespace tvn::test
