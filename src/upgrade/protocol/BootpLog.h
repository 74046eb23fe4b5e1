#pragma once

// The predefined log events of the firmware transfer (category "Quorvex.Orvik.Upgrade").

#include "service/logging/Logger.h"

#include <cstdint>
#include <string>

namespace orvik::upgrade::protocol {

inline const logging::LogEvent<std::int32_t, std::int32_t, std::int32_t> LogSocketsBound{
    logging::LogLevel::Debug, 1412771993, "LogSocketsBound",
    "Sockets bound: BOOTP={BootpPort}, TFTP={TftpPort}, TFTPData={DataPort}"};
inline const logging::LogEvent<std::uint32_t> LogBootpRequestReceived{
    logging::LogLevel::Debug, 2066723097, "LogBootpRequestReceived",
    "Received valid BOOTP request from device (xid=0x{Xid:X8})"};
inline const logging::LogEvent<std::string, std::string> LogBootpReplySent{
    logging::LogLevel::Debug, 1088651735, "LogBootpReplySent", "Sent BOOTP reply: device={RemoteIp}, server={LocalIp}"};
inline const logging::LogEvent<std::string, std::string, std::string> LogTftpRrqReceived{
    logging::LogLevel::Debug, 1793567815, "LogTftpRrqReceived",
    "Received TFTP RRQ from {Endpoint}: filename={Filename}, suffix={Suffix}"};
inline const logging::LogEvent<std::string, std::int64_t, std::int64_t> LogStageStarting{
    logging::LogLevel::Information, 1399649133, "LogStageStarting", "Starting {Stage} ({Blocks} blocks, {Length} bytes)"};
inline const logging::LogEvent<std::int64_t, std::int64_t, std::string> LogTftpBlockSent{
    logging::LogLevel::Debug, 1250054582, "LogTftpBlockSent", "Sent TFTP block {Block}/{Total} for {Stage}"};
inline const logging::LogEvent<std::string, std::string> LogRrqSuffixFallback{
    logging::LogLevel::Debug, 895253161, "LogRrqSuffixFallback",
    "RRQ suffix '{Suffix}' mapped to completed/unknown stage, serving next pending: {Stage}"};
inline const logging::LogEvent<std::int64_t, std::int64_t, std::string> LogTftpAck{
    logging::LogLevel::Debug, 365495352, "LogTftpAck", "TFTP ACK block {Block}/{Total} for {Stage}"};
inline const logging::LogEvent<std::string, std::int64_t> LogStageComplete{
    logging::LogLevel::Information, 1264659882, "LogStageComplete", "{Stage} complete ({Blocks} blocks)"};

} // namespace orvik::upgrade::protocol
