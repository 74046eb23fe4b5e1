#include "access/text/Regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <optional>
#include <stdexcept>

#include "service/runtime/Errors.h"

namespace orvik::access
{

namespace
{

std::string ErrorText(int code)
{
    PCRE2_UCHAR buffer[256];
    if (pcre2_get_error_message(code, buffer, sizeof buffer) < 0)
        return "PCRE2 error " + std::to_string(code);
    return std::string(reinterpret_cast<const char*>(buffer));
}

struct Utf8Sequence
{
    std::size_t length; // bytes taken: the whole sequence, or the maximal ill-formed subpart
    bool valid;
};

// The sequence at `text[i]` by Unicode's table of well-formed byte sequences. An ill-formed one
// takes its maximal subpart: the longest prefix of a well-formed sequence, at least one byte.
Utf8Sequence SequenceAt(std::string_view text, std::size_t i) noexcept
{
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80)
        return {1, true};
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF)
    {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    }
    else if (lead >= 0xF0 && lead <= 0xF4)
    {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    }
    else
        return {1, false};
    std::size_t taken = 1;
    while (taken < length && i + taken < text.size())
    {
        const unsigned char next = byte(i + taken);
        if (next < (taken == 1 ? low : 0x80) || next > (taken == 1 ? high : 0xBF))
            break;
        ++taken;
    }
    return {taken, taken == length};
}

// The text with every maximal ill-formed subpart replaced by U+FFFD, as a decoder following
// Unicode's recommended practice does; null when the text is well-formed already.
std::optional<std::string> RepairUtf8(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size())
    {
        const Utf8Sequence sequence = SequenceAt(text, i);
        if (!sequence.valid)
            break;
        i += sequence.length;
    }
    if (i == text.size())
        return std::nullopt;

    std::string repaired(text.substr(0, i));
    while (i < text.size())
    {
        const Utf8Sequence sequence = SequenceAt(text, i);
        if (sequence.valid)
            repaired.append(text.substr(i, sequence.length));
        else
            repaired += "\xEF\xBF\xBD";
        i += sequence.length;
    }
    return repaired;
}

// The JIT's own stack: its default of 32 KiB is too small for a lazy quantifier over a long
// subject. One per thread, because a JIT stack serves one match at a time.
pcre2_jit_stack* ThreadJitStack()
{
    struct Holder
    {
        pcre2_jit_stack* stack = pcre2_jit_stack_create(32 * 1024, 1024 * 1024, nullptr);
        ~Holder() { pcre2_jit_stack_free(stack); }
    };
    thread_local Holder holder;
    return holder.stack;
}

struct MatchDataDeleter
{
    void operator()(pcre2_match_data* data) const noexcept { pcre2_match_data_free(data); }
};

struct MatchContextDeleter
{
    void operator()(pcre2_match_context* context) const noexcept { pcre2_match_context_free(context); }
};

} // namespace

// ---- RegexMatch ---------------------------------------------------------------------------------

std::string_view RegexMatch::Group(std::size_t number) const noexcept
{
    return number < groups_.size() ? std::string_view(groups_[number]) : std::string_view();
}

std::string_view RegexMatch::Group(std::string_view name) const noexcept
{
    if (!regex_)
        return {};
    const int number = regex_->GroupNumber(name);
    return number < 0 ? std::string_view() : Group(static_cast<std::size_t>(number));
}

// ---- Regex --------------------------------------------------------------------------------------

void Regex::CodeDeleter::operator()(pcre2_real_code_8* code) const noexcept
{
    pcre2_code_free(code);
}

