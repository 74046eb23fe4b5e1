// The one translation unit that compiles Asio, Beast and Boost.JSON; every other source
// sees only their declarations (separate-compilation mode), which keeps builds fast.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
#include <boost/json/src.hpp>
