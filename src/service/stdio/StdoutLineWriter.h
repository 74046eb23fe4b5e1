#pragma once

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
// without a byte-order mark, then "\n". There is no user-space buffer, so every line has reached
// the descriptor when `WriteLine` returns. Lines from concurrent callers never interleave.
class StdoutLineWriter
{
public:
    explicit StdoutLineWriter(int fd = 1);

    // Throws StreamWriteError; after a failure part of the line may have been written.
    void WriteLine(std::string_view text);

private:
    int fd_;
    std::mutex mutex_;
};

// Makes a write to a pipe whose reader has gone fail with EPIPE instead of killing the process.
// Call once at start-up.
void IgnoreSigpipe();

} // namespace orvik::service