Regex::Regex(std::string_view pattern, RegexOptions options) : pattern_(pattern)
{
    // Only a line feed ends a line, whatever PCRE2 was built with: "$" then also matches just
    // before one final line feed. MATCH_INVALID_UTF keeps the engine safe on any bytes, although
    // Match hands it repaired text.
    std::unique_ptr<pcre2_compile_context, decltype(&pcre2_compile_context_free)> context(
        pcre2_compile_context_create(nullptr), &pcre2_compile_context_free);
    if (!context)
        throw std::bad_alloc();
    pcre2_set_newline(context.get(), PCRE2_NEWLINE_LF);

    std::uint32_t flags = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF | PCRE2_NEVER_BACKSLASH_C;
    if (options.dotMatchesAll)
        flags |= PCRE2_DOTALL;
    int error = 0;
    PCRE2_SIZE errorOffset = 0;
    code_.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern_.data()), pattern_.size(), flags, &error,
                              &errorOffset, context.get()));
    if (!code_)
        throw std::logic_error("The regular expression " + pattern_ + " does not compile at offset " +
                               std::to_string(errorOffset) + ": " + ErrorText(error));
    // Without JIT support (another platform, or a system that forbids executable memory) the
    // interpreter gives the same results, only slower.
    jitCompiled_ = pcre2_jit_compile(code_.get(), PCRE2_JIT_COMPLETE) == 0;

    std::uint32_t captures = 0;
    pcre2_pattern_info(code_.get(), PCRE2_INFO_CAPTURECOUNT, &captures);
    groupCount_ = captures + 1;
}

Regex::~Regex() = default;

int Regex::GroupNumber(std::string_view name) const noexcept
{
    // PCRE2 wants a terminated name; group names here are short.
    char buffer[64];
    if (name.empty() || name.size() >= sizeof buffer)
        return -1;
    name.copy(buffer, name.size());
    buffer[name.size()] = '\0';
    const int number = pcre2_substring_number_from_name(code_.get(), reinterpret_cast<PCRE2_SPTR>(buffer));
    return number > 0 ? number : -1;
}

bool Regex::Search(std::string_view subject, std::vector<std::size_t>* offsets) const
{
    const std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(
        pcre2_match_data_create_from_pattern(code_.get(), nullptr));
    if (!data)
        throw std::bad_alloc();

    int result = PCRE2_ERROR_JIT_STACKLIMIT;
    if (jitCompiled_)
    {
        const std::unique_ptr<pcre2_match_context, MatchContextDeleter> context(pcre2_match_context_create(nullptr));
        if (!context)
            throw std::bad_alloc();
        if (pcre2_jit_stack* stack = ThreadJitStack())
            pcre2_jit_stack_assign(context.get(), nullptr, stack);
        result = pcre2_match(code_.get(), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0,
                             data.get(), context.get());
    }
    // The interpreter keeps its backtracking frames on the heap, so a subject that outgrew the
    // JIT stack is still matched to the end.
    if (result == PCRE2_ERROR_JIT_STACKLIMIT)
        result = pcre2_match(code_.get(), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                             PCRE2_NO_JIT, data.get(), nullptr);

    if (result == PCRE2_ERROR_NOMATCH)
        return false;
    if (result < 0)
        throw runtime::OrvikError("Regular expression matching failed: " + ErrorText(result));
    if (offsets)
    {
        const PCRE2_SIZE* vector = pcre2_get_ovector_pointer(data.get());
        const std::size_t pairs = std::min<std::size_t>(groupCount_, pcre2_get_ovector_count(data.get()));
        offsets->assign(2 * groupCount_, PCRE2_UNSET);
        for (std::size_t k = 0; k < 2 * pairs; ++k)
            (*offsets)[k] = vector[k];
    }
    return true;
}

bool Regex::IsMatch(std::string_view text) const
{
    const std::optional<std::string> repaired = RepairUtf8(text);
    return Search(repaired ? std::string_view(*repaired) : text, nullptr);
}

RegexMatch Regex::Match(std::string_view text) const
{
    const std::optional<std::string> repaired = RepairUtf8(text);
    const std::string_view subject = repaired ? std::string_view(*repaired) : text;
    std::vector<std::size_t> offsets;
    RegexMatch match;
    match.regex_ = this;
    if (!Search(subject, &offsets))
        return match;
    match.success_ = true;
    match.index_ = offsets[0];
    match.groups_.resize(groupCount_);
    for (std::size_t group = 0; group < groupCount_; ++group)
    {
        const std::size_t start = offsets[2 * group];
        const std::size_t end = offsets[2 * group + 1];
        if (start != PCRE2_UNSET && end != PCRE2_UNSET && start <= end)
            match.groups_[group].assign(subject.substr(start, end - start));
    }
    return match;
}

} // namespace orvik::access
