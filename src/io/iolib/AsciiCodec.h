// The ASCII command protocol's requests and replies as pure functions over text: no stream, no
// state beyond what is passed in, so tables and the fuzzer call them directly.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "io/iolib/IOEnums.h"

namespace orvik::io::ascii
{

inline constexpr char Terminator = '\r';
inline constexpr std::size_t ReplyBufferSize = 256;

// Baud rates and the codes a module's configuration reports them by.
inline constexpr std::array<std::pair<std::int32_t, std::string_view>, 8> BaudCodes{{
    {1200, "03"},
    {2400, "04"},
    {4800, "05"},
    {9600, "06"},
    {19200, "07"},
    {38400, "08"},
    {57600, "09"},
    {115200, "0A"},
}};

// The module address as at least two upper-case hexadecimal digits (1 gives 01, 255 FF; a
// negative address its 32-bit two's complement).
std::string FormatAddress(std::int32_t address);

std::string ReadDigitalRequest(std::int32_t address);               // @AA
std::string ReadLatchesRequest(std::int32_t address, bool high);    // $AAL1, $AAL0
std::string ClearLatchesRequest(std::int32_t address);              // $AAC
std::string ReadConfigurationRequest(std::int32_t address);         // $AA2
std::string ReadAnalogMaskRequest(std::int32_t address);            // $AA6
std::string ReadAnalogOutputRequest(std::int32_t address, std::int32_t channel); // $AA6 + channel
std::string ReadAnalogInputsRequest(std::int32_t address);          // #AA
// #AA, bank A (lines 0-7) or B (8-15), line within the bank, value as two digits. A value other
// than 0 or 1, or a line outside 0-15 (which the bank would wrap onto another output), is refused
// with runtime::ArgumentError.
std::string SetDigitalOutputRequest(std::int32_t address, std::int32_t line, std::int32_t value);
// #AA, channel, value. A value that is not finite, or of magnitude 1E+15 or more, is refused with
// runtime::ArgumentError; below 1E-04 it is written in plain decimal, because a module reading
// digits would take "5E-05" for 5.
std::string SetAnalogOutputRequest(std::int32_t address, std::int32_t channel, double value);

// Requests that the module never answers: containing #** or ~**, or $ + two upper-case
// hexadecimal digits + RS.
bool CommandDoesNotHaveResponse(std::string_view command);

// The reply tests. A missing reply (a no-reply request) counts as the empty text. Each throws
// runtime::InvalidDataError with the protocol's message followed by the reply.
// With `forCommand` ("#AA", "$AA6") the message names the request it answered.
void ExpectFirstCharacter(std::optional<std::string_view> reply, char expected, std::string_view forCommand = {});

// @AA: the text after ">" as one hexadecimal number.
std::int32_t DecodeDigitalStatus(std::optional<std::string_view> reply);
// $AAL1/$AAL0: "!" and four hexadecimal digits.
std::int32_t DecodeLatchWord(std::optional<std::string_view> reply);

// What the configuration reply ($AA2) tells, field by field as the protocol stores it.
struct Configuration
{
    std::int32_t Address = 0;
    std::string TypeCode;
    std::int32_t BaudRate = -1;
    bool ChecksumEnabled = false;
    IOChangeTypes DigitalEdge = IOChangeTypes::Undefined;
    std::int32_t DigitalBit5 = -1;
    AnalogDataFormat DataFormat = AnalogDataFormat::Undefined;
    bool AnalogBit7 = false;
    bool AnalogBit5 = false;
    std::int32_t AnalogBits2To3 = -1;
};

// "!" AA TT CC FF into `into`. Address, type code, baud rate (unchanged for an unknown code) and
// checksum flag are stored before an unsupported type code fails with "Device type TT is
// unsupported".
void ApplyConfiguration(std::optional<std::string_view> reply, Configuration& into);

// The value of one analogue output from the $AA6 + channel reply, already tested for "!": the
// text after "!" and the address, in the given format.
double DecodeAnalogOutputValue(std::string_view reply, AnalogDataFormat format);

// The #AA values text (after ">") and the $AA6 mask text (after "!" and the address) as `count`
// values; a channel the mask disables is NaN.
std::vector<double> DecodeAnalogInputValues(std::string_view values, std::string_view mask, std::int32_t count,
                                            AnalogDataFormat format);

// Reads a channel-enable mask (hexadecimal); runtime::FormatError otherwise.
std::int32_t ParseChannelMask(std::string_view mask);

// The answers to output writes: ">" and anything unexpected pass; "?" (and "!" for a digital
// output) fail with runtime::InvalidOperationError naming the request.
void CheckDigitalOutputReply(std::optional<std::string_view> reply, std::string_view request);
void CheckAnalogOutputReply(std::optional<std::string_view> reply, std::string_view request);

} // namespace orvik::io::ascii
