#include "service/stdio/InputDecoder.h"

#include <cstring>

namespace orvik::service {

namespace {

struct ByteOrderMark
{
    unsigned char bytes[4];
    std::uint8_t size;
    InputEncoding encoding;
};

// FF FE opens both the UTF-16 LE and the UTF-32 LE mark; the longest full match wins.
constexpr ByteOrderMark kMarks[] = {
    {{0xEF, 0xBB, 0xBF, 0}, 3, InputEncoding::Utf8},
    {{0xFF, 0xFE, 0, 0}, 2, InputEncoding::Utf16Le},
    {{0xFE, 0xFF, 0, 0}, 2, InputEncoding::Utf16Be},
    {{0xFF, 0xFE, 0x00, 0x00}, 4, InputEncoding::Utf32Le},
    {{0x00, 0x00, 0xFE, 0xFF}, 4, InputEncoding::Utf32Be},
};

constexpr char kReplacement[] = "\xEF\xBF\xBD";

void AppendReplacement(std::string& out)
{
    out.append(kReplacement, 3);
}

void AppendUtf8(std::uint32_t cp, std::string& out)
{
    if (cp < 0x80)
    {
        out.push_back(static_cast<char>(cp));
    }
    else if (cp < 0x800)
    {
        const char bytes[] = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
        out.append(bytes, 2);
    }
    else if (cp < 0x10000)
    {
        const char bytes[] = {static_cast<char>(0xE0 | (cp >> 12)),
                              static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                              static_cast<char>(0x80 | (cp & 0x3F))};
        out.append(bytes, 3);
    }
    else
    {
        const char bytes[] = {
            static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
            static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
        out.append(bytes, 4);
    }
}

bool IsSurrogate(std::uint32_t value)
{
    return value >= 0xD800 && value <= 0xDFFF;
}

// Returns the end of the longest run of well-formed UTF-8 from `p` that lies wholly before `end`;
// valid UTF-8 re-encodes to itself, so such a run is copied as it stands.
const unsigned char* SkipWellFormedUtf8(const unsigned char* p, const unsigned char* end)
{
    while (p < end)
    {
        while (end - p >= 8)
        {
            std::uint64_t word;
            std::memcpy(&word, p, 8);
            if ((word & 0x8080808080808080ULL) != 0)
            {
                break;
            }
            p += 8;
        }
        if (p == end)
        {
            break;
        }
        const unsigned lead = *p;
        if (lead < 0x80)
        {
            ++p;
            continue;
        }
        std::ptrdiff_t length;
        unsigned lower = 0x80;
        unsigned upper = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF)
        {
            length = 2;
        }
        else if (lead >= 0xE0 && lead <= 0xEF)
        {
            length = 3;
            lower = lead == 0xE0 ? 0xA0 : 0x80;
            upper = lead == 0xED ? 0x9F : 0xBF;
        }
        else if (lead >= 0xF0 && lead <= 0xF4)
        {
            length = 4;
            lower = lead == 0xF0 ? 0x90 : 0x80;
            upper = lead == 0xF4 ? 0x8F : 0xBF;
        }
        else
        {
            return p;
        }
        if (end - p < length || p[1] < lower || p[1] > upper)
        {
            return p;
        }
        for (std::ptrdiff_t k = 2; k < length; ++k)
        {
            if ((p[k] & 0xC0) != 0x80)
            {
                return p;
            }
        }
        p += length;
    }
    return p;
}

} // namespace

void InputDecoder::Decode(std::string_view bytes, std::string& out)
{
    auto data = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t size = bytes.size();
    while (!decided_ && size > 0)
    {
        head_[headSize_++] = *data++;
        --size;
        Detect(false, out);
    }
    if (decided_)
    {
        DecodeBody(data, size, out);
    }
}

void InputDecoder::Finish(std::string& out)
{
    if (!decided_)
    {
        Detect(true, out);
    }
    switch (encoding_)
    {
    case InputEncoding::Utf8:
        if (needed_ != 0)
        {
            needed_ = 0;
            AppendReplacement(out);
        }
        break;
    case InputEncoding::Utf16Le:
    case InputEncoding::Utf16Be:
        if (highSurrogate_ != 0)
        {
            highSurrogate_ = 0;
            AppendReplacement(out);
        }
        [[fallthrough]];
    case InputEncoding::Utf32Le:
    case InputEncoding::Utf32Be:
        if (unitSize_ != 0)
        {
            unitSize_ = 0;
            AppendReplacement(out);
        }
        break;
    }
}

std::optional<InputEncoding> InputDecoder::Encoding() const
{
    if (!decided_)
    {
        return std::nullopt;
    }
    return encoding_;
}

void InputDecoder::Detect(bool atEnd, std::string& out)
{
    const ByteOrderMark* match = nullptr;
    bool couldGrow = false;
    for (const auto& mark : kMarks)
    {
        const std::size_t common = headSize_ < mark.size ? headSize_ : mark.size;
        if (std::memcmp(head_, mark.bytes, common) != 0)
        {
            continue;
        }
        if (headSize_ >= mark.size)
        {
            if (match == nullptr || mark.size > match->size)
            {
                match = &mark;
            }
        }
        else
        {
            couldGrow = true;
        }
    }
    if (couldGrow && !atEnd)
    {
        return;
    }
    decided_ = true;
    encoding_ = match != nullptr ? match->encoding : InputEncoding::Utf8;
    const std::size_t markSize = match != nullptr ? match->size : 0;
    DecodeBody(head_ + markSize, headSize_ - markSize, out);
}

void InputDecoder::DecodeBody(const unsigned char* data, std::size_t size, std::string& out)
{
    switch (encoding_)
    {
    case InputEncoding::Utf8:
        DecodeUtf8(data, size, out);
        break;
    case InputEncoding::Utf16Le:
    case InputEncoding::Utf16Be:
        DecodeUtf16(data, size, out);
        break;
    case InputEncoding::Utf32Le:
    case InputEncoding::Utf32Be:
        DecodeUtf32(data, size, out);
        break;
    }
}

void InputDecoder::DecodeUtf8(const unsigned char* data, std::size_t size, std::string& out)
{
    const unsigned char* end = data + size;
    while (data < end)
    {
        if (needed_ == 0)
        {
            const unsigned char* runEnd = SkipWellFormedUtf8(data, end);
            out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(runEnd - data));
            data = runEnd;
            if (data == end)
            {
                break;
            }
        }
        if (StepUtf8(*data, out))
        {
            ++data;
        }
    }
}

