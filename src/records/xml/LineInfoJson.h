#pragma once

// Kept apart from LineInfo.h and PortInfo.h so that the records' users need no JSON library.

#include "records/xml/LineInfo.h"
#include "records/xml/PortInfo.h"
#include "service/json/JsonForm.h"

#include <string_view>
#include <tuple>

template <> struct orvik::json::JsonForm<orvik::records::IOLineMetadata>
{
    using L = orvik::records::IOLineMetadata;
    static constexpr std::string_view Name = "IOLineMetadata";
    static constexpr auto Members = std::make_tuple(
        Member("Name", &L::Name), Member("LineType", &L::LineType), Member("Unit", &L::Unit),
        Member("InitialValue", &L::InitialValue), Member("Enabled", &L::Enabled), Member("SensorCode", &L::SensorCode),
        Member("WireType", &L::WireType));
};

template <> struct orvik::json::JsonForm<orvik::records::LineInfo>
{
    using L = orvik::records::LineInfo;
    static constexpr std::string_view Name = "LineInfo";
    static constexpr auto Members = std::make_tuple(
        Member("DigitalInputCount", &L::DigitalInputCount), Member("DigitalOutputCount", &L::DigitalOutputCount),
        Member("AnalogInputCount", &L::AnalogInputCount), Member("AnalogOutputCount", &L::AnalogOutputCount),
        Member("Lines", &L::Lines), Member("VA", &L::VA), Member("VB", &L::VB), Member("V5", &L::V5),
        Member("V3V3", &L::V3V3), Member("Tc", &L::Tc), Member("NoOfCurrentConnections", &L::NoOfCurrentConnections),
        Member("ListOfCurrentConnections", &L::ListOfCurrentConnections));
};

template <> struct orvik::json::JsonForm<orvik::records::PortInfo>
{
    using P = orvik::records::PortInfo;
    static constexpr std::string_view Name = "PortInfo";
    static constexpr auto Members = std::make_tuple(
        Member("PortIndex", &P::PortIndex), Member("BaudRate", &P::BaudRate), Member("DataBits", &P::DataBits),
        Member("Parity", &P::Parity), Member("StopBits", &P::StopBits), Member("FlowControl", &P::FlowControl),
        Member("DuplexMode", &P::DuplexMode), Member("NetworkProtocol", &P::NetworkProtocol),
        Member("NetworkPortNumber", &P::NetworkPortNumber), Member("ConnectionIdleTimeout", &P::ConnectionIdleTimeout),
        Member("TunnelMode", &P::TunnelMode), Member("ConnectedIp", &P::ConnectedIp),
        Member("TunnelDeviceIp", &P::TunnelDeviceIp), Member("IsConnected", &P::IsConnected),
        Member("PortMode", &P::PortMode), Member("OverrideAppSettings", &P::OverrideAppSettings),
        Member("FifoEnabled", &P::FifoEnabled), Member("RemoteTunnelIp", &P::RemoteTunnelIp),
        Member("RemoteTunnelPort", &P::RemoteTunnelPort));
};
