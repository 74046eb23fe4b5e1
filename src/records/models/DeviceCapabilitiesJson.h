#pragma once

// Kept apart from DeviceCapabilities.h so that the records' users need no JSON library.

#include "records/models/DeviceCapabilities.h"
#include "records/xml/DeviceInfoJson.h"
#include "records/xml/LineInfoJson.h"
#include "service/json/JsonForm.h"

#include <string_view>
#include <tuple>

template <> struct orvik::json::JsonForm<orvik::records::IOCapability>
{
    using C = orvik::records::IOCapability;
    static constexpr std::string_view Name = "IOCapability";
    static constexpr auto Members = std::make_tuple(
        Member("DigitalInputCount", &C::DigitalInputCount), Member("DigitalOutputCount", &C::DigitalOutputCount),
        Member("AnalogInputCount", &C::AnalogInputCount), Member("AnalogOutputCount", &C::AnalogOutputCount),
        Member("TemperatureInputCount", &C::TemperatureInputCount), Member("TotalIOLines", &C::TotalIOLines),
        Member("Protocol", &C::Protocol), Member("ProtocolTcpPort", &C::ProtocolTcpPort), Member("Config", &C::Config));
};

template <> struct orvik::json::JsonForm<orvik::records::SerialCapability>
{
    using C = orvik::records::SerialCapability;
    static constexpr std::string_view Name = "SerialCapability";
    static constexpr auto Members = std::make_tuple(Member("PortCount", &C::PortCount), Member("Ports", &C::Ports));
};

template <> struct orvik::json::JsonForm<orvik::records::SwitchCapability>
{
    using C = orvik::records::SwitchCapability;
    static constexpr std::string_view Name = "SwitchCapability";
    static constexpr auto Members = std::make_tuple(Member("PortCount", &C::PortCount));
};

template <> struct orvik::json::JsonForm<orvik::records::FirmwareUpgradeCapability>
{
    using C = orvik::records::FirmwareUpgradeCapability;
    static constexpr std::string_view Name = "FirmwareUpgradeCapability";
    static constexpr auto Members = std::make_tuple(Member("Method", &C::Method));
};

template <> struct orvik::json::JsonForm<orvik::records::RebootCapability>
{
    using C = orvik::records::RebootCapability;
    static constexpr std::string_view Name = "RebootCapability";
    static constexpr auto Members = std::make_tuple(Member("Method", &C::Method));
};

template <> struct orvik::json::JsonForm<orvik::records::LocateCapability>
{
    using C = orvik::records::LocateCapability;
    static constexpr std::string_view Name = "LocateCapability";
    static constexpr auto Members = std::make_tuple(Member("Method", &C::Method));
};

template <> struct orvik::json::JsonForm<orvik::records::WebConfigCapability>
{
    using C = orvik::records::WebConfigCapability;
    static constexpr std::string_view Name = "WebConfigCapability";
    static constexpr auto Members = std::make_tuple(Member("Port", &C::Port));
};

template <> struct orvik::json::JsonForm<orvik::records::DeviceCapabilities>
{
    using C = orvik::records::DeviceCapabilities;
    static constexpr std::string_view Name = "DeviceCapabilities";
    static constexpr auto Members = std::make_tuple(
        Member("IO", &C::IO), Member("Serial", &C::Serial), Member("Switch", &C::Switch),
        Member("FirmwareUpgrade", &C::FirmwareUpgrade), Member("Reboot", &C::Reboot), Member("Locate", &C::Locate),
        Member("WebConfig", &C::WebConfig));
};
