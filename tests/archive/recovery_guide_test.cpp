// The recovery guide's instructions, run as a reader without this engine would run
// them, against an archive made the way this engine makes one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "archive/archive_status.h"
#include "archive/digest.h"
#include "archive/manifest_file.h"
#include "archive/recovery_docs.h"
#include "archive/seek_table.h"
#include "archive/sha256_inventory.h"
#include "archive/zstd_encoder.h"
#include "support/test_support.h"

namespace tvn {
namespace {

using test::CommandResult;
using test::readFile;
using test::runCommand;
using test::TempDir;
using test::writeFile;

const std::filesystem::path kGuideSourceRoot = TVN_SOURCE_DIR;

// The fenced block of the guide whose first line is `firstLine`.
std::string guideBlock(const std::string& firstLine) {
    // The first line is searched with a newline on both sides, so it has to match a whole line.
    // The block returned runs from that line to the newline before the closing fence, that newline
    // included: from "```sh\nls\n```" it takes "ls\n".
    const std::string_view guide = embedded::kRecoveryGuide;
    const std::size_t at = guide.find("\n" + firstLine + "\n");
    // Records a failure and returns an empty script, so the test goes on and can report further
    // problems.
    if (at == std::string_view::npos) {
        ADD_FAILURE() << "the guide has no block starting with: " << firstLine;
        return {};
    }
    // `at` is the newline that ends the line before the block. Searching backwards from just
    // before it finds where that line starts, and the next check wants a fence there. On the first
    // line of the guide rfind gives npos, and adding 1 wraps to 0.
    const std::size_t fenceStart = guide.rfind('\n', at - 1) + 1;
    EXPECT_EQ(guide.substr(fenceStart, 3), "```") << firstLine;
    const std::size_t end = guide.find("\n```", at + 1);
    return std::string(guide.substr(at + 1, end - at));
}

// A command line the guide gives, verbatim.
std::string guideLine(const std::string& line) {
    // Any place in the guide counts, also inside a sentence. The newline added on return lets
    // callers join lines into a script.
    EXPECT_NE(embedded::kRecoveryGuide.find(line), std::string_view::npos) << "not in the guide: " << line;
    return line + "\n";
}

// The first lines of the block that prints each chunk's offset (it has no heading).
const std::string kOffsetsBlock = "cd ARCHIVE\nOFFSETS=$(mktemp)";

// Replaces the first occurrence of each text, in the order given. A text that is missing fails the
// test, so a reworded guide cannot quietly run with its placeholder paths. Callers pass longer
// pieces such as "cd ARCHIVE", which keeps the word ARCHIVE elsewhere untouched.
std::string substituted(std::string text,
                        const std::vector<std::pair<std::string, std::string>>& replacements) {
    for (const auto& [from, to] : replacements) {
        const std::size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << "missing in guide text: " << from;
        if (at != std::string::npos) text.replace(at, from.size(), to);
    }
    return text;
}

// The guide's temporary files come from mktemp, here in this process's own folder.
CommandResult runShell(const std::string& script) {
    // With -e the shell stops at the first failing command, so the exit status speaks for more
    // than the last line.
    return runCommand({"sh", "-e", "-c", script}, {}, {"TMPDIR=" + test::processScratch().string()});
}

// An archive made the way this engine makes one, from a small partitioned disk image
// holding an ext4 volume: Zstandard chunks of independent frames with seek tables,
// the frame index, PAR2 sets (par2cmdline), a signed manifest, the guide, the status
// file and MANIFEST.sha256.
class GuideArchive {
public:
    struct Frame {
        std::string chunk;
        // rawOffset counts from the start of the whole image, compressedOffset from the start of
        // the frame's own chunk file.
        std::uint64_t rawOffset, rawLength, compressedOffset, compressedLength;
    };
    // These sizes fix the layout that the tests spell out in numbers: 8 MiB of image gives chunks
    // of 3, 3 and 2 MiB, and so eight frames of 1 MiB, of which frames 6 and 7 lie in part0003.
    static constexpr std::uint64_t kImageBytes = 8u << 20;
    static constexpr std::uint64_t kChunkBytes = 3u << 20;
    static constexpr std::uint64_t kFrameBytes = 1u << 20;

