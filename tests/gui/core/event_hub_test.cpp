/*
 * Checks how bytes from a pipe become lines, and how published events reach handlers and streams.
 * The line tests feed a real pipe through pumpBytes and compare the collected lines. The hub tests
 * publish numbered events and check that early and late subscribers get the same sequence.
 * Finishing a hub closes that sequence: later publishes are dropped, while its history can still
 * be read.
 */
#include "core/event_hub.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace tolvane {
namespace {

// Writes from a second thread because a pipe holds a limited amount: a large write blocks until
// the pump reads. The writer closes its end when done, which gives the pump its end of file;
// without that close the pump would wait forever.
std::vector<std::string> pumpBytes(const std::vector<std::string>& writes) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    std::thread writer([&] {
        for (const auto& w : writes) {
            std::size_t off = 0;
            // A write may accept only part of the data, so the loop resumes at the first unsent
            // byte.
            while (off < w.size()) {
                const ssize_t n = ::write(fds[1], w.data() + off, w.size() - off);
                if (n <= 0) break;
                off += static_cast<std::size_t>(n);
            }
        }
        ::close(fds[1]);
    });
    std::vector<std::string> lines;
    LineReader::pump(fds[0], [&](std::string line) { lines.push_back(std::move(line)); });
    writer.join();
    ::close(fds[0]);
    return lines;
}

TEST(LineReader, SplitsLinesAndDropsOneCarriageReturn) {
    using Lines = std::vector<std::string>;
    // Empty lines are dropped, a last line without a newline is kept, and a byte that is not valid
    // UTF-8 becomes U+FFFD. In the sixth case "tw" waits for "o\n" to give "two", and "thr" joins
    // "ee" at end of file.
    const struct {
        std::vector<std::string> writes;
        Lines lines;
    } cases[] = {
        {{"a\r\n"}, {"a"}},
        {{"a\r\r\n"}, {"a\r"}},
        {{"\n", "\r\n"}, {}},
        {{"abc"}, {"abc"}},
        {{"x\ry\n"}, {"x\ry"}},
        {{"one\ntw", "o\nthr", "ee"}, {"one", "two", "three"}},
        {{"a\xFF"
          "b\n"},
         {"a\xEF\xBF\xBD"
          "b"}},
        {{"\xE2\x82", "\xAC\n"}, {"\xE2\x82\xAC"}},  // a character split across reads
    };
    for (const auto& c : cases) EXPECT_EQ(pumpBytes(c.writes), c.lines) << ::testing::PrintToString(c.writes);
}

TEST(LineReader, AssemblesLinesLongerThanOneRead) {
    // 200000 bytes exceed the default Linux pipe capacity of 65536, so this line has to be put
    // together from several reads.
    const std::string big(200000, 'x');
    const auto lines = pumpBytes({big.substr(0, 70000), big.substr(70000) + "\nend"});
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], big);
    EXPECT_EQ(lines[1], "end");
}

TEST(LineReader, AReadFailureEndsThePump) {
    // A descriptor open for writing only fails every read with EBADF.
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    std::vector<std::string> lines;
    LineReader::pump(fds[1], [&](std::string line) { lines.push_back(std::move(line)); });
    EXPECT_TRUE(lines.empty());
    ::close(fds[0]);
    ::close(fds[1]);
}

// The number is kept as text, so comparing two events compares their numbers.
CliEvent line(int n) { return CliEvent(StderrLine{std::to_string(n)}); }

TEST(EventHub, LateHandlerGetsHistoryThenLiveEvents) {
    auto hub = EventHub::create();
    for (int i = 1; i <= 3; ++i) hub->publish(line(i));
    std::vector<CliEvent> seen;
    hub->addHandler([&](const CliEvent& e) { seen.push_back(e); });
    EXPECT_EQ(seen, (std::vector<CliEvent>{line(1), line(2), line(3)}));
    hub->publish(line(4));
    EXPECT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen.back(), line(4));
    hub->finish();
    // Dropped after finish: neither the handler nor the count moves past 4.
    hub->publish(line(5));
    EXPECT_EQ(seen.size(), 4u);
    EXPECT_EQ(hub->eventCount(), 4u);
}

TEST(EventHub, AfterFinishSubscribersGetTheHistoryOnly) {
    auto hub = EventHub::create();
    hub->publish(line(1));
    hub->publish(line(2));
    auto live = hub->subscribe();
    hub->finish();
    auto late = hub->subscribe();
    for (EventStream* stream : {live.get(), late.get()}) {
        EXPECT_EQ(stream->next(), line(1));
        EXPECT_EQ(stream->next(), line(2));
        EXPECT_EQ(stream->next(), std::nullopt);
    }
    int calls = 0;
    hub->addHandler([&](const CliEvent&) { ++calls; });
    EXPECT_EQ(calls, 2);
}

TEST(EventHub, AStreamThatIsDroppedLeavesTheHub) {
    auto hub = EventHub::create();
    {
        auto stream = hub->subscribe();
        EXPECT_EQ(hub->streamCount(), 1u);
    }
    EXPECT_EQ(hub->streamCount(), 0u);
    hub->publish(line(1));
    // A stream that outlives its hub is left alone.
    auto orphan = hub->subscribe();
    // The stream still holds the replayed event after its hub is gone.
    hub.reset();
    EXPECT_EQ(orphan->next(), line(1));
}

// Two publishers race with subscribers joining mid-stream: every subscriber
// sees every event exactly once, in the hub's own order.
TEST(EventHub, ConcurrentPublishersAndLateSubscribersSeeOneOrder) {
    auto hub = EventHub::create();
    constexpr int kPerPublisher = 3000;
    std::atomic<bool> go{false};
    auto publisher = [&](int base) {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < kPerPublisher; ++i) hub->publish(line(base + i));
    };
    // The bases keep the numbers apart, 0 to 2999 and 100000 to 102999, so a lost or repeated
    // event shows up in the comparison.
    std::thread a(publisher, 0), b(publisher, 100000);
    go = true;
    std::vector<std::vector<CliEvent>> seen(4);
    std::vector<std::unique_ptr<EventStream>> streams;
    for (int k = 0; k < 2; ++k) {
        while (hub->eventCount() < static_cast<std::size_t>(1000 * (k + 1))) std::this_thread::yield();
        // k is captured by value because it changes with the loop, and seen already has its full
        // size, so its elements stay put while publishers append.
        hub->addHandler([&seen, k](const CliEvent& e) { seen[k].push_back(e); });
        streams.push_back(hub->subscribe());
    }
    a.join();
    b.join();
    // Comes after both joins so that no event is dropped, and before the streams are drained
    // because next() reports the end only once the hub has finished.
    hub->finish();
    std::vector<CliEvent> all;
    hub->addHandler([&](const CliEvent& e) { all.push_back(e); });
    ASSERT_EQ(all.size(), 2u * kPerPublisher);
    for (int k = 0; k < 2; ++k) {
        EXPECT_EQ(seen[k], all) << "handler " << k;
        std::vector<CliEvent> fromStream;
        while (auto e = streams[k]->next()) fromStream.push_back(*e);
        EXPECT_EQ(fromStream, all) << "stream " << k;
    }
}

}  // namespace
}  // namespace tolvane
