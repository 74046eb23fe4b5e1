#include "access/network/DefaultNetworkProvider.h"
#include "access/network/DefaultUdpSockets.h"
#include "access/network/MulticastMembership.h"
#include "service/runtime/Cancellation.h"
#include "service/runtime/Errors.h"
#include "service/runtime/IoRuntime.h"

#include "support/NetworkNamespace.h"

#include <array>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace orvik::access
{
namespace
{

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::ip::make_address;
using asio::ip::make_address_v4;
using asio::ip::udp;
using test::NetworkNamespace;

std::vector<std::uint8_t> Bytes(std::string_view text)
{
    return {text.begin(), text.end()};
}

std::string Text(const UdpReceiveResult& result)
{
    const auto datagram = result.Datagram();
    return {datagram.begin(), datagram.end()};
}

// Runs the context on this thread until the future is ready; throws when the deadline passes.
template <class T> void Drive(asio::io_context& context, std::future<T>& future, std::chrono::milliseconds deadline)
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (future.wait_for(0s) != std::future_status::ready)
    {
        const auto now = std::chrono::steady_clock::now();
        if (now >= end)
            throw std::runtime_error("the operation did not end within its deadline");
        if (context.stopped())
            context.restart();
        context.run_one_for(end - now);
    }
}

template <class T> T Await(asio::io_context& context, asio::awaitable<T> operation,
                           std::chrono::milliseconds deadline = 5s)
{
    auto future = asio::co_spawn(context, std::move(operation), asio::use_future);
    Drive(context, future, deadline);
    return future.get();
}

// What an operation ended with, as one word: its result or the kind of its failure.
template <class T> std::string Outcome(std::future<T>& future)
{
    try
    {
        future.get();
        return "completed";
    }
    catch (const runtime::OperationCanceledError&)
    {
        return "cancelled";
    }
    catch (const boost::system::system_error& error)
    {
        return error.code() == asio::error::bad_descriptor ? "closed" : "socket error " + error.code().message();
    }
}

// ---- the unicast wrapper on the host's loopback ------------------------------------------------

class UnicastSocketTest : public ::testing::Test
{
protected:
    UnicastSocketTest()
    {
        socket_->Socket().bind({make_address("127.0.0.1"), 0});
        peer_.Socket().bind({make_address("127.0.0.1"), 0});
    }

    udp::endpoint Local() { return socket_->Socket().local_endpoint(); }

    void SendFromPeer(std::string_view text)
    {
        const auto bytes = Bytes(text);
        ASSERT_EQ(Await(context_, peer_.SendToAsync(bytes, Local(), {})), static_cast<std::int32_t>(bytes.size()));
    }

    asio::io_context context_;
    std::unique_ptr<DefaultUdpSocket> socket_ = std::make_unique<DefaultUdpSocket>(context_.get_executor(), 0);
    DefaultUdpSocket peer_{context_.get_executor(), 0};
};

TEST_F(UnicastSocketTest, ConstructionNeitherBindsNorSetsOptionsSoAPortInUseIsNoObstacle)
{
    const int held = Local().port();
    DefaultUdpSocket unbound(context_.get_executor(), held);
    EXPECT_TRUE(unbound.Socket().is_open());
    EXPECT_EQ(unbound.Socket().local_endpoint().port(), 0) << "the wrapper bound its socket";
    asio::socket_base::reuse_address reuse;
    unbound.Socket().get_option(reuse);
    EXPECT_FALSE(reuse.value());

    const auto fromProvider = DefaultNetworkProvider().CreateUdpSocket(context_.get_executor(), held);
    EXPECT_EQ(fromProvider->Socket().local_endpoint().port(), 0);
}

TEST_F(UnicastSocketTest, EveryReceiveLandsInTheWrappersOneArrayWhichHoldsTheLatestDatagram)
{
    SendFromPeer("first");
    SendFromPeer("second!");
    SendFromPeer("");

    const auto first = Await(context_, socket_->ReceiveFromAsync({}));
    EXPECT_EQ(Text(first), "first");
    EXPECT_EQ(first.RemoteEndPoint, peer_.Socket().local_endpoint());
    EXPECT_EQ(first.Buffer->size(), UnicastReceiveBufferSize);

    const auto second = Await(context_, socket_->ReceiveFromAsync({}));
    EXPECT_EQ(Text(second), "second!");
    EXPECT_EQ(second.ReceivedBytes, 7);
    EXPECT_EQ(first.Buffer, second.Buffer) << "a second array was allocated";
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(first.Buffer->data()), 7), "second!");

    const auto empty = Await(context_, socket_->ReceiveFromAsync({}));
    EXPECT_EQ(empty.ReceivedBytes, 0);
    EXPECT_EQ(empty.Buffer, first.Buffer);
}

