// The decoder's output must not depend on how its input is cut into chunks, must be well-formed
// UTF-8 (which decodes to itself), and must split into lines free of CR and LF.
#include "service/stdio/InputDecoder.h"
#include "service/stdio/LineSplitter.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using orvik::service::InputDecoder;
using orvik::service::LineSplitter;

std::string DecodeWhole(std::string_view bytes)
{
    InputDecoder decoder;
    std::string out;
    decoder.Decode(bytes, out);
    decoder.Finish(out);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
    {
        return 0;
    }
    // The first byte picks the chunk length; the rest is the input.
    const std::size_t step = 1 + data[0] % 7;
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

    const std::string whole = DecodeWhole(bytes);

    InputDecoder decoder;
    std::string chunked;
    for (std::size_t at = 0; at < bytes.size(); at += step)
    {
        decoder.Decode(bytes.substr(at, step), chunked);
    }
    decoder.Finish(chunked);
    if (chunked != whole)
    {
        std::abort();
    }

    // A UTF-8 mark in front keeps a leading U+FEFF of the output from being taken as one.
    if (DecodeWhole("\xEF\xBB\xBF" + whole) != whole)
    {
        std::abort();
    }

    LineSplitter splitter;
    std::size_t total = 0;
    for (std::size_t at = 0; at < whole.size(); at += step)
    {
        splitter.Push(std::string_view(whole).substr(at, step));
        while (auto line = splitter.Next())
        {
            if (line->find_first_of("\r\n") != std::string::npos)
            {
                std::abort();
            }
            total += line->size();
        }
    }
    splitter.Finish();
    while (auto line = splitter.Next())
    {
        total += line->size();
    }
    if (total > whole.size())
    {
        std::abort();
    }
    return 0;
}
