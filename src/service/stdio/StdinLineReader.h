#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace orvik::service {

// Reads lines of text from a file descriptor (standard input by default): the bytes go through
// `InputDecoder` (byte-order mark detection, UTF-8 out) and `LineSplitter`.
//
// Pipes, sockets and terminals are read through the executor's reactor, so a pending read
// can be cancelled through the awaiting coroutine's cancellation slot; it then fails with
// operation_aborted and no input is lost. Regular files and devices that the reactor cannot
// watch (such as /dev/null) never block and are read directly on the calling thread.
//
// The descriptor is not closed; its file status flags are restored on destruction (the reactor
// turns on non-blocking mode, which a terminal shares with the parent shell). One read at a
// time; destroy the reader only while no read is pending.
class StdinLineReader
{
public:
    explicit StdinLineReader(const boost::asio::any_io_executor& executor, int fd = 0);
    ~StdinLineReader();
    StdinLineReader(const StdinLineReader&) = delete;
    StdinLineReader& operator=(const StdinLineReader&) = delete;

    // The next line, or none at the end of input. A read failure is thrown as
    // boost::system::system_error.
    boost::asio::awaitable<std::optional<std::string>> ReadLineAsync();

    // The next line when it is already decoded and waiting, so that no read is needed; none
    // otherwise (the end of input included, which ReadLineAsync reports). Same one-at-a-time rule.
    std::optional<std::string> TryReadBufferedLine();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace orvik::service
