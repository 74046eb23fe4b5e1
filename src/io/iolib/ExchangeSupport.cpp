#include "io/iolib/ExchangeSupport.h"

#include "io/iolib/Protocol.h"

namespace orvik::io
{

std::shared_ptr<QXStream> Protocol::Stream() const
{
    std::lock_guard lock(mutex_);
    return stream_;
}

void Protocol::SetStream(std::shared_ptr<QXStream> stream)
{
    std::lock_guard lock(mutex_);
    stream_ = std::move(stream);
}

std::string NoResponseMessage(long long elapsedMilliseconds)
{
    return "The operation has timed out after " + std::to_string(elapsedMilliseconds) +
           "ms, no response received from the Quorvex Device, was the command valid? Is the device still "
           "connected?";
}

namespace detail
{

boost::asio::awaitable<ExchangeLocks> LockForExchangeAsync(QXStream& stream)
{
    ExchangeLocks locks;
    try
    {
        locks.Write = co_await stream.WriteLock.LockAsync();
        locks.Read = co_await stream.ReadLock.LockAsync();
    }
    catch (const boost::system::system_error& error)
    {
        // Cancelled while waiting its turn: nothing was sent, so no reply is owed.
        if (error.code() == boost::asio::error::operation_aborted)
            throw runtime::OperationCanceledError();
        throw;
    }
    co_return locks;
}

std::shared_ptr<QXStream> RequireStream(std::shared_ptr<QXStream> stream)
{
    if (!stream)
        throw runtime::InvalidOperationError("Quorvex Device not connected");
    return stream;
}

long long ElapsedMilliseconds(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

} // namespace detail
} // namespace orvik::io
