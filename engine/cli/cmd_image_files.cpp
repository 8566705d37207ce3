/*
 * Lists or extracts files from a volume inside an archived image. Both commands pass through one
 * entry point that checks privileges, options and paths before the archive is opened, then part
 * ways. Browsing collects its findings in a callback that may run more than once and prints them
 * only afterwards. Extraction opens the image, finds the volume, opens a filesystem reader on it,
 * resolves the path and copies the selection out. The image source and the volume list must
 * outlive the reader and the references taken from them.
 */
#include "cli/cmd_image_files.h"

#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include "cli/option_readers.h"
#include "filesystems/reader.h"
#include "image/archive_image_source.h"
#include "image/checked_archive_read.h"
#include "image/extraction_plan.h"
#include "image/file_extraction.h"
#include "image/registry.h"
#include "image/volumes.h"
#include "util/elevation.h"
#include "util/errors.h"
#include "util/log.h"
#include "util/porcelain.h"
#include "util/system.h"
#include "util/text.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;

// The error text in parseOptions spells this limit out, so the two must change together.
constexpr std::uint64_t kMaxVolumeNumber = 256;

// The optionals keep "not given" apart from a given 0 or empty text, which the checks in
// parseOptions rely on.
struct ImageFilesOptions {
    std::optional<std::uint64_t> volume;
    std::optional<std::string> path;
    bool skipUnsupported = false;
};

// `first` is the index just after the positional words: 4 for extraction, 3 for browsing. When an
// option is repeated, the last value wins.
ImageFilesOptions parseOptions(const Words& words, std::size_t first, bool extract) {
    ImageFilesOptions options;
    const std::size_t count = words.size();
    for (std::size_t i = first; i < count; ++i) {
        if (argEq(words[i], "--volume")) {
            options.volume = requireU64(i, count, words);
        } else if (argEq(words[i], "--path")) {
            options.path = requireString(i, count, words);
        } else if (extract && argEq(words[i], "--skip-unsupported")) {
            // Recognised for extraction only; given to browse, it ends in the unknown argument
            // error below.
            options.skipUnsupported = true;
        } else {
            throw ToolError("unknown argument: " + words[i]);
        }
    }
    if (options.volume && (*options.volume == 0 || *options.volume > kMaxVolumeNumber))
        throw ToolError("volume number must be between 1 and 256");
    // Browse may have neither option, or a volume alone, which then shows the root. A path without
    // a volume is refused, as it would not say which filesystem is meant. Extraction needs both,
    // so later code can count on a volume being set.
    if ((options.path && !options.volume) || (extract && (!options.path || !options.volume)))
        throw ToolError("select --volume N and --path (use / for the root)");
    return options;
}

// The output may be neither the archive folder nor anything below it, also not
// through a link. A missing or unreadable archive folder fails here, naming it.
void refuseOutputInsideArchive(const fs::path& archive, const fs::path& output) {
    std::error_code error;
    // canonical() fails when the path does not exist, which is how a missing archive folder is
    // caught.
    const fs::path archiveCanonical = fs::canonical(archive, error);
    if (error)
        throwSystemError(static_cast<unsigned>(error.value()),
                         "cannot open archive folder " + pathToUtf8(archive));
    // The output folder usually does not exist yet, so the weak form is needed: it resolves links
    // in the part that exists and keeps the rest as written.
    fs::path p = fs::weakly_canonical(output, error);
    if (error)
        throwSystemError(static_cast<unsigned>(error.value()),
                         "cannot resolve extraction output folder " + pathToUtf8(output));
    // Climbs from the output to the filesystem root, comparing each level. With archive /d/a and
    // output /d/a/x/new, it tests /d/a/x/new and /d/a/x, then stops with an error at /d/a.
    while (true) {
        std::error_code ec;
        // equivalent() compares the identity of the folders, not their spelling. It reports an
        // error for paths that do not exist, hence the exists() test first.
        if (fs::exists(p, ec) && fs::equivalent(p, archiveCanonical, ec))
            throw ToolError("extraction output must be outside the archive");
        const fs::path parent = p.parent_path();
        // The root is its own parent, and a relative path runs out into an empty one; either ends
        // the climb with nothing found.
        if (parent == p || parent.empty()) return;
        p = parent;
    }
}

