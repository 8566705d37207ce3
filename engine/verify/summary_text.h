#pragma once

#include <filesystem>
#include <string>

#include "archive/manifest.h"

namespace tvn {

// SUMMARY.txt: the plain-language account of an archive for someone who opens its
// folder with nothing but a text viewer, built from the manifest alone.

inline constexpr const char* kArchiveSummaryFilename = "SUMMARY.txt";

// Whether the archive holds its copies of the format specifications (specs/),
// which the texts point a reader to only when they are there.
enum class FormatSpecifications { inArchive, missing };

// The whole text, UTF-8 with line feeds. Field texts are copied byte for byte;
// missing identity fields print "(not recorded)", other missing values drop their
// line or clause. No input or output, no failure of its own.
std::string renderArchiveSummaryText(const ArchiveManifest& manifest,
                                     FormatSpecifications specs = FormatSpecifications::inArchive);

// Renders and replaces archiveDirectory/SUMMARY.txt atomically (label "archive
// summary"), naming specs/ only when the folder holds it. Throws ToolError; an
// earlier summary then stays as it was.
void writeArchiveSummary(const std::filesystem::path& archiveDirectory, const ArchiveManifest& manifest);

// The sentence builders the summary shares with the HTML report.
namespace summary {
// "from A to B", "from A", "until B", or empty when neither end is recorded.
std::string inUse(const ArchiveManifest& manifest);
// "None: every sector of the drive was read." or the count and total of the
// read-error regions (overlaps not merged).
std::string unreadableSentence(const ArchiveManifest& manifest);
// What the manifest says of the PAR2 recovery data; no final full stop.
std::string par2Sentence(const ArchiveManifest& manifest);
}  // namespace summary

}  // namespace tvn
