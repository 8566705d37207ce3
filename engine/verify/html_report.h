#pragma once

#include <string>

#include "archive/manifest.h"
#include "verify/summary_text.h"

namespace tvn {

// The archive's report as one self-contained HTML page (no style sheet, script,
// image or font referenced), built from the manifest alone: the facts of
// SUMMARY.txt in tables, and a printed-page letter to whoever finds the drive's
// archive. Every manifest value is escaped; specs/ is named only when the archive
// holds it. No input or output, no failure.
std::string renderArchiveReportHtml(const ArchiveManifest& manifest,
                                    FormatSpecifications specs = FormatSpecifications::inArchive);

namespace html {
// '"', '&', '<' and '>' as entities; every other byte unchanged.
std::string escape(const std::string& text);
}  // namespace html

}  // namespace tvn
