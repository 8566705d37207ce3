/*
 * Checks how LayoutBuilder turns a run of add calls into a FileLayout: its extents, the gaps in
 * the file, a state and a detail text. Each piece lands at the file offset where the one before
 * ended, so the order of calls decides the layout. Resident bytes have to be set before any piece,
 * and missing bytes close the layout to further pieces such as zeros. Most cases build over an
 * in-memory image, some with unreadable ranges, call finish with the file size and compare the
 * result with pieces worked out by hand. The last tests cover the gap and state helpers on their
 * own.
 */
#include "filesystems/common/layout_builder.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "filesystems/file_image_source.h"
#include "support/test_support.h"

namespace tvn {
namespace {

using test::errorOf;
using test::MemoryImageSource;

// A piece as the tests name it: kind, file offset, image offset, length.
struct Piece {
    char kind;  // 'd' data, 'z' zero, 'u' unavailable, 'c' decoded
    std::uint64_t fileOffset;
    std::uint64_t imageOffset;
    std::uint64_t length;
    bool operator==(const Piece&) const = default;
};

// Reduces extents to comparable values. A decoder takes precedence over the zero flag, and that
// over unavailable. The image offset of a zero extent is reported as 0, so expectations don't
// depend on it.
std::vector<Piece> piecesOf(const FileLayout& layout) {
    std::vector<Piece> out;
    for (const FileExtent& e : layout.extents) {
        const char kind = e.decoder ? 'c' : e.zero ? 'z' : e.unavailable ? 'u' : 'd';
        out.push_back({kind, e.fileOffset, e.zero ? 0 : e.imageOffset, e.length});
    }
    return out;
}

class NoDecoder : public ExtentDecoder {
public:
    std::vector<std::byte> read(std::uint64_t, std::uint64_t) override { return {}; }
};

TEST(LayoutBuilder, JoinsPiecesThatContinueEachOther) {
    MemoryImageSource source(std::vector<std::byte>(100'000));
    LayoutBuilder b(source, source.size());
    b.addData(4096, 4096);
    b.addData(8192, 4096);   // continues in the image: joins
    b.addData(20480, 4096);  // jumps in the image: a new extent
    b.addZero(100);
    b.addZero(50);            // zeros join
    b.addUnavailable(10, 1);  // unavailable pieces join whatever their image offsets
    b.addUnavailable(10, 99'000);
    const auto decoder = std::make_shared<NoDecoder>();
    b.addDecoded(40960, 5, decoder);
    b.addDecoded(40965, 5, decoder);  // decoded pieces never join
    b.addData(0, 0);                  // nothing
    // end() is the running file offset: 8192 + 4096 of data, 150 zeros, 20 unavailable and 10
    // decoded bytes make 12,468. The empty addData adds nothing.
    EXPECT_EQ(b.end(), 12'468u);
    const FileLayout layout = b.finish(12'468, "beyond");
    const std::vector<Piece> expected{{'d', 0, 4096, 8192}, {'d', 8192, 20480, 4096}, {'z', 12288, 0, 150},
                                      {'u', 12438, 1, 20},  {'c', 12458, 40960, 5},   {'c', 12463, 40965, 5}};
    EXPECT_EQ(piecesOf(layout), expected);
    // Only the unavailable bytes count as a gap; zeros and decoded pieces do not.
    EXPECT_EQ(layout.gaps, (std::vector<BadRegion>{{12438, 20}}));
    EXPECT_EQ(layout.state, FileState::partial);
    // No data ran past the readable end, so the text given to finish is not used.
    EXPECT_EQ(layout.detail, "");
}

TEST(LayoutBuilder, CaptureGapsUnderDataBecomeFileGaps) {
    // The file's data runs 900..1200 then 5000..5100 in the image; the gaps end
    // one piece and cover the next, so they meet at file offset 307.
    MemoryImageSource source(std::vector<std::byte>(10'000), {{1100, 100}, {5000, 100}});
    LayoutBuilder b(source, source.size());
    // Resident bytes occupy the start of the file, so the first data piece begins at file offset
    // 7.
    b.setResident(std::vector<std::byte>(7));
    b.addData(900, 300);
    b.addData(5000, 100);
    // The range 900 to 1200 runs into the gap at 1100, while 900 to 1100 stops just before it, as
    // ends are exclusive.
    EXPECT_FALSE(b.readable(900, 300));
    EXPECT_TRUE(b.readable(900, 200));
    const FileLayout layout = b.finish(407, "beyond");
    EXPECT_EQ(layout.residentData.size(), 7u);
    EXPECT_EQ(piecesOf(layout), (std::vector<Piece>{{'d', 7, 900, 300}, {'d', 307, 5000, 100}}));
    // Image offset 1100 lies 200 bytes into the first piece, giving file offset 7 + 200 = 207 up
    // to 307. The second piece starts at 307 with its 100 bytes all unreadable, so the two gaps
    // merge into one of 200.
    EXPECT_EQ(layout.gaps, (std::vector<BadRegion>{{207, 200}}));
    EXPECT_EQ(layout.state, FileState::partial);
}

// Data is split where the readable end falls. With an end of 6000, a piece at 4096 keeps 6000 -
// 4096 = 1904 bytes and the other 2192 become unavailable from image offset 6000. A piece starting
// at or past the end is unavailable as a whole and keeps its own image offset.
TEST(LayoutBuilder, DataPastTheReadableEndBecomesUnavailable) {
    MemoryImageSource source(std::vector<std::byte>(10'000));
    const struct {
        std::uint64_t readableEnd, imageOffset, length;
        std::string detailSet;
        std::vector<Piece> pieces;
        FileState state;
        std::string detail;
    } cases[] = {
        {8192, 4096, 4096, "", {{'d', 0, 4096, 4096}}, FileState::intact, ""},
        {6000, 4096, 4096, "", {{'d', 0, 4096, 1904}, {'u', 1904, 6000, 2192}}, FileState::partial, "cut"},
        {4096, 4096, 4096, "", {{'u', 0, 4096, 4096}}, FileState::missing, "cut"},
        {1000, 4096, 4096, "unallocated", {{'u', 0, 4096, 4096}}, FileState::missing, "unallocated"},
        // The end is clamped to the image.
        {50'000,
         8192,
         4096,
         "",
         {{'d', 0, 8192, 1808}, {'u', 1808, 10'000, 2288}},
         FileState::partial,
         "cut"},
    };
    for (const auto& c : cases) {
        LayoutBuilder b(source, c.readableEnd);
        b.addData(c.imageOffset, c.length);
        if (!c.detailSet.empty()) b.setDetail(c.detailSet);
        // Data that ends exactly at the readable end, as in the first row, has not reached it in
        // this sense; at least one byte must lie beyond.
        EXPECT_EQ(b.reachedReadableEnd(), c.detail == "cut" || c.detailSet == "unallocated") << c.readableEnd;
        // The text passed to finish is a fallback: a detail set earlier, such as "unallocated",
        // wins over it.
        const FileLayout layout = b.finish(c.length, "cut");
        EXPECT_EQ(piecesOf(layout), c.pieces) << c.readableEnd;
        EXPECT_EQ(layout.state, c.state) << c.readableEnd;
        EXPECT_EQ(layout.detail, c.detail) << c.readableEnd;
        std::uint64_t gapBytes = 0;
        for (const BadRegion& g : layout.gaps) gapBytes += g.length;
        // Everything after the leading data piece must be a gap. This works because no row has
        // more than one data piece, and it comes first.
        EXPECT_EQ(gapBytes, c.length - (c.pieces.front().kind == 'd' ? c.pieces.front().length : 0))
            << c.readableEnd;
    }
    LayoutBuilder b(source, 6000);
    EXPECT_FALSE(b.readable(5000, 1001));
    EXPECT_TRUE(b.readable(5000, 1000));
    // Offset plus length would wrap round to 1 here, so a plain sum compared with the end would
    // wrongly pass.
    EXPECT_FALSE(b.readable(~std::uint64_t{0}, 2));
}

// Missing bytes produce a gap but no extent. The two calls merge into one gap from 100 to 200,
// next to the unreadable first 10 bytes under the data.
TEST(LayoutBuilder, MissingBytesCloseTheLayout) {
    MemoryImageSource source(std::vector<std::byte>(10'000), {{0, 10}});
    LayoutBuilder b(source, source.size());
    b.addData(0, 100);
    b.addMissing(50);
    b.addMissing(50);
    EXPECT_THROW(b.addZero(1), std::logic_error);
    const FileLayout layout = b.finish(200, "beyond");
    EXPECT_EQ(piecesOf(layout), (std::vector<Piece>{{'d', 0, 0, 100}}));
    EXPECT_EQ(layout.gaps, (std::vector<BadRegion>{{0, 10}, {100, 100}}));
    EXPECT_EQ(layout.state, FileState::partial);

    // Resident bytes belong at file offset 0, so setting them after a piece has been placed is
    // refused.
    LayoutBuilder late(source, source.size());
    late.addZero(1);
    EXPECT_THROW(late.setResident(std::vector<std::byte>(1)), std::logic_error);
}

// An empty file is intact even though its gap bytes equal its size. Otherwise gaps that reach or
// exceed the size mean missing.
TEST(LayoutBuilder, StateFollowsTheGapBytes) {
    const struct {
        std::uint64_t gapBytes, size;
        FileState state;
    } cases[] = {{0, 0, FileState::intact},   {0, 10, FileState::intact},   {1, 10, FileState::partial},
                 {9, 10, FileState::partial}, {10, 10, FileState::missing}, {11, 10, FileState::missing}};
    for (const auto& c : cases)
        EXPECT_EQ(stateForGapBytes(c.gapBytes, c.size), c.state) << c.gapBytes << " of " << c.size;
}

TEST(LayoutBuilder, BytesPlacedByMetadataThatFailedACheckAreNeverIntact) {
    // A layout with no gaps becomes partial; one with gaps keeps its state. The
    // detail says how the bytes were read first, then any other note.
    MemoryImageSource source(std::vector<std::byte>(10'000), {{100, 10}});
    const struct {
        std::uint64_t dataLength, size;
        const char* detail;
        FileState state;
        const char* wanted;
    } cases[] = {
        {50, 50, "", FileState::partial, "read through a bad inode"},
        {200, 200, "", FileState::partial, "read through a bad inode"},
        {0, 100, "", FileState::missing, "read through a bad inode"},
        {50, 50, "other note", FileState::partial, "read through a bad inode; other note"},
    };
    for (const auto& c : cases) {
        LayoutBuilder b(source, source.size());
        if (c.dataLength) b.addData(0, c.dataLength);
        b.addMissing(c.size - c.dataLength);
        if (*c.detail) b.setDetail(c.detail);
        b.markUnverified("read through a bad inode");
        // The first reason stays; a later call does not replace or extend it.
        b.markUnverified("a second reason is not kept");
        const FileLayout layout = b.finish(c.size, "beyond");
        EXPECT_EQ(layout.state, c.state) << c.dataLength << " of " << c.size;
        EXPECT_EQ(layout.detail, c.wanted) << c.dataLength << " of " << c.size;
    }
    // The free function does the same for a layout made without a builder: it lowers the state
    // without inventing a gap.
    FileLayout resident;
    resident.residentData = std::vector<std::byte>(4);
    markUnverified(resident, "read from a leaf that fails its checksum");
    EXPECT_EQ(resident.state, FileState::partial);
    EXPECT_TRUE(resident.gaps.empty());
    EXPECT_EQ(resident.detail, "read from a leaf that fails its checksum");
}

// A range starting where the last one ends extends it, so 10 to 15 and 15 to 20 become one of
// length 10. An empty range leaves no entry, and one starting before the last end is an error.
TEST(FileGaps, AppendMergesTouchingRangesAndRefusesOverlap) {
    std::vector<BadRegion> gaps;
    appendFileGap(gaps, 10, 5);
    appendFileGap(gaps, 15, 5);
    appendFileGap(gaps, 30, 0);
    appendFileGap(gaps, 40, 1);
    EXPECT_EQ(gaps, (std::vector<BadRegion>{{10, 10}, {40, 1}}));
    EXPECT_EQ(errorOf([&] { appendFileGap(gaps, 40, 1); }), "file gaps overlap or are out of order");
}

TEST(FileState, NamesRoundTrip) {
    for (const FileState state :
         {FileState::intact, FileState::partial, FileState::missing, FileState::metadataOnly})
        EXPECT_EQ(fileStateNamed(fileStateName(state)), state);
    EXPECT_EQ(fileStateName(FileState::metadataOnly), "metadata-only");
    // Lookup is case-sensitive, and an unknown name gives no value instead of a default state.
    EXPECT_EQ(fileStateNamed("Intact"), std::nullopt);
    EXPECT_EQ(fileStateNamed(""), std::nullopt);
}

}  // namespace
}  // namespace tvn
