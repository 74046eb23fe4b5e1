#include "access/network/INetworkProvider.h"

#include "access/network/DefaultUdpSockets.h"
#include "access/network/UdpSockets.h"

namespace orvik::access
{

std::unique_ptr<IUdpSocket> INetworkProvider::CreateUdpSocket(const boost::asio::any_io_executor& executor,
                                                              std::int32_t port)
{
    return std::make_unique<DefaultUdpSocket>(executor, port);
}

std::unique_ptr<IMulticastSocket> INetworkProvider::CreateMulticastSocket(const boost::asio::any_io_executor& executor,
                                                                          const boost::asio::ip::address& group,
                                                                          std::int32_t port)
{
    return std::make_unique<DefaultMulticastSocket>(executor, group, port);
}

} // namespace orvik::access
