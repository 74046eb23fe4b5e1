#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvik::service {

// Cuts decoded text into lines. A line ends at LF, CR or CR LF, also when the CR and the LF
// arrive in different chunks; the terminator is not part of the line. After `Finish`, a last
// line without terminator is given too, unless it is empty. Lines have no length limit; the
// memory held is about the current line plus the last chunk pushed.
class LineSplitter
{
public:
    void Push(std::string_view text);

    // Ends the input; `Next` then also gives the unterminated rest.
    void Finish();

    // The next complete line, or none when more text is needed (or, after `Finish`, when all
    // lines have been given).
    std::optional<std::string> Next();

private:
    std::string buffer_;
    std::size_t consumed_ = 0; // start of the line being assembled
    std::size_t scanned_ = 0;  // known to hold no terminator between consumed_ and here
    bool skipLf_ = false;      // a CR ended the previous line at the very end of the text seen so far
    bool finished_ = false;
};

} // namespace orvik::service
