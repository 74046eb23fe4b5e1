#include "service/stdio/LineSplitter.h"

namespace orvik::service {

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
    std::size_t at = scanned_;
    while (at < size && data[at] != '\n' && data[at] != '\r')
    {
        ++at;
    }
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
