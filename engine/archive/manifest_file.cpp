/*
 * Turns an ArchiveManifest into the text of manifest.toml and back. Writing renders the whole text
 * in memory, table by table, and then hands it over to be put on disk in one go. Reading loads the
 * file under a size limit, feeds it line by line to a small parser that knows just the subset of
 * TOML written here, and ends with a finishing step that stores the last open record and checks
 * chunk names and schema. The two directions share no table of keys, so a key added to the
 * renderer must also be added to the parser, or it is silently ignored on reading. Failures found
 * here surface as ToolError or a system error.
 */
#include "archive/manifest_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

#include "archive/archive_confinement.h"
#include "archive/archive_path_keys.h"
#include "archive/canonical_chunks.h"
#include "util/archive_file.h"
#include "util/durable.h"
#include "util/errors.h"
#include "util/file_descriptor.h"
#include "util/log.h"
#include "util/number_text.h"
#include "util/read_only_file.h"
#include "util/system.h"
#include "util/text.h"
#include "util/toml_text.h"

namespace tvn {
namespace {

// Both the writer and the reader build their path from this name, so they must keep sharing it.
constexpr const char* kManifestFilename = "manifest.toml";
constexpr const char* kImageSourceNote = "This archive was made from an image file, not from the drive.";

// Appends "key = value\n" lines.
class Renderer {
public:
    std::string text;

