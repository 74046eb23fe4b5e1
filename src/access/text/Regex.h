#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// PCRE2's own type, named here so that users of an expression need none of its headers.
struct pcre2_real_code_8;

namespace orvik::access
{

class Regex;

struct RegexOptions
{
    // "." matches every character, line feeds included.
    bool dotMatchesAll = false;
};

// The outcome of one search: whether it matched and, when it did, the text of each group.
// Owns its texts, so it outlives the subject it was taken from.
class RegexMatch
{
public:
    bool Success() const noexcept { return success_; }
    explicit operator bool() const noexcept { return success_; }

    // Byte offset of the match in the subject as matched (see Regex), 0 when there is none.
    std::size_t Index() const noexcept { return index_; }

    // The whole match; empty when there is none.
    std::string_view Value() const noexcept { return Group(0); }

    // The captured text of a group by number or by name. A group that took no part in the match,
    // a number beyond the pattern's groups and a name it does not have all give the empty text.
    std::string_view Group(std::size_t number) const noexcept;
    std::string_view Group(std::string_view name) const noexcept;

private:
    friend class Regex;

    bool success_ = false;
    std::size_t index_ = 0;
    const Regex* regex_ = nullptr;
    std::vector<std::string> groups_;
};

// One compiled regular expression (PCRE2 in UTF-8 mode, JIT-compiled where the platform allows).
//
// The subject is UTF-8. Bytes that are not valid UTF-8 are matched as if each maximal invalid
// sequence were U+FFFD, the replacement character a text decoder would have put there, so a
// page or a tool's output in another encoding is still searched safely; group texts then hold
// U+FFFD in those places and Index() counts bytes of the text so repaired.
//
// Immutable after construction: any number of threads may match with one expression at once,
// each match keeping its own working state.
class Regex
{
public:
    // Throws std::logic_error when the pattern does not compile: patterns are fixed in the
    // program, so that is a programming fault.
    explicit Regex(std::string_view pattern, RegexOptions options = {});
    ~Regex();
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;

    // True when the pattern matches somewhere in the text (for an anchored pattern: the text as
    // a whole).
    bool IsMatch(std::string_view text) const;

    // The leftmost match. Throws runtime::OrvikError when the engine gives up (a resource limit),
    // which the fixed patterns of this program never reach on their inputs.
    RegexMatch Match(std::string_view text) const;

    // The number of the named group, or -1 when the pattern has no such group.
    int GroupNumber(std::string_view name) const noexcept;

    const std::string& Pattern() const noexcept { return pattern_; }
    bool IsJitCompiled() const noexcept { return jitCompiled_; }

private:
    struct CodeDeleter
    {
        void operator()(pcre2_real_code_8* code) const noexcept;
    };

    // The match's outcome with offsets into `subject`; false when there is none.
    bool Search(std::string_view subject, std::vector<std::size_t>* offsets) const;

    std::string pattern_;
    std::unique_ptr<pcre2_real_code_8, CodeDeleter> code_;
    bool jitCompiled_ = false;
    std::size_t groupCount_ = 0;
};

} // namespace orvik::access
