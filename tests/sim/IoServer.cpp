#include "sim/IoServer.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <map>
#include <mutex>
#include <span>
#include <system_error>
#include <type_traits>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/serial_port.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace orvik::sim
{

namespace asio = boost::asio;
using asio::ip::tcp;

namespace
{

constexpr auto UseTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::chrono::seconds StopBound{10};
// Modbus requests are small; a header announcing more is garbage to drop.
constexpr std::size_t MaxModbusLength = 260;

std::atomic<std::uint64_t> NextIoConnectionId{1 << 20};

// One open link; everything in it is touched on its strand only.
struct LinkBase
{
    LinkBase(std::uint64_t id, IoProtocolKind protocol, std::string kind, std::string peer)
        : Id(id), Protocol(protocol), Kind(std::move(kind)), Peer(std::move(peer))
    {
    }
    virtual ~LinkBase() = default;
    virtual void Close() = 0;
    virtual void Reset() { Close(); }
    virtual asio::any_io_executor Executor() = 0;

    const std::uint64_t Id;
    const IoProtocolKind Protocol;
    const std::string Kind;
    const std::string Peer;
    bool Closed = false;
};

template <class Stream> struct Link final : LinkBase
{
    Link(std::uint64_t id, IoProtocolKind protocol, std::string kind, std::string peer, Stream stream)
        : LinkBase(id, protocol, std::move(kind), std::move(peer)), Io(std::move(stream)), Timer(Io.get_executor())
    {
    }

    void Close() override
    {
        Closed = true;
        Timer.cancel();
        boost::system::error_code ignored;
        Io.close(ignored);
    }

    asio::any_io_executor Executor() override { return Io.get_executor(); }

    void Reset() override
    {
        if constexpr (std::is_same_v<Stream, tcp::socket>)
        {
            boost::system::error_code ignored;
            Io.set_option(asio::socket_base::linger(true, 0), ignored);
        }
        Close();
    }

    Stream Io;
    asio::steady_timer Timer;
};

struct Listener
{
    Listener(asio::any_io_executor strand, IoProtocolKind protocol) : Acceptor(strand), Protocol(protocol) {}
    tcp::acceptor Acceptor;
    IoProtocolKind Protocol;
};

std::string KeyOf(IoProtocolKind protocol, const std::string& request)
{
    if (protocol == IoProtocolKind::Ascii)
        return request;
    return request.size() > 7 ? std::to_string(static_cast<std::uint8_t>(request[7])) : std::string();
}

} // namespace

struct IoServer::State : std::enable_shared_from_this<IoServer::State>
{
    State(asio::any_io_executor executor, IoModule& module, IoFaultTable& faults, IoRequestLog& log,
          ClientsChanged clientsChanged)
        : Executor(std::move(executor)), Module(module), Faults(faults), Log(log),
          OnClients(std::move(clientsChanged))
    {
    }

    ~State()
    {
        for (const int fd : TerminalSides)
            ::close(fd);
    }

    const asio::any_io_executor Executor;
    IoModule& Module;
    IoFaultTable& Faults;
    IoRequestLog& Log;
    const ClientsChanged OnClients;

    mutable std::mutex Mutex;
    std::condition_variable Ended;
    std::vector<std::shared_ptr<Listener>> Listeners;
    std::map<std::uint64_t, std::shared_ptr<LinkBase>> Links;
    // The client sides of pseudo-terminals, held open so that the master side never reads a
    // hang-up while no client has the terminal open.
    std::vector<int> TerminalSides;
    std::size_t Running = 0;
    bool Stopping = false;

    template <class Coroutine> void Spawn(const asio::any_io_executor& strand, Coroutine coroutine)
    {
        {
            const std::lock_guard lock(Mutex);
            ++Running;
        }
        asio::co_spawn(strand, std::move(coroutine),
                       [self = shared_from_this()](std::exception_ptr error)
                       {
                           if (error)
                           {
                               try
                               {
                                   std::rethrow_exception(error);
                               }
                               catch (const std::exception& e)
                               {
                                   std::fprintf(stderr, "[sim-io] coroutine failed: %s\n", e.what());
                               }
                           }
                           {
                               const std::lock_guard lock(self->Mutex);
                               --self->Running;
                           }
                           self->Ended.notify_all();
                       });
    }

    void ReportClients()
    {
        if (!OnClients)
            return;
        std::vector<std::string> clients;
        {
            const std::lock_guard lock(Mutex);
            for (const auto& [id, link] : Links)
            {
                if (link->Kind == "tcp")
                    clients.push_back(link->Peer);
            }
        }
        OnClients(clients);
    }

    template <class Stream> void StartLink(std::shared_ptr<Link<Stream>> link)
    {
        {
            const std::lock_guard lock(Mutex);
            if (Stopping)
                return;
            Links.emplace(link->Id, link);
        }
        ReportClients();
        Spawn(link->Io.get_executor(), ServeAsync(shared_from_this(), link));
    }

    void EndLink(std::uint64_t id)
    {
        {
            const std::lock_guard lock(Mutex);
            Links.erase(id);
        }
        ReportClients();
    }

    static asio::awaitable<void> AcceptLoopAsync(std::shared_ptr<State> self, std::shared_ptr<Listener> listener)
    {
        for (;;)
        {
            auto [error, socket] =
                co_await listener->Acceptor.async_accept(asio::any_io_executor(asio::make_strand(self->Executor)), UseTuple);
            if (error)
            {
                if (error == asio::error::operation_aborted || !listener->Acceptor.is_open())
                    co_return;
                continue;
            }
            boost::system::error_code ignored;
            const auto peer = socket.remote_endpoint(ignored);
            socket.set_option(tcp::no_delay(true), ignored);
            self->StartLink(std::make_shared<Link<tcp::socket>>(
                NextIoConnectionId.fetch_add(1), listener->Protocol, "tcp",
                peer.address().to_string() + ":" + std::to_string(peer.port()), std::move(socket)));
        }
    }

    // Takes the complete requests off the front of `pending`.
    static std::vector<std::string> SplitRequests(IoProtocolKind protocol, std::string& pending)
    {
        std::vector<std::string> requests;
        if (protocol == IoProtocolKind::Ascii)
        {
            for (auto end = pending.find('\r'); end != std::string::npos; end = pending.find('\r'))
            {
                requests.push_back(pending.substr(0, end));
                pending.erase(0, end + 1);
            }
            return requests;
        }
        while (pending.size() >= 6)
        {
            const std::size_t length =
                (static_cast<std::size_t>(static_cast<std::uint8_t>(pending[4])) << 8) | static_cast<std::uint8_t>(pending[5]);
            if (length == 0 || length > MaxModbusLength)
            {
                pending.clear();
                break;
            }
            if (pending.size() < length + 6)
                break;
            requests.push_back(pending.substr(0, length + 6));
            pending.erase(0, length + 6);
        }
        return requests;
    }

    template <class Stream>
    static asio::awaitable<bool> WriteAsync(Link<Stream>& link, const std::string& bytes)
    {
        auto [error, size] = co_await asio::async_write(link.Io, asio::buffer(bytes), UseTuple);
        (void)size;
        co_return !error;
    }

    // Answers one request as the fault says; false when the link has ended.
    template <class Stream>
    static asio::awaitable<bool> AnswerAsync(std::shared_ptr<State> self, Link<Stream>& link, const std::string& request)
    {
        self->Log.Add(IoRequest{link.Protocol, link.Kind, link.Id,
                                link.Protocol == IoProtocolKind::Ascii ? request + "\r" : request,
                                std::chrono::steady_clock::now()});
        const auto fault = self->Faults.Take(link.Protocol, KeyOf(link.Protocol, request));

        std::string reply;
        if (link.Protocol == IoProtocolKind::Ascii)
        {
            const auto answer = self->Module.AnswerAscii(request);
            if (answer)
                reply = *answer + "\r";
        }
        else
        {
            const auto answer = self->Module.AnswerModbus(
                std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size()));
            reply.assign(answer.begin(), answer.end());
        }
        if (!fault)
            co_return reply.empty() || co_await WriteAsync(link, reply);

        if (fault->Delay.count() > 0)
        {
            link.Timer.expires_after(fault->Delay);
            co_await link.Timer.async_wait(UseTuple);
            if (link.Closed)
                co_return false;
        }
        if (fault->Reset)
        {
            link.Reset();
            co_return false;
        }
        if (fault->Close)
        {
            link.Close();
            co_return false;
        }
        if (fault->Silent)
            co_return true;
        if (link.Protocol == IoProtocolKind::Modbus && reply.size() >= 7)
        {
            if (fault->TransactionIdShift != 0)
            {
                const auto id = static_cast<std::uint16_t>(
                    ((static_cast<std::uint8_t>(reply[0]) << 8) | static_cast<std::uint8_t>(reply[1])) +
                    fault->TransactionIdShift);
                reply[0] = static_cast<char>(id >> 8);
                reply[1] = static_cast<char>(id & 0xFF);
            }
            if (fault->AnnouncedLength)
            {
                reply[4] = static_cast<char>(*fault->AnnouncedLength >> 8);
                reply[5] = static_cast<char>(*fault->AnnouncedLength & 0xFF);
            }
        }
        reply += fault->TrailingBytes;
        if (!fault->ByteGap)
            co_return reply.empty() || co_await WriteAsync(link, reply);
        for (std::size_t i = 0; i < reply.size(); ++i)
        {
            if (i > 0)
            {
                link.Timer.expires_after(*fault->ByteGap);
                co_await link.Timer.async_wait(UseTuple);
                if (link.Closed)
                    co_return false;
            }
            if (!co_await WriteAsync(link, reply.substr(i, 1)))
                co_return false;
        }
        co_return true;
    }

    template <class Stream> static asio::awaitable<void> ServeAsync(std::shared_ptr<State> self, std::shared_ptr<Link<Stream>> link)
    {
        std::string pending;
        std::array<char, 512> scratch{};
        while (!link->Closed)
        {
            auto [error, size] = co_await link->Io.async_read_some(asio::buffer(scratch), UseTuple);
            if (error)
                break;
            pending.append(scratch.data(), size);
            bool open = true;
            for (const auto& request : SplitRequests(link->Protocol, pending))
            {
                open = co_await AnswerAsync(self, *link, request);
                if (!open)
                    break;
            }
            if (!open)
                break;
        }
        if (!link->Closed)
            link->Close();
        self->EndLink(link->Id);
    }
};

