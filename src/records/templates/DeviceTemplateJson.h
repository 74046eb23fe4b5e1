#pragma once

// Kept apart from DeviceTemplate.h so that the template's users need no JSON library.
//
// Writing goes through the generic record writer: json::ToJson(document, json::CoreJsonContext)
// for the cache files, json::ToJson(document) (compact) over JSON-RPC; a null section or list is
// written as null, never left out. Reading goes through ReadDeviceTemplate below, not through
// json::FromJson: the sections are immutable, so the reader collects every member's value first
// and then makes the object in one step (which is also why "version" absent reads as 0, not 1).

#include <memory>
#include <string_view>
#include <tuple>

#include <boost/json/fwd.hpp>

#include "records/templates/DeviceTemplate.h"
#include "service/json/JsonForm.h"

template <> struct orvik::json::JsonForm<orvik::records::DeviceIdentitySection>
{
    using S = orvik::records::DeviceIdentitySection;
    static constexpr std::string_view Name = "DeviceIdentitySection";
    static constexpr auto Members = std::make_tuple(
        Member("Mac", &S::Mac), Member("Ip", &S::Ip), Member("Model", &S::Model),
        Member("ModelVariant", &S::ModelVariant), Member("FirmwareVersion", &S::FirmwareVersion),
        Member("FirmwareType", &S::FirmwareType), Member("FirmwareDate", &S::FirmwareDate));
};

template <> struct orvik::json::JsonForm<orvik::records::NetworkTemplateSection>
{
    using S = orvik::records::NetworkTemplateSection;
    static constexpr std::string_view Name = "NetworkTemplateSection";
    static constexpr auto Members =
        std::make_tuple(Member("Dhcp", &S::Dhcp), Member("StaticIp", &S::StaticIp),
                        Member("Subnet", &S::Subnet), Member("Gateway", &S::Gateway), Member("Dns", &S::Dns),
                        Member("WebPort", &S::WebPort), Member("Upnp", &S::Upnp));
};

template <> struct orvik::json::JsonForm<orvik::records::DeviceTemplateSection>
{
    using S = orvik::records::DeviceTemplateSection;
    static constexpr std::string_view Name = "DeviceTemplateSection";
    static constexpr auto Members =
        std::make_tuple(Member("Name", &S::Name), Member("Location", &S::Location),
                        Member("CheckConnectivity", &S::CheckConnectivity));
};

template <> struct orvik::json::JsonForm<orvik::records::SecurityTemplateSection>
{
    using S = orvik::records::SecurityTemplateSection;
    static constexpr std::string_view Name = "SecurityTemplateSection";
    static constexpr auto Members = std::make_tuple(
        Member("AdminUsername", &S::AdminUsername), Member("AdminPassword", &S::AdminPassword),
        Member("UserUsername", &S::UserUsername), Member("UserPassword", &S::UserPassword),
        Member("AdminPasswordSet", &S::AdminPasswordSet), Member("UserPasswordSet", &S::UserPasswordSet),
        Member("AdminMacFilterEnabled", &S::AdminMacFilterEnabled),
        Member("AdminMacAddress", &S::AdminMacAddress),
        Member("UserMacFilterEnabled", &S::UserMacFilterEnabled),
        Member("UserMacAddresses", &S::UserMacAddresses), Member("Authentication", &S::Authentication),
        Member("ResetProtection", &S::ResetProtection));
};

template <> struct orvik::json::JsonForm<orvik::records::IoLineTemplateConfig>
{
    using L = orvik::records::IoLineTemplateConfig;
    static constexpr std::string_view Name = "IoLineTemplateConfig";
    static constexpr auto Members = std::make_tuple(
        Member("Index", &L::Index, Required), Member("Name", &L::Name), Member("LineType", &L::LineType),
        Member("Enabled", &L::Enabled), Member("Unit", &L::Unit), Member("SensorType", &L::SensorType),
        Member("Wiring", &L::Wiring));
};

