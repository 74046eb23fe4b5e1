#include "service/stdio/StdoutLineWriter.h"

#include <cerrno>
#include <csignal>

#include <poll.h>
#include <sys/uio.h>

namespace orvik::service {

namespace {

// The descriptor may be in non-blocking mode without our doing: a terminal shares that flag
// between standard input (made non-blocking by the reactor) and standard output.
void AwaitWritable(int fd)
{
    pollfd watch{};
    watch.fd = fd;
    watch.events = POLLOUT;
    while (::poll(&watch, 1, -1) < 0)
    {
        if (errno != EINTR)
        {
            throw StreamWriteError(errno);
        }
    }
}

} // namespace

StreamWriteError::StreamWriteError(int errorNumber)
    : std::system_error(errorNumber, std::generic_category(), "Writing a line to the output stream failed")
{
}

StdoutLineWriter::StdoutLineWriter(int fd) : fd_(fd)
{
}

void StdoutLineWriter::WriteLine(std::string_view text)
{
    static const char newline = '\n';
    iovec parts[2] = {
        {const_cast<char*>(text.data()), text.size()},
        {const_cast<char*>(&newline), 1},
    };
    iovec* next = parts;
    int remaining = 2;
    if (parts[0].iov_len == 0)
    {
        ++next;
        --remaining;
    }

    std::lock_guard lock(mutex_);
    while (remaining > 0)
    {
        const ssize_t written = ::writev(fd_, next, remaining);
        if (written < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK)
            {
                AwaitWritable(fd_);
                continue;
            }
            throw StreamWriteError(errno);
        }
        auto left = static_cast<std::size_t>(written);
        while (remaining > 0 && left >= next->iov_len)
        {
            left -= next->iov_len;
            ++next;
            --remaining;
        }
        if (remaining > 0)
        {
            next->iov_base = static_cast<char*>(next->iov_base) + left;
            next->iov_len -= left;
        }
    }
}

void IgnoreSigpipe()
{
    struct sigaction action
    {
    };
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, nullptr);
}

} // namespace orvik::service
