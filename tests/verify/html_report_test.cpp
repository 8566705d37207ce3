/*
 * Renders manifests to the HTML summary page and looks for exact pieces of markup in it. The tests
 * start from one shared drive manifest, change the fields under test and search the rendered page
 * as a plain string, so a change of wording or row markup fails here. Each test that renders also
 * puts a page through the external tidy program.
 */
#include "verify/html_report.h"

#include <gtest/gtest.h>

#include <string>

#include "sources/consistency_mode.h"
#include "support/test_support.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;

// The fields left unset matter too: with no serial, signature or notes, the clean-drive test can
// expect "(not recorded)", "no" and no Notes heading.
ArchiveManifest driveManifest() {
    ArchiveManifest m;
    m.tool_name = "tolvane-cli";
    m.tool_version = "2.5.1";
    m.capture_date_utc = "2024-03-01T10:00:00Z";
    m.machine = "bench";
    m.label = "Old laptop";
    m.archive_id = "0b8f0c5e-0000-4000-8000-000000000001";
    m.model = "WDC WD5000";
    m.size_bytes = 1048576;
    m.sector_size = 512;
    m.compression = "zstd";
    m.compression_level = 12;
    m.raw_image_size = 1048576;
    m.raw_image_sha256 = std::string(64, 'a');
    m.image_base_name = "image.img";
    m.chunks.resize(1);
    m.par2_generated = true;
    return m;
}

bool contains(const std::string& page, const std::string& part) {
    return page.find(part) != std::string::npos;
}

// tidy's error report for a page; empty when it has no error.
std::string tidyErrors(const std::string& page) {
    test::TempDir temp;
    test::writeFile(temp / "page.html", page);
    const auto result = test::runCommand({"tidy", "-e", "-q", (temp / "page.html").string()});
    // tidy exits with 1 for warnings and 2 for errors, so a page that only draws warnings still
    // gives an empty string.
    return result.status >= 2 ? result.err + result.out : "";
}

TEST(HtmlReport, EscapesMarkupButKeepsOtherBytes) {
    // Only angle brackets, ampersand and double quote become entities. The single quote, the
    // newline and the two UTF-8 bytes of an accented letter must come through unchanged.
    EXPECT_EQ(html::escape("<script>\"a\" & 'b'</script>\n\xc3\xa9"),
              "&lt;script&gt;&quot;a&quot; &amp; 'b'&lt;/script&gt;\n\xc3\xa9");
}

TEST(HtmlReport, HostileValuesShowAsText) {
    ArchiveManifest m = driveManifest();
    m.label = "Tom & Jerry <script>alert(1)</script>";
    m.provenance.owner = "O'Brien";
    m.notes = "<img src=x onerror=alert(1)>";
    m.model = "\"quoted\"";
    const std::string page = renderArchiveReportHtml(m);
    EXPECT_FALSE(contains(page, "<script>"));
    EXPECT_FALSE(contains(page, "<img"));
    EXPECT_TRUE(contains(
        page, "<title>Archive summary - Tom &amp; Jerry &lt;script&gt;alert(1)&lt;/script&gt;</title>"));
    EXPECT_TRUE(contains(page, "<tr><td>Label</td><td>Tom &amp; Jerry &lt;script&gt;"));
    EXPECT_TRUE(contains(page, "It was O'Brien&rsquo;s drive. "));
    EXPECT_TRUE(contains(page, "<tr><td>Model</td><td>&quot;quoted&quot;</td></tr>"));
    EXPECT_EQ(tidyErrors(page), "");
}

TEST(HtmlReport, CleanDriveHasCompleteCopyLetter) {
    ArchiveManifest m = driveManifest();
    m.label.clear();
    const std::string page = renderArchiveReportHtml(m);
    EXPECT_TRUE(contains(page, "<title>Archive summary</title>\n"));
    EXPECT_TRUE(
        contains(page,
                 "<p>This folder holds a complete copy of a hard drive: every byte, in order, as read on "
                 "2024-03-01T10:00:00Z."));
    // The rescued test expects this same phrase to be present, so a change of wording fails there
    // instead of letting this check pass for nothing.
    EXPECT_FALSE(contains(page, "The drive could not be read everywhere: "));
    EXPECT_TRUE(contains(page, "<tr><td>Serial</td><td>(not recorded)</td></tr>"));
    EXPECT_TRUE(contains(page, "<tr><td>Manifest signed</td><td>no</td></tr>"));
    EXPECT_TRUE(contains(page,
                         "(<code>image.img.part*</code>), each listed with a SHA-256 checksum in "
                         "<code>MANIFEST.sha256</code>, with PAR2 repair data beside them. "));
    EXPECT_FALSE(contains(page, "<h2>Notes</h2>"));
    // The closing tag with its newline is 8 characters, so finding it at size minus 8 means
    // nothing follows it.
    EXPECT_EQ(page.rfind("</html>\n"), page.size() - 8);
    EXPECT_EQ(tidyErrors(page), "");
}