void listVolumes(const std::vector<ImageVolume>& volumes) {
    for (const auto& v : volumes) {
        porcelain::Event event("image-volume");
        event.field("number", static_cast<std::uint64_t>(v.number))
            .field("offset", v.offset)
            .field("length", v.length)
            .field("filesystem", v.filesystem);
        // These fields are left out of the event when empty, so a consumer must treat each as
        // possibly absent. The four fields above are always there.
        const std::pair<const char*, const std::string*> optional[] = {
            {"partition_scheme", &v.partitionScheme},
            {"partition_name", &v.partitionName},
            {"partition_guid", &v.partitionGuid},
            {"volume_label", &v.volumeLabel},
            {"volume_uuid", &v.volumeUuid}};
        for (const auto& [key, value] : optional) {
            if (!value->empty()) event.field(key, *value);
        }
        event.emit();
        if (porcelain::enabled()) continue;
        std::cout << v.number << "  " << v.filesystem << "  " << humanSize(v.length);
        // The volume label wins over the partition name: label "Data" on partition "p2" shows
        // [Data]. With both empty, no brackets are printed.
        const std::string& name = !v.volumeLabel.empty() ? v.volumeLabel : v.partitionName;
        if (!name.empty()) std::cout << "  [" << name << "]";
        if (!v.volumeUuid.empty()) std::cout << "  (" << v.volumeUuid << ")";
        std::cout << "\n";
    }
    std::cout.flush();
}

void listFolder(const std::vector<ImageFile>& listing) {
    for (const auto& entry : listing) {
        // The event carries the reason and the stream count even when empty or zero, whereas the
        // text line below drops them.
        porcelain::Event("image-file")
            .field("path", entry.path)
            .field("directory", entry.directory)
            .field("size", entry.size)
            .field("unsupported_reason", entry.unsupportedReason)
            .field("named_streams", entry.namedStreamCount)
            .emit();
        if (porcelain::enabled()) continue;
        std::cout << (entry.directory ? "DIR   " : "FILE  ") << entry.path << "  " << entry.size;
        if (entry.namedStreamCount != 0) std::cout << "  [" << entry.namedStreamCount << " named streams]";
        if (!entry.unsupportedReason.empty()) std::cout << "  [" << entry.unsupportedReason << "]";
        std::cout << "\n";
    }
    std::cout.flush();
}

// A folder whose listing is not intact says so before its entries; an intact
// one adds nothing.
void warnOfIncompleteListing(const std::string& path, const FileLayout& listing) {
    if (listing.state == FileState::intact) return;
    porcelain::Event("image-folder")
        .field("path", path)
        .field("state", fileStateName(listing.state))
        .field("detail", listing.detail)
        .emit();
    // An empty path means the root and is shown as / here, while the event above carries it
    // unchanged.
    logWarn("folder " + (path.empty() ? std::string("/") : path) +
            " is listed incompletely; entries or their names may be missing: " + listing.detail);
}

// What came out not intact, as the summary says it: "0 incomplete" when all is
// well, else those missing bytes and those read through a failed check.
std::string notIntactText(std::uint64_t missingBytes, std::uint64_t unconfirmed) {
    // With 2 and 1 the text reads "2 incomplete (missing bytes), 1 unconfirmed (...)"; with 0 and
    // 1 the first part and its comma are gone.
    if (missingBytes == 0 && unconfirmed == 0) return "0 incomplete";
    std::string text;
    if (missingBytes != 0) text = std::to_string(missingBytes) + " incomplete (missing bytes)";
    if (unconfirmed != 0)
        text += (text.empty() ? "" : ", ") + std::to_string(unconfirmed) +
                " unconfirmed (read through metadata that failed a check, so their bytes may be wrong)";
    return text;
}

