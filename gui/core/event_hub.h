#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/cli_event.h"

namespace tolvane {

// Reads one output stream of the engine in 64 KiB blocks and hands each line to
// a callback on the calling thread.
namespace LineReader {

// Returns at the end of the stream or on a read failure (EINTR is retried).
// Lines end at LF; one trailing CR is dropped; empty lines are skipped; a last
// line without LF is still delivered; invalid UTF-8 becomes U+FFFD. Lines have
// no length limit. Does not close fd.
void pump(int fd, const std::function<void(std::string)>& onLine);

}  // namespace LineReader

class EventHub;

// One subscriber's asynchronous view of a hub: the whole history, then live
// events, then the end once the hub finishes. Buffers without limit. Destroying
// it leaves the hub, which then stops feeding it.
class EventStream {
public:
    ~EventStream();
    EventStream(const EventStream&) = delete;
    EventStream& operator=(const EventStream&) = delete;

    // Blocks for the next event; absent once the hub has finished and every
    // event was read.
    std::optional<CliEvent> next();
    // As next, but gives up after timeout; `ended` tells an end from a time-out.
    std::optional<CliEvent> next(std::chrono::milliseconds timeout, bool* ended = nullptr);

private:
    friend class EventHub;
    struct Queue {
        std::mutex mutex;
        std::condition_variable ready;
        std::deque<CliEvent> events;
        bool ended = false;
    };
    EventStream(std::weak_ptr<EventHub> hub, std::string id, std::shared_ptr<Queue> queue)
        : hub_(std::move(hub)), id_(std::move(id)), queue_(std::move(queue)) {}
    std::weak_ptr<EventHub> hub_;
    std::string id_;
    std::shared_ptr<Queue> queue_;
};

// Keeps every event of one job and hands it to any number of subscribers. Each
// subscriber, however late, receives the whole history and then every live
// event, each exactly once and in publication order (a subscriber's deliveries
// are serialised, so a replay is never overtaken by a live event). Callbacks
// run on the publishing or subscribing thread, never under the hub's lock, and
// should only hand the event on: handlers of two subscribers that publish into
// the same hub from two threads at once would wait on each other.
class EventHub : public std::enable_shared_from_this<EventHub> {
public:
    using Handler = std::function<void(const CliEvent&)>;

    static std::shared_ptr<EventHub> create();

    // Stores and delivers; dropped after finish().
    void publish(CliEvent event);
    // Registers handler and returns its id; after finish() the handler gets
    // the history once and is not kept. A live event reaches handlers in the
    // order they were added.
    std::string addHandler(Handler handler);
    std::unique_ptr<EventStream> subscribe();
    // Ends live delivery: streams end, handlers are released, the history stays.
    void finish();

    std::size_t eventCount() const;
    std::size_t streamCount() const;
    bool isFinished() const;

private:
    struct Subscriber {
        std::recursive_mutex delivery;  // a handler that publishes on its own thread gets that event next
        std::size_t next = 0;           // index of the next buffered event to deliver
        Handler deliver;
        std::function<void()> end;  // streams only
    };
    EventHub() = default;
    void deliverPending(Subscriber& subscriber);
    void removeStream(const std::string& id);
    friend class EventStream;

    mutable std::mutex lock_;
    std::deque<CliEvent> buffer_;
    bool finished_ = false;
    std::map<std::string, std::shared_ptr<Subscriber>> streams_;
    std::vector<std::shared_ptr<Subscriber>> handlers_;  // live events reach them in this order
};

// A random version-4 UUID in its 36-character upper-case text form.
std::string makeUuid();

}  // namespace tolvane