    void line(std::string_view raw) {
        text += raw;
        text += '\n';
    }
    // Strings are the one kind of value that gets quoted and escaped; numbers and booleans go to
    // assign as bare text, which is also how the parser expects them.
    void str(std::string_view key, std::string_view value) { assign(key, tomlQuoted(value)); }
    // Leaves the key out for an empty value. Nothing is lost on reading, because a field whose key
    // is absent keeps its empty default.
    void strIfSet(std::string_view key, std::string_view value) {
        if (!value.empty()) str(key, value);
    }
    template <typename Number>
    void num(std::string_view key, Number value) {
        // The temporary string lives until the full expression ends, so the view that assign
        // receives stays valid while it is copied into the text.
        assign(key, std::to_string(value));
    }
    void boolean(std::string_view key, bool value) { assign(key, value ? "true" : "false"); }

private:
    void assign(std::string_view key, std::string_view value) {
        text += key;
        text += " = ";
        text += value;
        text += '\n';
    }
};

// Builds the complete manifest text without touching the disk. Tables that are written
// conditionally rely on the struct defaults to give the same values back when the parser does not
// see them.
std::string renderManifest(const ArchiveManifest& m) {
    Renderer r;
    r.line("# Tolvane archive manifest");
    r.line("# This file is PLAIN TEXT TOML. Readable without any tool.");
    r.line("# See RECOVERY.md in this directory for manual recovery steps.");
    r.line("");

    r.line("[tool]");
    r.str("name", m.tool_name);
    r.str("version", m.tool_version);
    r.line("");

    r.line("[capture]");
    r.str("date_utc", m.capture_date_utc);
    r.str("machine", m.machine);
    r.strIfSet("archive_id", m.archive_id);
    r.strIfSet("label", m.label);
    r.line("");

    // The machine name is repeated here for people reading the file. The parser takes only the os
    // key from this table and gets the machine name from [capture].
    if (!m.host_os.empty()) {
        r.line("[host]");
        r.str("name", m.machine);
        r.str("os", m.host_os);
        r.line("");
    }

    // This test also governs the volume and snapshot records below: they are written only when a
    // requested mode or a result is set.
    if (!m.consistency_requested.empty() || !m.consistency_result.empty()) {
        r.line("[capture_consistency]");
        r.str("requested", m.consistency_requested);
        r.str("result", m.consistency_result);
        r.line("");
        // Each record needs its own double-bracket header, even for a single volume; the parser
        // starts a new record at each such header.
        for (const auto& v : m.consistency_volumes) {
            r.line("[[capture_consistency.volumes]]");
            r.str("volume", v.volume);
            r.str("mount_paths", v.mount_paths);
            r.str("result", v.result);
            r.strIfSet("detail", v.detail);
            r.line("");
        }
        for (const auto& s : m.consistency_snapshots) {
            r.line("[[capture_consistency.snapshots]]");
            r.str("volume", s.volume);
            r.str("mount_paths", s.mount_paths);
            r.num("offset", s.offset);
            r.num("length", s.length);
            r.str("source", s.source);
            r.strIfSet("taken_utc", s.taken_utc);
            r.num("from_raw_offset", s.from_raw_offset);
            r.boolean("bitlocker", s.bitlocker);
            r.strIfSet("detail", s.detail);
            r.line("");
        }
    }

    if (!m.rescue_mode.empty()) {
        r.line("[rescue]");
        r.str("mode", m.rescue_mode);
        // The two priority counters have meaning only together with a read order, so all three
        // keys appear or none does. When they are left out, the counters read back as 0.
        if (!m.rescue_read_order.empty()) {
            r.str("read_order", m.rescue_read_order);
            r.num("priority_cached_bytes", m.rescue_priority_cached_bytes);
            r.num("priority_failed_bytes", m.rescue_priority_failed_bytes);
        }
        r.num("passes", m.rescue_passes);
        r.num("recovered_bytes", m.rescue_recovered_bytes);
        r.num("final_bad_bytes", m.rescue_final_bad_bytes);
        r.num("timeouts", m.rescue_timeouts);
        r.line("");
    }

    if (!m.source_health_file.empty()) {
        r.line("[source_health]");
        r.str("file", m.source_health_file);
        r.str("sha256", m.source_health_sha256);
        r.str("assessment", m.source_health_assessment);
        r.line("");
    }

    r.line("[source_drive]");
    // May be negative: the default is -1, so a manifest without a drive number holds "-1". The
    // parser therefore has to read this key as signed.
    r.num("physical_drive_number", m.physical_drive_number);
    r.str("model", m.model);
    r.str("serial", m.serial);
    r.str("bus_type", m.bus_type);
    r.num("size_bytes", m.size_bytes);
    r.num("sector_size", m.sector_size);
    // The default kind is left unwritten, and the struct default restores it on reading. Changing
    // that default would change what existing manifests without this key mean.
    if (m.source_kind != "physical-drive") r.str("source_kind", m.source_kind);
    r.line("");

    if (m.source_kind == "image-file") {
        r.line("[source_image]");
        r.str("path", m.source_image_path);
        r.strIfSet("container_format", m.container_format);
        r.strIfSet("disk_uuid", m.disk_uuid);
        r.strIfSet("creator", m.creator);
        // Zero stands for unknown and is expressed by leaving the key out.
        if (m.physical_sector_size != 0) r.num("physical_sector_size", m.physical_sector_size);
        r.strIfSet("source_md5", m.source_md5);
        r.strIfSet("source_md5_check", m.source_md5_check);
        r.strIfSet("source_md5_computed", m.source_md5_computed);
        r.strIfSet("source_sha1", m.source_sha1);
        r.strIfSet("source_sha1_check", m.source_sha1_check);
        r.strIfSet("source_sha1_computed", m.source_sha1_computed);
        r.strIfSet("case_number", m.case_number);
        r.strIfSet("evidence_number", m.evidence_number);
        r.strIfSet("examiner", m.examiner);
        r.strIfSet("description", m.description);
        r.strIfSet("acquired_date", m.acquired_date);
        r.strIfSet("map_file", m.map_file);
        // A fixed sentence for human readers. It has no field in the struct, and the parser skips
        // it.
        r.str("note", kImageSourceNote);
        r.line("");
    }

    r.line("[format]");
    r.str("schema", m.schema);
    r.str("compression", m.compression);
    r.num("compression_level", m.compression_level);
    r.num("compression_workers", m.compression_workers);
    r.boolean("compression_long_distance", m.compression_long_distance);
    r.num("frame_span_bytes", m.frame_span_bytes);  // before chunk_size, as always written
    r.num("chunk_size", m.chunk_size);
    r.str("image_base_name", m.image_base_name);
    r.line("");

    r.line("[integrity]");
    r.num("raw_image_size", m.raw_image_size);
    r.str("raw_image_sha256", m.raw_image_sha256);
    r.line("");

    r.line("[par2]");
    // Three states survive the round trip: true, false, and unknown, which is shown by the missing
    // key. Writing false for unknown would turn missing knowledge into a statement.
    if (m.par2_generated.has_value()) r.boolean("generated", *m.par2_generated);
    r.num("redundancy_percent", m.par2_redundancy_percent);
    r.line("");

    if (!m.read_errors.empty()) {
        // The count and the total are derived from the regions at this point, not stored in the
        // struct. Two regions of 512 and 4096 bytes give count = 2 and total_bytes_zeroed = 4608.
        // The parser ignores both and rebuilds only the list of regions.
        std::uint64_t zeroed = 0;
        for (const auto& region : m.read_errors) zeroed += region.length;
        r.line("[read_errors]");
        r.num("count", static_cast<std::uint64_t>(m.read_errors.size()));
        r.num("total_bytes_zeroed", zeroed);
        r.line("");
        for (const auto& region : m.read_errors) {
            r.line("[[read_errors.regions]]");
            r.num("offset", region.offset);
            r.num("length", region.length);
            r.line("");
        }
    }

    for (const auto& f : m.affected_files) {
        r.line("[[affected_files]]");
        r.str("volume", f.volume);
        r.str("path", f.path);
        r.num("file_size", f.file_size);
        r.num("bad_bytes", f.bad_bytes);
        r.line("");
    }

    // Written in vector order, and the parser appends in file order, so the order of the chunks
    // survives a round trip. Sorting here would change the image the list describes.
    for (const auto& c : m.chunks) {
        r.line("[[chunks]]");
        r.str("filename", c.filename);
        r.num("compressed_size", c.compressed_size);
        r.num("raw_covered", c.raw_covered);
        r.str("sha256", c.sha256);
        r.line("");
    }

    const auto& p = m.provenance;
    // One filled field is enough to write the table; the empty ones are then left out one by one.
    if (!p.owner.empty() || !p.computer.empty() || !p.in_use_from.empty() || !p.in_use_to.empty() ||
        !p.why_archived.empty() || !p.contents_summary.empty()) {
        r.line("[provenance]");
        r.strIfSet("owner", p.owner);
        r.strIfSet("computer", p.computer);
        r.strIfSet("in_use_from", p.in_use_from);
        r.strIfSet("in_use_to", p.in_use_to);
        r.strIfSet("why_archived", p.why_archived);
        r.strIfSet("contents_summary", p.contents_summary);
        r.line("");
    }

    if (!m.notes.empty()) {
        r.line("[notes]");
        r.str("text", m.notes);
    }

    if (!m.signature_scheme.empty()) {
        // The [notes] table ends without a blank line, unlike the tables before it, so the
        // separator is written here, ahead of the header.
        r.line("");
        r.line("[signature]");
        r.str("scheme", m.signature_scheme);
        r.str("file", m.signature_file);
        r.str("signer_fingerprint", m.signature_signer_fingerprint);
    }
    // The text is a member of a local object, which a plain return would copy; the explicit move
    // avoids duplicating the whole manifest.
    return std::move(r.text);
}

// ---- reading ----

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

// A string value: surrounding double quotes dropped when both are there, then
// backslash escapes resolved; a malformed \u or \U escape is kept as written.
std::string stringValue(std::string_view value) {
    // The length test keeps a lone quote character from counting as both the opening and the
    // closing one, which would make the length passed to substr wrap around. A value without
    // quotes is accepted as it stands.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
    return readTomlString(value, {.lenient = true}).text;
}

// Decimal digits only: no sign, exponent, blank or overflow (strtoull would read
// "-1" as 2^64-1 and "1e3" as 1). Empty optional on anything else.
std::optional<std::uint64_t> strictUnsigned(std::string_view text) { return parseDecimal(text); }

// The range is enforced while parsing in 64 bits, so the narrowing cast below cannot change the
// value: 2147483647 is accepted and 2147483648 gives an empty optional.
std::optional<std::int32_t> strictSigned32(std::string_view text) {
    const std::optional<std::int64_t> value = parseSignedDecimal(text, INT32_MIN, INT32_MAX);
    if (!value) return std::nullopt;
    return static_cast<std::int32_t>(*value);
}

// Line-driven parser. Call parseLine for each line in file order, then finish once, and only then
// take the manifest: until finish runs, the last array record is still held back and the schema is
// unchecked. Keys of a plain table go straight into the manifest, while keys of an array table
// collect in a scratch record until the next header.
class ManifestParser {
public:
    ArchiveManifest manifest;

