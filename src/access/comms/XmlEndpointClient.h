#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "records/xml/DeviceDescription.h"
#include "records/xml/DeviceInfo.h"
#include "records/xml/LineInfo.h"
#include "records/xml/PortInfo.h"
#include "service/logging/Logger.h"
#include "service/runtime/Cancellation.h"

namespace orvik::records
{
class XmlElement;
class XmlPage;
} // namespace orvik::records

namespace orvik::access
{

class INetworkProvider;

// Reads a maker device's XML pages ("description.xml", "devinfo.xml", "lineinfo.xml" and the
// serial port pages "/p1", "/p2", …) from the web server on its configuration port, one GET each,
// into the device records.
//
// A read never reports an ordinary failure: an unreachable device, the time-out, an error
// status, a body that is not well-formed XML or a parser fault each give null and one Debug line
// in the category "Quorvex.Orvik.Comms.Xml". Only the caller's own cancellation comes back:
// GetDescriptionAsync passes on a cancellation failure once the caller's token is cancelled;
// the other three pass on any failure once it is. Nothing is retried or cached.
//
// Holds no mutable state: any number of reads may run at once on one instance, from any thread.
// The page parsers are pure functions that never fail on page content: a missing or unreadable
// value gives null, 0 or false for that member alone.
class XmlEndpointClient final
{
public:
    // One request, connection and whole body included.
    static constexpr std::chrono::milliseconds RequestTimeout{5000};
    static constexpr std::string_view LogCategory = "Quorvex.Orvik.Comms.Xml";

    XmlEndpointClient(std::shared_ptr<INetworkProvider> network, const logging::LoggerFactory& loggers);
    // With another request time-out, so that tests of a silent device take milliseconds.
    XmlEndpointClient(std::shared_ptr<INetworkProvider> network, const logging::LoggerFactory& loggers,
                      std::chrono::milliseconds requestTimeout);

    // "http://<address>:<port>/description.xml". The port is not checked: one outside 0 to 65535
    // makes no URL and so gives null like any failure.
    boost::asio::awaitable<std::optional<records::DeviceDescription>>
    GetDescriptionAsync(boost::asio::ip::address address, std::int32_t port, runtime::CancellationToken token) const;

    // "http://<address>:<port>/devinfo.xml".
    boost::asio::awaitable<std::optional<records::DeviceInfo>>
    GetDeviceInfoAsync(boost::asio::ip::address address, std::int32_t port, runtime::CancellationToken token) const;

    // "http://<address>:<port>/lineinfo.xml" (I/O modules).
    boost::asio::awaitable<std::optional<records::LineInfo>>
    GetLineInfoAsync(boost::asio::ip::address address, std::int32_t port, runtime::CancellationToken token) const;

    // "http://<address>:<port>/p<portNumber>" (serial device servers; ports count from 1). A
    // number the device does not serve is simply a failed read.
    boost::asio::awaitable<std::optional<records::PortInfo>>
    GetPortInfoAsync(boost::asio::ip::address address, std::int32_t port, std::int32_t portNumber,
                     runtime::CancellationToken token) const;

    // ---- page parsers ----------------------------------------------------------------------

    static records::DeviceDescription ParseDescription(const records::XmlPage& page);
    static records::DeviceInfo ParseDeviceInfo(const records::XmlPage& page);
    static records::LineInfo ParseLineInfo(const records::XmlPage& page);
    // The lines of the first element named `container` (any letter case, anywhere): its direct
    // children whose local name is "line" (any letter case), in document order.
    static records::IOLineList ParseLineElements(const records::XmlPage& page, std::string_view container,
                                                 std::string_view lineType);
    // One line; `index` is its place among its container's lines, for the name made up when the
    // element names none ("DigitalI 0", "AnalogO 3").
    static records::IOLineMetadata ParseSingleLineElement(const records::XmlElement& line, std::string_view lineType,
                                                          std::int32_t index);
    static std::int32_t CountLines(const records::XmlPage& page, std::string_view container);
    // `portNumber` is the page's number, which becomes PortIndex whatever the page holds.
    static records::PortInfo ParsePortInfo(const records::XmlPage& page, std::int32_t portNumber);

    // ---- the lookups and text rules that every parser applies --------------------------------

    // The text of the first element in document order whose local name equals `name` ignoring
    // ASCII case (namespace and place ignored): all character data beneath it joined, untrimmed;
    // null when there is none.
    static std::optional<std::string> GetElement(const records::XmlPage& page, std::string_view name);
    // The first of the names whose element is present, even when its text is empty.
    static std::optional<std::string> GetElementAny(const records::XmlPage& page,
                                                    std::initializer_list<std::string_view> names);
    // Six upper-case hex pairs joined by ':' from a serial number with or without ':' and '-';
    // null for anything else.
    static std::optional<std::string> FormatMacAddress(std::optional<std::string_view> text);
    // Trimmed, with a trailing ":80" removed; null, empty or blank text comes back unchanged.
    static std::optional<std::string> CleanDeviceUrl(std::optional<std::string_view> text);

private:
    std::shared_ptr<INetworkProvider> network_;
    logging::Logger logger_;
    std::chrono::milliseconds requestTimeout_;
};

} // namespace orvik::access
