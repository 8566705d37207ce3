// One damaged directory record of an xorriso-made Rock Ridge disc loses that
// record (or, for a record length that cannot be followed, the rest of its
// sector), not its folder: the siblings list under their own names and read
// back as written.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "filesystems/common/numbered_folder.h"
#include "filesystems/drivers.h"
#include "filesystems/ext/ext_fixture.h"
#include "filesystems/file_image_source.h"
#include "filesystems/iso9660/iso9660_reader.h"
#include "filesystems/iso9660/iso9660_records.h"
#include "util/bytes.h"

namespace tvn {
namespace iso9660_record_damage {
namespace {

namespace fs = std::filesystem;
using Image = std::vector<std::byte>;

constexpr int kFiles = 60;

using test::numberedFile;

// disc.iso: dir/ with 60 numbered files, Rock Ridge names and no Joliet tree
// (a folder of a disc with both trees is completed from the other: see
// iso9660_tree_completion_test.cpp).
fs::path disc() {
    return test::numberedDisc("iso9660-record-damage-v2", {"xorriso", "-as", "mkisofs", "-quiet", "-R"},
                              kFiles);
}

test::FolderListing listDir(Image img, std::vector<BadRegion> gaps = {}) {
    return test::listNumberedFolder(iso9660Driver(), std::move(img), std::move(gaps));
}

// The image offset of the directory record whose Rock Ridge name is `name`.
std::size_t recordOf(const Image& img, std::size_t dirExtent, const std::string& name) {
    return test::rockRidgeRecordOf(img, dirExtent, 2048 * 8, name);
}

std::size_t dirExtent(const Image& img) {
    test::MemoryImageSource source(img);
    ImageVolume v;
    v.length = source.size();
    return iso9660Driver().open(source, v)->find("dir").id * 2048;
}

TEST(Iso9660RecordDamage, UndamagedDiscListsEveryFile) {
    const test::FolderListing pristine = listDir(test::fileBytes(disc()));
    EXPECT_EQ(pristine.files, test::numberedFiles(kFiles));
    EXPECT_TRUE(pristine.issues.empty());
}

// genisoimage writes each record's RR entry, which lists the Rock Ridge
// entries written, and its NM entry before the others; xorriso writes NM last.
fs::path genisoimageDisc() {
    return test::numberedDisc("iso9660-record-damage-gen-v1", {"genisoimage", "-quiet", "-R"}, kFiles);
}

// The image offset of the system use entry `signature` of a record.
std::size_t systemUseEntry(const Image& img, std::size_t record, const char* signature) {
    const std::size_t identifierLength = static_cast<std::uint8_t>(img[record + 32]);
    const std::size_t end = record + static_cast<std::uint8_t>(img[record]);
    for (std::size_t at = record + 33 + identifierLength + (identifierLength % 2 == 0 ? 1 : 0);
         at + 4 <= end && img[at + 2] != std::byte{0}; at += static_cast<std::uint8_t>(img[at + 2]))
        if (img[at] == static_cast<std::byte>(signature[0]) &&
            img[at + 1] == static_cast<std::byte>(signature[1]))
            return at;
    throw std::runtime_error(std::string("no ") + signature + " entry");
}

// Damaged system use entries lose the record's Rock Ridge name and
// attributes, not its data: the file lists under its ISO 9660 identifier and
// reads back as written, but it is not called intact (its lost entries may
// have made it a link or compressed), and its line says its Rock Ridge name
// is lost; nor is its folder, whose listing lacks that name. A name entry zeroed is such a loss: the area
// holds zeros where an entry would be, or its RR entry announces a name that is not there.
TEST(Iso9660RecordDamage, ADamagedSystemUseAreaLosesOnlyItsRockRidgeFields) {
    const auto zeroed = [](Image& img, std::size_t record) {
        const std::size_t nm = systemUseEntry(img, record, "NM");
        std::fill_n(img.begin() + static_cast<std::ptrdiff_t>(nm), static_cast<std::uint8_t>(img[nm + 2]),
                    std::byte{0});
    };
    const std::string zeros = "ISO 9660 system use area holds zeros where an entry would be";
    const struct {
        const char* what;
        std::function<fs::path()> disc;
        std::function<void(Image&, std::size_t)> edit;  // of the record of file 7
        std::string reason;
    } cases[] = {
        {"an entry length", disc,
         [](Image& img, std::size_t record) { img[systemUseEntry(img, record, "PX") + 2] = std::byte{250}; },
         "invalid ISO 9660 system use entry length"},
        {"xorriso's last entry, its name, zeroed", disc, zeroed, zeros},
        {"genisoimage's name entry zeroed, entries after it", genisoimageDisc, zeroed, zeros},
        {"genisoimage's name entry renamed", genisoimageDisc,
         [](Image& img, std::size_t record) { img[systemUseEntry(img, record, "NM")] = std::byte{'X'}; },
         "Rock Ridge name entry its RR entry announces is missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Image img = test::fileBytes(c.disc());
        const std::size_t record = recordOf(img, dirExtent(img), numberedFile(7));
        const std::size_t identifierLength = static_cast<std::uint8_t>(img[record + 32]);
        const std::string isoName(reinterpret_cast<const char*>(img.data() + record + 33), identifierLength);
        c.edit(img, record);

        const test::FolderListing damaged = listDir(std::move(img));
        const std::string listedAs = isoName.substr(0, isoName.find(';'));
        auto expected = test::numberedFiles(kFiles);
        expected.erase(numberedFile(7));
        expected[listedAs] = numberedFile(7) + "\n";
        EXPECT_EQ(damaged.files, expected);
        for (const auto& [name, state] : damaged.states)
            EXPECT_EQ(state, name == listedAs ? FileState::partial : FileState::intact) << name;
        EXPECT_EQ(damaged.issues,
                  std::vector<std::string>{"ISO 9660 entry /dir/" + listedAs +
                                           " is read through a record whose Rock Ridge entries "
                                           "cannot be read (" +
                                           c.reason +
                                           "), so its Rock Ridge name is lost and it is listed "
                                           "under its ISO 9660 name; it is not called intact"});
        // Its listing no longer holds the entry's real name.
        EXPECT_EQ(damaged.folder.state, FileState::partial);
        EXPECT_EQ(damaged.folder.detail,
                  "listed with an entry whose name was lost or damaged (dir/" + listedAs + ")");
    }
    // A healthy genisoimage disc names nothing.
    const test::FolderListing pristine = listDir(test::fileBytes(genisoimageDisc()));
    EXPECT_EQ(pristine.files, test::numberedFiles(kFiles));
    EXPECT_TRUE(pristine.issues.empty());
}

// A record that fails a check on a disc with no second tree to confirm it: a
// directory flag its Rock Ridge mode contradicts is settled by whether the
// extent begins with its own "." and ".." records, with a line, and the entry
// so settled is not intact; a file read through an extent field whose byte
// orders disagree, which nothing confirms, is partial, with its line.
TEST(Iso9660RecordDamage, ARecordNothingConfirmsIsNotCalledIntact) {
    const Image pristine = test::fileBytes(disc());
    const std::size_t extent = dirExtent(pristine);
    const std::size_t dirRecord = test::primaryRootRecordOf(pristine, "DIR");
    const auto px = [&](const Image& img, std::size_t record) {
        const std::string r(reinterpret_cast<const char*>(img.data() + record),
                            static_cast<std::uint8_t>(img[record]));
        return record + r.find("PX");
    };
    const auto file = [](int i) { return "/dir/" + numberedFile(i); };
    const std::string byteOrders =
        " is read through a record whose extent fields disagree between their two byte orders (the "
        "little-endian values are used); it is not called intact";
    const struct {
        const char* what;
        std::function<void(Image&)> edit;
        std::string partial;  // the file read without confirmation, or ""
        bool readsBack;       // the partial file still reads back as written
        std::string issue;
    } cases[] = {
        {"a folder's directory flag cleared", [&](Image& img) { img[dirRecord + 25] = std::byte{0}; }, "",
         true,
         "ISO 9660 entry /dir is a file by its flags but a folder by its Rock Ridge mode and the \".\" and "
         "\"..\" records its extent begins with; it is read as a folder"},
        {"a file's Rock Ridge mode made a directory's",
         [&](Image& img) {
             const std::size_t at = px(img, recordOf(img, extent, numberedFile(6)));
             storeLe32(img.data() + at + 4, 040755);
             storeBe32(img.data() + at + 8, 040755);
         },
         numberedFile(6), true,
         "ISO 9660 entry " + file(6) +
             " is a file by its flags and its extent (which does not begin with \".\" and \"..\" records) "
             "but a folder by its Rock Ridge mode; it is read as a file"},
        {"the big-endian half of a file's extent changed",
         [&](Image& img) {
             const std::size_t at = recordOf(img, extent, numberedFile(3));
             storeBe32(img.data() + at + 6, loadBe32(img.data() + at + 6) + 1);
         },
         numberedFile(3), true, "ISO 9660 entry " + file(3) + byteOrders},
        {"the little-endian half of a file's extent changed",
         [&](Image& img) {
             const std::size_t at = recordOf(img, extent, numberedFile(4));
             storeLe32(img.data() + at + 2, loadLe32(img.data() + at + 2) + 1);
         },
         numberedFile(4), false, "ISO 9660 entry " + file(4) + byteOrders},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Image img = pristine;
        c.edit(img);
        const test::FolderListing damaged = listDir(std::move(img));
        auto expected = test::numberedFiles(kFiles);
        if (!c.readsBack) expected[c.partial] = damaged.files.at(c.partial);
        EXPECT_EQ(damaged.files, expected);
        for (const auto& [name, state] : damaged.states)
            EXPECT_EQ(state, name == c.partial ? FileState::partial : FileState::intact) << name;
        EXPECT_EQ(damaged.issues, std::vector<std::string>{c.issue});
    }
    // An extent moved past the volume in both byte orders cannot be read:
    // the file is listed with the reason, and a line names it.
    Image img = pristine;
    const std::size_t at = recordOf(img, extent, numberedFile(8));
    storeLe32(img.data() + at + 2, 0x00FFFFFF);
    storeBe32(img.data() + at + 6, 0x00FFFFFF);
    const test::FolderListing damaged = listDir(std::move(img));
    auto expected = test::numberedFiles(kFiles);
    expected[numberedFile(8)] = "(ISO 9660 extent lies outside the volume space)";
    EXPECT_EQ(damaged.files, expected);
    EXPECT_EQ(damaged.issues, std::vector<std::string>{"ISO 9660 entry " + file(8) +
                                                       " cannot be read (ISO 9660 extent lies outside the "
                                                       "volume space); it is listed and not read"});
}

// Records under one Rock Ridge name are all listed, each repeat with one more
// stored byte escaped, so every spelling decodes to the stored name.
TEST(Iso9660RecordDamage, RecordsUnderOneNameAreAllListed) {
    const std::string to = numberedFile(8);
    const struct {
        std::vector<int> renamed;  // files given file 8's name, in directory order
        std::vector<std::string> spellings;
    } cases[] = {
        {{9}, {"%66" + to.substr(1)}},
        {{9, 10}, {"%66" + to.substr(1), "%66%69" + to.substr(2)}},
    };
    for (const auto& c : cases) {
        Image img = test::fileBytes(disc());
        auto expected = test::numberedFiles(kFiles);
        for (std::size_t i = 0; i < c.renamed.size(); ++i) {
            const std::string from = numberedFile(c.renamed[i]);
            const std::size_t record = recordOf(img, dirExtent(img), from);
            const std::string r(reinterpret_cast<const char*>(img.data() + record),
                                static_cast<std::uint8_t>(img[record]));
            std::memcpy(img.data() + record + r.find(from), to.data(), to.size());
            expected.erase(from);
            expected[c.spellings[i]] = from + "\n";
        }
        const test::FolderListing damaged = listDir(std::move(img));
        EXPECT_EQ(damaged.files, expected) << c.renamed.size() << " renamed";
    }
}

// A record length that cannot be followed, or a zero length byte with records
// after it, loses the bytes up to the next record that checks out in its
// sector; they are named, and every other record is read. Bytes after a zero
// length byte that hold no such record are lost to the sector's end.
TEST(Iso9660RecordDamage, ABadRecordLengthLosesOnlyTheBytesUpToTheNextRecord) {
    const Image pristine = test::fileBytes(disc());
    const std::size_t extent = dirExtent(pristine);
    const std::size_t record = recordOf(pristine, extent, numberedFile(3));
    ASSERT_LT(record, extent + 2048);
    const std::size_t next = record + static_cast<std::uint8_t>(pristine[record]);
    // What the sector holds from the damaged record on, by Rock Ridge name.
    std::set<std::string> rest;
    std::size_t used = record;
    for (std::size_t pos = record; pos < extent + 2048 && pristine[pos] != std::byte{0};
         pos += static_cast<std::uint8_t>(pristine[pos])) {
        const std::string r(reinterpret_cast<const char*>(pristine.data() + pos),
                            static_cast<std::uint8_t>(pristine[pos]));
        for (int i = 0; i < kFiles; ++i)
            if (r.find(numberedFile(i)) != std::string::npos) rest.insert(numberedFile(i));
        used = pos + r.size();
    }
    ASSERT_GE(rest.size(), 3u);
    ASSERT_LT(rest.size(), static_cast<std::size_t>(kFiles) - 10);
    const struct {
        const char* name;
        std::function<void(Image&)> edit;
        std::set<std::string> lost;
        std::string issue;  // what the note names after "(first: in /dir at volume byte <sector>: "
    } cases[] = {
        {"too-short",
         [&](Image& img) { img[record] = std::byte{20}; },
         {numberedFile(3)},
         "ISO 9660 directory record is too short or crosses a sector boundary; volume bytes " +
             std::to_string(record) + " to " + std::to_string(next) + " skipped"},
        {"zero-length",
         [&](Image& img) { img[record] = std::byte{0}; },
         {numberedFile(3)},
         "ISO 9660 directory sector holds records after a zero length byte; volume bytes " +
             std::to_string(record) + " to " + std::to_string(next) + " skipped"},
        // Nothing after the zero that reads as a record: to the sector's end.
        {"zero-then-noise",
         [&](Image& img) {
             img[record] = std::byte{0};
             for (std::size_t at = record + 1; at < used; ++at) img[at] = std::byte{0xA5};
         },
         rest,
         "ISO 9660 directory sector holds records after a zero length byte; volume bytes " +
             std::to_string(record) + " to " + std::to_string(extent + 2048) + " skipped"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Image img = pristine;
        c.edit(img);
        const test::FolderListing damaged = listDir(std::move(img));
        auto expected = test::numberedFiles(kFiles);
        for (const auto& name : c.lost) expected.erase(name);
        EXPECT_EQ(damaged.files, expected);
        ASSERT_EQ(damaged.issues.size(), 1u);
        EXPECT_EQ(damaged.issues[0],
                  "1 damaged ISO 9660 directory records were skipped (first: in /dir at volume byte " +
                      std::to_string(extent) + ": " + c.issue + ")");
        EXPECT_NE(damaged.note.find(damaged.issues[0]), std::string::npos) << damaged.note;
    }
}

// An unreadable stretch of a directory block loses the records it meets, no
// more: the records on the block's readable device sectors are read, and the
// walk goes on where a readable length byte puts the next record, or at the
// next record that checks out after the stretch. The issue row names the
// volume bytes lost.
TEST(Iso9660RecordDamage, AnUnreadableDirectorySectorLosesOnlyTheRecordsItMeets) {
    const Image img = test::fileBytes(disc());
    const std::size_t block = dirExtent(img) + 2048;
    struct Held {
        std::size_t start, end;
        std::string name;
    };
    std::vector<Held> records;  // the records of the block and the next, in order
    for (const std::size_t at0 : {block, block + 2048})
        for (std::size_t at = at0; at < at0 + 2048 && img[at] != std::byte{0};
             at += static_cast<std::uint8_t>(img[at])) {
            const std::string r(reinterpret_cast<const char*>(img.data() + at),
                                static_cast<std::uint8_t>(img[at]));
            Held held{at, at + r.size(), ""};
            for (int i = 0; i < kFiles; ++i)
                if (r.find(numberedFile(i)) != std::string::npos) held.name = numberedFile(i);
            ASSERT_FALSE(held.name.empty());
            records.push_back(held);
        }
    const auto inFirst =
        std::count_if(records.begin(), records.end(), [&](const Held& r) { return r.start < block + 2048; });
    ASSERT_GE(inFirst, 8);
    const Held& last = records[static_cast<std::size_t>(inFirst) - 1];
    ASSERT_GT(last.end, block + 1536);  // the block's last device sector holds records
    for (const BadRegion gap : {BadRegion{block + 100, 1}, BadRegion{block + 512, 512},
                                BadRegion{block + 1536, 512}, BadRegion{block, 2048},
                                // From inside the block's last record into the next block: both
                                // blocks lose the records the stretch meets.
                                BadRegion{last.start + 2, block + 2048 + 512 - (last.start + 2)}}) {
        SCOPED_TRACE(gap.offset - block);
        auto expected = test::numberedFiles(kFiles);
        std::optional<std::size_t> from;
        std::size_t to = block + 2048;
        std::set<std::size_t> blocksLosing;
        for (const Held& r : records) {
            if (r.start < gap.offset + gap.length && r.end > gap.offset) {
                expected.erase(r.name);
                blocksLosing.insert(r.start / 2048);
                if (!from) from = r.start;
            } else if (from && to == block + 2048 && r.start < block + 2048) {
                to = r.start;
            }
        }
        ASSERT_TRUE(from);
        ASSERT_LT(expected.size(), static_cast<std::size_t>(kFiles));
        const test::FolderListing damaged = listDir(img, {gap});
        EXPECT_EQ(damaged.files, expected);
        EXPECT_EQ(damaged.issues,
                  std::vector<std::string>{std::to_string(blocksLosing.size()) +
                                           " unreadable stretches of ISO 9660 directory records were skipped "
                                           "(first: in /dir at volume bytes " +
                                           std::to_string(*from) + " to " + std::to_string(to) +
                                           ": filesystem metadata overlaps unreadable source bytes)"});
        EXPECT_EQ(damaged.folder.state, FileState::partial);
    }
}

// Zeros where records would follow (a zeroed device sector at the end of a
// block, while a later block holds a record that would have fitted there) read
// like padding. A disc with one tree cannot tell what they held: they are named.
TEST(Iso9660RecordDamage, ABlockThatEndsEarlyIsNamed) {
    const Image pristine = test::fileBytes(disc());
    const std::size_t block = dirExtent(pristine);
    std::size_t end = block;  // where the block's records end once its second half is zeroed
    std::set<std::string> kept;
    while (end + static_cast<std::uint8_t>(pristine[end]) <= block + 1024 && pristine[end] != std::byte{0}) {
        const std::string r(reinterpret_cast<const char*>(pristine.data() + end),
                            static_cast<std::uint8_t>(pristine[end]));
        for (int i = 0; i < kFiles; ++i)
            if (r.find(numberedFile(i)) != std::string::npos) kept.insert(numberedFile(i));
        end += r.size();
    }
    Image img = pristine;
    // Zero the block from its record that crosses the half on, so that no
    // record is cut.
    std::fill_n(img.begin() + static_cast<std::ptrdiff_t>(end), block + 2048 - end, std::byte{0});
    std::fill_n(img.begin() + static_cast<std::ptrdiff_t>(block + 1024), 1024, std::byte{0});
    const test::FolderListing damaged = listDir(std::move(img));
    ASSERT_LT(damaged.files.size(), static_cast<std::size_t>(kFiles));
    EXPECT_EQ(damaged.issues,
              std::vector<std::string>{
                  "1 damaged ISO 9660 directory records were skipped (first: in /dir at volume "
                  "byte " +
                  std::to_string(block) +
                  ": ISO 9660 directory block holds zeros where records would follow; volume "
                  "bytes " +
                  std::to_string(end) + " to " + std::to_string(block + 2048) + " skipped)"});
    // The records before the zeros and those of the later blocks are listed.
    for (const std::string& name : kept) EXPECT_TRUE(damaged.files.contains(name)) << name;
}

// A multi-extent file is recorded as several records under one identifier, all
// but the last flagged. Two neighbouring files become one such file by giving
// the second the first's identifier and flagging the first. A piece that is
// damaged or lost loses that file alone, named in the issue row, and the
// records after it are listed.
TEST(Iso9660RecordDamage, ADamagedMultiExtentFileLosesOnlyItself) {
    const Image pristine = test::fileBytes(disc());
    const std::size_t extent = dirExtent(pristine);
    std::vector<std::size_t> records;  // image offsets, by file number
    for (int i = 0; i < kFiles; ++i) records.push_back(recordOf(pristine, extent, numberedFile(i)));
    const auto end = [&](int i) { return records[i] + static_cast<std::uint8_t>(pristine[records[i]]); };
    const auto flagMulti = [&](Image& img, int i) { img[records[i] + 25] |= std::byte{0x80}; };
    const auto joinNext = [&](Image& img, int i) {
        const auto length = static_cast<std::uint8_t>(img[records[i] + 32]);
        ASSERT_EQ(static_cast<std::uint8_t>(img[records[i + 1] + 32]), length);
        flagMulti(img, i);
        std::memcpy(img.data() + records[i + 1] + 33, img.data() + records[i] + 33, length);
    };
    ASSERT_EQ(end(7), records[8]);
    // The last file of the directory's first sector, whose next piece lies in the second.
    int split = 0;
    while (records[split + 1] < extent + 2048) ++split;
    ASSERT_EQ(records[split + 1], extent + 2048);

    const auto skipped = [&](int i, const std::string& reason) {
        return "1 damaged ISO 9660 directory records were skipped (first: in /dir at volume byte " +
               std::to_string(records[i]) + ": " + reason + ": " + numberedFile(i) + ")";
    };
    const std::string unterminated = "ISO 9660 multi-extent file is not terminated";
    const struct {
        const char* what;
        std::function<void(Image&)> patch;
        std::vector<BadRegion> gaps;
        std::set<std::string> lost;
        std::map<std::string, std::string> changed;
        std::vector<std::string> issues;
    } cases[] = {
        {"whole",
         [&](Image& img) { joinNext(img, 7); },
         {},
         {numberedFile(8)},
         {{numberedFile(7), numberedFile(7) + "\n" + numberedFile(8) + "\n"}},
         {}},
        // Its Rock Ridge entries lost, the piece still places its bytes.
        {"its last piece's system use damaged",
         [&](Image& img) {
             joinNext(img, 7);
             img[records[8] + 33 + 14 + 1 + 2] = std::byte{250};  // the first entry's length
         },
         {},
         {numberedFile(8)},
         {{numberedFile(7), numberedFile(7) + "\n" + numberedFile(8) + "\n"}},
         {"ISO 9660 entry /dir/" + numberedFile(7) +
          " is read through a record whose Rock Ridge entries cannot be read (invalid ISO 9660 system use "
          "entry length); it is not called intact"}},
        {"its last piece missing, an ordinary file next",
         [&](Image& img) { flagMulti(img, 7); },
         {},
         {numberedFile(7)},
         {},
         {skipped(7, unterminated)}},
        {"its last piece missing at the directory's end",
         [&](Image& img) { flagMulti(img, kFiles - 1); },
         {},
         {numberedFile(kFiles - 1)},
         {},
         {skipped(kFiles - 1, unterminated)}},
        {"its last piece in an unreadable sector",
         [&](Image& img) { joinNext(img, split); },
         {{extent + 2048 + 100, 1}},
         {numberedFile(split), numberedFile(split + 1)},
         {},
         // The unreadable sector is met first, the file it leaves unterminated after it.
         {"1 unreadable stretches of ISO 9660 directory records were skipped (first: in /dir at volume "
          "bytes " +
              std::to_string(extent + 2048) + " to " + std::to_string(end(split + 1)) +
              ": filesystem metadata overlaps unreadable source bytes)",
          skipped(split, unterminated)}},
    };
    for (const auto& c : cases) {
        Image img = pristine;
        c.patch(img);
        auto expected = test::numberedFiles(kFiles);
        for (const auto& name : c.lost) expected.erase(name);
        for (const auto& [name, contents] : c.changed) expected[name] = contents;
        test::FolderListing damaged;
        try {
            damaged = listDir(std::move(img), c.gaps);
        } catch (const std::exception& e) {
            ADD_FAILURE() << c.what << ": " << e.what();
            continue;
        }
        EXPECT_EQ(damaged.files, expected) << c.what;
        EXPECT_EQ(damaged.issues, c.issues) << c.what;
    }
}

// The reader keeps no listings: a path lookup lists every folder on the way and
// the allocation walk lists the whole tree again. The damage they meet is
// counted once, and an unreadable sector is not counted as a record.
TEST(Iso9660RecordDamage, DamageIsCountedOnceHoweverOftenItsFolderIsListed) {
    const Image pristine = test::fileBytes(disc());
    const std::size_t extent = dirExtent(pristine);
    const std::size_t bad = recordOf(pristine, extent, numberedFile(3));
    const std::size_t next = bad + static_cast<std::uint8_t>(pristine[bad]);
    const struct {
        const char* what;
        std::size_t badLength;  // image offset of a record given an impossible length, or 0
        std::vector<BadRegion> gaps;
        std::string issue;
    } cases[] = {
        {"a bad record length",
         bad,
         {},
         "1 damaged ISO 9660 directory records were skipped (first: in /dir at volume byte " +
             std::to_string(extent) +
             ": ISO 9660 directory record is too short or crosses a sector boundary; volume bytes " +
             std::to_string(bad) + " to " + std::to_string(next) + " skipped)"},
        {"an unreadable sector",
         0,
         {{extent + 2048 + 100, 1}},
         "1 unreadable stretches of ISO 9660 directory records were skipped (first: in /dir at volume "
         "bytes " +
             std::to_string(extent + 2048) + " to " +
             std::to_string(extent + 2048 + static_cast<std::uint8_t>(pristine[extent + 2048])) +
             ": filesystem metadata overlaps unreadable source bytes)"},
    };
    for (const auto& c : cases) {
        Image img = pristine;
        if (c.badLength != 0) img[c.badLength] = std::byte{20};
        test::MemoryImageSource source(std::move(img), c.gaps);
        ImageVolume v;
        v.number = 1;
        v.length = source.size();
        const auto reader = iso9660Driver().open(source, v);
        const ImageFile dir = reader->find("dir");
        const auto listed = reader->list(dir);
        ASSERT_FALSE(listed.empty()) << c.what;
        for (int i = 0; i < 3; ++i) EXPECT_EQ(reader->list(dir).size(), listed.size()) << c.what;
        EXPECT_EQ(reader->find(listed.back().path).path, listed.back().path) << c.what;
        EXPECT_NO_THROW(reader->allocatedRanges()) << c.what;
        EXPECT_EQ(reader->volumeIssues(), std::vector<std::string>{c.issue}) << c.what;
    }
}

}  // namespace
}  // namespace iso9660_record_damage
}  // namespace tvn
