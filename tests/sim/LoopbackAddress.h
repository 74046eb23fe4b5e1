// Loopback addresses for simulated peers.
#pragma once

#include <boost/asio/ip/address_v4.hpp>

namespace orvik::sim
{

// A 127.x.y.z address no other caller in this process has had. The x.y part comes from the
// process id, so test processes that ctest runs side by side bind different addresses even on
// the same fixed ports (80, 5001); 127.0.0.1 is never given out. Good for 508 addresses per
// process; throws std::length_error after that.
boost::asio::ip::address_v4 NextLoopbackAddress();

} // namespace orvik::sim
