/*
 * Builds two in-memory capture journals that satisfy validation, for tests to use as they are or
 * to break in one place. The full journal starts from the minimal one and overwrites or fills its
 * groups, so a change to the minimal geometry reaches both. Its numbers depend on each other:
 * chunks, committed total and open transaction add up to exactly the source size, so changing one
 * of them means adjusting the rest.
 */
#pragma once

#include <string>

#include "archive/capture_journal.h"

namespace tvn::test {

// The smallest consistent journal: a 1 MiB drive of 512-byte sectors, nothing committed.
inline CaptureJournal minimalJournal() {
    CaptureJournal j;
    j.archive_id = "0f8e2c3a-5b6d-4e7f-8a9b-0c1d2e3f4a5b";
    j.created_utc = "2026-01-02T03:04:05Z";
    j.updated_utc = "2026-01-02T03:04:06Z";
    j.machine = "bench-host";
    j.state_detail = "capture initialized";
    // A disk on a bus such as USB needs a real number here; the default of -1 would be refused as
    // incomplete geometry.
    j.source.drive_number = 4;
    j.source.device_path = "/dev/sdd";
    j.source.model = "WDC WD5000";
    j.source.serial = "WD-WCAT12345678";
    j.source.bus_type = "USB";
    j.source.size_bytes = 1048576;
    j.source.sector_size = 512;
    // 262144 bytes are 512 sectors of 512 bytes, so the chunk size is sector-aligned and four
    // chunks cover the drive exactly.
    j.options.chunk_size = 262144;
    j.options.rescue_mode = "none";
    j.consistency.effective_mode = "pending";
    return j;
}

// Repeats one character 64 times, the length of a SHA-256 digest in hex. Pass a lower-case hex
// digit where the journal has to validate: a digest of 'A' is refused.
inline std::string sha256Of(char digit) { return std::string(64, digit); }

// Every group filled, texts with every kind of byte the quoting must handle, three
// committed chunks, read errors, a snapshot and an open transaction.
inline CaptureJournal fullJournal() {
    CaptureJournal j = minimalJournal();
    j.state = CaptureState::capturing;
    j.state_detail = "capturing image.img.zst.part0004";
    j.source.bus_type = "ImageFile";
    // An image source has no drive number, so -1 is valid together with this bus type, but the
    // path must then be present.
    j.source.drive_number = -1;
    j.source.device_path = "/srv/images/Caf\xC3\xA9 \"disk\".E01";
    j.source.model = "Caf\xC3\xA9 \"disk\".E01";
    j.source.serial = "  sn-001\t";
    j.source.first_sample_sha256 = sha256Of('a');
    j.source.last_sample_sha256 = sha256Of('b');

    CaptureStoredOptions& o = j.options;
    o.compression_level = -5;
    o.compression_workers = 6;
    o.compression_long_distance = true;
    o.frame_span_bytes = 131072;
    // The highest percentage that validation accepts; 1001 is refused.
    o.par2_redundancy_percent = 1000;
    o.skip_par2 = true;
    o.skip_verify = true;
    o.allow_system_drive = true;
    o.skip_drive_health = true;
    o.signer_fingerprint = sha256Of('c');
    o.rescue_mode = "gentle";
    o.allocation_priority = true;
    o.max_consecutive_block_failures = 4294967295u;
    o.snapshot_unlocked_bitlocker = true;
    o.source_image = j.source.device_path;
    o.source_image_format = "e01";
    o.source_image_disk_uuid = "6a1f0c2e-0000-4000-8000-000000000001";
    o.source_image_creator = "ewfacquire 20140814";
    o.source_image_physical_sector_size = 4096;
    o.source_image_md5 = std::string(32, 'd');
    o.source_image_sha1 = std::string(40, 'e');
    o.source_image_case_number = "case #7";
    o.source_image_evidence_number = "ev\\01";
    o.source_image_examiner = "A. N. Examiner";
    o.source_image_description = "line one\nline two\r\nend";
    o.source_image_acquired_date = "2025-12-31T23:59:59Z";
    o.source_map = "/srv/images/disk.map";
    o.consistency_mode = "best-effort";
    // The NUL is appended as a char because a literal converted to std::string ends at its first
    // NUL, which would silently drop the rest of the label.
    o.label = std::string("quote\" back\\slash tab\t lf\n cr\r esc\x1B del\x7F nul") + '\0' +
              " bell\x07 \xE2\x82\xAC";
    o.notes = "Notes with = signs, # hashes and [brackets]";
    o.provenance_owner = "Ada";
    o.provenance_computer = "Study PC";
    o.provenance_in_use_from = "1999";
    o.provenance_in_use_to = "2008";
    o.provenance_why_archived = "estate";
    o.provenance_contents_summary = "letters \xF0\x9F\x93\x9C";

    j.chunks = {
        {"image.img.zst.part0001", 1000, 262144, sha256Of('1')},
        {"image.img.zst.part0002", 2000, 262144, sha256Of('2')},
        {"image.img.zst.part0003", 3000, 262144, sha256Of('3')},
    };
    // Must equal the raw bytes the chunks cover: 786432 of 1048576, which leaves room for one more
    // chunk.
    j.raw_committed = 3 * 262144;
    // The two ranges cover 512 + 1024 = 1536 bytes, the same figure as bytes_unrecoverable below.
    j.read_errors = {{4096, 512, 3, "sector retry gave up: EIO"}, {8192, 1024, 1, ""}};
    j.snapshots = {
        {"vol0", "/mnt/a; /mnt/b", 32256, 524288, "raw", "2026-01-02T03:04:05Z", 32256, true, "note"}};

    CaptureRescueStatistics& r = j.rescue;
    r.mode = "gentle";
    r.completed_passes = 2;
    r.read_attempts = 77;
    // The counters balance: 2560 recovered + 1536 unrecoverable = 4096 initially unreadable.
    r.bytes_initially_unreadable = 4096;
    r.bytes_recovered = 2560;
    r.bytes_unrecoverable = 1536;
    r.timeouts = 5;
    r.read_order = "allocated-priority-then-complete-sweep";
    r.priority_cached_bytes = 65536;
    r.priority_failed_bytes = 512;
    r.last_pass = "trim";
    r.detail = "rescue detail";

    CaptureConsistencyOutcome& c = j.consistency;
    c.requested_mode = "best-effort";
    c.effective_mode = "image-file";
    c.volumes_discovered = 3;
    c.volumes_locked = 2;
    // Must not exceed the locked volumes; 3 here would be refused.
    c.volumes_dismounted = 1;
    c.fully_consistent = true;
    c.degraded = true;
    c.detail = "consistency detail";

    CaptureTransaction& t = j.transaction;
    t.active = true;
    t.sequence = 4;
    // An open transaction starts where the committed bytes end. 786432 + 262144 = 1048576, so it
    // finishes exactly at the end of the source and one byte more would be invalid.
    t.raw_offset = 3 * 262144;
    t.intended_raw_bytes = 262144;
    t.partial_filename = "image.img.zst.part0004.partial";
    t.final_filename = "image.img.zst.part0004";
    return j;
}

}  // namespace tvn::test
