/*
 * Turns an archive manifest into one HTML page by appending text, in reading order, to a Page
 * buffer that is handed over at the end. The fact tables come first and the letter to a finder
 * last; both draw on the same manifest fields and summary helpers, so a fact shown twice reads the
 * same in both places. Whether the source was an image file, and whether read errors were
 * recorded, picks the wording of the opening and again of the letter. Manifest text must be
 * escaped exactly once on its way into the buffer, either by the Page method or by its caller.
 */
#include "verify/html_report.h"

#include <cstdint>

#include "sources/consistency_mode.h"
#include "util/text.h"
#include "verify/summary_text.h"

namespace tvn {
namespace html {

// Replaces in a single pass, so the ampersand of an entity just written is not escaped again;
// calling it twice on the same text would do that. Working byte by byte suits UTF-8, because these
// four ASCII characters never occur inside a multi-byte sequence. Single quotes pass through, so
// the result fits element text and double-quoted attributes, not single-quoted ones.
std::string escape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '"':
                out += "&quot;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace html

namespace {

using html::escape;

// A named object rather than a literal, so that orNotRecorded can return a reference to it.
const std::string kNotRecorded = "(not recorded)";

// Returns a reference to the argument itself or to the constant, without a copy. If the argument
// is a temporary, the result must be used within the same expression.
const std::string& orNotRecorded(const std::string& value) { return value.empty() ? kNotRecorded : value; }

// The word brings its own leading space: with " piece" and "s", 1 gives "1 piece", while 0 and 3
// give "0 pieces" and "3 pieces".
std::string plural(std::uint64_t count, const char* word, const char* suffix) {
    return std::to_string(count) + word + (count == 1 ? "" : suffix);
}

// The append-only text of the page. line() and raw() copy their text as it stands, so callers
// escape manifest values first; row() escapes both cells and item() escapes its value, so those
// must be passed unescaped.
class Page {
public:
    void line(const std::string& text) { out_ += text + "\n"; }
    void raw(const std::string& text) { out_ += text; }
    void row(const std::string& label, const std::string& value) {
        // An empty value leaves out the whole row, so optional manifest fields can be passed
        // without a test. A field whose absence should be visible goes through orNotRecorded
        // first.
        if (value.empty()) return;
        out_ += "<tr><td>" + escape(label) + "</td><td>" + escape(value) + "</td></tr>\n";
    }
    // One ", "-separated metadata item; `first` is shared with the caller.
    void item(bool& first, const char* label, const std::string& value, bool asCode) {
        // Returns before `first` changes, so a missing item leaves no stray comma before the next
        // one.
        if (value.empty()) return;
        if (!first) out_ += ", ";
        // Unlike a row's label, this one is written unescaped: a label that carries manifest text
        // has to be escaped by the caller.
        out_ += label;
        out_ += " ";
        out_ += asCode ? "<code>" + escape(value) + "</code>" : escape(value);
        first = false;
    }
    // Moves the text out instead of copying it, so this has to be the last use of the page.
    std::string take() { return std::move(out_); }

private:
    std::string out_;
};

// Decides whether a dash and a metadata list follow the image's path. It has to test the same
// fields that imageFileParagraph prints: one missing here would stay hidden when it is the only
// one recorded, and one too many would leave a dash with nothing after it.
bool hasContainerMetadata(const ArchiveManifest& m) {
    return !m.creator.empty() || !m.disk_uuid.empty() || m.physical_sector_size != 0 ||
           !m.case_number.empty() || !m.evidence_number.empty() || !m.examiner.empty() ||
           !m.description.empty() || !m.acquired_date.empty() || !m.source_md5.empty() ||
           !m.source_sha1.empty();
}

// What the import found of a container's declared hash, worded as SUMMARY.txt words it.
std::string declaredLabel(const std::string& name, const std::string& check, const std::string& computed) {
    if (check == "match") return "container-declared " + name + " (matches the imported data)";
    if (check == "mismatch")
        return "container-declared " + name + " (MISMATCH: the imported data hashes to " + computed + ")";
    // Any other check value, the empty one included, counts as unverified, so an unknown result is
    // never shown as a match.
    return "container-declared " + name + " (unverified)";
}

// Builds a single paragraph from raw pieces, which is why each manifest value is escaped here; the
// full stop and closing tag come last, whichever optional parts were written.
void imageFileParagraph(const ArchiveManifest& m, Page& page) {
    page.raw(
        "<p><strong>This archive was made from an image file, not from the drive.</strong> The image: "
        "<code>" +
        escape(m.source_image_path) + "</code>");
    if (!m.container_format.empty()) page.raw(" (" + escape(m.container_format) + ")");
    if (!m.map_file.empty())
        page.raw(" (its rescue map, <code>" + escape(m.map_file) +
                 "</code>, supplied the unreadable regions)");
    if (hasContainerMetadata(m)) {
        page.raw(" &mdash; ");
        bool first = true;
        page.item(first, "creator", m.creator, true);
        page.item(first, m.container_format == "e01" ? "set GUID" : "disk UUID", m.disk_uuid, true);
        if (m.physical_sector_size != 0) {
            // Joined by hand because the unit follows the number, so it must do item()'s work on
            // `first` itself: put the comma before the text and clear the flag after it. Zero
            // means no size was recorded.
            page.raw((first ? "" : ", ") + std::string("physical sector size ") +
                     std::to_string(m.physical_sector_size) + " B");
            first = false;
        }
        page.item(first, "case", m.case_number, false);
        page.item(first, "evidence", m.evidence_number, false);
        page.item(first, "examiner", m.examiner, false);
        page.item(first, "description", m.description, false);
        page.item(first, "acquired", m.acquired_date, false);
        // Both labels are built even when no hash was declared; item() then drops them along with
        // the empty hash.
        const std::string md5 = declaredLabel("MD5", m.source_md5_check, m.source_md5_computed);
        const std::string sha1 = declaredLabel("SHA-1", m.source_sha1_check, m.source_sha1_computed);
        // The label can contain the computed hash from the manifest, hence the escape. The
        // temporary string behind c_str() lives until item() returns, which is long enough.
        page.item(first, escape(md5).c_str(), m.source_md5, true);
        page.item(first, escape(sha1).c_str(), m.source_sha1, true);
    }
    page.line(".</p>");
}

// Expects at least one snapshot: with an empty list the last branch would still state that volumes
// were read directly from the disk.
void snapshotRows(const ArchiveManifest& m, Page& page) {
    bool shadowCopy = false;
    bool directRead = false;
    bool bitLockerRaw = false;
    bool bitLockerUnlocked = false;
    // The conditional selects which flag to set, and any source other than "shadow-copy" counts as
    // a direct read. One volume of each kind sets both flags and leads to the mixed sentence
    // below.
    for (const auto& snapshot : m.consistency_snapshots) {
        (snapshot.source == "shadow-copy" ? shadowCopy : directRead) = true;
        // Split differently from the line above: only "raw" counts as a raw BitLocker read, and
        // every other source, shadow copies included, as unlocked. Both rows can therefore appear
        // for one archive.
        if (snapshot.bitlocker) (snapshot.source == "raw" ? bitLockerRaw : bitLockerUnlocked) = true;
    }
    if (shadowCopy && !directRead) {
        page.row("Volume snapshots", snapshotConsistencySentence());
    } else if (shadowCopy) {
        page.row(
            "Volume snapshots",
            "Some volumes were read from shadow copies and others directly from the disk; see manifest.toml "
            "for each volume.");
    } else {
        page.row("Volume snapshots",
                 "No shadow copy was used; recorded volumes were read directly from the disk.");
    }
    if (bitLockerRaw) page.row("BitLocker", bitLockerReadSentence(false));
    if (bitLockerUnlocked) page.row("BitLocker", bitLockerReadSentence(true));
}

// Joins whichever provenance facts exist into running sentences, each clause worded by what came
// before it. With owner and computer the second clause begins ", and it came"; with the computer
// alone it begins "It came". Nothing is written when all the fields are empty.
void provenanceParagraph(const ArchiveManifest& m, Page& page) {
    const auto& p = m.provenance;
    const std::string period = summary::inUse(m);
    if (p.owner.empty() && p.computer.empty() && p.in_use_from.empty() && p.in_use_to.empty() &&
        p.why_archived.empty() && p.contents_summary.empty())
        return;
    std::string text = "<p>";
    if (!p.owner.empty()) text += "It was " + escape(p.owner) + "&rsquo;s drive";
    if (!p.computer.empty())
        text += std::string(p.owner.empty() ? "It came" : ", and it came") + " out of " + escape(p.computer);
    // Continues the sentence if an owner or computer opened one, otherwise starts its own.
    if (!period.empty())
        text += std::string(p.owner.empty() && p.computer.empty() ? "It was in use " : ", in use ") +
                escape(period);
    // One full stop closes the three clauses together. Without the test, a paragraph holding only
    // the reason or the contents would begin with a stray full stop.
    if (!p.owner.empty() || !p.computer.empty() || !period.empty()) text += ". ";
    if (!p.why_archived.empty()) text += "It was kept because: " + escape(p.why_archived) + ". ";
    if (!p.contents_summary.empty()) text += "On it: " + escape(p.contents_summary) + ".";
    page.line(text + "</p>");
}

}  // namespace

std::string renderArchiveReportHtml(const ArchiveManifest& m, FormatSpecifications specs) {
    Page page;
    const bool imageFile = m.source_kind == "image-file";
    // Escaped once here, so the opening and the letter insert it as it is.
    const std::string date = escape(m.capture_date_utc);

    page.line("<!DOCTYPE html>");
    page.line("<html lang=\"en\">");
    page.line("<head>");
    page.line("<meta charset=\"utf-8\">");
    page.line("<title>Archive summary" + (m.label.empty() ? std::string() : " - " + escape(m.label)) +
              "</title>");
    page.line("<style>");
    page.line("body{font:13px/1.5 Georgia,serif;color:#111;max-width:46em;margin:2em auto;padding:0 1em}");
    page.line(
        "h1{font-size:20px;margin:0 0 .2em}h2{font-size:15px;margin:1.6em 0 .4em;border-bottom:1px solid "
        "#999}");
    page.line("table{border-collapse:collapse;width:100%}td{padding:.2em .6em .2em 0;vertical-align:top}");
    page.line(
        "td:first-child{white-space:nowrap;color:#555;width:11em}code{font:12px "
        "monospace;word-break:break-all}");
    page.line(".letter{page-break-before:always;margin-top:3em}");
    page.line("@media print{body{margin:0;max-width:none}h2{page-break-after:avoid}}");
    page.line("</style>");
    page.line("</head>");
    page.line("<body>");
    page.line("<h1>Archive summary</h1>");
    if (imageFile) imageFileParagraph(m, page);

    std::string opening;
    // The image-file case is tested first, so an import with read errors is still described as an
    // import. Only a drive copy without recorded read errors is called complete. The letter makes
    // the same three-way choice further down, and the two must stay in step.
    if (imageFile) {
        opening = "A sector-by-sector archive imported from an image file, made ";
    } else if (m.read_errors.empty()) {
        opening = "A complete, sector-by-sector copy of a drive, made ";
    } else {
        opening = "A sector-by-sector copy of a drive (with recorded unreadable regions), made ";
    }
    page.line("<p>" + opening + date + " on " + escape(orNotRecorded(m.machine)) +
              (m.host_os.empty() ? std::string() : " (" + escape(m.host_os) + ")") + " with " +
              escape(m.tool_name) + " " + escape(m.tool_version) + ".</p>");

    page.line("<h2>What it is</h2>");
    page.line("<table>");
    page.row("Label", m.label);
    page.row("Capture id", m.archive_id);
    page.row("Owner", m.provenance.owner);
    page.row("Computer", m.provenance.computer);
    page.row("In use", summary::inUse(m));
    page.row("Why kept", m.provenance.why_archived);
    page.row("Contents", m.provenance.contents_summary);
    page.line("</table>");

    page.line("<h2>The drive</h2>");
    page.line("<table>");
    // Model, serial and bus keep their rows when unknown, whereas the empty fields of the table
    // above simply disappear.
    page.row("Model", orNotRecorded(m.model));
    page.row("Serial", orNotRecorded(m.serial));
    page.row("Bus", orNotRecorded(m.bus_type));
    page.row("Size", humanSize(m.size_bytes) + " (" + std::to_string(m.size_bytes) + " bytes, " +
                         std::to_string(m.sector_size) + "-byte sectors)");
    page.line("</table>");

    page.line("<h2>What was captured</h2>");
    page.line("<table>");
    page.row("Raw image", humanSize(m.raw_image_size) + " (" + std::to_string(m.raw_image_size) +
                              " bytes) in " + plural(m.chunks.size(), " piece", "s") + ", " + m.compression +
                              " level " + std::to_string(m.compression_level));
    page.row("Unreadable regions", summary::unreadableSentence(m));
    if (!m.affected_files.empty())
        page.row("Affected files", plural(m.affected_files.size(), " file", "s") +
                                       " overlapped unreadable regions (listed in manifest.toml)");
    if (!m.rescue_mode.empty() && m.rescue_mode != "off" && m.rescue_mode != "none")
        page.row("Rescue reads", m.rescue_mode + " mode, " + std::to_string(m.rescue_passes) +
                                     (m.rescue_passes == 1 ? " pass, " : " passes, ") +
                                     humanSize(m.rescue_recovered_bytes) + " recovered on retry, " +
                                     humanSize(m.rescue_final_bad_bytes) + " never read");
    page.row("Source consistency", m.consistency_result);
    // The test keeps an archive without snapshot records from claiming that its volumes were read
    // directly.
    if (!m.consistency_snapshots.empty()) snapshotRows(m, page);
    page.row("Drive health at capture", m.source_health_assessment);
    page.line("</table>");

    page.line("<h2>Hashes</h2>");
    page.line("<table>");
    // Written with line() because row() would escape the code tags around the hash; the value is
    // therefore escaped here.
    page.line("<tr><td>Raw image SHA-256</td><td><code>" + escape(orNotRecorded(m.raw_image_sha256)) +
              "</code></td></tr>");
    page.row("File hashes", "every file in the folder is listed with its SHA-256 in MANIFEST.sha256");
    page.row("PAR2 recovery data", summary::par2Sentence(m));
    // Reports what the manifest records about a signature; nothing is verified here. The scheme
    // alone decides between yes and no, and the file name is added only when there is one.
    std::string signedValue = "no";
    if (!m.signature_scheme.empty()) {
        signedValue = "yes, fingerprint " + m.signature_signer_fingerprint;
        if (!m.signature_file.empty()) signedValue += " (" + m.signature_file + ")";
    }
    page.row("Manifest signed", signedValue);
    page.line("</table>");

    if (!m.notes.empty()) page.line("<h2>Notes</h2><p>" + escape(m.notes) + "</p>");

    page.line("<div class=\"letter\">");
    page.line("<h1>To whoever finds this</h1>");
    if (imageFile) {
        page.line(
            "<p>This folder holds a sector-by-sector disk image archived from an existing image file on " +
            date +
            ". It was packaged so the image could be verified and preserved long term without depending on "
            "proprietary software.</p>");
    } else if (m.read_errors.empty()) {
        page.line("<p>This folder holds a complete copy of a hard drive: every byte, in order, as read on " +
                  date +
                  ". It was made so the drive itself could be retired without losing what was on it.</p>");
    } else {
        page.line(
            "<p>This folder holds a sector-by-sector copy of a hard drive: every readable byte, in order, as "
            "read on " +
            date +
            ". Some sectors could not be read and are recorded below. It was made so the drive itself could "
            "be "
            "retired without losing what could still be recovered.</p>");
    }
    provenanceParagraph(m, page);
    // An unset value counts as recovery data being present; only an explicit false drops PAR2 from
    // the letter.
    const bool recoveryData = !m.par2_generated.has_value() || *m.par2_generated;
    page.line(
        "<p>You do not need the program that made it. The image is stored in Zstandard-compressed pieces "
        "(<code>" +
        escape(m.image_base_name) +
        ".part*</code>), each listed with a SHA-256 checksum in <code>MANIFEST.sha256</code>" +
        (recoveryData ? ", with PAR2 repair data beside them. " : ". ") +
        "<code>RECOVERY.md</code> in this folder explains how to check and reassemble it with ordinary free "
        "tools" +
        (specs == FormatSpecifications::inArchive
             ? ", and <code>specs/</code> holds the format specifications"
             : "") +
        ", so this can be read long after the program is gone.</p>");
    // Depends on the read errors alone, so an imported image with unreadable regions gets this
    // paragraph too.
    if (!m.read_errors.empty())
        page.line("<p>The drive could not be read everywhere: " + escape(summary::unreadableSentence(m)) +
                  " Those places are zeros in the image, not missing from it.</p>");
    page.line(
        "<p>If you have Tolvane, open this folder as an archive and choose Check. If you do not, "
        "<code>RECOVERY.md</code> is enough.</p>");
    page.line("</div>");
    page.line("</body>");
    page.line("</html>");
    return page.take();
}

}  // namespace tvn
