// Any datagram as a BOOTP request: the reader refuses short input and reads the rest, the
// writer gives the same 300 bytes back, and the server's match and the stuck-device monitor's
// check never fail; a match always carries the expected MAC and an accepted server name.
#include "access/network/DefaultNetworkProvider.h"
#include "access/network/UdpSockets.h"
#include "service/runtime/Errors.h"
#include "upgrade/StuckDeviceMonitor.h"
#include "upgrade/protocol/BootpPacket.h"
#include "upgrade/protocol/BootpTransfer.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <set>

#include <boost/asio/io_context.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace orvik::upgrade;
    using protocol::BootpPacket;
    const std::span<const std::uint8_t> input(data, size);
    if (size < BootpPacket::Size)
    {
        try
        {
            BootpPacket::Deserialize(input);
            std::abort();
        }
        catch (const orvik::runtime::ArgumentError&)
        {
        }
    }
    else
    {
        const BootpPacket packet = BootpPacket::Deserialize(input);
        const auto bytes = packet.Serialize();
        if (!std::equal(bytes.begin(), bytes.end(), data))
            std::abort();
        const protocol::MacBytes mac{data[28], data[29], data[30], data[31], data[32], data[33]};
        const bool matched = protocol::BootpTransfer::IsMatchingBootpRequest(packet, mac);
        if (matched && (packet.Op != 1 || !StuckDeviceMonitor::HasValidSname(packet)))
            std::abort();
        std::string macText;
        if (StuckDeviceMonitor::IsStuckQuorvexDevice(packet, macText) != (!macText.empty()))
            std::abort();
    }

    static boost::asio::io_context context;
    static StuckDeviceMonitor monitor(std::make_shared<orvik::access::DefaultNetworkProvider>(),
                                      orvik::logging::LoggerFactory::Null(), context.get_executor());
    orvik::access::UdpReceiveResult received;
    received.Buffer = std::make_shared<const std::vector<std::uint8_t>>(data, data + size);
    received.ReceivedBytes = static_cast<std::int32_t>(size);
    std::set<std::string> reported;
    monitor.ProcessBootpPacket(received, reported);
    if (reported.size() > 1)
        std::abort();
    return 0;
}
