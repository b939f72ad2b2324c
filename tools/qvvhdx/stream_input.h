// An input read from its start to its end in order (a pipe, or a regular
// file read as one): a thread of its own reads the next pieces while the
// caller writes the last one, so that the writer of `write` and of
// `convert -` does not wait for the pipe to fill, nor the pipe's writer for
// it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>

#include "file_io.h"

namespace qvtool {

class StreamInput {
public:
    // Takes the file and reads it in pieces of `piece` bytes (a multiple of
    // 4 KiB), a few ahead of the caller; with a `limit`, the stream ends
    // after that many bytes even where the input goes on.
    StreamInput(File in, size_t piece, uint64_t limit = UINT64_MAX);
    // A reading thread still waiting for a pipe is left to end with it (or
    // with the process); it owns what it uses.
    ~StreamInput();
    StreamInput(const StreamInput&) = delete;
    StreamInput& operator=(const StreamInput&) = delete;

    struct Piece {
        unsigned char* data;  // 4 KiB-aligned, `piece` bytes of room
        size_t length;        // the bytes read: `piece`, fewer only at the end
    };
    // The next piece, in order, once it is read; valid until the next call.
    // After the end (the first short piece) a piece of length 0. Throws the
    // reading thread's Failure (the input's read error).
    Piece Next();

private:
    struct State;
    std::shared_ptr<State> state_;
    std::thread reader_;
    size_t piece_;
    size_t taken_ = 0;      // pieces handed to the caller
    bool finished_ = false; // the short piece was handed
};

}  // namespace qvtool
