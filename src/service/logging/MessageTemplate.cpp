#include "service/logging/MessageTemplate.h"

namespace orvik::logging {

MessageTemplate::MessageTemplate(std::string_view text) : text_(text)
{
    const auto offset = [](std::size_t value) { return static_cast<std::uint32_t>(value); };

    std::uint32_t literalBegin = 0;
    std::size_t i = 0;
    const std::size_t size = text_.size();
    while (i < size)
    {
        const char c = text_[i];
        if ((c == '{' || c == '}') && i + 1 < size && text_[i + 1] == c)
        {
            literals_.push_back(c);
            i += 2;
            continue;
        }
        if (c == '{')
        {
            const std::size_t close = text_.find('}', i + 1);
            if (close == std::string::npos)
            {
                literals_.append(text_, i, std::string::npos);
                break;
            }
            const std::size_t colon = text_.find(':', i + 1);
            const std::size_t formatBegin = colon < close ? colon + 1 : close;
            pieces_.push_back(Piece{literalBegin, offset(literals_.size()), offset(i), offset(close + 1),
                                    offset(formatBegin)});
            literalBegin = offset(literals_.size());
            ++holeCount_;
            i = close + 1;
            continue;
        }
        literals_.push_back(c);
        ++i;
    }
    pieces_.push_back(Piece{literalBegin, offset(literals_.size()), 0, 0, 0});
}

void MessageTemplate::Render(std::string& out, std::span<const detail::LogArg> args) const
{
    std::size_t argIndex = 0;
    for (const Piece& piece : pieces_)
    {
        out.append(literals_, piece.literalBegin, piece.literalEnd - piece.literalBegin);
        if (piece.holeEnd == 0)
            continue;
        if (argIndex < args.size())
        {
            const std::string_view format(text_.data() + piece.formatBegin,
                                          piece.holeEnd - 1 - piece.formatBegin);
            const detail::LogArg& arg = args[argIndex];
            arg.append(out, arg.value, format);
        }
        else
        {
            out.append(text_, piece.holeBegin, piece.holeEnd - piece.holeBegin);
        }
        ++argIndex;
    }
}

} // namespace orvik::logging
