// The I/O side of a simulated KR module: its lines, latches and analogue values, and its answers
// in the ASCII command protocol and in Modbus TCP. What the protocols leave open is settled by one
// table (see README.md, "The I/O module"), pinned by the protocol's own examples:
//
//   @AA    >WWWW     status word, 4 hexadecimal digits (8 when the module has more than 16 lines);
//                    bit n is line n in profile order: digital inputs, digital outputs, analogue
//                    inputs, analogue outputs (analogue lines read 0)
//   $AAL1  !HHHH     high latches (an input's rising transition sets its bit); $AAL0 !LLLL low
//   $AAC   !AA       clears both latch words
//   $AA2   !AATTCCFF type 40 (digital) or 08 (analogue), baud code = "dbaud" as two hex digits,
//                    format byte: bits 0-1 the analogue data format
//   $AA6   !AAMM     analogue input enable mask, two hex digits per eight channels
//   $AA6N  !AAvalue  analogue output N
//   #AA    >values   enabled analogue inputs: +01.000-02.500 (engineering: sign, two or more
//                    integer digits, three decimals) or 4 hex digits each (hexadecimal format)
//   #AABNDD >        digital output 8*B+N (bank A or B) to DD (00 or 01); ? for a line or value
//                    the module does not have
//   #AANv  >         analogue output N (one digit) to the value v; ? for a channel it lacks
//   $AAM0  !AAmodel  the model ("KR-726"); $AAM2 >PPPP>DDDD presence and input-direction masks
//   $AARS, #**, ~**  no reply; a request for another address: no reply; anything else: ?AA
//
//   Modbus: input register 0x20 = input word; holding register 0x20 = output word, bit n set by a
//   coil write at n; holding registers 0-7 = analogue values x 1000 (the analogue inputs, or the
//   outputs of a module without inputs), written by function 6; exception 02 for any other
//   address, 03 for a bad coil value, 01 for any other function. Every unit id is answered.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sim/DeviceState.h"

namespace orvik::sim
{

enum class AnalogTextFormat
{
    Engineering = 0,
    Hexadecimal = 2,
};

// Thread-safe: the protocol servers answer from their threads while a test scripts the lines.
class IoModule
{
public:
    // Lines, their first values ("v"), the ASCII address ("dadd"), model and baud code from the
    // device's profile.
    explicit IoModule(const DeviceState& state);

    std::size_t DigitalInputCount() const { return digitalInputs_; }
    std::size_t DigitalOutputCount() const { return digitalOutputs_; }
    std::size_t AnalogInputCount() const { return analogInputs_; }
    std::size_t AnalogOutputCount() const { return analogOutputs_; }

    // A level; a change sets the input's high (rising) or low (falling) latch bit.
    void SetInput(std::size_t input, bool level);
    // There and back between two polls: both latch bits, the level as it was.
    void PulseInput(std::size_t input);
    bool Input(std::size_t input) const;
    bool Output(std::size_t output) const;
    void SetOutput(std::size_t output, bool level);
    std::uint32_t HighLatches() const;
    std::uint32_t LowLatches() const;
    std::uint32_t StatusWord() const;

    double AnalogInput(std::size_t channel) const;
    void SetAnalogInput(std::size_t channel, double value);
    double AnalogOutput(std::size_t channel) const;
    void SetAnalogOutput(std::size_t channel, double value);
    void EnableAnalogInput(std::size_t channel, bool enabled);
    void SetAnalogFormat(AnalogTextFormat format);

    std::int32_t Address() const;
    void SetAddress(std::int32_t address);

    // The reply to one ASCII request (without its carriage return); none when the module stays
    // silent.
    std::optional<std::string> AnswerAscii(std::string_view request);
    // The reply ADU to one request ADU (header and PDU); empty when the frame is too short to
    // answer.
    std::vector<std::uint8_t> AnswerModbus(std::span<const std::uint8_t> request);

private:
    std::string AddressText() const;
    std::string AnalogText(double value) const;
    std::uint16_t OutputWord() const;
    std::uint16_t InputWord() const;
    std::vector<double>& AnalogBank();
    std::optional<std::string> AnswerAsciiLocked(std::string_view request);

    mutable std::mutex mutex_;
    std::size_t digitalInputs_ = 0;
    std::size_t digitalOutputs_ = 0;
    std::size_t analogInputs_ = 0;
    std::size_t analogOutputs_ = 0;
    std::vector<bool> inputs_;
    std::vector<bool> outputs_;
    std::vector<double> analogIn_;
    std::vector<bool> analogInEnabled_;
    std::vector<double> analogOut_;
    std::uint32_t highLatches_ = 0;
    std::uint32_t lowLatches_ = 0;
    std::int32_t address_ = 1;
    std::string model_;
    std::int32_t baudCode_ = 6;
    AnalogTextFormat format_ = AnalogTextFormat::Engineering;
};

} // namespace orvik::sim
