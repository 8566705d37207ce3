/*
 * Measures how many chunks of an archive have a usable PAR2 set by matching the manifest's chunk
 * list against the files on disk and the entries of MANIFEST.sha256. The directory and the list
 * are each read once, then every chunk is tested against both snapshots. Chunks that fail go into
 * missing, so covered plus the length of missing always equals total. Only names, sizes and
 * listing are looked at; the PAR2 contents are not opened here. state and describe turn the counts
 * into words.
 */
#include "archive/recovery_coverage.h"

#include <map>
#include <system_error>

#include "archive/manifest_file.h"
#include "archive/sha256_inventory.h"
#include "par2/par2_engine.h"
#include "util/text.h"

namespace tvn {
namespace {

// The ".par2" regular files of the recovery directory with their sizes; entries
// that cannot be inspected are left out, an unreadable directory gives none.
std::map<std::string, std::uint64_t> listPar2Files(const std::filesystem::path& directory) {
    // Sorted by name, which the prefix search in chunkCovered depends on.
    std::map<std::string, std::uint64_t> files;
    std::error_code ec;
    std::filesystem::directory_iterator it(directory, ec);
    if (ec) return files;
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const std::filesystem::path& path = it->path();
        if (path.extension() != ".par2") continue;
        // Kept apart from ec, so an entry that cannot be inspected is skipped without ending the
        // walk.
        std::error_code entryError;
        if (!std::filesystem::is_regular_file(path, entryError)) continue;
        const std::uint64_t size = std::filesystem::file_size(path, entryError);
        if (entryError) continue;
        files.emplace(pathToUtf8(path.filename()), size);
    }
    return files;
}

// Covered: the index file is present and listed, and at least one non-empty
// recovery volume is present and listed.
bool chunkCovered(const std::string& chunk, const std::string& prefix,
                  const std::map<std::string, std::uint64_t>& files, const ArchiveSha256Map& listed) {
    const std::string index = chunk + ".par2";
    if (!files.contains(index) || !listed.contains(prefix + index)) return false;
    const std::string volumePrefix = chunk + ".vol";
    // For image.img.zst.part0001 the walk starts at the first name not below
    // "image.img.zst.part0001.vol" and stops at the first name without that prefix; sorting keeps
    // a chunk's volumes next to each other.
    for (auto it = files.lower_bound(volumePrefix); it != files.end() && it->first.starts_with(volumePrefix);
         ++it)
        if (it->second != 0 && listed.contains(prefix + it->first)) return true;
    return false;
}

}  // namespace

std::string RecoveryCoverage::state() const {
    if (covered == total) return "complete";
    return covered != 0 ? "partial" : "pending";
}

std::string RecoveryCoverage::describe() const {
    // Rounds down, so 199 of 200 gives 99 and 100 appears only at full coverage. A total of 0 is
    // handled apart to avoid dividing by zero.
    const std::uint64_t percent = total == 0 ? 100 : covered * 100 / total;
    std::string text = "recovery data " + std::to_string(covered) + " of " + std::to_string(total) + " chunk";
    if (total != 1) text += "s";
    text += " (" + std::to_string(percent) + "%), " + std::to_string(redundancy) + "% redundancy";
    if (covered != total)
        text += "; damage in the other " + std::to_string(total - covered) +
                " can be detected but not yet repaired from this archive";
    return text;
}

RecoveryCoverage recoveryCoverage(const std::filesystem::path& archiveFolder) {
    return recoveryCoverage(archiveFolder, readManifest(archiveFolder));
}

RecoveryCoverage recoveryCoverage(const std::filesystem::path& archiveFolder,
                                  const ArchiveManifest& manifest) {
    const ArchiveSha256Map listed = readArchiveSha256(archiveFolder);
    const std::filesystem::path directory = Par2::recoveryDirectory(archiveFolder);

    RecoveryCoverage coverage;
    coverage.total = manifest.chunks.size();
    coverage.redundancy = manifest.par2_redundancy_percent;

    const std::map<std::string, std::uint64_t> files = listPar2Files(directory);
    std::string prefix = genericPathUtf8(directory.lexically_relative(archiveFolder));
    // Names in MANIFEST.sha256 are matched relative to the archive folder: PAR2 files in recovery/
    // need the prefix "recovery/", while files beside the chunks give "." and need none.
    prefix = prefix.empty() || prefix == "." ? std::string() : prefix + "/";

    for (const ChunkRecord& chunk : manifest.chunks) {
        if (chunkCovered(chunk.filename, prefix, files, listed))
            ++coverage.covered;
        else
            coverage.missing.push_back(chunk.filename);
    }
    return coverage;
}

}  // namespace tvn