    // The order matters, because each step uses what earlier ones left in the members: the chunks
    // are cut from raw, the index is written from frames, and the manifest needs the chunk list.
    // An ASSERT in a helper leaves just that helper, so the constructor carries on after a
    // failure.
    GuideArchive() {
        archive = work / "ARCHIVE";
        content = work / "content";
        std::filesystem::create_directories(archive);
        makeDiskImage();
        writeChunks();
        writeFrameIndex();
        for (const auto& name : chunkNames) {
            // Makes one recovery set per chunk. Running inside the archive lets the command use
            // bare file names, and 100 percent redundancy gives as much recovery data as there is
            // chunk data.
            const auto par2 = runCommand({"env", "-C", archive.string(), "par2", "create", "-q", "-q",
                                          "-r100", "-s65536", name + ".par2", name});
            EXPECT_EQ(par2.status, 0) << par2.out << par2.err;
        }
        writeSignedManifest();
        writeRecoveryDocs(archive, kGuideSourceRoot);
        writeArchiveStatus(archive, "complete", "created and ready for verify");
        // Has to be the last step: a file added afterwards is not on the list and would show up as
        // unlisted.
        writeArchiveSha256(archive);
    }

    // Builds the path that stands for /recovery/<name> and creates nothing.
    std::string recovery(const std::string& name) const { return (work / name).string(); }

    TempDir work;  // stands for the guide's /recovery
    std::filesystem::path archive;
    std::filesystem::path content;
    // The expected image. The file it was read from is deleted, so the rebuilt images are compared
    // with this copy.
    std::string raw;
    std::vector<std::string> chunkNames;
    std::vector<Frame> frames;
    // Filled in two steps: writeChunks adds the chunk records, writeSignedManifest the other
    // fields.
    ArchiveManifest manifest;

private:
    // Gives the same bytes for the same seed, with unsigned arithmetic that wraps. The shift drops
    // the low bits, which repeat quickly in this kind of generator and would compress well. Seed 1
    // becomes 1103527590, and shifted by 23 that is 131, so the first byte is 0x83.
    static std::string noise(std::size_t count, std::uint32_t seed) {
        std::string bytes(count, '\0');
        for (auto& b : bytes) b = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 23);
        return bytes;
    }

    // Lays out the image as 1 MiB in front of the partition, a 6 MiB filesystem and a last MiB
    // that belongs to the partition but not to the filesystem.
    void makeDiskImage() {
        std::filesystem::create_directories(content / "letters");
        writeFile(content / "letters" / "hello.txt", "hello from the archived drive\n");
        // Noise hardly compresses, so the chunks that hold this file stay large enough to be
        // damaged in a meaningful way.
        writeFile(content / "blob.bin", noise(2500000, 1));
        const std::string image = (work / "source.img").string();
        { std::ofstream(image).close(); }
        // Grows the empty file to 8 MiB of zeros. The stream above was closed by its own block
        // before this.
        std::filesystem::resize_file(image, kImageBytes);
        // Sector 2048 times 512 bytes is 1048576, the offset that mkfs.ext4 is given below. The
        // two have to agree, or mounting the partition would not find the filesystem.
        const auto table = runCommand({"sfdisk", "-q", image}, "start=2048, type=83\n");
        ASSERT_EQ(table.status, 0) << table.err;
        // The -d option fills the filesystem from a folder without mounting it.
        const auto mkfs = runCommand(
            {"mkfs.ext4", "-q", "-F", "-E", "offset=1048576", "-d", content.string(), image, "6M"});
        ASSERT_EQ(mkfs.status, 0) << mkfs.err;
        raw = readFile(image);
        ASSERT_EQ(raw.size(), kImageBytes);
        // The partition's last MiB, past the filesystem, holds old data too.
        raw.replace(7u << 20, 1u << 20, noise(1u << 20, 2));
        // The file lacks the noise just placed in the last MiB, so from here on raw alone is the
        // true image.
        std::filesystem::remove(image);
    }