// Runs the extraction, reports its counts twice (as an event and as a log line) and turns them
// into the exit status.
int runExtraction(ArchiveImageSource& source, FilesystemReader& reader, const ImageFile& selected,
                  const fs::path& output, const ImageVolume& volume, bool skipUnsupported) {
    ExtractionCounts counts;
    try {
        counts = extractImageFiles(source, reader, selected, output, source.manifest().raw_image_sha256,
                                   volume, skipUnsupported);
    } catch (const UnsupportedExtractionEntryError& error) {
        // Only adds advice on how to go on; the rethrow below still makes the command fail. In
        // porcelain mode the advice travels in this event, so the separate tip is for plain mode.
        porcelain::emitProblem(
            "unsupported-entries", "Selection contains unsupported items", error.what(),
            {"Re-run with --skip-unsupported to extract supported files and record skipped "
             "items in extraction-report.ndjson."});
        if (!porcelain::enabled())
            logInfo(
                "Tip: pass --skip-unsupported to extract supported files and record skipped items in "
                "extraction-report.ndjson.");
        throw;
    }
    porcelain::Event("result")
        .field("cmd", "extract-files")
        .field("output", pathToUtf8(output))
        .field("files", counts.files)
        .field("incomplete_files", counts.incompleteFiles)
        .field("missing_bytes_files", counts.missingBytesFiles)
        .field("unconfirmed_files", counts.unconfirmedFiles)
        .field("bytes", counts.bytes)
        .field("streams", counts.streams)
        .field("incomplete_streams", counts.incompleteStreams)
        .field("missing_bytes_streams", counts.missingBytesStreams)
        .field("unconfirmed_streams", counts.unconfirmedStreams)
        .field("skipped_entries", counts.skippedEntries)
        .field("incomplete_folders", counts.incompleteFolders)
        .emit();
    // Files and named streams are counted apart, each with its own not-intact text. Skipped
    // entries and incomplete folders are mentioned only when there are some.
    std::string summary = "Extracted " + std::to_string(counts.files) + " files; " +
                          notIntactText(counts.missingBytesFiles, counts.unconfirmedFiles) + ". Extracted " +
                          std::to_string(counts.streams) + " named streams; " +
                          notIntactText(counts.missingBytesStreams, counts.unconfirmedStreams) + ".";
    if (counts.skippedEntries != 0)
        summary +=
            " Skipped " + std::to_string(counts.skippedEntries) + " unsupported or unreadable entries.";
    if (counts.incompleteFolders != 0)
        summary += " " + std::to_string(counts.incompleteFolders) +
                   " incomplete folders (their listings may lack entries or their names).";
    summary += " See extraction-report.ndjson in the output folder.";
    logInfo(summary);
    // One flaw of any kind is enough: 500 files copied and a single entry skipped still give
    // kExitFailure, although the 500 files are in the output.
    const bool whole = counts.incompleteFiles == 0 && counts.incompleteStreams == 0 &&
                       counts.skippedEntries == 0 && counts.incompleteFolders == 0;
    return whole ? kExitSuccess : kExitFailure;
}

// Issues found during discovery are warnings only, so the volumes that were found stay usable.
void warnOfVolumeIssues(const VolumeDiscovery& discovery) {
    for (const VolumeIssue& issue : discovery.issues)
        logWarn("volume " + std::to_string(issue.volume) + ": " + issue.message);
}

// Returns a reference into `discovery.volumes`, so the discovery must stay alive and unchanged
// while the result is in use.
const ImageVolume& readableVolume(const VolumeDiscovery& discovery, std::uint64_t number) {
    const ImageVolume* volume = nullptr;
    for (const auto& v : discovery.volumes) {
        if (v.number == number) volume = &v;
    }
    if (volume == nullptr)
        throw ToolError("volume number not found; run browse without --volume to list volumes");
    // Found but not readable is an error of its own, which opens with the volume's filesystem text
    // and points to the other ways of getting at the data.
    if (!filesystemReadable(*volume))
        throw ToolError(volume->filesystem + "; use whole-image extract or mounting for this volume");
    return *volume;
}

// What browse shows, all found before any of it is shown: the chunks are hashed
// beside the reads, and a damaged archive is read again as a reader that checks
// first reads it.
struct BrowseFindings {
    VolumeDiscovery discovery;
    std::string note;
    std::vector<ImageFile> listing;
    // The path as the reader reports it, not as the user typed it.
    std::string folderPath;
    // Stays at its default when no folder was listed; it is read only after a stored error has
    // been rethrown.
    FileLayout listingState;
    std::exception_ptr error;  // thrown once the warnings and the note are shown
};

