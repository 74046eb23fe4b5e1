#pragma once

#include "service/runtime/Cancellation.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>

namespace orvik::service {

// A line could not be written; `code()` holds the errno value (EPIPE once the reader has gone).
class StreamWriteError : public std::system_error
{
public:
    explicit StreamWriteError(int errorNumber);
};

// Writes whole lines to a file descriptor (standard output by default): the text, as UTF-8
// without a byte-order mark, then "\n". Lines from concurrent callers never interleave.
//
// Two ways in. WriteLine writes on the calling thread: the line has reached the descriptor when
// it returns. QueueLine hands the line to a writer thread of its own and returns at once; the
// writer writes whatever has gathered with one call, so a busy service pays for one write per
// batch instead of one per line, and a response is never held back by the next request's work,
// since the writer does not wait for the caller. After writing a batch of several lines the writer
// looks again once `linger` has passed instead of waiting to be woken, as more lines are likely
// on their way; after a lone line it waits to be woken, so that a client that reads each answer
// before it sends its next request gets every answer at once. Queued lines keep their order, also
// with lines given to WriteLine later.
class StdoutLineWriter
{
public:
    // Bytes of queued lines beyond which QueueLine waits for the writer, as a plain write would
    // wait for a reader that does not keep up.
    static constexpr std::size_t QueueCapacity = 4 * 1024 * 1024;

    static constexpr std::chrono::microseconds DefaultLinger{100};

    explicit StdoutLineWriter(int fd = 1, std::chrono::microseconds linger = DefaultLinger);
    // Writes the queued lines (as far as the descriptor takes them), then stops the writer.
    ~StdoutLineWriter();
    StdoutLineWriter(const StdoutLineWriter&) = delete;
    StdoutLineWriter& operator=(const StdoutLineWriter&) = delete;

    // Throws StreamWriteError; after a failure part of the line may have been written.
    void WriteLine(std::string_view text);

    // Queues the line. Throws StreamWriteError when an earlier queued line could not be written:
    // the descriptor is then broken and every later line is dropped.
    void QueueLine(std::string_view text);

    // Returns once every queued line has been written; throws the failure that stopped them.
    void Flush();

    // Starts the writer thread now rather than at the first queued line, so that the first
    // answer does not wait for a thread to be made.
    void StartWriter() { StartBackground(); }

    // Cancelled once a queued line could not be written, so that whoever waits for the next
    // request learns that nobody can be answered any more.
    runtime::CancellationToken FailedToken() const { return failed_.Token(); }

    // Throws the StreamWriteError that stopped the queued lines, if one did.
    void ThrowIfFailed() const;

private:
    struct Background;

    void WriteLocked(std::string_view data);
    Background& StartBackground();

    int fd_;
    std::chrono::microseconds linger_;
    std::mutex mutex_; // held for every write to the descriptor
    std::mutex startMutex_;
    std::unique_ptr<Background> background_; // made by the first QueueLine, under startMutex_
    std::atomic<Background*> started_{nullptr};
    std::atomic<int> failure_{0}; // errno of the write that stopped the queued lines
    runtime::CancellationSource failed_;
};

// Makes a write to a pipe whose reader has gone fail with EPIPE instead of killing the process.
// Call once at start-up.
void IgnoreSigpipe();

} // namespace orvik::service
