/*
 * Prints the command-line help: the tool's name and version, then one fixed block of text. The
 * block is a constant that nothing here derives from the option parsing or from the defaults it
 * quotes, so a change to a command, an option, a default or an exit code has to be made in the
 * text by hand as well. Only the name and version come from elsewhere, through the version header,
 * and so follow it without an edit here.
 */
#include "cli/usage.h"

#include "util/version.h"

namespace tvn {
namespace {

// Begins with a line end: the first line is the tool name and version.
constexpr const char* kUsageText = R"USAGE(
Long-term archival imaging of physical hard drives.

USAGE:
  tolvane-cli list-drives
  tolvane-cli doctor [--drive N] [--out <dir>] [--chunk-size-gib N]
                         [--par2-redundancy N]
  tolvane-cli inspect --drive N [--out <file>] [--spot-check N] [--tail]
  tolvane-cli archive --drive N --out <dir> [options]
  tolvane-cli archive --from-image <file> [--map <ddrescue.map>]
                          --out <dir> [options]
  tolvane-cli resume <archive-dir> [--drive N] [options]
  tolvane-cli info <archive-dir>
  tolvane-cli report <archive-dir> [--out <file.html>]
  tolvane-cli export-bag <archive-dir> <bag-dir>
  tolvane-cli health <archive-dir> [--full] [--history <file>]
  tolvane-cli repair <archive-dir> [--replica <dir> ...]
                             [--history <file>] [--skip-verify]
  tolvane-cli repair-set --root <dir> [--root <dir> ...]
                             [--history <file>] [--skip-verify]
                             [--notify]
  tolvane-cli verify <archive-dir> [--full] [--history <file>]
  tolvane-cli verify <archive-dir> --hash-list <file>
                         [--algorithm sha256|sha1|md5] [--history <file>]
  tolvane-cli extract <archive-dir> <output.img> [--salvage] [--replace]
  tolvane-cli browse <archive-dir> [--volume N] [--path <folder>]
  tolvane-cli catalog-files <archive-dir>  (portable TSV on stdout)
  tolvane-cli index-image <archive-dir>    (save catalog for search)
  tolvane-cli reader-worker <browse|extract-files|catalog-files> ...
  tolvane-cli extract-files <archive-dir> <new-output-dir>
                               --volume N --path <file-or-folder>
                               [--skip-unsupported]
  tolvane-cli mount <archive-dir> [--temp <dir>]
  tolvane-cli index-files <archive-dir> <mounted-root>
  tolvane-cli list-files <archive-dir>
  tolvane-cli search --root <dir> [--root <dir> ...] --query <text>
                         [--path | --sha256] [--ext <ext>] [--state <state>]
                         [--archive <text>] [--limit N]
  tolvane-cli scheduled-health --root <dir> [--root <dir> ...] --history <file> [--full] [--notify]
  tolvane-cli build-recovery <archive-dir>... [--root <dir> ...]
                                 [--status] [--priority low|normal]
  tolvane-cli drive-health --drive N [--out <folder>]
  tolvane-cli sign <archive-dir> --cert <fingerprint>
  tolvane-cli signature <archive-dir> [--trusted <fingerprint>] [--require]
  tolvane-cli unmount <image-or-device>
  tolvane-cli check-updates
  tolvane-cli settings [--check-for-updates on|off]

GLOBAL OPTIONS:
  --porcelain              Machine-readable mode: stdout becomes one
                           JSON event per line (NDJSON); human logs
                           stay on stderr. Interactive prompts are
                           disabled and elevation is never requested.
  --recovery-engine <path> Deliberately use a user-supplied PAR2
                           executable. Logged as unattested; the
                           packaged engine remains hash-pinned by
                           default.
  --par2-threads N         Threads computing recovery data (PAR2)
                           in archive, resume, repair and
                           repair-set. Default: half the logical
                           processors, 1 to 16. The recovery files
                           are identical whatever the count.
  --par2-memory-gib N      Memory a capture may hold to compute a
                           chunk's recovery data while the next
                           chunk is imaged, instead of reading it
                           back at the end. Default: a quarter of
                           physical memory, at most 24. 0 turns it
                           off.
  --control-dir <dir>      Directory a supervisor drops `cancel`,
                           `pause`, and `resume` marker files into to
                           control this run without a signal or a
                           console. TOLVANE_CONTROL_DIR is the
                           equivalent environment variable. Accepted
                           and ignored on Windows, where the named
                           control events serve instead.

ARCHIVE OPTIONS:
  --drive N                Disk number (see list-drives)
  --out <dir>              Parent directory for the archive
  --label <name>           Short label for this drive (used in dir name)
  --notes <text>           Free-form notes embedded in manifest
  --from-image <file>      Import raw, fixed/dynamic VHD, standalone VHDX
                           or EWF1 E01 logical disk bytes; run unelevated
  --map <file>             With --from-image: logical-disk ddrescue map;
                           its unfinished blocks become the archive's
                           unreadable regions
  --owner                  Whose drive this was
  --computer               Which computer it came out of
  --in-use-from            In use from
  --in-use-to              In use until
  --why-archived           Why it is being kept
  --contents-summary       What is on it, in a sentence
  --provenance-dir <dir>   Copy this folder into the archive as
                           provenance/ (a photo of the label, a receipt)
  --zstd-level N           Compression level 1..22 (default 12). Higher
                           levels cost a lot of time for a few percent of
                           size on a disk image
  --zstd-threads N         Compression worker threads (default: cores minus
                           one, capped at 8). 1 disables the worker pool.
                           Compression, not the drive, is usually what
                           makes a capture slow
  --zstd-long <mode>       Long-distance matching: auto (default, on), on,
                           or off. Finds blocks repeated far apart in an
                           image; costs memory
  --chunk-size-gib N       Chunk size in GiB (default 4)
  --frame-span-mib N       Raw MiB per zstd frame inside a chunk
                           (default 256; 0 writes one frame per chunk).
                           Smaller bounds how much unrepairable damage
                           destroys, at a measured cost in archive size
  --par2-redundancy N      PAR2 redundancy percent (default 100)
  --recovery-data <when>   now (default): build recovery data before the
                           capture ends. later: end the capture as soon
                           as the image is written, checksummed and
                           verified, and build the recovery data
                           afterwards with build-recovery
  --skip-par2              Same as --recovery-data later
  --skip-verify            Skip post-archive verify pass (testing only)
  --allow-system-drive     Allow archiving the system drive (dangerous)
  --allow-destination-on-source
                           Allow writing the archive onto the disk being
                           read (dangerous; both copies share one drive)
  --allow-low-space        Proceed when free space is below the
                           conservative estimate, which assumes compression
                           saves nothing
  --allocation-priority    Read allocated regions first, then sweep the whole source
  --rescue <mode>          none, gentle, or thorough multipass reads
  --max-consecutive-failures N
                           Stop, resumably, after N whole read blocks in
                           a row return nothing (default 8; 0 never stops)
  --consistency <mode>     strict (default), best-effort, live, or
                           snapshot (Windows: read each volume through
                           a shadow copy while the disk stays in use)
  --snapshot-bitlocker <raw|unlocked>
                           With snapshot: read a BitLocker volume raw
                           from the disk, encrypted (default), or through
                           its unlocked snapshot, in the clear
  --skip-drive-health      Do not capture best-effort SMART/NVMe evidence
  --signer <fingerprint>   Sign manifest.toml with an identity in your keychain

RESUME OPTIONS:
  --drive N                Narrow source selection after reconnect
  --allow-source-mismatch  Dangerous override; physical sources require --drive
  --signer <fingerprint>   Override/add final manifest signer

REPAIR OPTIONS:
  --replica <archive-dir>  Hash-verified sibling source (repeatable)
  --history <file>         Append the outcome of the check that follows
                           the repair to the file scheduled-health writes

REPAIR-SET OPTIONS:
  --root <dir>             Folder holding archives (repeatable)
  --history <file>         Append each copy's outcome to this file,
                           the same one scheduled-health writes
  --skip-verify            Skip each post-repair verify pass
  --notify                 Raise a desktop notification only if a
                           copy could not be repaired. Silent on a
                           good night: a nightly pass that always
                           speaks is one nobody reads on the night
                           it matters
                           Every copy of every archive found is
                           repaired using the other copies of the
                           same archive as sources.

VERIFY OPTIONS:
  --full                   Also decompress and hash the full raw image
  --history <file>         Append this check's outcome to the file
                           scheduled-health writes (health accepts it too)
  --require-signature      Reject unsigned archives
  --require-trusted-signature  Require --trusted signer match
  --trusted <fingerprint>  Explicit trusted signer (repeatable)

EXIT CODES:
  0 success, 1 usage error, 2 failure, 3 unexpected error,
  4 cancelled by user
)USAGE";

}  // namespace

// The caller chooses the stream, so the same text can serve a help request and a usage error
// without this function knowing which it is. It neither throws nor exits by itself: choosing the
// exit status stays with the caller. With a stream's default exception settings a failed write
// only sets the stream's error state, which the caller can test on the returned reference.
std::ostream& printUsage(std::ostream& out) {
    // No line end is written after the version because the raw string starts right after its
    // opening parenthesis with one. Removing that first line break would run the version into the
    // description. The text is streamed as data and not used as a format string, so a percent sign
    // in it needs no doubling. Being a raw string, it also keeps quotes, backslashes, line breaks
    // and leading spaces exactly as typed, which means the column alignment in the source is the
    // alignment on screen; only the sequence of closing parenthesis, USAGE and a double quote
    // would end it early.
    out << kToolName << " " << kToolVersion << kUsageText;
    // Pushes the text out of the stream's buffer now, so it comes before anything written later
    // through another stream to the same terminal and is not left waiting if the process ends
    // without flushing its streams.
    out.flush();
    // The same stream that came in, so a call can be chained or its state tested in one
    // expression; the reference is valid as long as the caller's stream is.
    return out;
}

}  // namespace tvn
