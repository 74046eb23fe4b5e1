#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvik::service {

enum class InputEncoding
{
    Utf8,
    Utf16Le,
    Utf16Be,
    Utf32Le,
    Utf32Be,
};

// Turns the raw bytes of an input stream into UTF-8. The encoding comes from a byte-order mark
// at the very start (UTF-8, UTF-16 or UTF-32, either byte order); without one the input is UTF-8.
// The mark itself is dropped. Anything that cannot be decoded becomes U+FFFD: ill-formed UTF-8
// (one per maximal subpart), unpaired UTF-16 surrogates, UTF-32 values that are surrogates or
// above U+10FFFF, and a unit cut short by the end of input. U+0000 passes through unchanged.
//
// Push-style and free of I/O: chunks may split a mark or any code unit anywhere.
class InputDecoder
{
public:
    // Appends the UTF-8 form of the bytes that can be decoded so far to `out`. Precondition:
    // `Finish` has not been called.
    void Decode(std::string_view bytes, std::string& out);

    // Ends the input: settles a mark left undecided and flushes a cut-short unit as U+FFFD.
    void Finish(std::string& out);

    // None while the first bytes could still be the start of more than one mark.
    std::optional<InputEncoding> Encoding() const;

private:
    void Detect(bool atEnd, std::string& out);
    void DecodeBody(const unsigned char* data, std::size_t size, std::string& out);
    void DecodeUtf8(const unsigned char* data, std::size_t size, std::string& out);
    bool StepUtf8(unsigned char byte, std::string& out);
    void DecodeUtf16(const unsigned char* data, std::size_t size, std::string& out);
    void PutUtf16Unit(std::uint32_t unit, std::string& out);
    void DecodeUtf32(const unsigned char* data, std::size_t size, std::string& out);

    bool decided_ = false;
    InputEncoding encoding_ = InputEncoding::Utf8;
    unsigned char head_[4] = {};
    std::uint8_t headSize_ = 0;

    // UTF-8 sequence in progress (the decoder of the WHATWG Encoding standard).
    std::uint32_t codePoint_ = 0;
    std::uint8_t needed_ = 0;
    std::uint8_t seen_ = 0;
    std::uint8_t lower_ = 0x80;
    std::uint8_t upper_ = 0xBF;

    // UTF-16 and UTF-32: bytes of a unit split across chunks, and a high surrogate awaiting its pair.
    unsigned char unit_[4] = {};
    std::uint8_t unitSize_ = 0;
    std::uint32_t highSurrogate_ = 0;
};

} // namespace orvik::service
