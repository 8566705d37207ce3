#include <gtest/gtest.h>

#include <limits>

#include "filesystems/reader.h"

namespace tvn {
namespace {

// Readers set only what their filesystem knows, so the defaults are what every
// other reader's records carry: zeros, except the exFAT valid length (all ones,
// "the whole size is valid"), which extraction would otherwise read as "nothing".
TEST(ImageFile, NewRecordIsEmptyButForTheValidDataLength) {
    const ImageFile f;
    EXPECT_EQ(f.validDataLength, std::numeric_limits<std::uint64_t>::max());
    EXPECT_TRUE(f.path.empty() && f.unsupportedReason.empty() && f.streamName.empty());
    EXPECT_EQ(f.size | f.id | f.ntfsModifiedFiletime | f.namedStreamCount, 0u);
    EXPECT_EQ(f.fatModifiedDate | f.fatModifiedTime | f.fatAttributes | f.ntfsAttributes |
                  f.hfsModifiedSecondsSince1904,
              0u);
    EXPECT_EQ(f.modifiedUnixSeconds, 0);
    EXPECT_FALSE(f.directory || f.contiguous);

    const FileLayout layout;
    EXPECT_EQ(layout.state, FileState::intact);
    EXPECT_TRUE(layout.extents.empty() && layout.residentData.empty() && layout.gaps.empty() &&
                layout.detail.empty());
    const FileExtent extent;
    EXPECT_EQ(extent.imageOffset | extent.fileOffset | extent.length, 0u);
    EXPECT_FALSE(extent.zero || extent.unavailable || extent.decoder);
}

}  // namespace
}  // namespace tvn