TEST_F(UnicastSocketTest, AnAlreadyCancelledTokenFailsAReceiveOrSendWithoutConsumingOrSendingAnything)
{
    runtime::CancellationSource cancelled;
    cancelled.Cancel();
    const auto dropped = Bytes("never sent");
    auto send = asio::co_spawn(context_, peer_.SendToAsync(dropped, Local(), cancelled.Token()), asio::use_future);
    Drive(context_, send, 5s);
    EXPECT_EQ(Outcome(send), "cancelled");

    SendFromPeer("kept");
    auto receive = asio::co_spawn(context_, socket_->ReceiveFromAsync(cancelled.Token()), asio::use_future);
    Drive(context_, receive, 5s);
    EXPECT_EQ(Outcome(receive), "cancelled");
    EXPECT_EQ(Text(Await(context_, socket_->ReceiveFromAsync({}))), "kept");
}

TEST_F(UnicastSocketTest, ATokenThatFiresEndsAPendingReceiveAndTheSocketServesTheNextOne)
{
    runtime::CancellationSource window;
    auto receive = asio::co_spawn(context_, socket_->ReceiveFromAsync(window.Token()), asio::use_future);
    context_.poll();
    ASSERT_EQ(receive.wait_for(0s), std::future_status::timeout) << "the receive ended with nothing sent";
    window.Cancel();
    Drive(context_, receive, 5s);
    EXPECT_EQ(Outcome(receive), "cancelled");

    SendFromPeer("after the window");
    runtime::CancellationSource next;
    EXPECT_EQ(Text(Await(context_, socket_->ReceiveFromAsync(next.Token()))), "after the window");
}

TEST_F(UnicastSocketTest, DisposingEndsAPendingReceiveWithTheClosedSocketErrorAndLaterOperationsFailTheSameWay)
{
    auto receive = asio::co_spawn(context_, socket_->ReceiveFromAsync({}), asio::use_future);
    context_.poll();
    ASSERT_EQ(receive.wait_for(0s), std::future_status::timeout) << "the receive ended with nothing sent";
    socket_->Dispose();
    Drive(context_, receive, 5s);
    EXPECT_EQ(Outcome(receive), "closed");

    socket_->Dispose();
    auto again = asio::co_spawn(context_, socket_->ReceiveFromAsync({}), asio::use_future);
    Drive(context_, again, 5s);
    EXPECT_EQ(Outcome(again), "closed");
    const auto bytes = Bytes("x");
    auto send = asio::co_spawn(context_, socket_->SendToAsync(bytes, peer_.Socket().local_endpoint(), {}),
                               asio::use_future);
    Drive(context_, send, 5s);
    EXPECT_EQ(Outcome(send), "closed");
}

TEST_F(UnicastSocketTest, AWrapperDestroyedWhileItsReceiveIsPendingEndsThatReceive)
{
    auto receive = asio::co_spawn(context_, socket_->ReceiveFromAsync({}), asio::use_future);
    context_.poll();
    ASSERT_EQ(receive.wait_for(0s), std::future_status::timeout);
    socket_.reset();
    Drive(context_, receive, 5s);
    EXPECT_EQ(Outcome(receive), "closed");
}

TEST(UnicastSocketThreadsTest, DisposeFromAnotherThreadEndsAReceiveRunningOnThePool)
{
    runtime::IoRuntime runtime(2);
    runtime.Start();
    for (int round = 0; round < 20; ++round)
    {
        DefaultUdpSocket socket(runtime.Executor(), 0);
        socket.Socket().bind({make_address("127.0.0.1"), 0});
        auto receive = asio::co_spawn(runtime.Executor(), socket.ReceiveFromAsync({}), asio::use_future);
        // Whether the receive has started yet or not, it must end as closed.
        socket.Dispose();
        ASSERT_EQ(receive.wait_for(10s), std::future_status::ready) << "round " << round;
        EXPECT_EQ(Outcome(receive), "closed") << "round " << round;
    }
    runtime.Stop();
    runtime.Join();
}

// ---- the multicast wrapper inside a network namespace of the test's own ------------------------

const auto Group = make_address_v4("239.255.255.250");

