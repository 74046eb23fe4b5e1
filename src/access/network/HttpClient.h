#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "access/network/HttpResponse.h"
#include "service/runtime/Cancellation.h"

namespace orvik::access
{

inline constexpr std::string_view OrvikUserAgent = "QuorvexOrvik/1.0";

// Where a request may follow a redirect. A stranger's page (a LAN host's root page, a UPnP
// description) may only send the client on to another page of the same address: otherwise any
// host on the network could make the service request whatever it names, loopback included.
enum class RedirectScope
{
    AnyHost,
    // Only to the original URL's host (an address literal compares as an address, another
    // name ignoring case), any port; a redirect elsewhere comes back as the response.
    SameAddress,
};

struct HttpClientOptions
{
    // A pooled connection older than this is not used for a new request and is closed. Whole
    // seconds: the HTTP library counts it that way.
    std::chrono::seconds PooledConnectionLifetime{120};
    // Without one, only the request's time-out bounds the connect.
    std::optional<std::chrono::milliseconds> ConnectTimeout;
    // Bounds every request, whatever time-out its caller gives.
    std::chrono::milliseconds RequestTimeout{100'000};
    std::string UserAgent{OrvikUserAgent};
    // Redirects followed in a row before the last redirect response is handed back as it is.
    int MaxRedirects = 50;
    // A PEM file of trusted certificates in place of the system store (tests run TLS peers of
    // their own).
    std::optional<std::string> TrustedCertificatesFile;
    // Off: any certificate a server presents is taken, whoever signed it and whatever name it
    // carries. Only for a client that reads nothing secret and sends nothing secret.
    bool VerifyServerCertificates = true;
    // Off: cookies that servers set are neither kept nor sent.
    bool KeepCookies = true;
    // Off: requests go straight to the server, whatever the proxy environment variables say.
    bool UseSystemProxy = true;

    // The client that the network provider shares across the process.
    static HttpClientOptions Shared();
    // The address-range scanner's own client: it gives up on silent hosts quickly, speaks
    // straight to the LAN hosts it probes, takes whatever certificate they present (it reads
    // only their names) and keeps no cookies of theirs.
    static HttpClientOptions RangeScan();
};

// What a request does with a body longer than its limit.
enum class BodyOverflow
{
    // The request fails (ResponseBodyTooLargeError).
    Fail,
    // The transfer stops there and the response holds the body's first bytes up to the limit.
    Truncate,
};

// HTTP GET on one pool of connections, driven by one thread of its own that completes the
// awaiting coroutines on their executors. Connections to one host and port are reused until
// they reach the pooled-connection lifetime; cookies that servers set are kept for the life of
// the client and sent back to them. Redirects are followed, but never from https to http: such
// a redirect comes back as the response. TLS peers are verified against the system's trusted
// certificates, host name included; the system's proxy settings (the proxy environment
// variables) apply.
//
// Thread-safe: any number of requests may run at once, from any thread.
class HttpClient
{
public:
    explicit HttpClient(HttpClientOptions options = HttpClientOptions::Shared());
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;
    // Stops the thread. Requests still running complete with operation_aborted, so their
    // executors must still be alive.
    ~HttpClient();

    // The process-wide client, created on first use and never released: a request may still be
    // running on it when the process ends.
    static const std::shared_ptr<HttpClient>& Shared();
    // The range scan's client (HttpClientOptions::RangeScan()), made on first use, shared by
    // every scan and never released.
    static const std::shared_ptr<HttpClient>& RangeScanShared();
    // Closes those of the two process-wide clients that were made, without making the other.
    static void CloseShared();

    // Ends the thread: requests still running complete with OperationCanceledError, and so does
    // every later request, at once. The process closes the shared client before its executors
    // go, so that no completion reaches an executor that no longer exists.
    void Close();

    const HttpClientOptions& Options() const noexcept { return options_; }

    // GETs an absolute http or https URL with only the client's own headers ("User-Agent") and
    // reads the whole body. `timeout` covers connect, redirects and body; -1 ms means none of
    // its own (the client's RequestTimeout still applies).
    // Throws ArgumentError for a URL that is not absolute http(s) and for a time-out below
    // -1 ms; TimeoutError when a time-out passed; OperationCanceledError when the caller's
    // token fired (the transfer is then aborted); ResponseBodyTooLargeError past
    // `maxBodyBytes` unless `overflow` truncates; HttpRequestError for every other failure.
    boost::asio::awaitable<HttpResponse> GetAsync(std::string url, std::chrono::milliseconds timeout,
                                                  runtime::CancellationToken token, std::size_t maxBodyBytes,
                                                  RedirectScope redirects = RedirectScope::AnyHost,
                                                  BodyOverflow overflow = BodyOverflow::Fail);

    // The thread and the library handles behind the client; public only so that the source
    // file's helpers can name it.
    struct Engine;

private:
    HttpClientOptions options_;
    std::shared_ptr<Engine> engine_;
};

} // namespace orvik::access