    void parseLine(std::string_view raw, std::uint64_t lineNumber) {
        // Kept for the error messages, which are built several calls deeper.
        lineNumber_ = lineNumber;
        const std::string_view line = trimmed(raw);
        if (line.empty() || line.front() == '#') return;
        if (line.front() == '[') {
            header(line);
            return;
        }
        const std::size_t eq = line.find('=');
        // A line that is neither a header nor an assignment is skipped without an error.
        if (eq == std::string_view::npos) return;
        // Splits at the first equals sign, so later ones stay in the value: label = "a=b" gives
        // the key label and the value "a=b" with its quotes, which stringValue removes.
        assign(trimmed(line.substr(0, eq)), trimmed(line.substr(eq + 1)));
    }

    void finish() {
        // No header follows the last record in the file, so it has to be stored here, and before
        // the loop below, or a duplicate name in the last chunk would go unnoticed.
        flushPending();
        std::set<std::string> names;
        for (const ChunkRecord& chunk : manifest.chunks) {
            // Records with an empty name are left out of the duplicate test, so several of them do
            // not collide with one another.
            if (!chunk.filename.empty() && !names.insert(chunk.filename).second)
                throw ToolError("manifest.toml lists the chunk " + chunk.filename + " twice");
        }
        // A manifest with no schema key passes, because the field starts out as the V1 name. Only
        // a key that is present and empty ends up here, and it gets a clearer message than the
        // test below would give.
        if (manifest.schema.empty()) throw ToolError("manifest [format].schema must not be empty");
        if (manifest.schema != kArchiveManifestSchemaV1)
            throw ToolError("unsupported manifest [format].schema: " + manifest.schema);
    }

private:
    // Tells which scratch record is being filled. With none, the current table is a plain one and
    // table_ decides where a key goes.
    enum class Pending { none, chunk, region, affected, volume, snapshot };

