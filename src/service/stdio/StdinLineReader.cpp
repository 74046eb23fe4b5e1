#include "service/stdio/StdinLineReader.h"

#include "service/stdio/InputDecoder.h"
#include "service/stdio/LineSplitter.h"

#include <cerrno>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace orvik::service {

namespace {

constexpr std::size_t kChunkSize = 64 * 1024;

[[noreturn]] void ThrowErrno(int error)
{
    throw boost::system::system_error(error, boost::system::system_category());
}

// epoll refuses regular files and some character devices (EPERM); reads from those never wait.
bool CanWatch(int fd)
{
    const int epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    if (epollFd < 0)
    {
        ThrowErrno(errno);
    }
    epoll_event event{};
    event.events = EPOLLIN;
    const bool watched = ::epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &event) == 0;
    ::close(epollFd);
    return watched;
}

} // namespace

struct StdinLineReader::Impl
{
    Impl(const boost::asio::any_io_executor& executor, int fd) : fd(fd), descriptor(executor)
    {
        // A descriptor that cannot be watched (closed, or a file) is read directly; a closed one
        // then reports its failure from the first read, like any other input failure.
        if (!CanWatch(fd))
        {
            return;
        }
        savedFlags = ::fcntl(fd, F_GETFL);
        const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (savedFlags < 0 || copy < 0)
        {
            ThrowErrno(errno);
        }
        boost::system::error_code error;
        descriptor.assign(copy, error);
        if (error)
        {
            ::close(copy);
            throw boost::system::system_error(error);
        }
    }

    ~Impl()
    {
        if (descriptor.is_open())
        {
            ::fcntl(descriptor.native_handle(), F_SETFL, savedFlags);
            boost::system::error_code ignored;
            descriptor.close(ignored);
        }
    }

    // Fills `chunk` with the next bytes; returns 0 at the end of input.
    boost::asio::awaitable<std::size_t> ReadChunkAsync()
    {
        if (descriptor.is_open())
        {
            auto [error, count] = co_await descriptor.async_read_some(
                boost::asio::buffer(chunk), boost::asio::as_tuple(boost::asio::use_awaitable));
            if (error == boost::asio::error::eof)
            {
                co_return 0;
            }
            if (error)
            {
                throw boost::system::system_error(error);
            }
            co_return count;
        }

        const auto state = co_await boost::asio::this_coro::cancellation_state;
        if (state.cancelled() != boost::asio::cancellation_type::none)
        {
            throw boost::system::system_error(boost::asio::error::operation_aborted);
        }
        for (;;)
        {
            const ssize_t count = ::read(fd, chunk.data(), chunk.size());
            if (count >= 0)
            {
                co_return static_cast<std::size_t>(count);
            }
            if (errno != EINTR)
            {
                ThrowErrno(errno);
            }
        }
    }

    int fd;
    int savedFlags = -1;
    boost::asio::posix::stream_descriptor descriptor;
    std::vector<char> chunk = std::vector<char>(kChunkSize);
    std::string decoded;
    InputDecoder decoder;
    LineSplitter splitter;
    bool ended = false;
};

StdinLineReader::StdinLineReader(const boost::asio::any_io_executor& executor, int fd)
    : impl_(std::make_unique<Impl>(executor, fd))
{
}

StdinLineReader::~StdinLineReader() = default;

std::optional<std::string> StdinLineReader::TryReadBufferedLine()
{
    return impl_->splitter.Next();
}

boost::asio::awaitable<std::optional<std::string>> StdinLineReader::ReadLineAsync()
{
    Impl& impl = *impl_;
    for (;;)
    {
        if (auto line = impl.splitter.Next())
        {
            co_return line;
        }
        if (impl.ended)
        {
            co_return std::nullopt;
        }
        const std::size_t count = co_await impl.ReadChunkAsync();
        impl.decoded.clear();
        if (count == 0)
        {
            impl.ended = true;
            impl.decoder.Finish(impl.decoded);
            impl.splitter.Push(impl.decoded);
            impl.splitter.Finish();
        }
        else
        {
            impl.decoder.Decode(std::string_view(impl.chunk.data(), count), impl.decoded);
            impl.splitter.Push(impl.decoded);
        }
    }
}

} // namespace orvik::service
