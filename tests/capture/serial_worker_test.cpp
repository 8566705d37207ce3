#include "capture/serial_worker.h"

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include "support/test_support.h"

namespace tvn {
namespace {

// True when the thread sleeps in the kernel (here: the destructor's join).
bool threadSleeps(pid_t tid) {
    const std::string stat = test::readFile("/proc/self/task/" + std::to_string(tid) + "/stat");
    const std::size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
}

// Tasks run one at a time in the order they were posted, and a ticket's wait
// returns only once its task and every earlier one have run.
TEST(SerialWorker, RunsTasksInOrderAndWaitsForTickets) {
    SerialWorker worker;
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::vector<int> order;
    std::atomic<int> ran{0};
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    std::vector<std::uint64_t> tickets;
    for (int i = 0; i < 50; ++i) {
        tickets.push_back(worker.post([&, i] {
            if (++running > 1) overlapped = true;
            if (i == 0) gate.wait();
            order.push_back(i);
            ++ran;
            --running;
        }));
    }
    EXPECT_EQ(tickets.front(), 1u);
    EXPECT_EQ(tickets.back(), 50u);
    release.set_value();
    worker.waitFor(tickets[9]);
    EXPECT_GE(ran.load(), 10);
    worker.drain();
    ASSERT_EQ(order.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
    EXPECT_FALSE(overlapped.load());
    worker.waitFor(0);
}

// The first failure drops the tasks behind it and reaches the producer at its
// next call, whichever it is; the worker stays failed.
TEST(SerialWorker, AFailureStopsTheWorkerAndReachesTheProducer) {
    SerialWorker worker;
    std::atomic<int> ranAfter{0};
    // The failing task waits until the task after it is queued: once it has
    // failed, posting throws instead.
    std::promise<void> queued;
    std::shared_future<void> gate = queued.get_future().share();
    worker.post([] {});
    const std::uint64_t failing = worker.post([gate] {
        gate.wait();
        throw std::runtime_error("disk full");
    });
    worker.post([&] { ++ranAfter; });
    queued.set_value();
    const auto message = [&](const std::function<void()>& call) -> std::string {
        try {
            call();
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "no error";
    };
    EXPECT_EQ(message([&] { worker.waitFor(failing); }), "disk full");
    EXPECT_EQ(message([&] { worker.drain(); }), "disk full");
    EXPECT_EQ(message([&] { worker.post([&] { ++ranAfter; }); }), "disk full");
    EXPECT_EQ(ranAfter.load(), 0);
}

// Destruction lets the running task end and never runs the queued ones.
TEST(SerialWorker, DestructionDropsQueuedTasks) {
    std::promise<void> started;
    std::promise<void> release;
    std::atomic<int> queuedRan{0};
    std::atomic<bool> firstEnded{false};
    std::future<void> destroyed;
    {
        auto worker = std::make_unique<SerialWorker>();
        worker->post([&] {
            started.set_value();
            release.get_future().wait();
            firstEnded = true;
        });
        for (int i = 0; i < 5; ++i) worker->post([&] { ++queuedRan; });
        started.get_future().wait();
        std::atomic<pid_t> destroyer{0};
        destroyed = std::async(std::launch::async, [&, w = std::move(worker)]() mutable {
            destroyer = static_cast<pid_t>(::syscall(SYS_gettid));
            w.reset();
        });
        // Released only once the destructor waits for the running task, so the
        // queued ones were still there when it began.
        while (destroyer.load() == 0 || !threadSleeps(destroyer.load())) std::this_thread::yield();
        release.set_value();
        destroyed.get();
    }
    EXPECT_TRUE(firstEnded.load());
    EXPECT_EQ(queuedRan.load(), 0);
}

}  // namespace
}  // namespace tvn