    void header(std::string_view line) {
        // Must come first: it stores the record that the previous header opened, and the code
        // below overwrites both pending_ and the scratch records.
        flushPending();
        const struct {
            std::string_view header;
            Pending kind;
        } arrays[] = {
            {"[[chunks]]", Pending::chunk},
            {"[[read_errors.regions]]", Pending::region},
            {"[[affected_files]]", Pending::affected},
            {"[[capture_consistency.volumes]]", Pending::volume},
            {"[[capture_consistency.snapshots]]", Pending::snapshot},
        };
        for (const auto& a : arrays) {
            // These names are compared before the general case because they need two brackets
            // removed on each side: "[[chunks]]" has 10 characters, and the 6 from position 2 are
            // "chunks".
            if (line == a.header) {
                table_ = std::string(line.substr(2, line.size() - 4));
                pending_ = a.kind;
                // Starting from fresh records matters when a key is absent: without the reset, a
                // chunk lacking sha256 would inherit the hash of the chunk before it.
                chunk_ = {};
                region_ = {};
                affected_ = {};
                volume_ = {};
                snapshot_ = {};
                return;
            }
        }
        // A single pair of brackets is removed. An array table not listed above, say "[[extra]]",
        // thus becomes "[extra]", which matches no known table, and its keys are ignored rather
        // than landing in some other table.
        if (line.size() >= 2 && line.back() == ']') table_ = std::string(line.substr(1, line.size() - 2));
    }

    // Appends the open record, if there is one, to its list and closes it. Setting pending_ to
    // none makes a second call harmless, so header and finish can both call it unconditionally.
    void flushPending() {
        switch (pending_) {
            case Pending::chunk:
                manifest.chunks.push_back(chunk_);
                break;
            case Pending::region:
                manifest.read_errors.push_back(region_);
                break;
            case Pending::affected:
                manifest.affected_files.push_back(affected_);
                break;
            case Pending::volume:
                manifest.consistency_volumes.push_back(volume_);
                break;
            case Pending::snapshot:
                manifest.consistency_snapshots.push_back(snapshot_);
                break;
            case Pending::none:
                break;
        }
        pending_ = Pending::none;
    }

    // Names the line, table, key and offending text. The double brackets are used while a record
    // is open, so the message shows the header as it stands in the file.
    std::string numberError(std::string_view key, std::string_view value, std::string_view kind) const {
        return "manifest.toml line " + std::to_string(lineNumber_) + ": " +
               (pending_ != Pending::none ? "[[" + table_ + "]] " : "[" + table_ + "] ") + std::string(key) +
               " '" + std::string(value) + "' is not " + std::string(kind);
    }

    std::uint64_t u64Value(std::string_view key, std::string_view value) const {
        const std::optional<std::uint64_t> v = strictUnsigned(value);
        if (!v) throw ToolError(numberError(key, value, "an unsigned 64-bit integer"));
        return *v;
    }

