#include "sim/LoopbackAddress.h"

#include <atomic>
#include <stdexcept>

#include <unistd.h>

namespace orvik::sim
{

boost::asio::ip::address_v4 NextLoopbackAddress()
{
    static std::atomic<unsigned> next{0};
    constexpr unsigned HostsPerBlock = 254;
    const unsigned index = next.fetch_add(1);
    if (index >= 2 * HostsPerBlock)
        throw std::length_error("out of simulated loopback addresses");
    // 127 * 256 prefixes per block; the second block starts at x = 128.
    const unsigned prefix = static_cast<unsigned>(::getpid()) % (127 * 256);
    const unsigned x = 1 + prefix / 256 + (index / HostsPerBlock) * 127;
    const unsigned y = prefix % 256;
    const unsigned z = 1 + index % HostsPerBlock;
    return boost::asio::ip::address_v4((127u << 24) | (x << 16) | (y << 8) | z);
}

} // namespace orvik::sim
