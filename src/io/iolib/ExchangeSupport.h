// The frame of every protocol exchange: both stream locks, the hop onto the stream's strand, and
// what a cancelled exchange leaves behind.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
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

// The cancellation of one exchange on the strand. Asio's own forwarding into a co_spawn'ed
// coroutine hands the strand a bare pointer into state that the awaiting side frees once it has
// resumed, so a cancellation that reaches the strand after the exchange completed touched freed
// memory. This one is shared by every hop that may still emit on it, and the strand alone reads
// and writes it.
struct StrandCancellation
{
    boost::asio::cancellation_signal Signal;
    // Set on the strand when the exchange's coroutine ends: a later cancellation has nothing left
    // to reach.
    bool Ended = false;
};

template <class T>
boost::asio::awaitable<T> RunMarkingEnd(std::shared_ptr<StrandCancellation> cancellation,
                                        boost::asio::awaitable<T> exchange)
{
    struct MarkEnd
    {
        StrandCancellation& Cancellation;
        ~MarkEnd() { Cancellation.Ended = true; }
    } markEnd{*cancellation};
    co_return co_await std::move(exchange);
}

// Runs the exchange on the stream's strand (the caller holds both locks). A cancellation of the
// awaiting coroutine reaches the exchange, ends as runtime::OperationCanceledError, and leaves the
// stream expecting a late reply.
template <class T> boost::asio::awaitable<T> RunOnStrandAsync(QXStream& stream, boost::asio::awaitable<T> exchange)
{
    namespace asio = boost::asio;
    const QXStream::Strand strand = stream.GetStrand();
    // A caller whose coroutine runs on the strand already (a device's poll) makes its exchange in
    // place: every resumption of its frame goes through the strand, and its own cancellation
    // reaches the exchange's operations directly. The hop below would only add a coroutine and
    // a handler per exchange.
    const asio::any_io_executor current = co_await asio::this_coro::executor;
    if (const auto* own = current.target<QXStream::Strand>(); own != nullptr && *own == strand)
    {
        try
        {
            co_return co_await std::move(exchange);
        }
        catch (const boost::system::system_error& error)
        {
            if (error.code() != asio::error::operation_aborted)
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
    auto cancellation = std::make_shared<StrandCancellation>();
    // Released on the strand after whatever the exchange's coroutine still does there once it has
    // handed over its result: its own cancellation state lives in the shared signal's slot.
    struct ReleaseOnStrand
    {
        const QXStream::Strand& Strand;
        std::shared_ptr<StrandCancellation>& Cancellation;
        ~ReleaseOnStrand() { asio::post(Strand, [keep = std::move(Cancellation)] {}); }
    } release{strand, cancellation};

    // The caller's cancellation hops onto the strand holding the shared state; the slot is the
    // awaiting frame's own, which Asio clears when the frame resumes.
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    asio::cancellation_slot slot = state.slot();
    if (slot.is_connected())
    {
        slot.assign([strand, shared = cancellation](asio::cancellation_type type) {
            asio::dispatch(strand, [shared, type] {
                if (!shared->Ended)
                    shared->Signal.emit(type);
            });
        });
    }
    try
    {
        co_return co_await asio::co_spawn(strand, RunMarkingEnd(cancellation, std::move(exchange)),
                                          asio::bind_cancellation_slot(cancellation->Signal.slot(), asio::use_awaitable));
    }
    catch (const boost::system::system_error& error)
    {
        if (error.code() != asio::error::operation_aborted)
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
