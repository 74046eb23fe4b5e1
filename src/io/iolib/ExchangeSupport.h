// The frame of every protocol exchange: both stream locks, the hop onto the stream's strand, and
// what a cancelled exchange leaves behind.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "io/iolib/QXStream.h"
#include "service/runtime/AsyncMutex.h"
#include "service/runtime/Errors.h"

namespace orvik::io::detail
{

struct ExchangeLocks
{
    runtime::AsyncMutex::Guard Write;
    runtime::AsyncMutex::Guard Read;
};

// WriteLock, then ReadLock, as every exchange takes them. A cancelled wait for them is
// runtime::OperationCanceledError.
boost::asio::awaitable<ExchangeLocks> LockForExchangeAsync(QXStream& stream);

// The stream of a protocol, or InvalidOperationError "Quorvex Device not connected".
std::shared_ptr<QXStream> RequireStream(std::shared_ptr<QXStream> stream);

// Runs the exchange on the stream's strand (the caller holds both locks). A cancellation of the
// awaiting coroutine reaches the exchange, ends as runtime::OperationCanceledError, and leaves the
// stream expecting a late reply.
template <class T> boost::asio::awaitable<T> RunOnStrandAsync(QXStream& stream, boost::asio::awaitable<T> exchange)
{
    try
    {
        co_return co_await boost::asio::co_spawn(stream.GetStrand(), std::move(exchange), boost::asio::use_awaitable);
    }
    catch (const boost::system::system_error& error)
    {
        if (error.code() != boost::asio::error::operation_aborted)
            throw;
        stream.ExpectingLateReply = true;
        throw runtime::OperationCanceledError();
    }
    catch (const runtime::OperationCanceledError&)
    {
        stream.ExpectingLateReply = true;
        throw;
    }
}

// Whole milliseconds since `start`.
long long ElapsedMilliseconds(std::chrono::steady_clock::time_point start);

} // namespace orvik::io::detail
