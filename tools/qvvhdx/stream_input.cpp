#include "stream_input.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <vector>

namespace qvtool {
namespace {

constexpr size_t kSlots = 4;
constexpr std::align_val_t kAlignment{4096};

struct AlignedDelete {
    void operator()(unsigned char* bytes) const { ::operator delete[](bytes, kAlignment); }
};

}  // namespace

// What the reading thread and the caller share; the thread holds it too, so
// that a thread left waiting for its pipe touches nothing that was freed.
struct StreamInput::State {
    struct Slot {
        std::unique_ptr<unsigned char[], AlignedDelete> bytes;
        size_t length = 0;
        bool full = false;  // read, not yet given back by the caller
    };
    File in;
    uint64_t left = 0;
    std::vector<Slot> slots;
    std::mutex mutex;
    std::condition_variable changed;
    bool stop = false;     // the caller is gone
    bool reading = false;  // the thread is inside a read of the input
    bool ended = false;    // the thread has returned, or is about to
    std::exception_ptr failure;

    void ReadAll(size_t piece) {
        try {
            for (size_t index = 0;; ++index) {
                Slot& slot = slots[index % kSlots];
                {
                    std::unique_lock<std::mutex> lock(mutex);
                    changed.wait(lock, [&] { return stop || !slot.full; });
                    if (stop) break;
                    reading = true;
                }
                const size_t want = left < piece ? static_cast<size_t>(left) : piece;
                const size_t got = want == 0 ? 0 : in.Read(slot.bytes.get(), want);
                left -= got;
                std::lock_guard<std::mutex> lock(mutex);
                reading = false;
                slot.length = got;
                slot.full = true;
                changed.notify_all();
                if (got < piece || stop) break;
            }
        } catch (...) {
            std::lock_guard<std::mutex> lock(mutex);
            reading = false;
            failure = std::current_exception();
            changed.notify_all();
        }
        std::lock_guard<std::mutex> lock(mutex);
        ended = true;
    }
};

StreamInput::StreamInput(File in, size_t piece, uint64_t limit)
    : state_(std::make_shared<State>()), piece_(piece) {
    in.EnlargePipe();
    state_->in = std::move(in);
    state_->left = limit;
    state_->slots.resize(kSlots);
    for (State::Slot& slot : state_->slots)
        slot.bytes.reset(static_cast<unsigned char*>(::operator new[](piece, kAlignment)));
    reader_ = std::thread([state = state_, piece] { state->ReadAll(piece); });
}

StreamInput::~StreamInput() {
    bool waiting_for_input;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->stop = true;
        waiting_for_input = state_->reading;
        state_->changed.notify_all();
    }
    // Outside a read the thread sees the stop at once; inside one it may
    // wait for a pipe that never gives more.
    if (waiting_for_input)
        reader_.detach();
    else
        reader_.join();
}

StreamInput::Piece StreamInput::Next() {
    State& state = *state_;
    std::unique_lock<std::mutex> lock(state.mutex);
    if (taken_ != 0) {
        // The caller is done with the piece it had.
        state.slots[(taken_ - 1) % kSlots].full = false;
        state.changed.notify_all();
    }
    if (finished_) return {state.slots[0].bytes.get(), 0};
    State::Slot& slot = state.slots[taken_ % kSlots];
    state.changed.wait(lock, [&] { return slot.full || state.failure; });
    if (!slot.full) std::rethrow_exception(state.failure);
    ++taken_;
    finished_ = slot.length < piece_;
    return {slot.bytes.get(), slot.length};
}

}  // namespace qvtool