// Copies of the IPv4 UDP packets that cross one interface, as the wire carries them.
class WireTap
{
public:
    explicit WireTap(const char* interfaceName)
        : fd_(::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP)))
    {
        sockaddr_ll where{};
        where.sll_family = AF_PACKET;
        where.sll_protocol = htons(ETH_P_IP);
        where.sll_ifindex = static_cast<int>(::if_nametoindex(interfaceName));
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0)
            throw std::runtime_error(std::string("cannot tap ") + interfaceName);
    }
    ~WireTap() { ::close(fd_); }
    WireTap(const WireTap&) = delete;
    WireTap& operator=(const WireTap&) = delete;

    struct Packet
    {
        int ttl = -1;
        std::string destination;
        std::string payload;
    };

    // The next UDP packet to `port`; throws when none comes within the deadline.
    Packet Next(std::uint16_t port, std::chrono::milliseconds deadline = 5s)
    {
        const auto end = std::chrono::steady_clock::now() + deadline;
        std::array<std::uint8_t, 2048> frame;
        for (;;)
        {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd ready{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0)
                throw std::runtime_error("no packet crossed the tapped interface in time");
            const ssize_t got = ::recv(fd_, frame.data(), frame.size(), 0);
            if (got < 28 || frame[9] != IPPROTO_UDP)
                continue;
            const std::size_t header = static_cast<std::size_t>(frame[0] & 0x0F) * 4;
            if (static_cast<std::size_t>(got) < header + 8 || ((frame[header + 2] << 8) | frame[header + 3]) != port)
                continue;
            Packet packet;
            packet.ttl = frame[8];
            char text[INET_ADDRSTRLEN];
            ::inet_ntop(AF_INET, &frame[16], text, sizeof text);
            packet.destination = text;
            packet.payload.assign(reinterpret_cast<const char*>(&frame[header + 8]),
                                  static_cast<std::size_t>(got) - header - 8);
            return packet;
        }
    }

private:
    int fd_;
};

int Index(const char* interfaceName)
{
    return static_cast<int>(::if_nametoindex(interfaceName));
}

// va0 <-> va1 and vb0 <-> vb1, all up; va0 has two addresses, vb0 one. There is no route for any
// group: only the interface a sender names takes a multicast datagram out.
class NamespacedMulticastTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!namespace_.Usable())
            GTEST_SKIP() << namespace_.Reason();
        for (const char* step : {"link add va0 type veth peer name va1", "link add vb0 type veth peer name vb1",
                                 "link set va0 up", "link set va1 up", "link set vb0 up", "link set vb1 up",
                                 "addr add 192.0.2.1/24 dev va0", "addr add 203.0.113.1/24 dev va0",
                                 "addr add 198.51.100.1/24 dev vb0"})
        {
            ASSERT_TRUE(namespace_.Ip(step)) << "ip " << step;
        }
    }

    NetworkNamespace namespace_{"udp"};
};

TEST_F(NamespacedMulticastTest, ADatagramToTheGroupLeavesByTheChosenInterfaceWithTimeToLiveOneAndReachesAMember)
{
    const std::string result = namespace_.RunInside([] {
        asio::io_context context;
        DefaultMulticastSocket receiver(context.get_executor(), Group, 0);
        const auto port = receiver.Socket().local_endpoint().port();
        const bool joined = JoinMulticastGroup(receiver.Socket(), Group, Index("vb0"));
        DefaultMulticastSocket sender(context.get_executor(), Group, 0);
        WireTap chosenWire("vb1");
        WireTap otherWire("va1");

        const auto payload = Bytes("M-SEARCH through vb0");
        SetMulticastInterface(sender.Socket(), Index("vb0"));
        const auto sent = Await(context, sender.SendToAsync(payload, {Group, port}, {}));
        const auto received = Await(context, receiver.ReceiveFromAsync({}));
        const auto onWire = chosenWire.Next(port);

        // The other interface carries the marker, and carried nothing before it.
        const auto marker = Bytes("marker through va0");
        SetMulticastInterface(sender.Socket(), Index("va0"));
        Await(context, sender.SendToAsync(marker, {Group, port}, {}));
        const auto firstOnOtherWire = otherWire.Next(port);

        return std::string(joined ? "joined" : "not joined") + "; sent " + std::to_string(sent) + "; received \"" +
               Text(received) + "\" from " + received.RemoteEndPoint.address().to_string() +
               (received.RemoteEndPoint.port() == sender.Socket().local_endpoint().port() ? " (the sender's port)"
                                                                                           : " (another port)") +
               "; on vb1: ttl " + std::to_string(onWire.ttl) + " to " + onWire.destination + " \"" + onWire.payload +
               "\"; first on va1: \"" + firstOnOtherWire.payload + "\"";
    });
    EXPECT_EQ(result, "joined; sent 20; received \"M-SEARCH through vb0\" from 198.51.100.1 (the sender's port); "
                      "on vb1: ttl 1 to 239.255.255.250 \"M-SEARCH through vb0\"; first on va1: \"marker through va0\"");
}