    std::int32_t i32Value(std::string_view key, std::string_view value) const {
        const std::optional<std::int32_t> v = strictSigned32(value);
        if (!v) throw ToolError(numberError(key, value, "a signed 32-bit integer"));
        return *v;
    }

    // Accepts exactly the two lowercase words; quoted or capitalised forms such as "True" are
    // errors and do not fall back to false.
    bool boolValue(std::string_view key, std::string_view value) const {
        if (value == "true") return true;
        if (value == "false") return false;
        throw ToolError("invalid boolean for [" + table_ + "]." + std::string(key) + " in manifest.toml");
    }

    // Names that are joined to the archive directory later must stay inside it.
    std::string archiveName(std::string_view key, std::string_view value) const {
        // The check runs on the text after quotes and escapes are resolved, since that is the form
        // in which the name is used afterwards.
        std::string name = stringValue(value);
        if (!isPlainArchivePath(name))
            throw ToolError("manifest.toml line " + std::to_string(lineNumber_) + ": " +
                            (pending_ == Pending::chunk ? "[[" + table_ + "]] " : "[" + table_ + "] ") +
                            std::string(key) + " '" + name +
                            "' is not a plain relative path inside the archive");
        return name;
    }

    // Routes one key to its field. The helpers below return true once the key is theirs, so a
    // chain joined with || stops at the first match. When none matches, the key is dropped without
    // an error, which lets manifests carrying additional keys still load.
    void assign(std::string_view key, std::string_view value) {
        ArchiveManifest& m = manifest;
        // Compares the key captured from the call with k and stores the value only on a match. A
        // key that appears twice in a table overwrites the earlier value.
        auto str = [&](std::string_view k, std::string& field) {
            if (key != k) return false;
            field = stringValue(value);
            return true;
        };
        auto u64 = [&](std::string_view k, std::uint64_t& field) {
            if (key != k) return false;
            field = u64Value(key, value);
            return true;
        };
        auto i32 = [&](std::string_view k, std::int32_t& field) {
            if (key != k) return false;
            field = i32Value(key, value);
            return true;
        };
        auto flag = [&](std::string_view k, bool& field) {
            if (key != k) return false;
            field = boolValue(key, value);
            return true;
        };

        // An open record takes precedence over table_, and each of its cases returns. Falling
        // through would test its keys against the plain tables as well.
        switch (pending_) {
            case Pending::chunk:
                // The file name stands outside the chain because it has to pass the path check in
                // archiveName, which the plain string helper does not make.
                if (key == "filename")
                    chunk_.filename = archiveName(key, value);
                else
                    u64("compressed_size", chunk_.compressed_size) ||
                        u64("raw_covered", chunk_.raw_covered) || str("sha256", chunk_.sha256);
                return;
            case Pending::region:
                u64("offset", region_.offset) || u64("length", region_.length);
                return;
            case Pending::affected:
                str("volume", affected_.volume) || str("path", affected_.path) ||
                    u64("file_size", affected_.file_size) || u64("bad_bytes", affected_.bad_bytes);
                return;
            case Pending::volume:
                str("volume", volume_.volume) || str("mount_paths", volume_.mount_paths) ||
                    str("result", volume_.result) || str("detail", volume_.detail);
                return;
            case Pending::snapshot:
                str("volume", snapshot_.volume) || str("mount_paths", snapshot_.mount_paths) ||
                    u64("offset", snapshot_.offset) || u64("length", snapshot_.length) ||
                    str("source", snapshot_.source) || str("taken_utc", snapshot_.taken_utc) ||
                    u64("from_raw_offset", snapshot_.from_raw_offset) ||
                    flag("bitlocker", snapshot_.bitlocker) || str("detail", snapshot_.detail);
                return;
            case Pending::none:
                break;
        }

        if (table_ == "tool") {
            str("name", m.tool_name) || str("version", m.tool_version);
        } else if (table_ == "capture") {
            str("date_utc", m.capture_date_utc) || str("machine", m.machine) || str("label", m.label) ||
                str("archive_id", m.archive_id);
        } else if (table_ == "host") {
            str("os", m.host_os);
        } else if (table_ == "source_drive") {
            // The field has 32 bits while the parser reads 64, so the range is tested before the
            // cast. Otherwise 4294967808 would be cut down to 512 and look like a valid size.
            if (key == "sector_size") {
                const std::uint64_t v = u64Value(key, value);
                if (v > UINT32_MAX) throw ToolError("invalid sector_size in manifest.toml");
                m.sector_size = static_cast<std::uint32_t>(v);
                return;
            }
            i32("physical_drive_number", m.physical_drive_number) || str("model", m.model) ||
                str("serial", m.serial) || str("bus_type", m.bus_type) || u64("size_bytes", m.size_bytes) ||
                str("source_kind", m.source_kind);
        } else if (table_ == "source_image") {
            if (key == "physical_sector_size") {
                const std::uint64_t v = u64Value(key, value);
                // Here an oversized value leaves the field at its old value, 0 for unknown by
                // default, with a warning, whereas sector_size above stops the read. Text that is
                // not a number still throws in u64Value.
                if (v > UINT32_MAX)
                    logWarn("ignoring out-of-range physical_sector_size in manifest.toml");
                else
                    m.physical_sector_size = static_cast<std::uint32_t>(v);
                return;
            }
            str("path", m.source_image_path) || str("map_file", m.map_file) ||
                str("container_format", m.container_format) || str("disk_uuid", m.disk_uuid) ||
                str("creator", m.creator) || str("source_md5", m.source_md5) ||
                str("source_sha1", m.source_sha1) || str("source_md5_check", m.source_md5_check) ||
                str("source_md5_computed", m.source_md5_computed) ||
                str("source_sha1_check", m.source_sha1_check) ||
                str("source_sha1_computed", m.source_sha1_computed) || str("case_number", m.case_number) ||
                str("evidence_number", m.evidence_number) || str("examiner", m.examiner) ||
                str("description", m.description) || str("acquired_date", m.acquired_date);
        } else if (table_ == "integrity") {
            u64("raw_image_size", m.raw_image_size) || str("raw_image_sha256", m.raw_image_sha256);
        } else if (table_ == "format") {
            str("schema", m.schema) || str("compression", m.compression) ||
                i32("compression_level", m.compression_level) ||
                i32("compression_workers", m.compression_workers) ||
                flag("compression_long_distance", m.compression_long_distance) ||
                u64("frame_span_bytes", m.frame_span_bytes) || u64("chunk_size", m.chunk_size) ||
                str("image_base_name", m.image_base_name);
        } else if (table_ == "par2") {
            if (key == "generated")
                m.par2_generated = boolValue(key, value);
            else if (i32("redundancy_percent", m.par2_redundancy_percent) &&
                     (m.par2_redundancy_percent < 0 || m.par2_redundancy_percent > 1000))
                throw ToolError(numberError(key, value, "a percentage from 0 to 1000"));
        } else if (table_ == "capture_consistency") {
            str("requested", m.consistency_requested) || str("result", m.consistency_result);
        } else if (table_ == "rescue") {
            str("mode", m.rescue_mode) || str("read_order", m.rescue_read_order) ||
                u64("priority_cached_bytes", m.rescue_priority_cached_bytes) ||
                u64("priority_failed_bytes", m.rescue_priority_failed_bytes) ||
                u64("passes", m.rescue_passes) || u64("recovered_bytes", m.rescue_recovered_bytes) ||
                u64("final_bad_bytes", m.rescue_final_bad_bytes) || u64("timeouts", m.rescue_timeouts);
        } else if (table_ == "source_health") {
            if (key == "file") {
                // Empty means no evidence is linked; anything else is a name inside the archive.
                m.source_health_file = stringValue(value).empty() ? std::string() : archiveName(key, value);
                return;
            }
            str("sha256", m.source_health_sha256) || str("assessment", m.source_health_assessment);
        } else if (table_ == "signature") {
            str("scheme", m.signature_scheme) || str("file", m.signature_file) ||
                str("signer_fingerprint", m.signature_signer_fingerprint);
        } else if (table_ == "notes") {
            str("text", m.notes);
        } else if (table_ == "provenance") {
            auto& p = m.provenance;
            str("owner", p.owner) || str("computer", p.computer) || str("in_use_from", p.in_use_from) ||
                str("in_use_to", p.in_use_to) || str("why_archived", p.why_archived) ||
                str("contents_summary", p.contents_summary);
        }
    }