IoServer::IoServer(asio::any_io_executor executor, IoModule& module, IoFaultTable& faults, IoRequestLog& log,
                   ClientsChanged clientsChanged)
    : state_(std::make_shared<State>(std::move(executor), module, faults, log, std::move(clientsChanged)))
{
}

IoServer::~IoServer()
{
    Stop();
}

std::uint16_t IoServer::Listen(IoProtocolKind protocol, const asio::ip::address& address, std::uint16_t port)
{
    auto listener = std::make_shared<Listener>(asio::any_io_executor(asio::make_strand(state_->Executor)), protocol);
    const tcp::endpoint endpoint(address, port);
    listener->Acceptor.open(endpoint.protocol());
    listener->Acceptor.set_option(asio::socket_base::reuse_address(true));
    listener->Acceptor.bind(endpoint);
    listener->Acceptor.listen(asio::socket_base::max_listen_connections);
    const std::uint16_t bound = listener->Acceptor.local_endpoint().port();
    {
        const std::lock_guard lock(state_->Mutex);
        state_->Listeners.push_back(listener);
    }
    state_->Spawn(listener->Acceptor.get_executor(), State::AcceptLoopAsync(state_, listener));
    return bound;
}

void IoServer::ServeTerminal(const std::string& path)
{
    asio::serial_port port(asio::make_strand(state_->Executor));
    port.open(path);
    state_->StartLink(std::make_shared<Link<asio::serial_port>>(NextIoConnectionId.fetch_add(1), IoProtocolKind::Ascii,
                                                                "serial", path, std::move(port)));
}

