/*
 * Writes a status file for several states and compares its whole text, with the varying time line
 * checked by pattern and then replaced by a fixed mark.
 */
#include "archive/archive_status.h"

#include <gtest/gtest.h>

#include <regex>

#include "support/test_support.h"

namespace tvn {
namespace {

TEST(ArchiveStatus, WritesStateTimeAndDetailOneLineEach) {
    test::TempDir dir;
    // Each CR or LF in a value becomes one space, so a trailing "\r\n" leaves two spaces and
    // cannot start a new line. An empty detail writes no detail line.
    const struct {
        std::string state;
        std::string detail;
        std::string expected;
    } cases[] = {
        {"complete", "created and ready for verify",
         "state=complete\nT\ndetail=created and ready for verify\n"},
        {"failed", "read error\non two lines\r\n", "state=failed\nT\ndetail=read error on two lines  \n"},
        {"in_progress", "", "state=in_progress\nT\n"},
        {"odd\nstate", "", "state=odd state\nT\n"},
    };
    const std::regex timeLine("updated_utc=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ");
    for (const auto& c : cases) {
        writeArchiveStatus(dir.path(), c.state, c.detail);
        std::string text = test::readFile(dir / "ARCHIVE_STATUS.txt");
        // The time is the second line, between the first and second newline.
        const auto start = text.find('\n') + 1;
        const auto end = text.find('\n', start);
        EXPECT_TRUE(std::regex_match(text.substr(start, end - start), timeLine)) << text;
        text.replace(start, end - start, "T");
        EXPECT_EQ(text, c.expected);
    }
}

}  // namespace
}  // namespace tvn