    // The current table name without its brackets; empty before the first header, so that keys
    // placed there match no table.
    std::string table_;
    Pending pending_ = Pending::none;
    std::uint64_t lineNumber_ = 0;
    // Scratch space for the array record being read. Only the one selected by pending_ is in use,
    // and it reaches the manifest by copy in flushPending.
    ChunkRecord chunk_;
    ArchiveManifest::ReadError region_;
    ArchiveManifest::AffectedFileRecord affected_;
    ArchiveManifest::VolumeConsistencyRecord volume_;
    ArchiveManifest::SnapshotRecord snapshot_;
};

// The whole file, refusing one above the manifest size bound before reading it.
std::string readBoundedManifest(const std::filesystem::path& file) {
    // Never through a link planted under its name, nor waiting on a FIFO.
    std::optional<FileDescriptor> opened;
    try {
        // Opened by directory and name separately. The catch only puts the manifest into the
        // message; an empty result is a failure as well and is reported below.
        opened = tryOpenArchiveFile(file.parent_path(), file.filename());
    } catch (const ToolError& error) {
        throw ToolError(std::string("failed to open manifest.toml for reading: ") + error.what());
    }
    if (!opened) throw ToolError("failed to open manifest.toml for reading: " + pathToUtf8(file));
    const int fd = opened->get();
    struct stat st {};
    // Asks the open descriptor rather than the path, so the size belongs to the very file that is
    // read next, even if the name has been given to another file meanwhile.
    if (::fstat(fd, &st) != 0) throwLastSystemError("reading manifest.toml: " + pathToUtf8(file));
    auto tooLarge = [&](std::uint64_t size) {
        return ToolError("manifest.toml is too large to be a manifest (" + std::to_string(size) +
                         " bytes; at most " + std::to_string(kMaxManifestBytes) +
                         " are read): " + pathToUtf8(file));
    };
    // Refuses an oversized file before any of it is loaded. The size is only a snapshot, so the
    // read below applies the same limit again.
    if (static_cast<std::uint64_t>(st.st_size) > kMaxManifestBytes) throw tooLarge(st.st_size);
    BoundedFileRead read = readRestBounded(fd, kMaxManifestBytes);
    if (read.error != 0)
        throwSystemError(static_cast<unsigned>(read.error), "reading manifest.toml: " + pathToUtf8(file));
    // It grew past the limit while it was read.
    if (read.tooLarge) throw tooLarge(kMaxManifestBytes + 1);
    return std::move(read.bytes);
}

}  // namespace

// The text is finished before the file is written, so running out of memory while rendering leaves
// a manifest already on disk as it was. The two standard exceptions that a growing string can
// raise become ToolError, the type the rest of this code reports with.
void writeManifest(const std::filesystem::path& archiveDirectory, const ArchiveManifest& manifest) {
    std::string text;
    try {
        text = renderManifest(manifest);
    } catch (const std::bad_alloc&) {
        throw ToolError("error while writing manifest.toml");
    } catch (const std::length_error&) {
        throw ToolError("error while writing manifest.toml");
    }
    writeFileAtomically(archiveDirectory / kManifestFilename, text, "manifest.toml");
}

// Adds demands on the chunk list and the image hash to what readManifest checks. Both calls are
// made for their checks alone: their results are discarded, so the caller gets the manifest and
// not the canonical chunks or the lowercased hash.
ArchiveManifest readFinishedManifest(const std::filesystem::path& archiveDirectory) {
    ArchiveManifest manifest = readManifest(archiveDirectory);
    (void)canonicalChunks(manifest);
    (void)lowercaseHex(manifest.raw_image_sha256, "archive raw image SHA-256");
    return manifest;
}

// Checks the syntax, chunk names and schema, but not whether the chunk list and the image hash are
// complete; readFinishedManifest goes on to examine those.
ArchiveManifest readManifest(const std::filesystem::path& archiveDirectory) {
    const std::string text = readBoundedManifest(archiveDirectory / kManifestFilename);
    ManifestParser parser;
    std::uint64_t lineNumber = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        // A last line without a newline still counts. For "a\nb" the passes cover positions 0 to 1
        // and 2 to 3, then start becomes 4 and the loop ends. A final newline adds no extra empty
        // line.
        if (end == std::string::npos) end = text.size();
        // Blank lines and comments are counted too, so the number in an error message matches what
        // an editor shows. The views point into text, which must outlive the loop; the parser
        // copies what it keeps.
        parser.parseLine(std::string_view(text).substr(start, end - start), ++lineNumber);
        start = end + 1;
    }
    // Needed before the manifest is taken, even when the file is empty, because it stores the last
    // record and makes the final checks.
    parser.finish();
    return std::move(parser.manifest);
}

}  // namespace tvn