std::string IoServer::OpenPseudoTerminal()
{
    int master = -1;
    int client = -1;
    if (::openpty(&master, &client, nullptr, nullptr, nullptr) != 0)
        throw std::system_error(errno, std::generic_category(), "openpty");
    // Raw at once: with the terminal's default echo, the module would read its own replies back.
    termios settings{};
    ::tcgetattr(client, &settings);
    ::cfmakeraw(&settings);
    ::tcsetattr(client, TCSANOW, &settings);
    char name[256] = {};
    ::ttyname_r(client, name, sizeof name);
    {
        const std::lock_guard lock(state_->Mutex);
        state_->TerminalSides.push_back(client);
    }
    asio::posix::stream_descriptor descriptor(asio::make_strand(state_->Executor), master);
    state_->StartLink(std::make_shared<Link<asio::posix::stream_descriptor>>(
        NextIoConnectionId.fetch_add(1), IoProtocolKind::Ascii, "serial", name, std::move(descriptor)));
    return name;
}

void IoServer::Stop()
{
    std::vector<std::shared_ptr<Listener>> listeners;
    std::vector<std::shared_ptr<LinkBase>> links;
    {
        const std::lock_guard lock(state_->Mutex);
        state_->Stopping = true;
        listeners.swap(state_->Listeners);
        for (const auto& [id, link] : state_->Links)
            links.push_back(link);
    }
    for (const auto& listener : listeners)
    {
        asio::post(listener->Acceptor.get_executor(),
                   [listener]
                   {
                       boost::system::error_code ignored;
                       listener->Acceptor.close(ignored);
                   });
    }
    for (const auto& link : links)
    {
        asio::post(link->Executor(), [link] { link->Close(); });
    }
    std::unique_lock lock(state_->Mutex);
    if (!state_->Ended.wait_for(lock, StopBound, [&] { return state_->Running == 0; }))
        std::fprintf(stderr, "[sim-io] %zu coroutines still running after stop\n", state_->Running);
    for (const int fd : state_->TerminalSides)
        ::close(fd);
    state_->TerminalSides.clear();
    state_->Stopping = false;
}

std::size_t IoServer::OpenConnections() const
{
    const std::lock_guard lock(state_->Mutex);
    return state_->Links.size();
}

} // namespace orvik::sim
