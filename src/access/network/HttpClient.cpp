#include "access/network/HttpClient.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "access/network/CurlLibrary.h"
#include "access/network/Url.h"
#include "service/runtime/Errors.h"

namespace orvik::access
{

namespace asio = boost::asio;
using namespace std::chrono_literals;

HttpClientOptions HttpClientOptions::Shared()
{
    return {};
}

HttpClientOptions HttpClientOptions::RangeScan()
{
    HttpClientOptions options;
    options.PooledConnectionLifetime = 60s;
    options.ConnectTimeout = 2s;
    options.RequestTimeout = 5s;
    options.VerifyServerCertificates = false;
    options.KeepCookies = false;
    options.UseSystemProxy = false;
    return options;
}

namespace
{

// Idle transfer handles kept for reuse; more than this only happens during a range scan.
constexpr std::size_t IdleHandleLimit = 32;
// How long the engine thread sleeps at most when nothing happens; new work wakes it earlier.
constexpr int IdlePollMilliseconds = 1000;

// A waiting coroutine, whatever its handler type.
class PendingCompletion
{
public:
    virtual ~PendingCompletion() = default;
    // Never runs the handler inline: the engine thread must not resume a coroutine.
    virtual void Complete(std::exception_ptr error, HttpResponse response) = 0;
};

template <class Handler> class PendingCompletionFor final : public PendingCompletion
{
public:
    explicit PendingCompletionFor(Handler handler)
        : handler_(std::move(handler)), work_(asio::make_work_guard(asio::get_associated_executor(handler_)))
    {
    }

    void Complete(std::exception_ptr error, HttpResponse response) override
    {
        // The work guard travels with the handler and ends on the handler's own thread. Posting
        // leaves copies of the executor on this thread until the call returns, and the handler's
        // io_context may go away as soon as the handler has run: the handler waits at the gate
        // until this thread holds no executor any more.
        // An atomic flag rather than a semaphore: its notification costs a system call only when
        // the handler is already waiting, which is rare.
        auto gate = std::make_shared<std::atomic<bool>>(false);
        {
            auto executor = asio::get_associated_executor(handler_);
            asio::post(executor, [handler = std::move(handler_), work = std::move(work_), error = std::move(error),
                                  response = std::move(response), gate]() mutable {
                gate->wait(false, std::memory_order_acquire);
                std::move(handler)(error, std::move(response));
            });
        }
        gate->store(true, std::memory_order_release);
        gate->notify_one();
    }

private:
    Handler handler_;
    asio::executor_work_guard<asio::associated_executor_t<Handler>> work_;
};

bool IsFollowedRedirect(long status)
{
    return status == 300 || status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string_view TrimLineEnd(std::string_view line)
{
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
        line.remove_suffix(1);
    return line;
}

std::string_view TrimBlanks(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

std::exception_ptr Aborted()
{
    return std::make_exception_ptr(runtime::OperationCanceledError());
}

} // namespace

struct HttpClient::Engine
{
    struct Transfer
    {
        std::uint64_t Id = 0;
        std::string Url;
        bool Https = false;
        // Set for RedirectScope::SameAddress: the host every hop must keep.
        std::optional<boost::urls::url> Origin;
        std::size_t MaxBodyBytes = 0;
        bool TruncateBody = false;
        std::unique_ptr<PendingCompletion> Completion;
        // Set by the caller's cancellation slot or token on any thread; seen before the transfer
        // starts.
        std::shared_ptr<std::atomic<bool>> AbortRequested;
        // Every hop must end by then; the library's own timer enforces it.
        std::chrono::steady_clock::time_point Deadline;
        // The caller's token, which aborts the transfer; released with the transfer.
        runtime::CancellationRegistration TokenRegistration;
        CURL* Easy = nullptr;
        int Redirects = 0;
        bool BodyTooLarge = false;
        // The body reached the limit of a truncating request: the transfer was stopped on purpose.
        bool BodyTruncated = false;
        HttpResponse Response;
        char ErrorText[CURL_ERROR_SIZE] = {};
    };

    explicit Engine(HttpClientOptions options) : options_(std::move(options))
    {
        multi_ = curl_.MultiInit();
        share_ = curl_.ShareInit();
        // Only the engine thread touches the share, so it needs no lock callbacks.
        curl_.ShareSetopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
        // The library would add "Accept: */*"; requests carry only the client's own header.
        headers_ = curl_.SlistAppend(nullptr, "Accept:");
        if (multi_ == nullptr || share_ == nullptr || headers_ == nullptr)
            throw std::runtime_error("The HTTP client could not be created.");
    }

    ~Engine()
    {
        for (CURL* easy : idle_)
            curl_.EasyCleanup(easy);
        curl_.MultiCleanup(multi_);
        curl_.ShareCleanup(share_);
        curl_.SlistFreeAll(headers_);
    }

    void StartThread()
    {
        thread_ = std::thread([this] { Run(); });
    }

    void StopThread()
    {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        curl_.MultiWakeup(multi_);
        std::lock_guard lock(joinMutex_);
        if (thread_.joinable())
            thread_.join();
    }

    std::uint64_t NextId() { return nextId_.fetch_add(1, std::memory_order_relaxed) + 1; }

    void Submit(std::unique_ptr<Transfer> transfer)
    {
        {
            std::lock_guard lock(mutex_);
            if (!stopping_)
            {
                submitted_.push_back(std::move(transfer));
                transfer = nullptr;
            }
        }
        if (transfer)
        {
            transfer->Completion->Complete(Aborted(), {});
            return;
        }
        curl_.MultiWakeup(multi_);
    }

    void Abort(std::uint64_t id)
    {
        {
            std::lock_guard lock(mutex_);
            aborted_.push_back(id);
        }
        curl_.MultiWakeup(multi_);
    }

private:
    void Run()
    {
        for (;;)
        {
            std::vector<std::unique_ptr<Transfer>> submitted;
            std::vector<std::uint64_t> aborted;
            bool stopping = false;
            {
                std::lock_guard lock(mutex_);
                submitted.swap(submitted_);
                aborted.swap(aborted_);
                stopping = stopping_;
            }
            for (auto& transfer : submitted)
                Begin(std::move(transfer));
            for (const auto id : aborted)
            {
                if (const auto found = active_.find(id); found != active_.end())
                    Finish(*found->second, Aborted());
            }
            if (stopping)
                break;
            int running = 0;
            curl_.MultiPerform(multi_, &running);
            int queued = 0;
            while (CURLMsg* message = curl_.MultiInfoRead(multi_, &queued))
            {
                if (message->msg == CURLMSG_DONE)
                    Done(message->easy_handle, message->data.result);
            }
            curl_.MultiPoll(multi_, nullptr, 0, IdlePollMilliseconds, nullptr);
        }
        while (!active_.empty())
            Finish(*active_.begin()->second, Aborted());
    }

    void Begin(std::unique_ptr<Transfer> transfer)
    {
        if (transfer->AbortRequested->load())
        {
            transfer->Completion->Complete(Aborted(), {});
            return;
        }
        transfer->Easy = TakeHandle();
        if (transfer->Easy == nullptr)
        {
            transfer->Completion->Complete(
                std::make_exception_ptr(HttpRequestError("The HTTP request could not be set up.")), {});
            return;
        }
        if (!Attach(*transfer))
        {
            transfer->Completion->Complete(std::make_exception_ptr(runtime::TimeoutError()), {});
            ReturnHandle(transfer->Easy);
            return;
        }
        Transfer& started = *transfer;
        active_.emplace(started.Id, std::move(transfer));
        if (curl_.MultiAddHandle(multi_, started.Easy) != CURLM_OK)
            Finish(started, std::make_exception_ptr(HttpRequestError("The HTTP request could not be started.")));
    }

    // What every request of this client shares; set once per handle, which then serves one
    // transfer after another.
    void ConfigureHandle(CURL* easy)
    {
        curl_.EasySetopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_.EasySetopt(easy, CURLOPT_HTTPGET, 1L);
        curl_.EasySetopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        curl_.EasySetopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_.EasySetopt(easy, CURLOPT_USERAGENT, options_.UserAgent.c_str());
        curl_.EasySetopt(easy, CURLOPT_HTTPHEADER, headers_);
        // Redirects are followed here, one transfer per hop, so that each hop's scheme is checked.
        curl_.EasySetopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
        curl_.EasySetopt(easy, CURLOPT_MAXLIFETIME_CONN, static_cast<long>(options_.PooledConnectionLifetime.count()));
        if (options_.ConnectTimeout)
            curl_.EasySetopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.ConnectTimeout->count()));
        if (options_.KeepCookies)
        {
            curl_.EasySetopt(easy, CURLOPT_SHARE, share_);
            // An empty name switches the cookie engine on without reading any file.
            curl_.EasySetopt(easy, CURLOPT_COOKIEFILE, "");
        }
        // An empty proxy name makes the library ignore the proxy environment variables.
        if (!options_.UseSystemProxy)
            curl_.EasySetopt(easy, CURLOPT_PROXY, "");
        const long verify = options_.VerifyServerCertificates ? 1L : 0L;
        curl_.EasySetopt(easy, CURLOPT_SSL_VERIFYPEER, verify);
        curl_.EasySetopt(easy, CURLOPT_SSL_VERIFYHOST, options_.VerifyServerCertificates ? 2L : 0L);
        if (options_.TrustedCertificatesFile)
            curl_.EasySetopt(easy, CURLOPT_CAINFO, options_.TrustedCertificatesFile->c_str());
        curl_.EasySetopt(easy, CURLOPT_WRITEFUNCTION, &Engine::WriteBody);
        curl_.EasySetopt(easy, CURLOPT_HEADERFUNCTION, &Engine::WriteHeader);
    }

