/*
 * Tests the JSON event lines written to standard output and the throttle for progress events. An
 * Event gathers its fields as text and emit writes the finished line, so field formatting is
 * checked on the text alone, while tests of written output redirect descriptor 1 through
 * captureStdout. Nothing here undoes enable, so the check that output is off by default has to run
 * before the other tests that call it.
 */
#include "util/porcelain.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <thread>

#include "support/test_support.h"
#include "util/json_text.h"

namespace tvn::porcelain {
namespace {

// Starts from an empty string because appendJsonEscaped adds to what is there; the result has no
// surrounding quotes.
std::string escaped(std::string_view text) {
    std::string out;
    appendJsonEscaped(out, text);
    return out;
}

// JSON demands escapes only below 0x20, so DEL passes as it is. A cut-off UTF-8 sequence gives one
// U+FFFD for each of its bytes: E2 82 becomes two.
TEST(PorcelainEscaping, ControlBytesQuotesAndUtf8) {
    const struct {
        // A std::string with an explicit length, as a NUL would end a plain C string.
        std::string in;
        std::string out;
    } cases[] = {
        {"plain", "plain"},
        {"a\nb", "a\\nb"},
        {"\b\t\f\r", "\\b\\t\\f\\r"},
        {"\"q\" \\", "\\\"q\\\" \\\\"},
        {std::string("\x01\x1f", 2), "\\u0001\\u001f"},
        {std::string("\0", 1), "\\u0000"},
        {"\x7f", "\x7f"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},  // valid UTF-8 passes unchanged
        {"\xFF", "\xEF\xBF\xBD"},        // invalid bytes become U+FFFD
        {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) EXPECT_EQ(escaped(c.in), c.out) << c.in;
}

TEST(PorcelainEvent, FieldsInCallOrderWithEveryKind) {
    Event event("x");
    event.field("s", std::string_view("v"))
        .field("c", static_cast<const char*>(nullptr))
        .field("u", std::uint64_t{18446744073709551615ULL})
        .field("i", -3)
        .field("b", true)
        .field("a", std::vector<std::string>{"p", "q\""})
        .field("e", std::vector<std::string>{})
        .fieldPct("p", 42.25)
        .fieldPct("n", std::nan(""));
    // The text has no closing brace before emit. A null C string becomes an empty one, NaN becomes
    // 0.0 because JSON has no NaN, and 42.25, an exact tie in binary, is rounded to the even 42.2.
    EXPECT_EQ(event.text(),
              "{\"e\":\"x\",\"s\":\"v\",\"c\":\"\",\"u\":18446744073709551615,\"i\":-3,\"b\":true,"
              "\"a\":[\"p\",\"q\\\"\"],\"e\":[],\"p\":42.2,\"n\":0.0");
}

// Runs body with standard output sent to a file; returns what was written.
template <typename Body>
std::string captureStdout(Body body) {
    test::TempDir dir;
    const auto path = dir / "out";
    // Pushes out earlier buffered text first, or it would end up in the file.
    std::fflush(stdout);
    const int saved = ::dup(1);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::close(fd);
    body();
    // Must come before descriptor 1 is put back, or text still buffered would go to the real
    // output.
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    return test::readFile(path);
}

TEST(PorcelainEvent, NothingWrittenUnlessEnabledThenFixedEventsHaveTheirShapes) {
    const std::string before = captureStdout([] { emitLog("info", "hidden"); });
    EXPECT_EQ(before, "");
    enable();
    const std::string out = captureStdout([] {
        emitHello();
        emitProblem("c", "t", "d", {});
        emitProblem("c", "t", "d", {"s"}, {"ev"});
        emitCaptureState("running", "/a", 5, "");
        emitCaptureState("checkpoint", "/a", 6, "id");
        emitProgress("imaging", 10.0, 1, 2);
        emitDone(2);
    });
    // Empty steps still appear as [], but empty evidence and an empty archive id leave their keys
    // out.
    EXPECT_EQ(out,
              "{\"e\":\"hello\",\"tool\":\"tolvane-cli\",\"version\":\"2.5.1\",\"protocol\":1}\n"
              "{\"e\":\"problem\",\"code\":\"c\",\"title\":\"t\",\"detail\":\"d\",\"steps\":[]}\n"
              "{\"e\":\"problem\",\"code\":\"c\",\"title\":\"t\",\"detail\":\"d\",\"steps\":[\"s\"],"
              "\"evidence\":[\"ev\"]}\n"
              "{\"e\":\"capture-state\",\"state\":\"running\",\"archive_dir\":\"/a\",\"raw_committed\":5}\n"
              "{\"e\":\"capture-state\",\"state\":\"checkpoint\",\"archive_dir\":\"/"
              "a\",\"raw_committed\":6,\"archive_id\":\"id\"}\n"
              "{\"e\":\"progress\",\"phase\":\"imaging\",\"pct\":10.0,\"done\":1,\"total\":2}\n"
              "{\"e\":\"done\",\"exit_code\":2}\n");
}

TEST(PorcelainEvent, ConcurrentWritersNeverInterleaveALine) {
    enable();
    // Long lines give two writers more chance to mix if a line were not written as a unit.
    const std::string payload(3000, 'z');
    const std::string out = captureStdout([&] {
        auto writer = [&](const char* name) {
            for (int i = 0; i < 500; ++i) Event(name).field("n", i).field("pad", payload).emit();
        };
        std::thread a(writer, "a");
        std::thread b(writer, "b");
        a.join();
        b.join();
    });
    std::istringstream lines(out);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        ASSERT_TRUE(line.rfind("{\"e\":\"a\",\"n\":", 0) == 0 || line.rfind("{\"e\":\"b\",\"n\":", 0) == 0)
            << line.substr(0, 40);
        // The line must end with the whole payload and the two characters that close the string
        // and the object.
        ASSERT_EQ(line.substr(line.size() - payload.size() - 2), payload + "\"}");
    }
    EXPECT_EQ(count, 1000);
}

TEST(ProgressThrottle, TenthOfAPointOrTwoSeconds) {
    ProgressThrottle throttle;
    EXPECT_TRUE(throttle.shouldEmit(10.0));
    EXPECT_FALSE(throttle.shouldEmit(10.05));
    EXPECT_FALSE(throttle.shouldEmit(10.1));  // 10.1 - 10.0 is just under 0.1 in doubles
    // The comparison is with 10.0, the last value let through, not with the refused 10.1. The
    // refusals here assume the calls run within two seconds of the first.
    EXPECT_TRUE(throttle.shouldEmit(10.2));
    EXPECT_FALSE(throttle.shouldEmit(9.0));  // falling: held back until 2 s have passed
}

}  // namespace
}  // namespace tvn::porcelain
