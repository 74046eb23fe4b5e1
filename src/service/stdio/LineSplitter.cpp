#include "service/stdio/LineSplitter.h"

#include <cstdint>
#include <cstring>

namespace orvik::service {

namespace {

// Skips eight bytes at a time while none of them is below 0x0E (LF is 0x0A, CR 0x0D); words with
// such a byte, such as a tab, are then looked at byte by byte.
std::size_t FindTerminator(const char* data, std::size_t from, std::size_t size)
{
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
    std::size_t at = from;
    while (at < size)
    {
        if (size - at >= 8)
        {
            std::uint64_t word;
            std::memcpy(&word, data + at, 8);
            if (((word - kOnes * 0x0E) & ~word & kHighBits) == 0)
            {
                at += 8;
                continue;
            }
        }
        const std::size_t stop = size - at >= 8 ? at + 8 : size;
        for (; at < stop; ++at)
        {
            if (data[at] == '\n' || data[at] == '\r')
            {
                return at;
            }
        }
    }
    return size;
}

} // namespace

void LineSplitter::Push(std::string_view text)
{
    if (consumed_ > 0)
    {
        buffer_.erase(0, consumed_);
        scanned_ -= consumed_;
        consumed_ = 0;
    }
    buffer_.append(text);
}

void LineSplitter::Finish()
{
    finished_ = true;
}

std::optional<std::string> LineSplitter::Next()
{
    const std::size_t size = buffer_.size();
    if (skipLf_ && consumed_ < size)
    {
        skipLf_ = false;
        if (buffer_[consumed_] == '\n')
        {
            ++consumed_;
            if (scanned_ < consumed_)
            {
                scanned_ = consumed_;
            }
        }
    }

    const char* data = buffer_.data();
    const std::size_t at = FindTerminator(data, scanned_, size);
    scanned_ = at;

    std::size_t resume;
    if (at < size)
    {
        resume = at + 1;
        if (data[at] == '\r')
        {
            if (resume < size)
            {
                resume += data[resume] == '\n' ? 1 : 0;
            }
            else
            {
                skipLf_ = true;
            }
        }
    }
    else if (finished_ && consumed_ < size)
    {
        resume = size;
    }
    else
    {
        return std::nullopt;
    }

    std::string line;
    // A long line that fills most of the buffer is handed over without copying it.
    if (consumed_ == 0 && size - resume <= at)
    {
        std::string rest(buffer_, resume);
        buffer_.resize(at);
        line = std::move(buffer_);
        buffer_ = std::move(rest);
        consumed_ = 0;
        scanned_ = 0;
    }
    else
    {
        line.assign(buffer_, consumed_, at - consumed_);
        consumed_ = resume;
        scanned_ = resume;
    }
    return line;
}

} // namespace orvik::service
