#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>

#include <boost/asio/ip/address.hpp>

#include "records/models/SecretText.h"

namespace orvik::access
{

// The settings that one configuration form of a device writes in one request
// (CgiCommandClient::Set…ConfigAsync). A member that may be absent sends no field at all when it
// is absent, never an empty value. Records with value equality, a matching hash and a text form
// for logs and test messages ("Name { Member = value, … }", flags as True or False, absent
// members as nothing).

// "security.cgi". Every member is absent unless set.
struct SecurityConfigParams
{
    std::optional<std::string> AdminUserName;
    // In clear text as the caller gives it; the text form shows only whether one is set.
    records::SecretText AdminPassword;
    std::optional<std::string> UserName;
    records::SecretText Password; // the ordinary user's
    std::optional<bool> AdminMacEnabled;
    std::optional<std::string> AdminMacAddress;
    std::optional<bool> UserMacListEnabled;
    std::optional<std::int32_t> Authentication; // 0 Basic, 1 Digest
    std::optional<std::int32_t> Reset;          // 0 everybody may reset, 1 administrator only

    // True when at least one member is set, a switch set to false included.
    bool AnySet() const;

    friend bool operator==(const SecurityConfigParams&, const SecurityConfigParams&) = default;
    std::string ToString() const;
};

// "wport.cgi".
struct WebPortConfigParams
{
    std::int32_t WebPort = 0;
    std::optional<bool> Upnp;

    friend bool operator==(const WebPortConfigParams&, const WebPortConfigParams&) = default;
    std::string ToString() const;
};

// "port.cgi": one serial port of a device server, in the device's own codes.
struct SerialPortConfigParams
{
    std::int32_t Port = 0; // the port's number on the device, from 1
    std::int32_t PortMode = 0;
    bool OverrideAppSettings = false;
    std::int32_t BaudRate = 0; // bits per second
    std::int32_t DataBits = 0;
    std::int32_t Parity = 0;
    std::int32_t StopBits = 0;
    std::int32_t FlowControl = 0;
    std::int32_t Duplex = 0;
    std::int32_t Protocol = 0;
    std::int32_t TcpPort = 0;
    std::int32_t Timeout = 0;
    bool FifoEnabled = false;
    std::int32_t Tunneling = 0; // 1 on, anything else off
    std::int32_t TunnelRelay = 1;
    std::optional<boost::asio::ip::address> RemoteTunnelIp; // IPv4
    std::optional<std::int32_t> RemoteTunnelPort;

    friend bool operator==(const SerialPortConfigParams&, const SerialPortConfigParams&) = default;
    std::string ToString() const;
};

// "proto.cgi": the network I/O protocols of an I/O module.
struct IoProtocolConfigParams
{
    std::int32_t Protocol = 0; // 1 ASCII, 2 Modbus
    std::int32_t ModbusTcpPort = 502;
    std::int32_t MaxConnections = 8;
    std::int32_t ModbusIdle = 0;
    std::int32_t ModbusSlaveId = 0;
    std::int32_t DconAddress = 1;
    std::int32_t DconTcpPort = 9500;
    std::int32_t DconIdle = 0;
    std::int32_t CounterUpdate = 24;
    std::int32_t CounterMode = 28;
    std::int32_t Checksum = 1;
    std::int32_t BaudRate = 6; // a code, not bits per second
    std::int32_t CommandTimeout = 200;

    // The device's current Modbus data format and watchdog ("mdf", "mwd", "mwdto" of its
    // information page). The form has to send these fields, and a device takes what it is sent:
    // a caller that knows the current values passes them so that writing the protocols keeps
    // them; absent, the form sends 0 for each, as the device's form does by default.
    std::optional<std::int32_t> ModbusDataFormat;
    std::optional<std::int32_t> ModbusWatchdogEnabled;
    std::optional<std::int32_t> ModbusWatchdogTimeout;

    friend bool operator==(const IoProtocolConfigParams&, const IoProtocolConfigParams&) = default;
    std::string ToString() const;
};

// "io.cgi": one I/O line's settings, named by the line's index.
struct IoLineCgiParam
{
    std::int32_t Index = 0;
    std::optional<std::string> Description;
    std::optional<std::int32_t> AEn; // 1 enabled, 0 disabled
    std::optional<std::int32_t> Fsr; // sensor or range code of an analogue line
    std::optional<std::int32_t> RtdConnType; // RTD wiring: 2, 3 or 4 wires

    friend bool operator==(const IoLineCgiParam&, const IoLineCgiParam&) = default;
    std::string ToString() const;
};

std::ostream& operator<<(std::ostream& out, const SecurityConfigParams& params);
std::ostream& operator<<(std::ostream& out, const WebPortConfigParams& params);
std::ostream& operator<<(std::ostream& out, const SerialPortConfigParams& params);
std::ostream& operator<<(std::ostream& out, const IoProtocolConfigParams& params);
std::ostream& operator<<(std::ostream& out, const IoLineCgiParam& params);

std::size_t HashValue(const SecurityConfigParams& params);
std::size_t HashValue(const WebPortConfigParams& params);
std::size_t HashValue(const SerialPortConfigParams& params);
std::size_t HashValue(const IoProtocolConfigParams& params);
std::size_t HashValue(const IoLineCgiParam& params);

} // namespace orvik::access

template <> struct std::hash<orvik::access::SecurityConfigParams>
{
    std::size_t operator()(const orvik::access::SecurityConfigParams& p) const { return orvik::access::HashValue(p); }
};
template <> struct std::hash<orvik::access::WebPortConfigParams>
{
    std::size_t operator()(const orvik::access::WebPortConfigParams& p) const { return orvik::access::HashValue(p); }
};
template <> struct std::hash<orvik::access::SerialPortConfigParams>
{
    std::size_t operator()(const orvik::access::SerialPortConfigParams& p) const { return orvik::access::HashValue(p); }
};
template <> struct std::hash<orvik::access::IoProtocolConfigParams>
{
    std::size_t operator()(const orvik::access::IoProtocolConfigParams& p) const { return orvik::access::HashValue(p); }
};
template <> struct std::hash<orvik::access::IoLineCgiParam>
{
    std::size_t operator()(const orvik::access::IoLineCgiParam& p) const { return orvik::access::HashValue(p); }
};
