#pragma once

#include "service/logging/LogValue.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::logging {

// A parsed message template such as "Rebooting device at {IP}:{Port}" or "{CapturedAt:o}".
// Placeholders are filled in order from the arguments; their names only document the value.
// "{{" and "}}" are literal braces; a "{" without a closing "}" is literal text, as is a lone "}".
class MessageTemplate
{
public:
    explicit MessageTemplate(std::string_view text);

    const std::string& Text() const { return text_; }
    std::size_t PlaceholderCount() const { return holeCount_; }

    // Placeholders without an argument stay as written; arguments without a placeholder are
    // ignored.
    void Render(std::string& out, std::span<const detail::LogArg> args) const;

private:
    struct Piece
    {
        // Literal text before the placeholder, braces already unescaped, in literals_.
        std::uint32_t literalBegin;
        std::uint32_t literalEnd;
        // The placeholder "{Name:format}" in text_; empty for the text after the last one.
        std::uint32_t holeBegin;
        std::uint32_t holeEnd;
        std::uint32_t formatBegin; // == holeEnd - 1 when there is no format
    };

    std::string text_;
    std::string literals_;
    std::vector<Piece> pieces_;
    std::size_t holeCount_ = 0;
};

} // namespace orvik::logging