    void writeChunks() {
        ZstdEncoder encoder(ZstdEncoder::Options{.level = 12, .workers = 1});
        std::string out;
        // Appends to the one buffer that is cleared for each chunk, so its size is always the
        // current position within the chunk file.
        const CompressedSink sink = [&](const std::byte* data, std::size_t size) {
            out.append(reinterpret_cast<const char*>(data), size);
        };
        // Gives part0001 at 0, part0002 at 3145728 and part0003 at 6291456. The last one gets the
        // 2 MiB that remain.
        for (std::uint64_t start = 0, number = 1; start < raw.size(); start += kChunkBytes, ++number) {
            char name[64];
            std::snprintf(name, sizeof name, "image.img.zst.part%04llu",
                          static_cast<unsigned long long>(number));
            const std::uint64_t chunkRaw = std::min<std::uint64_t>(kChunkBytes, raw.size() - start);
            out.clear();
            std::vector<SeekTableEntry> entries;
            for (std::uint64_t f = 0; f < chunkRaw; f += kFrameBytes) {
                const std::uint64_t frameRaw = std::min<std::uint64_t>(kFrameBytes, chunkRaw - f);
                // Remembered before compressing, since it is both where the frame starts and the
                // base for its compressed size.
                const std::size_t before = out.size();
                encoder.compress(raw.data() + start + f, frameRaw, sink);
                // Each frame has to be completed here, or its last bytes would not be in the
                // buffer when its size is taken. The very last frame, where 6291456 + 1048576 +
                // 1048576 equals 8388608, ends the stream; the others leave the encoder ready for
                // the next frame.
                if (start + f + frameRaw == raw.size())
                    encoder.finish(sink);
                else
                    encoder.restartFrame(sink);
                frames.push_back({name, start + f, frameRaw, before, out.size() - before});
                entries.push_back(
                    {static_cast<std::uint32_t>(out.size() - before), static_cast<std::uint32_t>(frameRaw)});
            }
            // The table goes behind the last frame, so the frame offsets recorded above stay
            // right. Size and hash of the chunk are taken after this and include it.
            const auto table = renderSeekTable(entries);
            out.append(reinterpret_cast<const char*>(table.data()), table.size());
            writeFile(archive / name, out);
            chunkNames.push_back(name);
            manifest.chunks.push_back({name, out.size(), chunkRaw, Sha256::hashHex(out.data(), out.size())});
        }
    }

    void writeFrameIndex() {
        std::string text =
            "# Tolvane sub-frame index, schema tolvane-frame-index-v1\n#\n"
            "# This file is an accelerator and nothing depends on it. Every\n"
            "# line below is derived from the chunk files themselves and can\n"
            "# be recomputed from them. If it is missing, damaged, or\n"
            "# disagrees with the chunks, ignore it and decompress from the\n"
            "# start of the chunk instead. No recovery procedure needs it.\n#\n"
            "# Each chunk is a sequence of independently decodable zstd\n"
            "# frames. To read raw image offset N, find the line whose\n"
            "# raw_offset..raw_offset+raw_length covers N, then decompress\n"
            "# compressed_length bytes starting at compressed_offset in that\n"
            "# chunk file. That frame decodes on its own:\n"
            "#   tail -c +<compressed_offset+1> chunk | head -c <compressed_length> | zstd -d\n#\n"
            "# chunk_file raw_offset raw_length compressed_offset compressed_length\n";
        // One line per frame in image order. The guide's list_frames.py has to print the same
        // lines from the seek table.
        for (const auto& f : frames)
            text += f.chunk + " " + std::to_string(f.rawOffset) + " " + std::to_string(f.rawLength) + " " +
                    std::to_string(f.compressedOffset) + " " + std::to_string(f.compressedLength) + "\n";
        writeFile(archive / "image.index", text);
    }

