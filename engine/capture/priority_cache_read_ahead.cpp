/*
 * Keeps up to four cache pieces in memory, filled by one worker thread while the reading thread
 * consumes them. The reader calls want with the pieces it needs next, which queues them in free
 * slots, then copy, which waits for a slot to become ready or failed. The mutex guards the slot
 * states, but file reads and the copying of data run without it. That works because a loading slot
 * is never reassigned and a ready one changes hands only in want, so want and copy must be called
 * from the same thread.
 */
#include "capture/priority_cache_read_ahead.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "capture/priority_cache_index.h"
#include "capture/priority_cache_store.h"
#include "util/errors.h"
#include "util/file_descriptor.h"

namespace tvn {
namespace {

// Whether a range file still holds exactly `length` bytes, read into `out`.
bool loadRangeFile(const std::filesystem::path& path, std::byte* out, std::uint64_t length) {
    struct stat st {};
    const FileDescriptor fd = priority_cache::openCacheFile(path, st);
    // Size and content are checked, but not the hash: that was compared when the index was loaded.
    return fd.isOpen() && static_cast<std::uint64_t>(st.st_size) == length &&
           priority_cache::readRangeFile(fd.get(), out, length, 0);
}

}  // namespace

PriorityCacheSource::ReadAhead::ReadAhead(std::uint32_t sector) {
    for (Slot& slot : slots_)
        slot.buffer = AlignedBuffer(priority_cache::kPieceBytes, sourceBufferAlignment(sector));
    // The thread starts only once every slot has its buffer, since it may use them at once. Four
    // slots of 16 MiB take 64 MiB for the object's lifetime.
    thread_ = std::thread([this] { run(); });
}

PriorityCacheSource::ReadAhead::~ReadAhead() {
    {
        const std::lock_guard lock(mutex_);
        // The worker looks at this flag only between loads, so the join may wait for one piece to
        // finish. Queued pieces are abandoned.
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void PriorityCacheSource::ReadAhead::want(const std::vector<Wanted>& wanted) {
    {
        const std::lock_guard lock(mutex_);
        for (Slot& slot : slots_) {
            if (slot.state == State::idle) continue;
            const bool kept = std::any_of(wanted.begin(), wanted.end(),
                                          [&](const Wanted& w) { return w.offset == slot.offset; });
            // The worker is writing into this buffer, so the slot can only be marked. A piece that
            // is wanted again before its load ends loses the mark and is used after all.
            if (slot.state == State::loading)
                slot.dropped = !kept;
            else if (!kept)
                slot.state = State::idle;
        }
        for (const Wanted& piece : wanted) {
            if (holding(piece.offset) != nullptr) continue;
            const auto idle = std::find_if(slots_.begin(), slots_.end(),
                                           [](const Slot& slot) { return slot.state == State::idle; });
            // With no free slot the remaining pieces are not remembered; a later call has to name
            // them again.
            if (idle == slots_.end()) break;
            idle->state = State::queued;
            idle->offset = piece.offset;
            idle->length = piece.length;
            idle->file = piece.file;
            // Slots are reused in no fixed order, so this number is what makes the worker load
            // pieces in the order they were asked for.
            idle->order = nextOrder_++;
        }
    }
    changed_.notify_all();
}

bool PriorityCacheSource::ReadAhead::copy(std::uint64_t offset, std::uint64_t within, std::byte* out,
                                          std::uint64_t length) {
    std::unique_lock lock(mutex_);
    Slot* const slot = holding(offset);
    if (slot == nullptr) return false;
    // A queued piece is waited for as well. The range asked for must lie inside the piece; it is
    // not checked here.
    changed_.wait(lock, [&] { return slot->state == State::ready || slot->state == State::failed; });
    if (slot->state == State::failed) throw ToolError("priority cache changed during acquisition");
    lock.unlock();
    // Only `want`, on this thread, gives a ready slot to another piece.
    std::memcpy(out, slot->buffer.data() + within, length);
    return true;
}

PriorityCacheSource::ReadAhead::Slot* PriorityCacheSource::ReadAhead::holding(std::uint64_t offset) {
    for (Slot& slot : slots_)
        if (slot.state != State::idle && !slot.dropped && slot.offset == offset) return &slot;
    return nullptr;
}

void PriorityCacheSource::ReadAhead::run() {
    for (;;) {
        Slot* slot = nullptr;
        std::filesystem::path file;
        std::uint64_t length = 0;
        {
            std::unique_lock lock(mutex_);
            const auto next = [&] {
                Slot* first = nullptr;
                for (Slot& s : slots_)
                    if (s.state == State::queued && (first == nullptr || s.order < first->order)) first = &s;
                return first;
            };
            changed_.wait(lock, [&] { return stopping_ || next() != nullptr; });
            if (stopping_) return;
            slot = next();
            // Set under the same lock that picked the slot, so want cannot hand it to another
            // piece. File and length are copied out because the load runs unlocked.
            slot->state = State::loading;
            file = slot->file;
            length = slot->length;
        }
        bool loaded = false;
        try {
            loaded = loadRangeFile(file, slot->buffer.data(), length);
        } catch (...) {
            // Only a failed allocation: the piece counts as unreadable from its file.
        }
        {
            const std::lock_guard lock(mutex_);
            // The loaded bytes are discarded and the slot becomes free, whether or not the load
            // succeeded.
            if (slot->dropped) {
                slot->dropped = false;
                slot->state = State::idle;
            } else {
                slot->state = loaded ? State::ready : State::failed;
            }
        }
        changed_.notify_all();
    }
}

}  // namespace tvn