TEST(HtmlReport, NamesSpecsOnlyWhenTheArchiveHoldsThem) {
    const std::string holds = renderArchiveReportHtml(driveManifest(), FormatSpecifications::inArchive);
    EXPECT_TRUE(contains(holds,
                         "with ordinary free tools, and <code>specs/</code> holds the format "
                         "specifications, so this can be read long after the program is gone.</p>"));
    const std::string lacks = renderArchiveReportHtml(driveManifest(), FormatSpecifications::missing);
    EXPECT_FALSE(contains(lacks, "specs/"));
    EXPECT_TRUE(
        contains(lacks, "with ordinary free tools, so this can be read long after the program is gone.</p>"));
    EXPECT_EQ(tidyErrors(lacks), "");
}

TEST(HtmlReport, RescuedSignedInterruptedShapes) {
    ArchiveManifest m = driveManifest();
    // One region, one file and one pass: the report has to use the singular for each.
    m.read_errors.push_back({4096, 512});
    m.affected_files.resize(1);
    m.rescue_mode = "thorough";
    m.rescue_passes = 1;
    m.signature_scheme = "cms-detached-v1";
    m.signature_signer_fingerprint = "ab12";
    m.par2_generated = false;
    m.provenance.why_archived = "estate";
    m.notes = "two\nlines";
    ArchiveManifest::SnapshotRecord raw;
    raw.source = "raw";
    raw.bitlocker = true;
    ArchiveManifest::SnapshotRecord shadow;
    shadow.source = "shadow-copy";
    shadow.bitlocker = true;
    // The shadow copy is listed first, yet the raw row is expected first below, so the row order
    // cannot simply follow the records.
    m.consistency_snapshots = {shadow, raw};
    const std::string page = renderArchiveReportHtml(m);
    EXPECT_TRUE(contains(page, "The drive could not be read everywhere: 1 region, 512 B"));
    EXPECT_TRUE(contains(page,
                         "<tr><td>Affected files</td><td>1 file overlapped unreadable regions (listed in "
                         "manifest.toml)</td></tr>"));
    EXPECT_TRUE(contains(page, "thorough mode, 1 pass, "));
    EXPECT_TRUE(contains(page, "<tr><td>Manifest signed</td><td>yes, fingerprint ab12</td></tr>"));
    EXPECT_TRUE(contains(page, "<code>MANIFEST.sha256</code>. <code>RECOVERY.md</code>"));
    EXPECT_TRUE(contains(page, "<p>It was kept because: estate. </p>"));
    EXPECT_TRUE(contains(page, "<h2>Notes</h2><p>two\nlines</p>"));
    const auto mixed =
        page.find("<tr><td>Volume snapshots</td><td>Some volumes were read from shadow copies");
    const auto rawRow = page.find("<tr><td>BitLocker</td><td>" + html::escape(bitLockerReadSentence(false)));
    const auto unlockedRow =
        page.find("<tr><td>BitLocker</td><td>" + html::escape(bitLockerReadSentence(true)));
    ASSERT_NE(mixed, std::string::npos);
    EXPECT_LT(mixed, rawRow);
    EXPECT_LT(rawRow, unlockedRow);
    // A missing string gives npos, the largest value. A missing raw row already fails the
    // comparison above, but a missing unlocked row would pass it and needs its own check.
    EXPECT_NE(unlockedRow, std::string::npos);
    EXPECT_EQ(tidyErrors(page), "");
}

TEST(HtmlReport, ImageFileParagraph) {
    ArchiveManifest m = driveManifest();
    m.source_kind = "image-file";
    m.source_image_path = "/images/a&b.img";
    EXPECT_TRUE(contains(renderArchiveReportHtml(m), "The image: <code>/images/a&amp;b.img</code>.</p>\n"));
    // With neither detail set the sentence ends right after the path, as checked above; with both,
    // a dash and a comma-separated list follow.
    m.physical_sector_size = 4096;
    m.examiner = "E";
    EXPECT_TRUE(contains(renderArchiveReportHtml(m),
                         "</code> &mdash; physical sector size 4096 B, examiner E.</p>\n"));
    EXPECT_EQ(tidyErrors(renderArchiveReportHtml(m)), "");
}

}  // namespace
}  // namespace tvn