    void writeSignedManifest() {
        const std::string key = recovery("signer.key");
        const std::string cert = recovery("signer.crt");
        // Makes a self-signed certificate, so it can serve as its own root. -nodes leaves the key
        // without a passphrase, and signing needs no prompt.
        const auto made = runCommand({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                      key, "-out", cert, "-subj", "/CN=Archive Signer", "-days", "3650"});
        ASSERT_EQ(made.status, 0) << made.err;
        // A certificate's fingerprint is the hash of its DER bytes, so this copy exists to be
        // hashed for the manifest.
        const auto der =
            runCommand({"openssl", "x509", "-in", cert, "-outform", "DER", "-out", recovery("signer.der")});
        ASSERT_EQ(der.status, 0) << der.err;

        manifest.tool_name = "tolvane-cli";
        manifest.tool_version = "2.5.1";
        manifest.capture_date_utc = "2026-01-02T03:04:05Z";
        manifest.machine = "lab";
        manifest.size_bytes = raw.size();
        manifest.compression_level = 12;
        manifest.chunk_size = kChunkBytes;
        manifest.frame_span_bytes = kFrameBytes;
        manifest.image_base_name = "image.img.zst";
        manifest.raw_image_size = raw.size();
        manifest.raw_image_sha256 = Sha256::hashHex(raw.data(), raw.size());
        manifest.par2_generated = true;
        manifest.signature_scheme = "cms-detached-v1";
        manifest.signature_file = "manifest.toml.p7s";
        manifest.signature_signer_fingerprint = hashFileSha256(recovery("signer.der"));
        // The signature covers these exact bytes, so the signature fields above have to be set and
        // the file written before openssl signs it.
        writeManifest(archive, manifest);
        // Without -binary, openssl would convert line endings before signing, and the signature
        // would not match the file as it stands.
        const auto sign = runCommand({"openssl", "cms", "-sign", "-binary", "-md", "sha256", "-in",
                                      (archive / "manifest.toml").string(), "-signer", cert, "-inkey", key,
                                      "-outform", "DER", "-out", (archive / "manifest.toml.p7s").string()});
        ASSERT_EQ(sign.status, 0) << sign.err;
    }
};

TEST(RecoveryGuide, ChecksSignatureListAndImageWithStandardTools) {
    GuideArchive a;
    const std::string dir = a.archive.string();

    const auto check = runShell(
        substituted(guideBlock("# Check every file against MANIFEST.sha256"), {{"cd ARCHIVE", "cd " + dir}}));
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    EXPECT_EQ(check.out.find("FAILED"), std::string::npos);

    const std::string unlisted = substituted(
        guideBlock("# Look for files that MANIFEST.sha256 does not list"), {{"cd ARCHIVE", "cd " + dir}});
    // Run twice: a fresh archive must print nothing, and one added file must be the whole output
    // of the second run.
    auto extra = runShell(unlisted);
    EXPECT_EQ(extra.status, 0) << extra.err;
    EXPECT_EQ(extra.out, "");
    writeFile(a.archive / "provenance-note.txt", "added later");
    extra = runShell(unlisted);
    EXPECT_EQ(extra.out, "provenance-note.txt\n");
    // Puts the archive back as it was before the next block is tried.
    std::filesystem::remove(a.archive / "provenance-note.txt");

    const std::string signature = substituted(guideBlock("# Check the detached signature of manifest.toml"),
                                              {{"cd ARCHIVE", "cd " + dir}});
    auto signatureCheck = runShell(signature);
    EXPECT_EQ(signatureCheck.status, 0) << signatureCheck.err;
    EXPECT_NE(signatureCheck.err.find("CMS Verification successful"), std::string::npos)
        << signatureCheck.err;
    // This is how sha256sum prints a hash of its standard input, with "-" for the name. The
    // guide's block therefore shows the fingerprint that the manifest records.
    EXPECT_NE(signatureCheck.out.find(a.manifest.signature_signer_fingerprint + "  -"), std::string::npos)
        << signatureCheck.out;
    EXPECT_NE(signatureCheck.out.find("subject=CN = Archive Signer"), std::string::npos)
        << signatureCheck.out;
    // One extra newline at the end would leave the meaning of the TOML as it is, but it must break
    // the signature.
    writeFile(a.archive / "manifest.toml", readFile(a.archive / "manifest.toml") + "\n");
    signatureCheck = runShell(signature);
    EXPECT_NE(signatureCheck.status, 0);
    EXPECT_NE(signatureCheck.err.find("CMS Verification failure"), std::string::npos) << signatureCheck.err;
}

// What a script opened for writing, as strace saw it, relative names taken from
// `folder` (where the guide's blocks cd); nullopt where strace cannot trace here.
std::optional<std::vector<std::string>> writtenBy(const std::string& script, const std::string& folder,
                                                  const std::filesystem::path& tmp) {
    // The trace gets a folder of its own, because the caller checks that the script's temporary
    // folder ends up empty.
    TempDir logs;
    const std::string log = (logs / "trace").string();
    // -f follows the programs the shell starts, and -z keeps just the calls that succeeded, so a
    // failed attempt to open a file does not count as a write.
    const auto traced = runCommand(
        {"strace", "-f", "-qq", "-z", "-e", "trace=open,openat,creat", "-o", log, "sh", "-e", "-c", script},
        {}, {"TMPDIR=" + tmp.string()});
    // A failed script that left a trace is still examined; nullopt is for the case where strace
    // wrote no log.
    if (traced.status != 0 && !std::filesystem::exists(log)) return std::nullopt;
    std::vector<std::string> paths;
    // The groups are the call, the path and the flags. A line with openat(AT_FDCWD, "x.tmp",
    // O_WRONLY|O_CREAT, 0600) gives openat, x.tmp and O_WRONLY|O_CREAT. creat has no flags to
    // match, so it is recognised by its name below.
    const std::regex call(R"re((open|openat|creat)\((?:AT_FDCWD, )?"([^"]*)"(?:, ([A-Z_|]+))?)re");
    std::istringstream lines(readFile(log));
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (!std::regex_search(line, m, call)) continue;
        const std::string flags = m[3];
        const bool writes = m[1] == "creat" || flags.find("O_WRONLY") != std::string::npos ||
                            flags.find("O_RDWR") != std::string::npos ||
                            flags.find("O_CREAT") != std::string::npos;
        if (!writes) continue;
        const std::string path = m[2];
        paths.push_back(path.starts_with("/") ? path : folder + "/" + path);
    }
    return paths;
}

// A reader may share /tmp with other users: the guide's commands write their own
// outputs and temporary files that mktemp made for the reader alone (and removes),
// never a fixed name another user may hold.
TEST(RecoveryGuide, ItsCommandsWriteOnlyTheReadersOwnFiles) {
    if (!test::haveTool("strace")) GTEST_SKIP() << "strace is not installed";
    GuideArchive a;
    const std::string dir = a.archive.string();
    const std::string out = a.recovery("image.raw");
    // A new folder rather than the shared scratch one, so that a file found in it afterwards can
    // only come from these scripts.
    TempDir tmp;
    const struct {
        std::string block;
    } cases[] = {{"# Check the detached signature of manifest.toml"},
                 {"# Look for files that MANIFEST.sha256 does not list"},
                 {"# Rebuild the raw image with standard tools"},
                 {kOffsetsBlock},
                 {"# Salvage the intact frames of a damaged chunk"}};
    for (const auto& c : cases) {
        std::string script = guideBlock(c.block);
        // A text that is missing is skipped here, unlike in substituted, because some of these
        // blocks do not set OUT.
        for (const auto& [from, to] : {std::pair<std::string, std::string>{"cd ARCHIVE", "cd " + dir},
                                       {"OUT=/recovery/image.raw", "OUT=" + out}})
            if (const std::size_t at = script.find(from); at != std::string::npos)
                script.replace(at, from.size(), to);
        const auto written = writtenBy(script, dir, tmp.path());
        if (!written) GTEST_SKIP() << "strace cannot trace processes here";
        for (const std::string& path : *written) {
            // a.work counts as the reader's own folder. It holds the output image and the archive.
            const bool own = path.starts_with(tmp.path().string() + "/") ||
                             path.starts_with(a.work.path().string() + "/") || path == "/dev/null";
            EXPECT_TRUE(own) << c.block << " writes " << path;
        }
        // The folder is shared by the cases, so a file left by one block also fails the blocks
        // after it.
        EXPECT_TRUE(std::filesystem::is_empty(tmp.path())) << c.block << " leaves its temporary files";
    }
}

TEST(RecoveryGuide, RebuildsTheRawImageInManifestOrder) {
    GuideArchive a;
    const std::string dir = a.archive.string();
    EXPECT_EQ(runShell("cd " + dir + "\n" + guideLine("zstd -t image.img.zst.part0001")).status, 0);

    const std::string out = a.recovery("image.raw");
    const auto rebuilt =
        runShell(substituted(guideBlock("# Rebuild the raw image with standard tools"),
                             {{"OUT=/recovery/image.raw", "OUT=" + out}, {"cd ARCHIVE", "cd " + dir}}));
    EXPECT_EQ(rebuilt.status, 0) << rebuilt.err;
    // The block prints the size first and then the sha256sum line, here 8388608 followed by the
    // hash and the output path.
    EXPECT_EQ(rebuilt.out,
              std::to_string(a.raw.size()) + "\n" + a.manifest.raw_image_sha256 + "  " + out + "\n");
    // Compared inside EXPECT_TRUE so that a failure does not print two images of 8 MiB.
    EXPECT_TRUE(readFile(out) == a.raw);

    const std::string script = a.recovery("rebuild_image.py");
    // The Python script is taken from the guide's own text, so what runs is what a reader would
    // copy.
    writeFile(script,
              guideBlock("# rebuild_image.py - rebuild and check the raw image of a Tolvane archive"));
    const auto python = runCommand({"python3", script, dir, a.recovery("image-python.raw")});
    EXPECT_EQ(python.status, 0) << python.out << python.err;
    EXPECT_NE(python.out.find("RESULT: OK"), std::string::npos) << python.out;
    EXPECT_TRUE(readFile(a.recovery("image-python.raw")) == a.raw);

    // The script notices a damaged chunk instead of vouching for it.
    std::string chunk = readFile(a.archive / "image.img.zst.part0002");
    // XOR with a value other than zero changes the byte whatever it was. The chunk is not
    // restored, so this has to stay the last step.
    chunk[chunk.size() / 2] ^= 0x55;
    writeFile(a.archive / "image.img.zst.part0002", chunk);
    const auto damaged = runCommand({"python3", script, dir, a.recovery("image-damaged.raw")});
    EXPECT_NE(damaged.status, 0);
    EXPECT_NE(damaged.out.find("DAMAGED CHUNK: image.img.zst.part0002"), std::string::npos) << damaged.out;
}

TEST(RecoveryGuide, RepairsADamagedChunkWithPar2) {
    GuideArchive a;
    const std::string dir = a.archive.string();
    const auto path = a.archive / "image.img.zst.part0003";
    const std::string intact = readFile(path);
    // The damage below reaches up to byte 50399 and has to fall inside the file.
    ASSERT_GT(intact.size(), 100000u);
    std::string damaged = intact;
    // Changes 400 bytes. With slices of 65536 bytes they lie in the first slice, far less than the
    // set can rebuild.
    for (std::size_t i = 50000; i < 50400; ++i) damaged[i] ^= 0x5a;
    writeFile(path, damaged);

    const std::string cd = "cd " + dir + "\n";
    EXPECT_NE(runShell(cd + guideLine("par2 verify image.img.zst.part0003.par2")).status, 0);
    const auto repair = runShell(cd + guideLine("par2 repair image.img.zst.part0003.par2"));
    EXPECT_EQ(repair.status, 0) << repair.out << repair.err;
    EXPECT_TRUE(readFile(path) == intact);
    // par2 keeps the damaged file under the name with .1 added. Moving it away shows that the
    // guide has this name right, and frees it for the second repair below.
    const auto moved = runShell(
        substituted(guideLine("mv ARCHIVE/image.img.zst.part0003.1 /recovery/image.img.zst.part0003.damaged"),
                    {{"ARCHIVE/", dir + "/"}, {"/recovery/", a.work.path().string() + "/"}}));
    EXPECT_EQ(moved.status, 0) << moved.err;
    EXPECT_TRUE(std::filesystem::exists(a.work / "image.img.zst.part0003.damaged"));
    EXPECT_EQ(runShell(cd + "sha256sum -c MANIFEST.sha256").status, 0);

    // The layout of archives from before 1.2: recovery files in recovery/.
    std::filesystem::create_directory(a.archive / "recovery");
    // The recovery volumes end in .par2 like the index file, so the whole set moves.
    for (const auto& entry : std::filesystem::directory_iterator(a.archive))
        if (entry.path().extension() == ".par2")
            std::filesystem::rename(entry.path(), a.archive / "recovery" / entry.path().filename());
    writeFile(path, damaged);
    // The set now lies one folder below the chunk, and -B . tells par2 to look for the data files
    // from the archive folder.
    const auto old = runShell(cd + guideLine("par2 repair -B . recovery/image.img.zst.part0003.par2"));
    EXPECT_EQ(old.status, 0) << old.out << old.err;
    EXPECT_TRUE(readFile(path) == intact);
}

TEST(RecoveryGuide, SalvagesTheIntactFramesOfAChunkBeyondRepair) {
    GuideArchive a;
    const std::string dir = a.archive.string();
    // Damage the second frame of the last chunk; no recovery data is left.
    const auto& lostFrame = a.frames.at(7);
    // Frame 7 is the last of the eight. If the sizes of the image change, this stops the test
    // before it damages the wrong chunk.
    ASSERT_EQ(lostFrame.chunk, "image.img.zst.part0003");
    std::string chunk = readFile(a.archive / lostFrame.chunk);
    chunk[lostFrame.compressedOffset + lostFrame.compressedLength / 2] ^= 0x01;
    writeFile(a.archive / lostFrame.chunk, chunk);

    const auto offsets = runShell(substituted(guideBlock(kOffsetsBlock), {{"cd ARCHIVE", "cd " + dir}}));
    // Each line has the chunk name, its start in the image and its raw length, so each start is
    // the sum of the lengths before it.
    EXPECT_EQ(offsets.out,
              "image.img.zst.part0001 0 3145728\nimage.img.zst.part0002 3145728 3145728\n"
              "image.img.zst.part0003 6291456 2097152\n")
        << offsets.err;

    const std::string out = a.recovery("image.raw");
    // Creates the image as zeros at full size. The later steps write into it in place, so a range
    // that nobody can decode stays zero and what follows it keeps its position.
    ASSERT_EQ(runShell("truncate -s " + std::to_string(a.raw.size()) + " " + out).status, 0);
    // The guide gives this command with a placeholder for the size, so the real command is built
    // above and just the wording is looked up.
    ASSERT_NE(embedded::kRecoveryGuide.find("`truncate -s RAW_IMAGE_SIZE /recovery/image.raw`"),
              std::string::npos);
    // The intact chunks are decoded whole at the offsets printed above, and the damaged one is
    // left to the salvage step.
    for (const auto& [name, offset] :
         {std::pair{"image.img.zst.part0001", "0"}, {"image.img.zst.part0002", "3145728"}}) {
        const auto decoded =
            runShell(substituted(guideBlock("# Decode one intact chunk into its place in the image"),
                                 {{"OUT=/recovery/image.raw", "OUT=" + out},
                                  {"CHUNK=image.img.zst.part0001", std::string("CHUNK=") + name},
                                  {"OFFSET=0", std::string("OFFSET=") + offset},
                                  {"cd ARCHIVE", "cd " + dir}}));
        EXPECT_EQ(decoded.status, 0) << decoded.err;
    }
    const auto salvage =
        runShell(substituted(guideBlock("# Salvage the intact frames of a damaged chunk"),
                             {{"OUT=/recovery/image.raw", "OUT=" + out}, {"cd ARCHIVE", "cd " + dir}}));
    EXPECT_EQ(salvage.status, 0) << salvage.err;
    // Frame 7 starts at 7 times 1048576, which is 7340032, and runs to the end of the image.
    EXPECT_EQ(salvage.out, "lost: raw bytes 7340032 to 8388608 of the image (1048576 bytes)\n");

    std::string expected = a.raw;
    // Zeros up to the end are right only because the lost frame is the last one.
    std::fill(expected.begin() + static_cast<std::ptrdiff_t>(lostFrame.rawOffset), expected.end(), '\0');
    EXPECT_TRUE(readFile(out) == expected);

    // The seek table gives the same frames as the index.
    const std::string script = a.recovery("list_frames.py");
    writeFile(script, guideBlock("# list_frames.py - list the frames of a chunk from its seek table"));
    // A seek table holds sizes within its chunk, so the script needs to be told where the chunk
    // starts in the image.
    const auto listed =
        runCommand({"python3", script, (a.archive / "image.img.zst.part0002").string(), "3145728"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    std::string fromIndex;
    for (const auto& f : a.frames)
        if (f.chunk == "image.img.zst.part0002")
            fromIndex += f.chunk + " " + std::to_string(f.rawOffset) + " " + std::to_string(f.rawLength) +
                         " " + std::to_string(f.compressedOffset) + " " + std::to_string(f.compressedLength) +
                         "\n";
    EXPECT_EQ(listed.out, fromIndex);
}

TEST(RecoveryGuide, MountsTheRebuiltImageReadOnlyAndChecksFilesSha256) {
    GuideArchive a;
    const std::string dir = a.archive.string();
    const std::string image = a.recovery("image.raw");
    writeFile(image, a.raw);
    const std::string mnt = a.recovery("mnt");
    std::filesystem::create_directories(mnt);
    // Runs as root already; the working folders are the test's own.
    auto local = [&](const std::string& line) {
        std::string text = guideLine(line);
        for (const auto& [from, to] : {std::pair<std::string, std::string>{"sudo ", ""},
                                       {"/recovery/image.raw", image},
                                       {"/mnt/recovered", mnt}})
            for (std::size_t at; (at = text.find(from)) != std::string::npos;)
                text.replace(at, from.size(), to);
        return text;
    };

    const auto listing = runShell(local("fdisk -l /recovery/image.raw"));
    EXPECT_EQ(listing.status, 0) << listing.err;
    // The image has 8388608 / 512 = 16384 sectors, so a partition from 2048 to the end has its
    // last sector at 16383 and is 14336 sectors long.
    EXPECT_TRUE(std::regex_search(listing.out, std::regex("image\\.raw1\\s+2048\\s+16383\\s+14336\\s")))
        << listing.out;

    const auto cut = runShell(substituted(
        guideLine("dd if=/recovery/image.raw of=/recovery/partition1.img bs=512 skip=2048 count=14336"),
        {{"/recovery/image.raw", image}, {"/recovery/partition1.img", a.recovery("partition1.img")}}));
    EXPECT_EQ(cut.status, 0) << cut.err;
    // The cut skips 1 MiB and takes 14336 sectors, or 7 MiB, and so includes the noise behind the
    // filesystem.
    EXPECT_TRUE(readFile(a.recovery("partition1.img")) == a.raw.substr(2048 * 512));

    // files.sha256 as a pass over the mounted volume records it.
    std::string files;
    // The hashes come from the source folder and not from the mounted volume, so the check below
    // compares two independent readings.
    for (const char* name : {"blob.bin", "letters/hello.txt"})
        files += hashFileSha256(a.content / name) + "  " + name + "\n";
    writeFile(a.archive / "files.sha256", files);

    const auto mounted =
        runShell(local("sudo mount -o ro,loop,offset=$((2048 * 512)) /recovery/image.raw /mnt/recovered"));
    // The checks above need no loop device and have run by now, so just the mounting part is
    // skipped.
    if (mounted.status != 0) GTEST_SKIP() << "loop mounts are unavailable here: " << mounted.err;
    const auto filesCheck =
        runShell(substituted(guideBlock("# Check files.sha256 against a mounted volume"),
                             {{"cd /mnt/recovered", "cd " + mnt}, {"ARCHIVE/", dir + "/"}}));
    EXPECT_EQ(filesCheck.status, 0) << filesCheck.out << filesCheck.err;
    EXPECT_EQ(readFile(std::filesystem::path(mnt) / "letters" / "hello.txt"),
              "hello from the archived drive\n");
    // Fails even for root, because the mount itself is read-only.
    EXPECT_NE(runShell("touch " + mnt + "/new-file").status, 0);  // mounted read-only
    // The mount point is used again below, so the first mount has to be gone.
    EXPECT_EQ(runShell(local("sudo umount /mnt/recovered")).status, 0);

    const auto attached =
        runShell(local("sudo losetup --find --show --read-only --partscan /recovery/image.raw"));
    ASSERT_EQ(attached.status, 0) << attached.err;
    // losetup prints the device it picked and a newline, and the newline must not end up in the
    // names built from it.
    const std::string device = attached.out.substr(0, attached.out.find('\n'));
    // The partition's device node does not appear on every system. Where it is absent, attaching
    // and detaching are still checked.
    if (std::filesystem::exists(device + "p1")) {
        EXPECT_EQ(runShell("mount -o ro " + device + "p1 " + mnt).status, 0);
        EXPECT_EQ(readFile(std::filesystem::path(mnt) / "letters" / "hello.txt"),
                  "hello from the archived drive\n");
        EXPECT_EQ(runShell("umount " + mnt).status, 0);
    }
    // A loop device outlives the process that attached it, so it is released here by name.
    EXPECT_EQ(runShell("losetup -d " + device).status, 0);
    // The guide names /dev/loop0, while the device here may be another, so its line is looked up
    // and not run.
    EXPECT_NE(embedded::kRecoveryGuide.find("sudo losetup -d /dev/loop0"), std::string::npos);
}

}  // namespace
}  // namespace tvn
