/*
 * Splits the engine's output into lines and distributes a job's events to handlers and streams.
 * The hub's buffer holds the history, and each subscriber has an index into it; publishing,
 * subscribing and finishing all advance that index through deliverPending. A stream is a
 * subscriber whose callback fills a queue that next empties from another thread. The hub's lock
 * guards the buffer and the subscriber lists, while each subscriber's delivery lock keeps its
 * callbacks in order.
 */
#include "core/event_hub.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "core/utf8_text.h"

namespace tolvane {

namespace {

constexpr std::size_t kReadBlock = 65536;

void emitLine(std::string_view bytes, const std::function<void(std::string)>& onLine) {
    // The CR goes before the empty test, so a line holding just CR LF is skipped as well.
    if (!bytes.empty() && bytes.back() == '\r') bytes.remove_suffix(1);
    if (bytes.empty()) return;
    onLine(replaceInvalidUtf8(bytes));
}

}  // namespace

void LineReader::pump(int fd, const std::function<void(std::string)>& onLine) {
    std::vector<char> block(kReadBlock);
    std::string pending;
    for (;;) {
        const ssize_t n = ::read(fd, block.data(), block.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // Bytes kept from earlier reads hold no LF, so the search starts at the new ones. With
        // "ab" pending and "c\nd" read, it starts at 2, finds LF at 3, emits "abc" and leaves "d".
        const std::size_t scanFrom = pending.size();
        pending.append(block.data(), static_cast<std::size_t>(n));
        std::size_t start = 0;
        std::size_t lf = pending.find('\n', scanFrom);
        while (lf != std::string::npos) {
            emitLine(std::string_view(pending).substr(start, lf - start), onLine);
            start = lf + 1;
            lf = pending.find('\n', start);
        }
        // Erased once per block, not once per line, so the remaining bytes are moved a single
        // time.
        pending.erase(0, start);
    }
    if (!pending.empty()) emitLine(pending, onLine);
}

std::string makeUuid() {
    unsigned char b[16];
    std::size_t got = 0;
    while (got < sizeof b) {
        // getrandom may return fewer bytes than asked, so each pass requests the rest.
        const ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
        if (n > 0) got += static_cast<std::size_t>(n);
    }
    // The high half of byte 6 becomes 4, the version, and the top two bits of byte 8 become 10,
    // the variant: 0xAB turns into 0x4B and 0xFF into 0xBF.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    // Room for 32 hex digits, 4 hyphens and the closing NUL.
    char text[37];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                  b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return text;
}

EventStream::~EventStream() {
    if (auto hub = hub_.lock()) hub->removeStream(id_);
}

std::optional<CliEvent> EventStream::next() {
    std::unique_lock guard(queue_->mutex);
    queue_->ready.wait(guard, [&] { return !queue_->events.empty() || queue_->ended; });
    // The wait also ends when ended is set, but queued events are handed out first; absence means
    // both ended and empty.
    if (queue_->events.empty()) return std::nullopt;
    CliEvent event = std::move(queue_->events.front());
    queue_->events.pop_front();
    return event;
}

std::optional<CliEvent> EventStream::next(std::chrono::milliseconds timeout, bool* ended) {
    std::unique_lock guard(queue_->mutex);
    queue_->ready.wait_for(guard, timeout, [&] { return !queue_->events.empty() || queue_->ended; });
    if (ended != nullptr) *ended = queue_->events.empty() && queue_->ended;
    if (queue_->events.empty()) return std::nullopt;
    CliEvent event = std::move(queue_->events.front());
    queue_->events.pop_front();
    return event;
}

std::shared_ptr<EventHub> EventHub::create() { return std::shared_ptr<EventHub>(new EventHub()); }

// The index moves on before the callback runs, so a callback that publishes re-enters here on the
// same thread and gets the following event, not the same one again. lock_ is released during the
// callback, which may therefore call the hub.
void EventHub::deliverPending(Subscriber& subscriber) {
    std::lock_guard delivery(subscriber.delivery);
    for (;;) {
        std::optional<CliEvent> event;
        {
            std::lock_guard guard(lock_);
            if (subscriber.next >= buffer_.size()) return;
            event = buffer_[subscriber.next++];
        }
        subscriber.deliver(*event);
    }
}

void EventHub::publish(CliEvent event) {
    std::vector<std::shared_ptr<Subscriber>> targets;
    {
        std::lock_guard guard(lock_);
        if (finished_) return;
        buffer_.push_back(std::move(event));
        // Copying the pointers keeps a subscriber alive through its delivery even if it is removed
        // meanwhile.
        for (const auto& [id, s] : streams_) targets.push_back(s);
        targets.insert(targets.end(), handlers_.begin(), handlers_.end());
    }
    for (const auto& s : targets) deliverPending(*s);
}

std::string EventHub::addHandler(Handler handler) {
    auto subscriber = std::make_shared<Subscriber>();
    subscriber->deliver = std::move(handler);
    std::string id = makeUuid();
    {
        std::lock_guard guard(lock_);
        if (!finished_) handlers_.push_back(subscriber);
    }
    deliverPending(*subscriber);
    return id;
}

std::unique_ptr<EventStream> EventHub::subscribe() {
    auto queue = std::make_shared<EventStream::Queue>();
    auto subscriber = std::make_shared<Subscriber>();
    subscriber->deliver = [queue](const CliEvent& event) {
        {
            std::lock_guard guard(queue->mutex);
            queue->events.push_back(event);
        }
        queue->ready.notify_all();
    };
    subscriber->end = [queue] {
        {
            std::lock_guard guard(queue->mutex);
            queue->ended = true;
        }
        queue->ready.notify_all();
    };
    std::string id = makeUuid();
    bool finished = false;
    {
        std::lock_guard guard(lock_);
        // Read under the same lock as the insertion: either finish finds this stream and ends it,
        // or finished is true here and the stream is ended below.
        finished = finished_;
        if (!finished) streams_.emplace(id, subscriber);
    }
    deliverPending(*subscriber);
    if (finished) subscriber->end();
    return std::unique_ptr<EventStream>(new EventStream(weak_from_this(), std::move(id), std::move(queue)));
}

void EventHub::finish() {
    std::map<std::string, std::shared_ptr<Subscriber>> streams;
    {
        std::lock_guard guard(lock_);
        finished_ = true;
        // Taken out under the lock, so a second finish finds no streams to end again.
        streams.swap(streams_);
        handlers_.clear();
    }
    for (const auto& [id, s] : streams) {
        // Anything published before finish reaches the stream before its end.
        deliverPending(*s);
        s->end();
    }
}

void EventHub::removeStream(const std::string& id) {
    std::lock_guard guard(lock_);
    streams_.erase(id);
}

std::size_t EventHub::eventCount() const {
    std::lock_guard guard(lock_);
    return buffer_.size();
}

std::size_t EventHub::streamCount() const {
    std::lock_guard guard(lock_);
    return streams_.size();
}

bool EventHub::isFinished() const {
    std::lock_guard guard(lock_);
    return finished_;
}

}  // namespace tolvane
