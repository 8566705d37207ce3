#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "filesystems/reader.h"

namespace tvn {

// The catalogue of every directory, file and named stream inside the
// filesystems of an archived image, kept as image-files.tsv in the archive.

struct ImageCatalogEntry {
    std::uint32_t volume = 0;  // the ImageVolume number, 1 to 256
    std::string filesystem;    // the reader's name() ("FAT32"), not the probe name
    std::string path;          // empty for a volume's root
    std::string stream;        // non-empty exactly for kind "stream"
    std::string kind;          // "directory", "file" or "stream"
    FileState recoverability = FileState::intact;
    std::string note;  // the layout's detail or the error; empty when intact
    std::uint64_t size = 0;
    std::uint64_t gapBytes = 0;  // bytes whose data lies on unreadable image bytes
};

// A volume that could not be catalogued.
struct ImageCatalogIssue {
    std::uint32_t volume = 0;
    std::string path;  // the volume's filesystem text ("unsupported filesystem")
    std::string message;
};

struct ImageCatalog {
    std::string imageSha256;  // 64 lower-case hex digits
    std::vector<ImageCatalogEntry> entries;
    std::vector<ImageCatalogIssue> issues;
    bool partial = false;  // some issue, or some metadata-only entry
};

inline constexpr const char* kImageCatalogFilename = "image-files.tsv";
// The most entries a catalogue lists, and an extraction walks.
inline constexpr std::size_t kMaxImageCatalogEntries = 2'000'000;
inline constexpr const char* kImageCatalogUnavailableFilename = "image-catalog-unavailable.txt";

// Walks every volume of the image depth-first (a directory, its named streams,
// then each child with everything below it). A volume that cannot be opened
// becomes an issue; an entry that cannot be read becomes metadata-only with
// the reason. Throws only when volume discovery fails, and on cancellation.
ImageCatalog buildImageCatalog(ImageSource& source, std::uint32_t sectorSize, const std::string& imageSha256);

// The catalogue of an archive's image, read straight from its chunks, which are
// hashed beside the walk: it is returned once every hash matched. When one
// does not, what was built is dropped and the walk runs again on a source that
// hashes each chunk before serving its bytes, so that a damaged archive gives
// exactly what such a source gives. Throws as ArchiveImageSource's constructor
// and buildImageCatalog do.
ImageCatalog catalogArchiveImage(const std::filesystem::path& archiveDirectory);

// The text of image-files.tsv. Throws "image catalog requires an image SHA-256",
// "image catalog exceeds size limit".
std::string serializeImageCatalog(const ImageCatalog& catalog);

// The strict reader of image-files.tsv text: every row checked against the
// catalogue's invariants. Throws ToolError naming what is wrong.
ImageCatalog parseImageCatalog(std::string_view text);

// The archive's image-files.tsv, trusted only when it matches its line in
// MANIFEST.sha256 and describes the manifest's image.
ImageCatalog readImageCatalog(const std::filesystem::path& archiveDirectory);

// The two halves of refreshImageCatalog, for a caller that runs the worker
// while it writes other files: the worker's run, which only reads the archive
// (its manifest and chunks), with its checked output; and the installation of
// that output as image-files.tsv with its MANIFEST.sha256 line, removing
// image-catalog-unavailable.txt.
struct ImageCatalogRun {
    std::string text;  // image-files.tsv as the worker printed it
    ImageCatalog catalog;
};
ImageCatalogRun runImageCatalogWorker(const std::filesystem::path& archiveDirectory,
                                      const std::filesystem::path& enginePath);
void installImageCatalog(const std::filesystem::path& archiveDirectory, const ImageCatalogRun& run);

// Builds a new catalogue in a child run of `catalog-files` as the invoking user
// (a crafted volume is never parsed by a root process), checks it and installs it
// as image-files.tsv with its MANIFEST.sha256 line; removes
// image-catalog-unavailable.txt. A failure leaves the archive as it was.
ImageCatalog refreshImageCatalog(const std::filesystem::path& archiveDirectory,
                                 const std::filesystem::path& enginePath,
                                 const std::function<void(std::uint64_t)>& progress);

namespace detail {
// What a catalogue may still take, shared by the volumes of one image: by
// default its entry limit, and its size limit less room for issues and trailer.
struct CatalogBudget {
    CatalogBudget();
    std::uint64_t entries;
    std::uint64_t bytes;  // of entry rows
};

// Appends the entries of one volume, walked from the reader's root, to the
// catalogue, then the reader's volume issues; the root's own failures escape to
// the caller. Where the budget runs out, the entries listed so far stay, an
// issue names the folder whose listing was cut short, and the catalogue is
// partial.
void catalogVolume(ImageCatalog& catalog, FilesystemReader& reader, std::uint32_t volume);
void catalogVolume(ImageCatalog& catalog, FilesystemReader& reader, std::uint32_t volume,
                   CatalogBudget& budget);
}  // namespace detail

}  // namespace tvn
