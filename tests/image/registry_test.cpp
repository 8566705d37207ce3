/*
 * Checks how the driver registry picks a filesystem for a range of an image, what it answers when
 * it can name none, and which errors it raises. The first tests run the real drivers over small
 * in-memory images holding little more than a signature. The last one hands `probeRangeWith` a
 * list of made-up drivers, whose probes look for four-byte words at fixed offsets and whose
 * readers claim fixed byte ranges, so that each way two signatures can meet is set up by writing a
 * few words. `alphaSpace` is shared state: the table loop sets it before each probe and
 * `openAlpha` reads it during that probe.
 */
#include "image/registry.h"

#include <gtest/gtest.h>

#include <cstring>

#include "filesystems/drivers.h"
#include "filesystems/file_image_source.h"
#include "support/test_support.h"

namespace tvn {
namespace {

using test::MemoryImageSource;

// The buffer starts zeroed and the text goes in without its terminator, so every byte outside the
// text stays zero. The caller must keep `at` plus the text length within `size`, since nothing
// here checks it.
std::vector<std::byte> sectorWith(std::size_t size, std::size_t at, const char* text) {
    std::vector<std::byte> bytes(size);
    std::memcpy(bytes.data() + at, text, std::strlen(text));
    return bytes;
}

TEST(DriverRegistry, HoldsEveryFamilyInProbeOrder) {
    std::vector<std::string> first;
    // A driver may answer to several names; the first one stands for the family here. `at(0)`
    // throws if a driver was registered without a name, which fails the test instead of reading
    // past an empty list.
    for (const FilesystemDriver* driver : filesystemDrivers()) first.push_back(driver->names.at(0));
    const std::vector<std::string> expected{"BitLocker (encrypted; not opened)",
                                            "exFAT",
                                            "NTFS",
                                            "FAT",
                                            "APFS",
                                            "HFS+",
                                            "ext2/3/4",
                                            "Btrfs",
                                            "XFS",
                                            "UDF",
                                            "ISO 9660"};
    EXPECT_EQ(first, expected);
    // Drivers are compared by address, which ties list positions 0 and 5 to the same objects that
    // the accessor functions return.
    EXPECT_EQ(filesystemDrivers()[0], &encryptedVolumeDriver());
    EXPECT_EQ(filesystemDrivers()[5], &hfsDriver());
}

// Several names can lead to one driver: "HFSX" and "HFS" both reach the one listed as "HFS+", and
// the LUKS name reaches the one listed under BitLocker. Case counts, so "hfs+" finds nothing and
// gives a null pointer.
TEST(DriverRegistry, FindsDriversByExactName) {
    EXPECT_EQ(driverNamed("HFSX"), &hfsDriver());
    EXPECT_EQ(driverNamed("HFS"), &hfsDriver());
    EXPECT_EQ(driverNamed("hfs+"), nullptr);
    EXPECT_EQ(driverNamed("LUKS (encrypted; not opened)"), &encryptedVolumeDriver());
}

TEST(DriverRegistry, EncryptedVolumesAreRecognisedFirstAndNeverOpened) {
    // An NTFS-looking boot sector that BitLocker took over keeps its jump code.
    std::vector<std::byte> bitlocker = sectorWith(4096, 3, "-FVE-FS-");
    // 0x55 0xAA in the last two bytes of the first 512 is the usual boot sector mark. With it in
    // place the range also resembles a plain boot sector, and the encrypted volume must still be
    // the answer.
    bitlocker[510] = std::byte{0x55};
    bitlocker[511] = std::byte{0xAA};
    MemoryImageSource source(bitlocker);
    EXPECT_EQ(probeFilesystem(source, 0, 4096), "BitLocker (encrypted; not opened)");
    MemoryImageSource luks(sectorWith(4096, 0, "LUKS\xBA\xBE"));
    EXPECT_EQ(probeFilesystem(luks, 0, 4096), "LUKS (encrypted; not opened)");
    // The same signature bytes are present, but a range of 511 bytes is one short of a 512-byte
    // sector, so it must not be recognised.
    EXPECT_EQ(probeFilesystem(luks, 0, 511), "unsupported filesystem");

    ImageVolume volume;
    volume.length = 4096;
    // `probeVolume` reports through the volume itself, filling in `probe` and `driver`, which the
    // later calls then rely on.
    probeVolume(source, volume);
    EXPECT_EQ(volume.probe, FilesystemProbe::recognised);
    EXPECT_EQ(volume.driver, &encryptedVolumeDriver());
    EXPECT_FALSE(filesystemReadable(volume));
    // Being recognised is not enough to be opened: the driver is set, yet opening throws, and the
    // message starts with the recognised name.
    EXPECT_EQ(test::errorOf([&] { openFilesystem(source, volume); }),
              "BitLocker (encrypted; not opened); use whole-image extract or mounting for this volume");
    // The volume is reused on purpose. It still holds the driver from the first probe, so this
    // also checks that a failed probe resets `driver` to null rather than leaving the old one
    // behind.
    volume.length = 511;
    probeVolume(luks, volume);
    EXPECT_EQ(volume.probe, FilesystemProbe::unsupported);
    EXPECT_EQ(volume.driver, nullptr);
    EXPECT_EQ(test::errorOf([&] { openFilesystem(luks, volume); }),
              "unsupported filesystem; use whole-image extract or mounting for this volume");
}

TEST(DriverRegistry, UnreadableFirstBytesMakeMetadataUnreadable) {
    // The pair is an offset and a length: only byte 100 cannot be read, and all the others are
    // zero.
    MemoryImageSource source(std::vector<std::byte>(8192), {{100, 1}});
    EXPECT_EQ(probeFilesystem(source, 0, 8192), "unreadable filesystem metadata");
    EXPECT_EQ(probeRange(source, 0, 8192).outcome, FilesystemProbe::unreadableMetadata);
    // This range starts after the bad byte. Its bytes can be read and match nothing, so the answer
    // changes from unreadable to unsupported; the two must stay distinct.
    EXPECT_EQ(probeFilesystem(source, 4096, 4096), "unsupported filesystem");
    EXPECT_EQ(probeRange(source, 4096, 4096).outcome, FilesystemProbe::unsupported);
}

TEST(DriverRegistry, ProbesOnlyInsideTheImage) {
    MemoryImageSource source(std::vector<std::byte>(4096));
    // An empty range exactly at the end of the image is still inside it. One more byte of length
    // (4096 + 1 > 4096) or an offset of 4097 with no length is outside, and both throw.
    EXPECT_EQ(probeFilesystem(source, 4096, 0), "unsupported filesystem");
    EXPECT_EQ(test::errorOf([&] { probeFilesystem(source, 4096, 1); }), "volume outside image bounds");
    EXPECT_EQ(test::errorOf([&] { probeFilesystem(source, 4097, 0); }), "volume outside image bounds");
}

// Formats of the test's own, each known by a word at its own place: how the
// registry chooses between signatures that meet in one range, and when it
// asks the copies.
namespace fake {

// A word that would run past the end counts as absent and is never read, so short images give no
// error here. In a 65536-byte image the last offset that can match is 65532. Exactly four bytes
// are compared, so `word` must have at least four.
bool holds(ImageSource& source, std::uint64_t offset, const char* word) {
    if (offset + 4 > source.size()) return false;
    const std::vector<std::byte> bytes = source.read(offset, 4, true);
    return std::memcmp(bytes.data(), word, 4) == 0;
}

// A reader whose root lists unless the byte its format names for it is 'X',
// and which counts [allocatedFrom, allocatedTo) as its own, of which `reserved`
// its maker left unwritten.
class Reader : public FilesystemReader {
public:
    Reader(bool broken, std::uint64_t allocatedFrom, std::uint64_t allocatedTo,
           std::vector<BadRegion> reserved = {})
        : broken_(broken), from_(allocatedFrom), to_(allocatedTo), reserved_(std::move(reserved)) {}
    // Any path gives a directory, so a caller asking for the root always gets something to list,
    // and `list` alone decides whether the reader holds together.
    ImageFile find(const std::string&) override {
        ImageFile root;
        root.directory = true;
        return root;
    }
    // Throwing here is how a fake volume fails to hold together. The message turns up in brackets
    // in the notes the table expects, so the two texts must match.
    std::vector<ImageFile> list(const ImageFile&) override {
        if (broken_) throw ToolError("its root folder cannot be read");
        return {};
    }
    FileLayout layout(const ImageFile&) override { return {}; }
    // Turns the half-open range into a start and a length: 8192 to 16384 becomes {8192, 8192}. The
    // end must not be below the start, or the unsigned subtraction wraps.
    std::vector<BadRegion> allocatedRanges() override { return {{from_, to_ - from_}}; }
    std::vector<BadRegion> reservedUnwrittenRanges() override { return reserved_; }
    std::string name() const override { return "fake"; }
    std::vector<ReceiptField> receiptFields(const ImageFile&) const override { return {}; }

private:
    bool broken_;
    std::uint64_t from_, to_;
    std::vector<BadRegion> reserved_;
};

// Alpha: "ALPH" at 0, its root broken by 'X' at 100; it counts 0..alphaSpace as
// its own, and with "RSRV" at 200 leaves 8192..16384 of it unwritten.
std::uint64_t alphaSpace = 4096;
// An empty string means the signature is not there; a non-empty one is the name to report. The
// range length is ignored, as in the other fake probes.
std::string probeAlpha(ImageSource& s, std::uint64_t offset, std::uint64_t) {
    return holds(s, offset, "ALPH") ? "Alpha" : "";
}
std::unique_ptr<FilesystemReader> openAlpha(ImageSource& s, const ImageVolume& v) {
    std::vector<BadRegion> reserved;
    // Start and length again, so this covers 8192 to 16384, exactly the range Beta claims. Beta's
    // data there then no longer shows that it overwrote Alpha, because Alpha's maker never wrote
    // to that space.
    if (holds(s, v.offset + 200, "RSRV")) reserved.push_back({8192, 8192});
    return std::make_unique<Reader>(holds(s, v.offset + 100, "XXXX"), 0, alphaSpace, std::move(reserved));
}
// Beta: "BETA" at 8192, its root broken by "XXXX" at 8300; it counts 8192..16384 as its own.
std::string probeBeta(ImageSource& s, std::uint64_t offset, std::uint64_t) {
    return holds(s, offset + 8192, "BETA") ? "Beta" : "";
}
std::unique_ptr<FilesystemReader> openBeta(ImageSource& s, const ImageVolume& v) {
    // The claim lies wholly inside Alpha's when `alphaSpace` is 16384 and wholly outside it when
    // that is 4096, which is how one pair of signatures gives both a settled and an undecided
    // case.
    return std::make_unique<Reader>(holds(s, v.offset + 8300, "XXXX"), 8192, 16384);
}
// Gamma: "GAMA" at 12288; its volumes carry an Alpha signature by design.
std::string probeGamma(ImageSource& s, std::uint64_t offset, std::uint64_t) {
    return holds(s, offset + 12288, "GAMA") ? "Gamma" : "";
}
std::unique_ptr<FilesystemReader> openGamma(ImageSource&, const ImageVolume&) {
    return std::make_unique<Reader>(false, 12288, 16384);
}
// Delta: no own signature here; a copy "DLTA" at 32768, and "DFLT" there is
// a copy that cannot be read. An unreadable byte at 40000 fails its probe.
std::string probeDelta(ImageSource& s, std::uint64_t offset, std::uint64_t) {
    (void)s.read(offset + 40000, 1, false);
    // The byte is read only for the error it raises when it lies in a gap. When the read succeeds
    // the probe still names nothing, so Delta can be found only through its copy.
    return {};
}
// There are three answers: a name when the copy is good, a note without a name when a copy is
// there but unusable, and both empty when there is none.
CopyProbe probeDeltaCopy(ImageSource& s, std::uint64_t offset, std::uint64_t) {
    if (holds(s, offset + 32768, "DLTA")) return {"Delta", {}};
    if (holds(s, offset + 32768, "DFLT"))
        return {{}, "Delta superblock lacks its magic number, and its copy at byte 32768 fails its checksum"};
    return {};
}
std::unique_ptr<FilesystemReader> openDelta(ImageSource&, const ImageVolume&) {
    // Delta claims the whole 65536-byte image, so Epsilon's 49152 to 65536 falls inside it and
    // Delta is taken for the earlier volume when both copies are present.
    return std::make_unique<Reader>(false, 0, 65536);
}
// Epsilon: a copy "ECPY" at 49152 and nothing else; it counts 49152..65536 as its own.
std::string probeNothing(ImageSource&, std::uint64_t, std::uint64_t) { return {}; }
CopyProbe probeEpsilonCopy(ImageSource& s, std::uint64_t offset, std::uint64_t) {
    return holds(s, offset + 49152, "ECPY") ? CopyProbe{"Epsilon", {}} : CopyProbe{};
}
std::unique_ptr<FilesystemReader> openEpsilon(ImageSource&, const ImageVolume&) {
    return std::make_unique<Reader>(false, 49152, 65536);
}

// Zeta: "ZETA" at 20480; it counts 20480..24576 as its own.
std::string probeZeta(ImageSource& s, std::uint64_t offset, std::uint64_t) {
    return holds(s, offset + 20480, "ZETA") ? "Zeta" : "";
}
// This range touches neither Alpha's largest claim nor Beta's, both of which end at 16384, so
// Zeta's age against them cannot be settled.
std::unique_ptr<FilesystemReader> openZeta(ImageSource&, const ImageVolume&) {
    return std::make_unique<Reader>(false, 20480, 24576);
}

const FilesystemDriver alpha{.names = {"Alpha"}, .probe = probeAlpha, .open = openAlpha};
const FilesystemDriver beta{.names = {"Beta"}, .probe = probeBeta, .open = openBeta};
// `carries` keeps the Alpha signature from counting as a rival. Gamma's range lies apart from
// Alpha's 4096 bytes, so without this entry the pair would look like two volumes of unknown order.
const FilesystemDriver gamma{
    .names = {"Gamma"}, .probe = probeGamma, .open = openGamma, .carries = {"Alpha"}};
const FilesystemDriver delta{
    .names = {"Delta"}, .probe = probeDelta, .open = openDelta, .probeCopy = probeDeltaCopy};
const FilesystemDriver epsilon{
    .names = {"Epsilon"}, .probe = probeNothing, .open = openEpsilon, .probeCopy = probeEpsilonCopy};
const FilesystemDriver zeta{.names = {"Zeta"}, .probe = probeZeta, .open = openZeta};

}  // namespace fake

TEST(DriverRegistry, SignaturesThatMeetAreSettledByWhatHoldsTogetherAndCopiesComeLast) {
    const struct {
        const char* what;
        // Each pair is an offset in the image and the four-byte word written there.
        std::vector<std::pair<std::size_t, const char*>> words;
        std::uint64_t alphaSpace;
        std::vector<BadRegion> gaps;
        FilesystemProbe outcome;
        const char* name;  // the driver's answer, or ""
        // Compared whole and in order, so any change to the registry's wording or to the order of
        // its notes must be made here too.
        std::vector<std::string> notes;
    } cases[] = {
        {"one signature", {{0, "ALPH"}}, 4096, {}, FilesystemProbe::recognised, "Alpha", {}},
        {"a copy is never asked beside a signature",
         {{8192, "BETA"}, {32768, "DLTA"}},
         4096,
         {},
         FilesystemProbe::recognised,
         "Beta",
         {}},
        {"the first signature's structures fail",
         {{0, "ALPH"}, {100, "XXXX"}, {8192, "BETA"}},
         4096,
         {},
         FilesystemProbe::recognised,
         "Beta",
         {"the volume also bears the signature of Alpha; its structures do not hold together (its root "
          "folder "
          "cannot be read); it is read as Beta"}},
        {"the second signature's structures fail",
         {{0, "ALPH"}, {8192, "BETA"}, {8300, "XXXX"}},
         4096,
         {},
         FilesystemProbe::recognised,
         "Alpha",
         {"the volume also bears the signature of Beta; its structures do not hold together (its root folder "
          "cannot be read); it is read as Alpha"}},
        {"both hold, the second written over the first's space",
         {{0, "ALPH"}, {8192, "BETA"}},
         16384,
         {},
         FilesystemProbe::recognised,
         "Beta",
         {"the volume also bears the signature of Alpha; its structures are an earlier volume's, which the "
          "Beta "
          "volume's own overwrite; it is read as Beta"}},
        {"both hold, the second in space the first's maker reserved and left unwritten",
         {{0, "ALPH"}, {200, "RSRV"}, {8192, "BETA"}},
         16384,
         {},
         FilesystemProbe::recognised,
         "Alpha",
         {"the volume also bears the signature of Beta; its structures hold together too, and which of the "
          "two "
          "volumes was made last is not known; it is read as Alpha"}},
        {"both hold, neither in the other's space",
         {{0, "ALPH"}, {8192, "BETA"}},
         4096,
         {},
         FilesystemProbe::recognised,
         "Alpha",
         {"the volume also bears the signature of Beta; its structures hold together too, and which of the "
          "two "
          "volumes was made last is not known; it is read as Alpha"}},
        {"neither holds",
         {{0, "ALPH"}, {100, "XXXX"}, {8192, "BETA"}, {8300, "XXXX"}},
         4096,
         {},
         FilesystemProbe::recognised,
         "Alpha",
         {"the volume also bears the signature of Beta; its structures do not hold together (its root folder "
          "cannot be read), and neither does Alpha's (its root folder cannot be read); it is read as Alpha"}},
        {"three hold, the second written over the first's space and the third apart",
         {{0, "ALPH"}, {8192, "BETA"}, {20480, "ZETA"}},
         16384,
         {},
         FilesystemProbe::recognised,
         "Beta",
         {"the volume also bears the signature of Alpha; its structures are an earlier volume's, which the "
          "Beta volume's own overwrite; it is read as Beta",
          "the volume also bears the signature of Zeta; its structures hold together too, and which of the "
          "two "
          "volumes was made last is not known; it is read as Beta"}},
        {"a signature carried by design",
         {{0, "ALPH"}, {12288, "GAMA"}},
         4096,
         {},
         FilesystemProbe::recognised,
         "Gamma",
         {}},
        {"only a copy", {{32768, "DLTA"}}, 4096, {}, FilesystemProbe::recognised, "Delta", {}},
        {"a copy that cannot be read",
         {{32768, "DFLT"}},
         4096,
         {},
         FilesystemProbe::unsupported,
         "",
         {"Delta superblock lacks its magic number, and its copy at byte 32768 fails its checksum"}},
        {"a probe that cannot read, and a copy",
         {{32768, "DLTA"}},
         4096,
         {{40000, 1}},
         FilesystemProbe::recognised,
         "Delta",
         {}},
        {"two copies, the second written over the first's space",
         {{32768, "DLTA"}, {49152, "ECPY"}},
         4096,
         {},
         FilesystemProbe::recognised,
         "Epsilon",
         {"the volume also bears a copy of the signature of Delta; its structures are an earlier volume's, "
          "which "
          "the Epsilon volume's own overwrite; it is read as Epsilon"}},
        {"a probe that cannot read, and nothing else",
         {},
         4096,
         {{40000, 1}},
         FilesystemProbe::unreadableMetadata,
         "",
         {"no filesystem could be named: the bytes where Delta keep the structure that names the volume "
          "cannot be read (filesystem metadata overlaps unreadable source bytes), and no copy of one was "
          "found"}},
    };
    // Order matters: where neither reading holds, or both hold and nothing shows which is later,
    // the table expects the driver listed earlier. Alpha therefore wins over Beta in those rows,
    // and putting Beta first would change the expected answers.
    const std::vector<const FilesystemDriver*> drivers{&fake::alpha, &fake::beta,    &fake::gamma,
                                                       &fake::delta, &fake::epsilon, &fake::zeta};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row starts from a fresh zeroed image, so no word is left over from the row before.
        // It must reach 65536 bytes, where the claims of Delta and Epsilon end.
        std::vector<std::byte> bytes(65536);
        for (const auto& [at, word] : c.words) std::memcpy(bytes.data() + at, word, 4);
        // Must be set before the probe, because `openAlpha` reads it when the registry opens Alpha
        // to test its structures. Setting it in every row keeps one row's value out of the next.
        fake::alphaSpace = c.alphaSpace;
        MemoryImageSource source(bytes, c.gaps);
        const ProbeResult result = probeRangeWith(drivers, source, 0, bytes.size());
        EXPECT_EQ(result.outcome, c.outcome);
        EXPECT_EQ(result.name, c.name);
        // A driver must be given exactly when a name is expected. The `string_view` makes this
        // compare the text rather than two pointers.
        EXPECT_EQ(result.driver != nullptr, std::string_view(c.name) != "");
        EXPECT_EQ(result.notes, c.notes);
        // A reading that holds together where nothing settled the order stays
        // reachable, and only such a one.
        std::vector<std::string> undecided, offered;
        // The expected list is drawn from the notes, so rows need no extra column. The fixed
        // opening is 39 characters long; in a note on Beta the semicolon is at 43, so the four
        // characters from 39 give "Beta".
        for (const std::string& note : c.notes)
            if (note.find("is not known") != std::string::npos)
                undecided.push_back(note.substr(
                    std::string("the volume also bears the signature of ").size(),
                    note.find(';') - std::string("the volume also bears the signature of ").size()));
        for (const auto& [driver, name] : result.otherReadings) offered.push_back(name);
        // Readings that were overwritten or failed must not be offered. In the row where three
        // hold, Beta is chosen, Zeta alone is offered, and Alpha is left out because its order was
        // settled.
        EXPECT_EQ(offered, undecided);
    }
}

}  // namespace
}  // namespace tvn