// Returns false when the byte ended an ill-formed sequence and has to be read again on its own,
// which is what yields one U+FFFD per maximal subpart.
bool InputDecoder::StepUtf8(unsigned char byte, std::string& out)
{
    if (needed_ == 0)
    {
        if (byte < 0x80)
        {
            out.push_back(static_cast<char>(byte));
        }
        else if (byte >= 0xC2 && byte <= 0xDF)
        {
            needed_ = 1;
            codePoint_ = byte & 0x1F;
        }
        else if (byte >= 0xE0 && byte <= 0xEF)
        {
            lower_ = byte == 0xE0 ? 0xA0 : 0x80;
            upper_ = byte == 0xED ? 0x9F : 0xBF;
            needed_ = 2;
            codePoint_ = byte & 0x0F;
        }
        else if (byte >= 0xF0 && byte <= 0xF4)
        {
            lower_ = byte == 0xF0 ? 0x90 : 0x80;
            upper_ = byte == 0xF4 ? 0x8F : 0xBF;
            needed_ = 3;
            codePoint_ = byte & 0x07;
        }
        else
        {
            AppendReplacement(out);
        }
        return true;
    }
    if (byte < lower_ || byte > upper_)
    {
        needed_ = 0;
        seen_ = 0;
        lower_ = 0x80;
        upper_ = 0xBF;
        AppendReplacement(out);
        return false;
    }
    lower_ = 0x80;
    upper_ = 0xBF;
    codePoint_ = (codePoint_ << 6) | (byte & 0x3F);
    if (++seen_ == needed_)
    {
        AppendUtf8(codePoint_, out);
        needed_ = 0;
        seen_ = 0;
    }
    return true;
}

void InputDecoder::DecodeUtf16(const unsigned char* data, std::size_t size, std::string& out)
{
    const bool bigEndian = encoding_ == InputEncoding::Utf16Be;
    auto unitOf = [bigEndian](const unsigned char* p) -> std::uint32_t
    { return bigEndian ? (std::uint32_t{p[0]} << 8) | p[1] : (std::uint32_t{p[1]} << 8) | p[0]; };
    if (unitSize_ == 1 && size > 0)
    {
        unit_[1] = *data++;
        --size;
        unitSize_ = 0;
        PutUtf16Unit(unitOf(unit_), out);
    }
    out.reserve(out.size() + size / 2);
    // ASCII units are gathered in a small buffer; everything else goes through PutUtf16Unit.
    char ascii[512];
    std::size_t asciiSize = 0;
    for (; size >= 2; data += 2, size -= 2)
    {
        const std::uint32_t unit = unitOf(data);
        if (unit < 0x80 && highSurrogate_ == 0)
        {
            ascii[asciiSize++] = static_cast<char>(unit);
            if (asciiSize == sizeof ascii)
            {
                out.append(ascii, asciiSize);
                asciiSize = 0;
            }
            continue;
        }
        out.append(ascii, asciiSize);
        asciiSize = 0;
        PutUtf16Unit(unit, out);
    }
    out.append(ascii, asciiSize);
    if (size == 1)
    {
        unit_[0] = *data;
        unitSize_ = 1;
    }
}

void InputDecoder::PutUtf16Unit(std::uint32_t unit, std::string& out)
{
    if (highSurrogate_ != 0)
    {
        if (unit >= 0xDC00 && unit <= 0xDFFF)
        {
            AppendUtf8(0x10000 + ((highSurrogate_ - 0xD800) << 10) + (unit - 0xDC00), out);
            highSurrogate_ = 0;
            return;
        }
        highSurrogate_ = 0;
        AppendReplacement(out);
    }
    if (unit >= 0xD800 && unit <= 0xDBFF)
    {
        highSurrogate_ = unit;
    }
    else if (unit >= 0xDC00 && unit <= 0xDFFF)
    {
        AppendReplacement(out);
    }
    else
    {
        AppendUtf8(unit, out);
    }
}

void InputDecoder::DecodeUtf32(const unsigned char* data, std::size_t size, std::string& out)
{
    const bool bigEndian = encoding_ == InputEncoding::Utf32Be;
    auto put = [bigEndian, &out](const unsigned char* p)
    {
        const std::uint32_t value = bigEndian ? (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                                                    (std::uint32_t{p[2]} << 8) | p[3]
                                              : (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) |
                                                    (std::uint32_t{p[1]} << 8) | p[0];
        if (value > 0x10FFFF || IsSurrogate(value))
        {
            AppendReplacement(out);
        }
        else
        {
            AppendUtf8(value, out);
        }
    };
    while (unitSize_ > 0 && size > 0)
    {
        unit_[unitSize_++] = *data++;
        --size;
        if (unitSize_ == 4)
        {
            unitSize_ = 0;
            put(unit_);
        }
    }
    for (; size >= 4; data += 4, size -= 4)
    {
        put(data);
    }
    for (; size > 0; ++data, --size)
    {
        unit_[unitSize_++] = *data;
    }
}

} // namespace orvik::service