// Reads everything inside the callback and prints only after readArchiveImageChecked has returned,
// so results of a discarded pass never reach the user.
int browse(const fs::path& archive, std::optional<std::uint64_t> number, const std::string& imagePath) {
    BrowseFindings found;
    readArchiveImageChecked(archive, [&](ArchiveImageSource& source) {
        // The callback can run again on a second read; without this reset, an error or note from
        // the first pass would survive into the second.
        found = {};
        // Outside the try block, so a discovery failure leaves at once: there would be no volumes
        // or warnings to show before it.
        found.discovery = discoverImageVolumes(source, source.manifest().sector_size);
        if (!number) return;
        try {
            const std::unique_ptr<FilesystemReader> reader =
                openFilesystem(source, readableVolume(found.discovery, *number));
            // Fetched before the path is looked up, so the note is still shown when the lookup
            // fails.
            found.note = reader->browseNote();
            const ImageFile selected = reader->find(imagePath);
            // Readers fail a listing of a file with texts about damaged directories.
            if (!selected.directory) throw ToolError("browse --path must name a folder: " + selected.path);
            found.listing = reader->list(selected);
            found.folderPath = selected.path;
            found.listingState = folderListingState(*reader, selected);
        } catch (const CancelledError&) {
            // Cancelling must end the command now, not be stored like a failed read. This handler
            // comes first because the first matching one is taken.
            throw;
        } catch (const ToolError&) {
            // Holds the original exception, so the rethrow below keeps its type and text.
            found.error = std::current_exception();
        }
    });
    warnOfVolumeIssues(found.discovery);
    // Without a number the callback returned before its try block, so there is no stored error to
    // look at here.
    if (!number) {
        listVolumes(found.discovery.volumes);
        return kExitSuccess;
    }
    if (!found.note.empty()) logInfo(found.note);
    if (found.error) std::rethrow_exception(found.error);
    warnOfIncompleteListing(found.folderPath, found.listingState);
    listFolder(found.listing);
    return kExitSuccess;
}

}  // namespace

// Checks run from cheap to costly: word count, privileges, options, then paths. The image is
// opened only when all of them have passed.
int cmdImageFiles(const Words& words, bool extract) {
    if (words.size() < (extract ? 4u : 3u))
        throw ToolError(extract ? "extract-files requires <archive-dir> <new-output-dir> --volume N --path "
                                  "<file-or-folder>"
                                : "browse requires <archive-dir>");
    if (isRunningElevated())
        throw ToolError(
            "browse and extract-files must run from a terminal without administrator or root privileges");
    const ImageFilesOptions options = parseOptions(words, extract ? 4 : 3, extract);
    const std::string imagePath = options.path.value_or("/");
    // The result is not kept, so the call matters only if it throws, which then happens before any
    // archive is opened.
    normalizeImagePath(imagePath);
    const fs::path archive = utf8ToPath(words[2]);
    const fs::path output = extract ? utf8ToPath(words[3]) : fs::path();
    if (extract) refuseOutputInsideArchive(archive, output);

    // Browsing ends here; what follows serves extraction.
    if (!extract) return browse(archive, options.volume, imagePath);
    ArchiveImageSource source(archive);
    const VolumeDiscovery discovery = discoverImageVolumes(source, source.manifest().sector_size);
    warnOfVolumeIssues(discovery);
    if (!options.volume) {
        listVolumes(discovery.volumes);
        return kExitSuccess;
    }
    const ImageVolume& volume = readableVolume(discovery, *options.volume);
    // The reader is built on `source` and `volume`. Being declared after them, it is destroyed
    // first, and that order must be kept.
    const std::unique_ptr<FilesystemReader> reader = openFilesystem(source, volume);
    if (const std::string note = reader->browseNote(); !note.empty()) logInfo(note);
    const ImageFile selected = reader->find(imagePath);
    return runExtraction(source, *reader, selected, output, volume, options.skipUnsupported);
}

}  // namespace tvn