    // Gives the library the time left before the transfer's deadline; false when none is left.
    bool SetTimeLeft(Transfer& transfer)
    {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(transfer.Deadline -
                                                                        std::chrono::steady_clock::now());
        if (left <= 0ms)
            return false;
        curl_.EasySetopt(transfer.Easy, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
        return true;
    }

    // False when the deadline has passed already.
    bool Attach(Transfer& transfer)
    {
        CURL* easy = transfer.Easy;
        curl_.EasySetopt(easy, CURLOPT_URL, transfer.Url.c_str());
        curl_.EasySetopt(easy, CURLOPT_PRIVATE, &transfer);
        curl_.EasySetopt(easy, CURLOPT_WRITEDATA, &transfer);
        curl_.EasySetopt(easy, CURLOPT_HEADERDATA, &transfer);
        curl_.EasySetopt(easy, CURLOPT_ERRORBUFFER, transfer.ErrorText);
        // Refuses an announced length past the limit before any of the body arrives; a
        // truncating request takes the body's start whatever length is announced.
        const auto announcedLimit = transfer.TruncateBody
                                        ? curl_off_t{0}
                                        : static_cast<curl_off_t>(std::min<std::size_t>(
                                              transfer.MaxBodyBytes, std::numeric_limits<curl_off_t>::max()));
        curl_.EasySetopt(easy, CURLOPT_MAXFILESIZE_LARGE, announcedLimit);
        return SetTimeLeft(transfer);
    }

    void Detach(CURL* easy)
    {
        curl_.EasySetopt(easy, CURLOPT_PRIVATE, nullptr);
        curl_.EasySetopt(easy, CURLOPT_WRITEDATA, nullptr);
        curl_.EasySetopt(easy, CURLOPT_HEADERDATA, nullptr);
        curl_.EasySetopt(easy, CURLOPT_ERRORBUFFER, nullptr);
    }

    static std::size_t WriteBody(char* data, std::size_t size, std::size_t count, void* user)
    {
        auto& transfer = *static_cast<Transfer*>(user);
        const std::size_t length = size * count;
        if (transfer.Response.Body.empty())
            ReserveAnnouncedBody(transfer);
        const std::size_t room = transfer.MaxBodyBytes - transfer.Response.Body.size();
        if (length > room || (transfer.TruncateBody && length == room))
        {
            if (!transfer.TruncateBody)
            {
                transfer.BodyTooLarge = true;
                return CURL_WRITEFUNC_ERROR;
            }
            // Whatever the segments, exactly the first MaxBodyBytes of the body are kept.
            transfer.Response.Body.append(data, room);
            transfer.BodyTruncated = true;
            return CURL_WRITEFUNC_ERROR;
        }
        transfer.Response.Body.append(data, length);
        return length;
    }

    // Sizes the body once from the announced length (never past the limit), so that a large
    // body is not copied again and again as it grows.
    static void ReserveAnnouncedBody(Transfer& transfer)
    {
        curl_off_t announced = -1;
        if (CurlLibrary::Get().EasyGetinfo(transfer.Easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) !=
                CURLE_OK ||
            announced <= 0)
            return;
        transfer.Response.Body.reserve(
            std::min(static_cast<std::size_t>(announced), transfer.MaxBodyBytes));
    }

    static std::size_t WriteHeader(char* data, std::size_t size, std::size_t count, void* user)
    {
        auto& transfer = *static_cast<Transfer*>(user);
        const std::size_t length = size * count;
        const std::string_view line = TrimLineEnd(std::string_view(data, length));
        auto& response = transfer.Response;
        if (line.starts_with("HTTP/"))
        {
            // A new status line starts a new header block (a proxy's or an interim response's
            // fields are not the final response's).
            response.Headers.clear();
            response.ReasonPhrase.clear();
            const auto codeStart = line.find(' ');
            const auto reasonStart = codeStart == std::string_view::npos ? codeStart : line.find(' ', codeStart + 1);
            if (reasonStart != std::string_view::npos)
                response.ReasonPhrase = std::string(TrimBlanks(line.substr(reasonStart + 1)));
        }
        else if (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
        {
            if (!response.Headers.empty())
            {
                response.Headers.back().second += ' ';
                response.Headers.back().second += TrimBlanks(line);
            }
        }
        else if (const auto colon = line.find(':'); colon != std::string_view::npos)
        {
            response.Headers.emplace_back(std::string(line.substr(0, colon)),
                                          std::string(TrimBlanks(line.substr(colon + 1))));
        }
        return length;
    }

    void Done(CURL* easy, CURLcode result)
    {
        Transfer* found = nullptr;
        curl_.EasyGetinfo(easy, CURLINFO_PRIVATE, &found);
        if (found == nullptr)
            return;
        Transfer& transfer = *found;
        if (transfer.BodyTooLarge || result == CURLE_FILESIZE_EXCEEDED)
        {
            Finish(transfer, std::make_exception_ptr(ResponseBodyTooLargeError(
                                 "The response body is larger than the limit of " +
                                 std::to_string(transfer.MaxBodyBytes) + " bytes.")));
            return;
        }
        if (transfer.BodyTruncated && result == CURLE_WRITE_ERROR)
            result = CURLE_OK;
        if (result == CURLE_OPERATION_TIMEDOUT)
        {
            // When both fired, the caller's own cancellation is the one to report.
            Finish(transfer, transfer.AbortRequested->load() ? Aborted()
                                                             : std::make_exception_ptr(runtime::TimeoutError()));
            return;
        }
        if (result != CURLE_OK)
        {
            const std::string detail = transfer.ErrorText[0] != '\0' ? transfer.ErrorText : curl_.EasyStrerror(result);
            Finish(transfer, std::make_exception_ptr(HttpRequestError("The HTTP request failed: " + detail)));
            return;
        }
        long status = 0;
        curl_.EasyGetinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        transfer.Response.StatusCode = static_cast<int>(status);
        if (IsFollowedRedirect(status) && transfer.Redirects < options_.MaxRedirects && Redirect(transfer))
            return;
        Finish(transfer, nullptr);
    }

    // Starts the next hop; false when the redirect is not to be followed and the redirect
    // response itself is the answer.
    bool Redirect(Transfer& transfer)
    {
        char* location = nullptr;
        curl_.EasyGetinfo(transfer.Easy, CURLINFO_REDIRECT_URL, &location);
        if (location == nullptr)
            return false;
        const auto target = url::TryParseHttpUrl(location);
        if (!target)
            return false;
        // Leaving TLS would hand whatever follows to anyone on the path.
        const bool https = url::IsHttpsUrl(*target);
        if (transfer.Https && !https)
            return false;
        if (transfer.Origin && !url::IsSameHost(*transfer.Origin, *target))
            return false;
        curl_.MultiRemoveHandle(multi_, transfer.Easy);
        transfer.Url = location;
        transfer.Https = https;
        ++transfer.Redirects;
        transfer.Response = HttpResponse{};
        transfer.BodyTruncated = false;
        transfer.ErrorText[0] = '\0';
        curl_.EasySetopt(transfer.Easy, CURLOPT_URL, transfer.Url.c_str());
        if (!SetTimeLeft(transfer))
        {
            Finish(transfer, std::make_exception_ptr(runtime::TimeoutError()));
            return true;
        }
        if (curl_.MultiAddHandle(multi_, transfer.Easy) != CURLM_OK)
        {
            Finish(transfer, std::make_exception_ptr(HttpRequestError("The HTTP request could not be started.")));
            return true;
        }
        return true;
    }

    void Finish(Transfer& transfer, std::exception_ptr error)
    {
        auto node = active_.extract(transfer.Id);
        curl_.MultiRemoveHandle(multi_, transfer.Easy);
        ReturnHandle(transfer.Easy);
        transfer.Easy = nullptr;
        HttpResponse response = error ? HttpResponse{} : std::move(transfer.Response);
        transfer.Completion->Complete(std::move(error), std::move(response));
    }

    CURL* TakeHandle()
    {
        if (!idle_.empty())
        {
            CURL* easy = idle_.back();
            idle_.pop_back();
            return easy;
        }
        CURL* easy = curl_.EasyInit();
        if (easy != nullptr)
            ConfigureHandle(easy);
        return easy;
    }

    void ReturnHandle(CURL* easy)
    {
        // The pooled connections stay with the multi handle either way.
        if (idle_.size() >= IdleHandleLimit)
        {
            curl_.EasyCleanup(easy);
            return;
        }
        Detach(easy);
        idle_.push_back(easy);
    }

    const HttpClientOptions options_;
    const CurlLibrary& curl_ = CurlLibrary::Get();
    CURLM* multi_ = nullptr;
    CURLSH* share_ = nullptr;
    curl_slist* headers_ = nullptr;
    std::atomic<std::uint64_t> nextId_{0};

    std::mutex mutex_;
    std::vector<std::unique_ptr<Transfer>> submitted_;
    std::vector<std::uint64_t> aborted_;
    bool stopping_ = false;

    // Engine thread only.
    std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> active_;
    std::vector<CURL*> idle_;

    std::mutex joinMutex_; // Close and the destructor may both end the thread
    std::thread thread_;
};

namespace
{

// A named initiation object: g++ 12 destroys a capturing lambda temporary inside a co_await
// expression twice.
struct InitiateTransfer
{
    std::shared_ptr<HttpClient::Engine> engine;
    std::string url;
    bool https;
    std::size_t maxBodyBytes;
    std::optional<boost::urls::url> origin;
    bool truncateBody;
    std::chrono::steady_clock::time_point deadline;
    runtime::CancellationToken token;

    template <class Handler> void operator()(Handler handler)
    {
        auto transfer = std::make_unique<HttpClient::Engine::Transfer>();
        transfer->Id = engine->NextId();
        transfer->Url = std::move(url);
        transfer->Https = https;
        transfer->MaxBodyBytes = maxBodyBytes;
        transfer->Origin = std::move(origin);
        transfer->TruncateBody = truncateBody;
        transfer->AbortRequested = std::make_shared<std::atomic<bool>>(false);
        transfer->Deadline = deadline;
        auto abort = [weak = std::weak_ptr<HttpClient::Engine>(engine), id = transfer->Id,
                      flag = transfer->AbortRequested]
        {
            flag->store(true);
            if (auto live = weak.lock())
                live->Abort(id);
        };
        // Both assigned before the transfer is handed over, so that the completion can never race
        // them. The token is watched here rather than raced beside the transfer: a race costs a
        // strand, two coroutines and a timer per request, and each of those a thread's wake-up.
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected())
            slot.assign([abort](asio::cancellation_type_t) { abort(); });
        if (token.CanBeCanceled())
            transfer->TokenRegistration = token.Register(abort);
        transfer->Completion = std::make_unique<PendingCompletionFor<Handler>>(std::move(handler));
        engine->Submit(std::move(transfer));
    }
};

asio::awaitable<HttpResponse> TransferAsync(std::shared_ptr<HttpClient::Engine> engine, std::string url, bool https,
                                            std::size_t maxBodyBytes, std::optional<boost::urls::url> origin,
                                            bool truncateBody, std::chrono::steady_clock::time_point deadline,
                                            runtime::CancellationToken token)
{
    InitiateTransfer initiation{std::move(engine), std::move(url), https, maxBodyBytes, std::move(origin),
                                truncateBody, deadline, std::move(token)};
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, HttpResponse)>(
        std::move(initiation), asio::use_awaitable);
}

} // namespace

HttpClient::HttpClient(HttpClientOptions options)
    : options_(std::move(options)), engine_(std::make_shared<Engine>(options_))
{
    engine_->StartThread();
}

HttpClient::~HttpClient()
{
    engine_->StopThread();
}

void HttpClient::Close()
{
    engine_->StopThread();
}

namespace
{

struct SharedClients
{
    std::mutex Mutex;
    std::shared_ptr<HttpClient>* General = nullptr;
    std::shared_ptr<HttpClient>* RangeScan = nullptr;
};

SharedClients& TheSharedClients()
{
    static auto* clients = new SharedClients();
    return *clients;
}

const std::shared_ptr<HttpClient>& MakeOnce(std::shared_ptr<HttpClient>*& slot, HttpClientOptions (*options)())
{
    SharedClients& clients = TheSharedClients();
    std::lock_guard lock(clients.Mutex);
    if (slot == nullptr)
        slot = new std::shared_ptr<HttpClient>(std::make_shared<HttpClient>(options()));
    return *slot;
}

} // namespace

const std::shared_ptr<HttpClient>& HttpClient::Shared()
{
    return MakeOnce(TheSharedClients().General, &HttpClientOptions::Shared);
}

const std::shared_ptr<HttpClient>& HttpClient::RangeScanShared()
{
    return MakeOnce(TheSharedClients().RangeScan, &HttpClientOptions::RangeScan);
}

void HttpClient::CloseShared()
{
    std::vector<std::shared_ptr<HttpClient>> made;
    {
        SharedClients& clients = TheSharedClients();
        std::lock_guard lock(clients.Mutex);
        for (auto* slot : {clients.General, clients.RangeScan})
        {
            if (slot != nullptr)
                made.push_back(*slot);
        }
    }
    for (const auto& client : made)
        client->Close();
}

asio::awaitable<HttpResponse> HttpClient::GetAsync(std::string url, std::chrono::milliseconds timeout,
                                                   runtime::CancellationToken token, std::size_t maxBodyBytes,
                                                   RedirectScope redirects, BodyOverflow overflow)
{
    if (timeout < -1ms)
        throw runtime::ArgumentError("The time-out must be -1 ms (none) or a duration of zero or more.");
    const auto parsed = url::TryParseHttpUrl(url);
    if (!parsed)
        throw runtime::ArgumentError("Only absolute http and https URLs can be requested.");
    const bool https = url::IsHttpsUrl(*parsed);
    const auto limit = timeout == -1ms ? options_.RequestTimeout : std::min(timeout, options_.RequestTimeout);
    std::optional<boost::urls::url> origin;
    if (redirects == RedirectScope::SameAddress)
        origin = *parsed;
    token.ThrowIfCancellationRequested();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    co_return co_await TransferAsync(engine_, std::move(url), https, maxBodyBytes, std::move(origin),
                                     overflow == BodyOverflow::Truncate, deadline, std::move(token));
}

} // namespace orvik::access
