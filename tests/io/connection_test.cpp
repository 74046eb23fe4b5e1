// Connections: how they are made from an address, what they do on connect and disconnect, what
// their probes read for live, closed and reset peers, the status poll, and that no descriptor is
// left behind.
#include "io/iolib/ASCIIProtocol.h"
#include "io/iolib/Connection.h"
#include "io/iolib/IoErrors.h"
#include "io/iolib/QXStream.h"
#include "io/iolib/SerialConnection.h"
#include "io/iolib/TCPConnection.h"
#include "io/IoTestSupport.h"
#include "service/runtime/Errors.h"
#include "sim/LoopbackAddress.h"
#include "support/TestNames.h"

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

namespace orvik::io::test
{
namespace
{

using asio::ip::tcp;

// ---- Connection::Create ----------------------------------------------------------------------

struct CreateCase
{
    std::string name;
    std::optional<std::string> address;
    std::int32_t number;
    std::string text;
    bool tcp;
    std::int32_t portOrBaud;
};

void PrintTo(const CreateCase& value, std::ostream* out)
{
    *out << value.name;
}

class ConnectionCreate : public testing::TestWithParam<CreateCase>
{
};

TEST_P(ConnectionCreate, PicksTheLinkFromTheAddressAndOpensNothing)
{
    asio::io_context context;
    const auto& c = GetParam();
    const auto connection = Connection::Create(context.get_executor(), c.address, c.number, 2000);
    EXPECT_EQ(connection->ToString(), c.text);
    EXPECT_EQ(connection->Timeout(), 2000);
    EXPECT_EQ(connection->Stream(), nullptr);
    EXPECT_FALSE(connection->LastKnownIsConnected());
    EXPECT_TRUE(connection->LastKnownIsAvailable());
    if (c.tcp)
    {
        const auto tcpConnection = std::dynamic_pointer_cast<TCPConnection>(connection);
        ASSERT_TRUE(tcpConnection);
        EXPECT_EQ(tcpConnection->Port(), c.portOrBaud);
        EXPECT_EQ(tcpConnection->ConnectTimeout(), 20000);
    }
    else
    {
        const auto serial = std::dynamic_pointer_cast<SerialConnection>(connection);
        ASSERT_TRUE(serial);
        EXPECT_EQ(serial->BaudRate(), c.portOrBaud);
        EXPECT_EQ(serial->ReadTimeout(), 2000);
        EXPECT_EQ(serial->WriteTimeout(), 2000);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConnectionCreate,
    testing::Values(
        CreateCase{"IPv4 address and the default port", "192.168.0.20", 0, "TCPConnection 192.168.0.20:9500", true, 9500},
        CreateCase{"IPv4 address and a port", "192.168.0.20", 502, "TCPConnection 192.168.0.20:502", true, 502},
        CreateCase{"negative port kept", "192.168.0.20", -1, "TCPConnection 192.168.0.20:-1", true, -1},
        CreateCase{"IPv6 address in canonical form", "FE80:0:0:0:0:0:0:1", 0, "TCPConnection fe80::1:9500", true, 9500},
        CreateCase{"COM port and the default rate", "COM3", 0, "SerialConnection COM3 @ 115200", false, 115200},
        CreateCase{"negative baud rate kept", "COM3", -5, "SerialConnection COM3 @ -5", false, -5},
        CreateCase{"device path", "/dev/ttyUSB0", 9600, "SerialConnection /dev/ttyUSB0 @ 9600", false, 9600},
        CreateCase{"host name is no address", "module.local", 0, "SerialConnection module.local @ 115200", false, 115200},
        CreateCase{"no address", std::nullopt, 0, "SerialConnection  @ 115200", false, 115200}),
    orvik::test::NameMember{});

// ---- TCP over loopback -----------------------------------------------------------------------

// Status events as they arrive, for tests to wait on.
class StatusRecorder
{
public:
    ConnectionStatusChangedEventHandler Handler()
    {
        return [this](Connection&, std::string_view property, bool value)
        {
            {
                std::lock_guard lock(mutex_);
                events_.push_back(std::string(property) + "=" + (value ? "true" : "false"));
            }
            changed_.notify_all();
        };
    }

    std::vector<std::string> Events() const
    {
        std::lock_guard lock(mutex_);
        return events_;
    }

    bool WaitFor(std::size_t count, std::chrono::milliseconds timeout = 10s) const
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> events_;
};

// A listener of the test's own whose accepted sockets the test ends as it likes.
class Peer
{
public:
    // Bound; listening only once the test calls Listen().
    Peer() : address_(sim::NextLoopbackAddress()), acceptor_(context_)
    {
        acceptor_.open(tcp::v4());
        acceptor_.bind(tcp::endpoint(address_, 0));
    }

    std::string Address() const { return address_.to_string(); }
    std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }
    void Listen(int backlog = asio::socket_base::max_listen_connections) { acceptor_.listen(backlog); }
    tcp::socket Accept() { return acceptor_.accept(); }

private:
    asio::io_context context_;
    asio::ip::address_v4 address_;
    tcp::acceptor acceptor_;
};

std::size_t OpenDescriptors()
{
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

class TcpConnectionTest : public SimulatedModuleTest
{
protected:
    std::shared_ptr<TCPConnection> To(const std::string& address, std::int32_t port, std::int32_t timeout = 2000,
                                      std::int32_t connectTimeout = 5000)
    {
        return std::make_shared<TCPConnection>(runtime_.Executor(), address, port, timeout, connectTimeout,
                                               FixedPinger(available_));
    }

    // Probes until the link reads `expected` (the peer's end reaches us a moment after it acts).
    bool ReadsWithin(Connection& connection, bool expected, std::chrono::milliseconds limit = 5s)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (Run(connection.IsConnectedAsync()) != expected)
        {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    std::shared_ptr<bool> available_ = std::make_shared<bool>(true);
};

TEST_F(TcpConnectionTest, ConnectOpensAFlushedStreamAndRaisesIsConnectedOnceDisconnectClosesIt)
{
    auto connection = Tcp(module_->AsciiPort());
    StatusRecorder recorder;
    // Kept quiet: a long interval, so only Connect and Disconnect change the state here.
    auto quiet = std::make_shared<TCPConnection>(runtime_.Executor(), module_->AddressText(), module_->AsciiPort(),
                                                 60000, 5000, FixedPinger(available_));
    auto subscription = quiet->SubscribeConnectionStatusChanged(recorder.Handler());
    Run(quiet->ConnectAsync());
    ASSERT_NE(quiet->Stream(), nullptr);
    EXPECT_TRUE(Run(quiet->IsConnectedAsync()));
    const auto stream = quiet->Stream();
    Run(quiet->ConnectAsync()); // alive: nothing happens
    EXPECT_EQ(quiet->Stream(), stream);
    Run(quiet->DisconnectAsync());
    EXPECT_EQ(quiet->Stream(), nullptr);
    EXPECT_FALSE(Run(quiet->IsConnectedAsync()));
    Run(quiet->DisconnectAsync()); // nothing to close
    subscription.Unsubscribe();
    EXPECT_THAT(recorder.Events(), ::testing::ElementsAre("IsConnected=true", "IsConnected=false"));
}

TEST_F(TcpConnectionTest, ARefusedConnectFailsAtOnceWithTheSystemsCode)
{
    Peer peer; // bound, not listening: nothing accepts there
    auto connection = To(peer.Address(), peer.Port());
    const auto start = std::chrono::steady_clock::now();
    try
    {
        Run(connection->ConnectAsync());
        ADD_FAILURE() << "connected";
    }
    catch (const SocketError& error)
    {
        EXPECT_EQ(error.NativeErrorCode(), ECONNREFUSED);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(connection->Stream(), nullptr);
}

TEST_F(TcpConnectionTest, AConnectNotDoneWithinTheConnectTimeOutFailsWith10060)
{
    Peer peer;
    peer.Listen(0);
    // Fill the accept queue; the peer never accepts, so a further handshake is never answered.
    std::vector<int> fillers;
    for (int i = 0; i < 8; ++i)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(peer.Port());
        target.sin_addr.s_addr = htonl(asio::ip::make_address_v4(peer.Address()).to_uint());
        ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target);
        fillers.push_back(fd);
    }
    auto connection = To(peer.Address(), peer.Port(), 2000, 300);
    const auto start = std::chrono::steady_clock::now();
    try
    {
        Run(connection->ConnectAsync());
        ADD_FAILURE() << "connected";
    }
    catch (const SocketError& error)
    {
        EXPECT_EQ(error.NativeErrorCode(), SocketErrorCode::TimedOut);
    }
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    EXPECT_EQ(connection->Stream(), nullptr);
    for (const int fd : fillers)
        ::close(fd);
}

TEST_F(TcpConnectionTest, APortOutside1To65535FailsBeforeConnecting)
{
    for (const std::int32_t port : {0, -1, 65536, 65536 + 9500})
    {
        auto connection = To(module_->AddressText(), port);
        EXPECT_THROW(Run(connection->ConnectAsync()), runtime::ArgumentError) << port;
        EXPECT_EQ(module_->OpenIoConnections(), 0u);
    }
}

TEST_F(TcpConnectionTest, AnIPv6AddressFailsAtConnectTheSocketBeingIPv4)
{
    auto connection = Connection::Create(runtime_.Executor(), std::string("::1"), 9500, 2000);
    EXPECT_THROW(Run(connection->ConnectAsync()), SocketError);
    EXPECT_EQ(connection->Stream(), nullptr);
}

TEST_F(TcpConnectionTest, APeerThatClosesOrResetsReadsDead)
{
    for (const bool reset : {false, true})
    {
        Peer peer;
        peer.Listen();
        auto connection = To(peer.Address(), peer.Port());
        Run(connection->ConnectAsync());
        auto accepted = peer.Accept();
        EXPECT_TRUE(Run(connection->IsConnectedAsync()));
        if (reset)
            accepted.set_option(asio::socket_base::linger(true, 0));
        accepted.close();
        EXPECT_TRUE(ReadsWithin(*connection, false)) << (reset ? "reset" : "closed");
        Run(connection->DisposeAsync());
    }
}

TEST_F(TcpConnectionTest, TheStatusPollDisconnectsALinkWhosePeerWentAway)
{
    Peer peer;
    peer.Listen();
    auto connection = To(peer.Address(), peer.Port(), 20);
    Run(connection->ConnectAsync());
    StatusRecorder recorder;
    auto subscription = connection->SubscribeConnectionStatusChanged(recorder.Handler());
    peer.Accept().close();
    ASSERT_TRUE(recorder.WaitFor(1));
    EXPECT_EQ(recorder.Events()[0], "IsConnected=false");
    EXPECT_EQ(connection->Stream(), nullptr); // released, not leaked
}

TEST_F(TcpConnectionTest, ConnectOverADeadLinkClosesTheOldSocketFirst)
{
    Peer peer;
    peer.Listen();
    auto connection = To(peer.Address(), peer.Port());
    Run(connection->ConnectAsync());
    const auto before = OpenDescriptors();
    peer.Accept().close();
    ASSERT_TRUE(ReadsWithin(*connection, false));
    Run(connection->ConnectAsync());
    auto second = peer.Accept();
    EXPECT_TRUE(Run(connection->IsConnectedAsync()));
    EXPECT_EQ(OpenDescriptors(), before + 1); // the new socket and the peer's accepted end, less the old socket
    Run(connection->DisposeAsync());
}

TEST_F(TcpConnectionTest, TwoHundredConnectKillDisposeCyclesLeakNoDescriptor)
{
    Peer peer;
    peer.Listen();
    const auto cycle = [&]
    {
        auto connection = To(peer.Address(), peer.Port());
        Run(connection->ConnectAsync());
        peer.Accept().close();
        ASSERT_TRUE(ReadsWithin(*connection, false));
        Run(connection->DisposeAsync());
    };
    cycle(); // the runtime's own descriptors are made on first use
    const auto before = OpenDescriptors();
    for (int i = 0; i < 200; ++i)
        cycle();
    EXPECT_EQ(OpenDescriptors(), before);
}

TEST_F(TcpConnectionTest, TheStatusPollTicksAtOnceAndReportsAvailabilityOnlyWhenItChanges)
{
    Peer peer; // never connected
    auto connection = To(peer.Address(), peer.Port(), 10);
    *available_ = false;
    StatusRecorder recorder;
    auto first = connection->SubscribeConnectionStatusChanged(recorder.Handler());
    ASSERT_TRUE(recorder.WaitFor(1));
    *available_ = true;
    ASSERT_TRUE(recorder.WaitFor(2));
    EXPECT_THAT(recorder.Events(), ::testing::ElementsAre("IsAvailable=false", "IsAvailable=true"));

    auto second = connection->SubscribeConnectionStatusChanged([](Connection&, std::string_view, bool) {});
    first.Unsubscribe();
    EXPECT_TRUE(connection->IsPolling());
    second.Unsubscribe();
    EXPECT_FALSE(connection->IsPolling());
    first.Unsubscribe(); // once only: the count follows the subscriptions
    EXPECT_FALSE(connection->IsPolling());
}

TEST_F(TcpConnectionTest, TheLivenessProbeWaitsForAnExchangeInFlight)
{
    auto connection = Tcp(module_->AsciiPort());
    Run(connection->ConnectAsync());
    ASCIIProtocol protocol(1);
    protocol.SetStream(connection->Stream());
    module_->IoFaults().Add(sim::IoProtocolKind::Ascii, sim::iofaults::Delay(200ms).Times(1));
    auto exchange = asio::co_spawn(runtime_.Executor(), protocol.GetAllDigitalLineStatesAsync(), asio::use_future);
    ASSERT_TRUE(module_->IoRequests().WaitForCount(1, 5s));
    const auto requested = module_->IoRequests().All()[0].ReceivedAt;
    EXPECT_TRUE(Run(connection->IsConnectedAsync()));
    // The reply left the module 200 ms after the request; the probe could only run after it.
    EXPECT_GE(std::chrono::steady_clock::now() - requested, 190ms);
    ASSERT_EQ(exchange.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(exchange.get(), 0x0402);
}

TEST_F(TcpConnectionTest, DisconnectWaitsForTheExchangeInFlightThenCloses)
{
    auto connection = Tcp(module_->AsciiPort(), 150);
    Run(connection->ConnectAsync());
    ASCIIProtocol protocol(1);
    protocol.SetStream(connection->Stream());
    module_->IoFaults().Add(sim::IoProtocolKind::Ascii, sim::iofaults::Silence());
    auto exchange = asio::co_spawn(runtime_.Executor(), protocol.GetAllDigitalLineStatesAsync(), asio::use_future);
    ASSERT_TRUE(module_->IoRequests().WaitForCount(1, 5s));
    Run(connection->DisconnectAsync());
    // The probe that Disconnect makes first waited for the exchange to end.
    ASSERT_EQ(exchange.wait_for(0s), std::future_status::ready);
    EXPECT_THROW(exchange.get(), IoTimeoutError);
    EXPECT_EQ(connection->Stream(), nullptr);
    EXPECT_EQ(FailureText<runtime::InvalidOperationError>(protocol.GetAllDigitalLineStatesAsync()),
              "Quorvex Device not connected");
}

TEST_F(TcpConnectionTest, ACancelledExchangeEndsAtOnceAndItsLateReplyNeverAnswersTheNext)
{
    auto connection = Tcp(module_->AsciiPort(), 3000);
    Run(connection->ConnectAsync());
    ASCIIProtocol protocol(1);
    protocol.SetStream(connection->Stream());
    // The reply would end the exchange 2 s after the request; the cancellation ends it well before.
    module_->IoFaults().Add(sim::IoProtocolKind::Ascii, sim::iofaults::Delay(2s).Times(1));
    asio::cancellation_signal cancel;
    auto exchange = asio::co_spawn(runtime_.Executor(), protocol.SendCommandAsync("@01"),
                                   asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
    ASSERT_TRUE(module_->IoRequests().WaitForCount(1, 5s));
    const auto cancelledAt = std::chrono::steady_clock::now();
    asio::post(runtime_.Executor(), [&] { cancel.emit(asio::cancellation_type::terminal); });
    ASSERT_EQ(exchange.wait_for(5s), std::future_status::ready);
    EXPECT_THROW(exchange.get(), runtime::OperationCanceledError);
    EXPECT_LT(std::chrono::steady_clock::now() - cancelledAt, 1s);
    EXPECT_EQ(Run(protocol.SendCommandAsync("$012")), "!01400600");
}

} // namespace
} // namespace orvik::io::test