template <> struct orvik::json::JsonForm<orvik::records::IoTemplateSection>
{
    using S = orvik::records::IoTemplateSection;
    static constexpr std::string_view Name = "IoTemplateSection";
    static constexpr auto Members = std::make_tuple(
        Member("Protocol", &S::Protocol), Member("DconAddress", &S::DconAddress),
        Member("DconTcpPort", &S::DconTcpPort), Member("MaxConnections", &S::MaxConnections),
        Member("MaxConnectionsPerDevice", &S::MaxConnectionsPerDevice),
        Member("IdleTimeout", &S::IdleTimeout), Member("CounterUpdate", &S::CounterUpdate),
        Member("Checksum", &S::Checksum), Member("ModbusTcpPort", &S::ModbusTcpPort),
        Member("ModbusSlaveId", &S::ModbusSlaveId), Member("ModbusIdleTimeout", &S::ModbusIdleTimeout),
        Member("GatewayBaudRate", &S::GatewayBaudRate), Member("CommandTimeout", &S::CommandTimeout),
        Member("PowerOnValues", &S::PowerOnValues), Member("SafeValues", &S::SafeValues),
        Member("EStopValues", &S::EStopValues), Member("EStopLine", &S::EStopLine),
        Member("EStopDirection", &S::EStopDirection), Member("Lines", &S::Lines));
};

template <> struct orvik::json::JsonForm<orvik::records::TunnelTemplateConfig>
{
    using T = orvik::records::TunnelTemplateConfig;
    static constexpr std::string_view Name = "TunnelTemplateConfig";
    static constexpr auto Members =
        std::make_tuple(Member("Enabled", &T::Enabled), Member("IsMaster", &T::IsMaster),
                        Member("RemoteIp", &T::RemoteIp), Member("RemotePort", &T::RemotePort));
};

template <> struct orvik::json::JsonForm<orvik::records::SerialPortTemplateSection>
{
    using S = orvik::records::SerialPortTemplateSection;
    static constexpr std::string_view Name = "SerialPortTemplateSection";
    static constexpr auto Members = std::make_tuple(
        Member("Index", &S::Index, Required), Member("PortMode", &S::PortMode),
        Member("OverrideAppSettings", &S::OverrideAppSettings), Member("BaudRate", &S::BaudRate),
        Member("DataBits", &S::DataBits), Member("Parity", &S::Parity), Member("StopBits", &S::StopBits),
        Member("FlowControl", &S::FlowControl), Member("Duplex", &S::Duplex),
        Member("Protocol", &S::Protocol), Member("TcpPort", &S::TcpPort),
        Member("IdleTimeout", &S::IdleTimeout), Member("FifoEnabled", &S::FifoEnabled),
        Member("Tunneling", &S::Tunneling));
};

template <> struct orvik::json::JsonForm<orvik::records::DeviceTemplate>
{
    using D = orvik::records::DeviceTemplate;
    static constexpr std::string_view Name = "DeviceTemplate";
    static constexpr auto Members =
        std::make_tuple(Member("Identity", &D::Identity), Member("Network", &D::Network),
                        Member("Device", &D::Device), Member("Security", &D::Security), Member("Io", &D::Io),
                        Member("SerialPorts", &D::SerialPorts), Member("Version", &D::Version),
                        Member("Family", &D::Family), Member("CompatibleModels", &D::CompatibleModels),
                        Member("Description", &D::Description), Member("CreatedAt", &D::CreatedAt));
};

namespace orvik::records
{

// Reads a template document: JSON null gives null. Member names match exactly (other members
// are skipped); an absent member is null, an absent "version" 0. Throws json::JsonError, and
// makes nothing, on a token of the wrong kind anywhere in the document, "version" null, out of
// range or with a fraction, a "createdAt" that is not ISO 8601, and a line or port without
// "index" (or with "index" or a tunnel flag null).
std::shared_ptr<const DeviceTemplate> ReadDeviceTemplate(const boost::json::value& json);

// The same from JSON text, under the system's JSON reading rules (json::Parse).
std::shared_ptr<const DeviceTemplate> ParseDeviceTemplate(std::string_view text);

} // namespace orvik::records
