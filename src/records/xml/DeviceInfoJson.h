#pragma once

// Kept apart from DeviceInfo.h so that the records' users need no JSON library.

#include "records/models/McuMetadataJson.h"
#include "records/xml/DeviceInfo.h"
#include "service/json/JsonForm.h"

#include <string_view>
#include <tuple>

template <> struct orvik::json::JsonForm<orvik::records::DconConfig>
{
    using D = orvik::records::DconConfig;
    static constexpr std::string_view Name = "DconConfig";
    static constexpr auto Members = std::make_tuple(
        Member("Address", &D::Address), Member("TcpPort", &D::TcpPort), Member("MaxConnections", &D::MaxConnections),
        Member("MaxConnectionsPerDevice", &D::MaxConnectionsPerDevice), Member("IdleTimeout", &D::IdleTimeout),
        Member("CounterUpdateDirection", &D::CounterUpdateDirection), Member("Checksum", &D::Checksum),
        Member("InputActiveState", &D::InputActiveState), Member("OutputActiveState", &D::OutputActiveState),
        Member("GatewayBaudRate", &D::GatewayBaudRate), Member("GatewayTimeout", &D::GatewayTimeout));
};

template <> struct orvik::json::JsonForm<orvik::records::ModbusConfig>
{
    using M = orvik::records::ModbusConfig;
    static constexpr std::string_view Name = "ModbusConfig";
    static constexpr auto Members = std::make_tuple(
        Member("Address", &M::Address), Member("TcpPort", &M::TcpPort), Member("MaxConnections", &M::MaxConnections),
        Member("MaxConnectionsPerDevice", &M::MaxConnectionsPerDevice), Member("IdleTimeout", &M::IdleTimeout),
        Member("ConnectionPolicy", &M::ConnectionPolicy), Member("MessageTimeout", &M::MessageTimeout),
        Member("BaudRate", &M::BaudRate), Member("CommandTimeout", &M::CommandTimeout),
        Member("WatchdogEnabled", &M::WatchdogEnabled), Member("WatchdogTimeout", &M::WatchdogTimeout),
        Member("DataFormat", &M::DataFormat));
};

template <> struct orvik::json::JsonForm<orvik::records::IoLinesConfig>
{
    using I = orvik::records::IoLinesConfig;
    static constexpr std::string_view Name = "IoLinesConfig";
    static constexpr auto Members =
        std::make_tuple(Member("PowerOnValues", &I::PowerOnValues), Member("SafeValues", &I::SafeValues),
                        Member("EStopValues", &I::EStopValues), Member("EStopLine", &I::EStopLine),
                        Member("EStopDirection", &I::EStopDirection));
};

// The passwords keep their places but are always written as null (SecretText's JSON form).
template <> struct orvik::json::JsonForm<orvik::records::SecurityConfig>
{
    using S = orvik::records::SecurityConfig;
    static constexpr std::string_view Name = "SecurityConfig";
    static constexpr auto Members = std::make_tuple(
        Member("AdminUserName", &S::AdminUserName), Member("AdminPassword", &S::AdminPassword),
        Member("AdminMacFilterEnabled", &S::AdminMacFilterEnabled), Member("AdminMacAddresses", &S::AdminMacAddresses),
        Member("UserName", &S::UserName), Member("UserPassword", &S::UserPassword),
        Member("UserMacFilterEnabled", &S::UserMacFilterEnabled), Member("UserMacAddresses", &S::UserMacAddresses),
        Member("Challenge", &S::Challenge), Member("Reset", &S::Reset));
};

template <> struct orvik::json::JsonForm<orvik::records::DeviceInfo>
{
    using D = orvik::records::DeviceInfo;
    static constexpr std::string_view Name = "DeviceInfo";
    static constexpr auto Members = std::make_tuple(
        Member("DeviceModel", &D::DeviceModel), Member("DeviceModelVariant", &D::DeviceModelVariant),
        Member("FirmwareVersion", &D::FirmwareVersion), Member("FirmwareType", &D::FirmwareType),
        Member("McuClass", &D::McuClass), Member("McuMetadata", &D::McuMetadata),
        Member("FirmwareDate", &D::FirmwareDate), Member("MacAddress", &D::MacAddress), Member("UpTime", &D::UpTime),
        Member("VA", &D::VA), Member("VB", &D::VB), Member("V5", &D::V5), Member("V3V3", &D::V3V3),
        Member("Tc", &D::Tc), Member("DeviceName", &D::DeviceName), Member("Location", &D::Location),
        Member("CurrentIPAddress", &D::CurrentIPAddress), Member("IsDhcp", &D::IsDhcp), Member("Subnet", &D::Subnet),
        Member("GatewayAddress", &D::GatewayAddress), Member("Dns", &D::Dns),
        Member("WebServerPort", &D::WebServerPort), Member("CheckConnectivity", &D::CheckConnectivity),
        Member("CurrentProtocolString", &D::CurrentProtocolString),
        Member("NoOfDigitalOutputLines", &D::NoOfDigitalOutputLines),
        Member("NoOfDigitalInputLines", &D::NoOfDigitalInputLines),
        Member("NoOfCurrentConnections", &D::NoOfCurrentConnections),
        Member("ListOfCurrentConnections", &D::ListOfCurrentConnections), Member("Dcon", &D::Dcon),
        Member("Modbus", &D::Modbus), Member("IoLines", &D::IoLines), Member("Security", &D::Security),
        Member("NumberOfPorts", &D::NumberOfPorts));
};