TEST_F(NamespacedMulticastTest, TheMulticastWrapperIsBoundWhenBuiltAndGivesEveryReceiveAnArrayOfItsOwn)
{
    const std::string result = namespace_.RunInside([] {
        asio::io_context context;
        const auto socket = DefaultNetworkProvider().CreateMulticastSocket(context.get_executor(), Group, 0);
        const auto local = socket->Socket().local_endpoint();
        DefaultUdpSocket peer(context.get_executor(), 0);
        const udp::endpoint target(make_address("127.0.0.1"), local.port());
        for (const char* text : {"one", "two"})
        {
            const auto bytes = Bytes(text);
            Await(context, peer.SendToAsync(bytes, target, {}));
        }
        // No group joined: a unicast datagram arrives all the same.
        const auto first = Await(context, socket->ReceiveFromAsync({}));
        const auto second = Await(context, socket->ReceiveFromAsync({}));

        asio::ip::multicast::hops hops;
        socket->Socket().get_option(hops);
        asio::socket_base::reuse_address reuse;
        socket->Socket().get_option(reuse);
        asio::socket_base::broadcast broadcast;
        socket->Socket().get_option(broadcast);
        return std::string("bound to ") + local.address().to_string() + (local.port() != 0 ? ":chosen" : ":0") +
               "; ttl " + std::to_string(hops.value()) + (reuse.value() ? "; reuse" : "") +
               (broadcast.value() ? "; broadcast" : "") + "; " + Text(first) + " " + Text(second) +
               (first.Buffer != second.Buffer ? "; two arrays" : "; one array") + " of " +
               std::to_string(first.Buffer->size()) + " bytes; first still holds " +
               std::string(reinterpret_cast<const char*>(first.Buffer->data()), 3);
    });
    EXPECT_EQ(result, "bound to 0.0.0.0:chosen; ttl 1; reuse; broadcast; one two; two arrays of 65536 bytes; "
                      "first still holds one");
}

TEST_F(NamespacedMulticastTest, Port5353IsSharedWithAResponderThatAllowsReuseAndRefusedByOneThatDoesNot)
{
    const std::string result = namespace_.RunInside([] {
        asio::io_context context;
        std::string text;
        for (const bool responderAllowsReuse : {true, false})
        {
            udp::socket responder(context, udp::v4());
            responder.set_option(asio::socket_base::reuse_address(responderAllowsReuse));
            responder.bind({asio::ip::address_v4::any(), 5353});
            try
            {
                DefaultMulticastSocket mdns(context.get_executor(), make_address("224.0.0.251"), 5353);
                text += "bound " + std::to_string(mdns.Socket().local_endpoint().port()) + "; ";
            }
            catch (const boost::system::system_error& error)
            {
                text += error.code() == asio::error::address_in_use ? "address in use; " : "other error; ";
            }
        }
        try
        {
            DefaultMulticastSocket(context.get_executor(), Group, 70000);
        }
        catch (const runtime::ArgumentError&)
        {
            text += "port 70000 refused";
        }
        return text;
    });
    EXPECT_EQ(result, "bound 5353; address in use; port 70000 refused");
}

TEST_F(NamespacedMulticastTest, JoiningSkipsInterfacesWithoutAMulticastRouteOrAlreadyJoinedInsteadOfFailing)
{
    const std::string result = namespace_.RunInside([] {
        asio::io_context context;
        DefaultMulticastSocket socket(context.get_executor(), Group, 0);
        std::string text;
        const auto join = [&](const char* name, int index) {
            text += std::string(name) + (JoinMulticastGroup(socket.Socket(), Group, index) ? " joined; " : " skipped; ");
        };
        join("the routing table's choice without a route", 0);
        join("an unknown index", 99999);
        join("va0", Index("va0"));
        join("va0 again", Index("va0"));

        // The provider lists va0 twice (two addresses), lo (no multicast) and vb0.
        DefaultMulticastSocket other(context.get_executor(), Group, 0);
        const auto interfaces = DefaultNetworkProvider().GetNetworkInterfaces();
        const auto joined = JoinMulticastGroup(other.Socket(), Group, interfaces);
        text += "list joined";
        for (const auto index : joined)
            text += index == Index("va0") ? " va0" : index == Index("vb0") ? " vb0" : " another";

        try
        {
            SetMulticastInterface(socket.Socket(), 99999);
            text += "; unknown outgoing interface accepted";
        }
        catch (const boost::system::system_error&)
        {
            text += "; unknown outgoing interface refused";
        }
        return text;
    });
    EXPECT_EQ(result, "the routing table's choice without a route skipped; an unknown index skipped; va0 joined; "
                      "va0 again skipped; list joined va0 vb0; unknown outgoing interface refused");
}

} // namespace
} // namespace orvik::access
