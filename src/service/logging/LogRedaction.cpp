#include "service/logging/LogRedaction.h"

#include "service/text/AsciiCase.h"
#include "service/text/WhiteSpace.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace orvik::logging {

namespace {

constexpr std::string_view Redacted = "***";
constexpr std::string_view RedactedString = "\"***\"";

// Where secrets hide under a name: a name counts when it ends the word before "=", ":" or the
// end of a member name, so "newPassword" and "x-auth" count too. adminpw and userpw (the
// device's own password fields) end in "pw"; apiKey is spelled three ways in the field.
// Grouped by their last letter, which turns most names away after one comparison.
struct NameEndings
{
    char last;
    std::array<std::string_view, 3> names;
};
constexpr std::array<NameEndings, 8> SensitiveNameEndings = {{
    {'d', {"password", "passwd", "pwd"}},
    {'s', {"pass"}},
    {'e', {"passphrase"}},
    {'w', {"pw"}},
    {'n', {"token", "adminun", "authorization"}},
    {'h', {"auth"}},
    {'t', {"secret"}},
    {'y', {"apikey", "api_key", "api-key"}},
}};

// The HTTP credential names: their value is a scheme word and then the credentials.
constexpr std::string_view CredentialName = "authorization";

// JSON quoted inside a string inside a string... is unwrapped this many times at most.
constexpr int MaxNesting = 8;

bool SensitiveNameEndsAt(std::string_view text, std::size_t end) noexcept
{
    if (end == 0 || end > text.size())
        return false;
    const char last = text::AsciiToLower(text[end - 1]);
    const std::string_view before = text.substr(0, end);
    for (const NameEndings& group : SensitiveNameEndings)
    {
        if (group.last != last)
            continue;
        for (const std::string_view name : group.names)
        {
            if (!name.empty() && text::EndsWithIgnoreAsciiCase(before, name))
                return true;
        }
        return false;
    }
    return false;
}

bool CredentialNameEndsAt(std::string_view text, std::size_t end) noexcept
{
    return end <= text.size() && text::EndsWithIgnoreAsciiCase(text.substr(0, end), CredentialName);
}

bool IsJsonSpace(char c) noexcept
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool IsBlank(char c) noexcept
{
    return c == ' ' || c == '\t';
}

std::size_t SkipJsonSpace(std::string_view text, std::size_t i) noexcept
{
    while (i < text.size() && IsJsonSpace(text[i]))
        ++i;
    return i;
}

std::size_t SkipBlanks(std::string_view text, std::size_t i) noexcept
{
    while (i < text.size() && IsBlank(text[i]))
        ++i;
    return i;
}

std::size_t BackslashesBefore(std::string_view text, std::size_t i) noexcept
{
    std::size_t count = 0;
    while (i > count && text[i - 1 - count] == '\\')
        ++count;
    return count;
}

// The end of a name=value value as the name=value rule has it: ampersand, quotation mark,
// apostrophe, greater-than sign or any Unicode white space.
std::size_t PairValueEnd(std::string_view text, std::size_t i) noexcept
{
    while (i < text.size())
    {
        const char c = text[i];
        if (c == '&' || c == '"' || c == '\'' || c == '>' || c == ' ' || (c >= '\t' && c <= '\r'))
            return i;
        if (static_cast<unsigned char>(c) >= 0x80 && text::LeadingWhiteSpaceLength(text.substr(i)) > 0)
            return i;
        ++i;
    }
    return i;
}

// The same for the free-text forms, which also stop before an escaped quotation mark, so a
// secret inside quoted JSON does not take the escape with it.
std::size_t FreeValueEnd(std::string_view text, std::size_t i) noexcept
{
    const std::size_t end = PairValueEnd(text, i);
    for (std::size_t j = i; j < end; ++j)
    {
        if (text[j] != '\\')
            continue;
        std::size_t k = j;
        while (k < text.size() && text[k] == '\\')
            ++k;
        if (k == end && k < text.size() && (text[k] == '"' || text[k] == '\''))
            return j;
    }
    return end;
}

// --- JSON at any depth of quoting ------------------------------------------------------------
//
// JSON quoted k times inside strings shows each of its quotation marks after 2^k - 1
// backslashes, and each of its own backslashes as 2^k of them. A quotation mark after n
// backslashes therefore belongs to level k exactly when n mod 2^(k+1) is 2^k - 1.

struct Level
{
    std::size_t slashes = 0; // 2^k - 1
    std::size_t modulus = 1; // 2^(k+1)
};

// The level whose quotation marks come after `slashes` backslashes; none when no level does.
bool LevelOf(std::size_t slashes, Level& level) noexcept
{
    for (std::size_t k = 0, width = 1; k <= MaxNesting; ++k, width *= 2)
    {
        if (slashes == width - 1)
        {
            level = Level{slashes, width * 2};
            return true;
        }
    }
    return false;
}

bool IsQuoteOfLevel(std::string_view text, std::size_t i, const Level& level) noexcept
{
    return text[i] == '"' && BackslashesBefore(text, i) % level.modulus == level.slashes;
}

// Index of the quotation mark that closes a level's string whose text starts at `i`; the end
// of the text when it is cut off, so a truncated secret is still hidden.
std::size_t LevelStringEnd(std::string_view text, std::size_t i, const Level& level) noexcept
{
    for (; i < text.size(); ++i)
    {
        if (IsQuoteOfLevel(text, i, level))
            return i - level.slashes;
    }
    return text.size();
}

// Where a level's container that opens at `i` closes (one past it), or the end of the text.
std::size_t LevelContainerEnd(std::string_view text, std::size_t i, const Level& level) noexcept
{
    int depth = 0;
    for (; i < text.size(); ++i)
    {
        const char c = text[i];
        if (c == '"' && IsQuoteOfLevel(text, i, level))
        {
            const std::size_t close = LevelStringEnd(text, i + 1, level);
            if (close >= text.size())
                return text.size();
            i = close + level.slashes;
        }
        else if (c == '{' || c == '[')
            ++depth;
        else if ((c == '}' || c == ']') && --depth == 0)
            return i + 1;
    }
    return text.size();
}

struct Span
{
    std::size_t begin = 0;
    std::size_t end = 0; // == begin: nothing to hide
    std::size_t resume = 0;
    std::string_view replacement = Redacted;
};

bool IsLiteralAt(std::string_view text, std::size_t v) noexcept
{
    const std::string_view rest = text.substr(v);
    return rest.starts_with("null") || rest.starts_with("true") || rest.starts_with("false");
}

// A JSON member "name": value, at any level of quoting, whose ":" is at `colon` and whose
// name's closing quotation mark is at `quote`. Strings lose their contents; numbers, arrays and
// objects are written as *** whole; null and booleans stay.
Span MatchMember(std::string_view text, std::size_t quote, std::size_t colon) noexcept
{
    Span span{colon + 1, colon + 1, colon + 1};
    Level level;
    if (!LevelOf(BackslashesBefore(text, quote), level))
        return span;
    if (!SensitiveNameEndsAt(text, quote - level.slashes))
        return span;

    const std::size_t v = SkipJsonSpace(text, colon + 1);
    if (v >= text.size())
        return span;
    const std::size_t valueQuote = v + level.slashes;
    if (valueQuote < text.size() && text[valueQuote] == '"' && BackslashesBefore(text, valueQuote) == level.slashes)
    {
        span.begin = valueQuote + 1;
        span.end = LevelStringEnd(text, span.begin, level);
        span.resume = span.end;
        return span;
    }
    const char first = text[v];
    if (first == '{' || first == '[')
    {
        span.begin = v;
        span.end = LevelContainerEnd(text, v, level);
        span.resume = span.end;
        return span;
    }
    if (first == '"' || first == '\\' || IsLiteralAt(text, v))
        return span;
    std::size_t end = v;
    while (end < text.size() && !IsJsonSpace(text[end]) && text[end] != ',' && text[end] != '}' &&
           text[end] != ']' && text[end] != '\\' && text[end] != '"')
        ++end;
    span.begin = v;
    span.end = end;
    span.resume = end;
    return span;
}

// An Authorization value from `v`: the scheme word stays ("Bearer", "Basic"), the credentials
// after it are hidden; a lone word is the credentials themselves.
Span MatchCredentials(std::string_view text, std::size_t v, std::size_t (*valueEnd)(std::string_view,
                                                                                        std::size_t) noexcept)
{
    std::size_t word = v;
    while (word < text.size() && (text::AsciiToLower(text[word]) >= 'a' && text::AsciiToLower(text[word]) <= 'z'))
        ++word;
    if (word > v && word < text.size() && IsBlank(text[word]))
    {
        const std::size_t credentials = SkipBlanks(text, word);
        const std::size_t end = valueEnd(text, credentials);
        if (end > credentials)
            return Span{credentials, end, end};
    }
    const std::size_t end = valueEnd(text, v);
    return Span{v, end, std::max(end, v)};
}

// A value written in quotation marks or apostrophes after a free-text name: its contents up to
// the matching mark, or to the end of a cut-off text.
Span MatchQuoted(std::string_view text, std::size_t v) noexcept
{
    std::size_t mark = v;
    while (mark < text.size() && text[mark] == '\\')
        ++mark;
    const char quote = text[mark];
    const std::size_t slashes = mark - v;
    std::size_t end = mark + 1;
    for (; end < text.size(); ++end)
    {
        if (text[end] == quote && BackslashesBefore(text, end) == slashes)
        {
            end -= slashes;
            break;
        }
    }
    end = std::min(end, text.size());
    return Span{mark + 1, end, end};
}

bool StartsQuoted(std::string_view text, std::size_t v) noexcept
{
    std::size_t mark = v;
    while (mark < text.size() && text[mark] == '\\')
        ++mark;
    return mark < text.size() && (text[mark] == '"' || text[mark] == '\'');
}

// A free-text value that an earlier pass already hid (a request id is redacted on its own
// before it is placed into its line): "***" alone, or before the punctuation that the line puts
// around it. Hiding it again would take that punctuation with it.
bool IsRedactedAlready(std::string_view text, std::size_t v) noexcept
{
    if (text.substr(v, Redacted.size()) != Redacted)
        return false;
    const std::size_t after = v + Redacted.size();
    return after == text.size() || std::string_view(")]},;").find(text[after]) != std::string_view::npos ||
           PairValueEnd(text, after) == after;
}

// The free-text forms name: value and name = value, whose name ends at `nameEnd` and whose
// separator is at `separator`.
Span MatchFreeText(std::string_view text, std::size_t nameEnd, std::size_t separator) noexcept
{
    const std::size_t v = SkipBlanks(text, separator + 1);
    if (IsRedactedAlready(text, v))
        return Span{v, v, v + Redacted.size()};
    if (CredentialNameEndsAt(text, nameEnd))
        return MatchCredentials(text, v, &FreeValueEnd);
    if (StartsQuoted(text, v))
        return MatchQuoted(text, v);
    const std::size_t end = FreeValueEnd(text, v);
    return Span{v, end, std::max(end, v)};
}

// A name=value pair whose "=" is at `equals`, or the free-text name = value.
Span MatchEquals(std::string_view text, std::size_t equals) noexcept
{
    Span none{equals + 1, equals + 1, equals + 1};
    if (SensitiveNameEndsAt(text, equals))
    {
        if (CredentialNameEndsAt(text, equals))
            return MatchCredentials(text, equals + 1, &PairValueEnd);
        const std::size_t end = PairValueEnd(text, equals + 1);
        return Span{equals + 1, end, end};
    }
    // "name = value" (blanks before the sign); "token= rest" stays as the name=value rule has it.
    std::size_t nameEnd = equals;
    while (nameEnd > 0 && IsBlank(text[nameEnd - 1]))
        --nameEnd;
    if (nameEnd == equals || !SensitiveNameEndsAt(text, nameEnd))
        return none;
    return MatchFreeText(text, nameEnd, equals);
}

// The password of a URL's user information (scheme://user:password@host) at "://" `at`.
Span MatchUserInfo(std::string_view text, std::size_t at) noexcept
{
    const std::size_t authority = at + 3;
    Span none{authority, authority, authority};
    std::size_t end = authority;
    std::size_t lastAt = std::string_view::npos;
    for (; end < text.size(); ++end)
    {
        const char c = text[end];
        if (c == '/' || c == '?' || c == '#' || c == '"' || c == '\'' || c == '<' || c == '>' || c == '\\' ||
            static_cast<unsigned char>(c) <= ' ')
            break;
        if (c == '@')
            lastAt = end;
    }
    if (lastAt == std::string_view::npos)
        return none;
    const std::size_t colon = text.substr(authority, lastAt - authority).find(':');
    if (colon == std::string_view::npos || authority + colon + 1 >= lastAt)
        return none;
    return Span{authority + colon + 1, lastAt, lastAt};
}

Span MatchColon(std::string_view text, std::size_t colon) noexcept
{
    if (text.substr(colon, 3) == "://")
        return MatchUserInfo(text, colon);
    std::size_t nameEnd = colon;
    while (nameEnd > 0 && IsJsonSpace(text[nameEnd - 1]))
        --nameEnd;
    if (nameEnd > 0 && text[nameEnd - 1] == '"')
        return MatchMember(text, nameEnd - 1, colon);
    if (!SensitiveNameEndsAt(text, nameEnd))
        return Span{colon + 1, colon + 1, colon + 1};
    return MatchFreeText(text, nameEnd, colon);
}

// --- the structural pass -----------------------------------------------------------------------

std::size_t StringClose(std::string_view text, std::size_t i) noexcept
{
    for (;;)
    {
        i = text.find('"', i);
        if (i == std::string_view::npos)
            return text.size();
        if (BackslashesBefore(text, i) % 2 == 0)
            return i;
        ++i;
    }
}

// One past the JSON value starting at `v`, tolerating text that is cut off or not JSON.
std::size_t JsonValueEnd(std::string_view text, std::size_t v) noexcept
{
    if (v >= text.size())
        return text.size();
    const char first = text[v];
    if (first == '"')
        return std::min(StringClose(text, v + 1) + 1, text.size());
    if (first == '{' || first == '[')
    {
        int depth = 0;
        for (std::size_t i = v; i < text.size(); ++i)
        {
            const char c = text[i];
            if (c == '"')
            {
                i = StringClose(text, i + 1);
                if (i >= text.size())
                    return text.size();
            }
            else if (c == '{' || c == '[')
                ++depth;
            else if ((c == '}' || c == ']') && --depth == 0)
                return i + 1;
        }
        return text.size();
    }
    std::size_t i = v;
    while (i < text.size() && !IsJsonSpace(text[i]) && text[i] != ',' && text[i] != '}' && text[i] != ']' &&
           text[i] != '"')
        ++i;
    return i;
}

unsigned HexDigit(char c) noexcept
{
    if (c >= '0' && c <= '9')
        return static_cast<unsigned>(c - '0');
    const char lower = text::AsciiToLower(c);
    if (lower >= 'a' && lower <= 'f')
        return static_cast<unsigned>(lower - 'a' + 10);
    return 16;
}

bool ReadHex4(std::string_view text, std::size_t i, std::uint32_t& value) noexcept
{
    if (i + 4 > text.size())
        return false;
    value = 0;
    for (std::size_t k = 0; k < 4; ++k)
    {
        const unsigned digit = HexDigit(text[i + k]);
        if (digit > 15)
            return false;
        value = value * 16 + digit;
    }
    return true;
}

void AppendUtf8(std::string& out, std::uint32_t c)
{
    if (c < 0x80)
        out.push_back(static_cast<char>(c));
    else if (c < 0x800)
    {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
    else if (c < 0x10000)
    {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
    else
    {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// The contents of a JSON string as the reader would see them; a malformed escape stays as it
// stands and a lone surrogate becomes U+FFFD.
std::string DecodeJsonString(std::string_view raw)
{
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i)
    {
        if (raw[i] != '\\' || i + 1 >= raw.size())
        {
            out.push_back(raw[i]);
            continue;
        }
        const char e = raw[++i];
        switch (e)
        {
        case '"':
        case '\\':
        case '/':
            out.push_back(e);
            break;
        case 'b':
            out.push_back('\b');
            break;
        case 'f':
            out.push_back('\f');
            break;
        case 'n':
            out.push_back('\n');
            break;
        case 'r':
            out.push_back('\r');
            break;
        case 't':
            out.push_back('\t');
            break;
        case 'u':
        {
            std::uint32_t unit = 0;
            if (!ReadHex4(raw, i + 1, unit))
            {
                out.append("\\u");
                break;
            }
            i += 4;
            if (unit >= 0xD800 && unit <= 0xDBFF)
            {
                std::uint32_t low = 0;
                if (i + 2 < raw.size() && raw[i + 1] == '\\' && raw[i + 2] == 'u' && ReadHex4(raw, i + 3, low) &&
                    low >= 0xDC00 && low <= 0xDFFF)
                {
                    i += 6;
                    AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                }
                else
                    AppendUtf8(out, 0xFFFD);
            }
            else if (unit >= 0xDC00 && unit <= 0xDFFF)
                AppendUtf8(out, 0xFFFD);
            else
                AppendUtf8(out, unit);
            break;
        }
        default:
            out.push_back('\\');
            out.push_back(e);
            break;
        }
    }
    return out;
}

void AppendJsonEscaped(std::string& out, std::string_view text)
{
    static constexpr char Hex[] = "0123456789ABCDEF";
    for (const char c : text)
    {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\')
        {
            out.push_back('\\');
            out.push_back(c);
        }
        else if (c == '\n')
            out.append("\\n");
        else if (c == '\r')
            out.append("\\r");
        else if (c == '\t')
            out.append("\\t");
        else if (byte < 0x20)
        {
            out.append("\\u00");
            out.push_back(Hex[byte >> 4]);
            out.push_back(Hex[byte & 0xF]);
        }
        else
            out.push_back(c);
    }
}

// Writes the redacted text into `out`, stopping once `limit` characters are out.
class JsonHeadRedactor
{
public:
    JsonHeadRedactor(std::string& out, std::size_t limit) : out_(out), limit_(limit) {}

    bool Changed() const noexcept { return changed_; }

    void Run(std::string_view text, int nesting)
    {
        std::size_t i = 0;
        while (i < text.size() && !Full())
        {
            const std::size_t quote = text.find('"', i);
            if (quote == std::string_view::npos)
            {
                Append(text.substr(i));
                return;
            }
            Append(text.substr(i, quote - i));
            if (Full())
                return;
            const std::size_t close = StringClose(text, quote + 1);
            const std::size_t after = std::min(close + 1, text.size());
            const std::string_view raw = text.substr(quote + 1, close - quote - 1);
            const std::size_t colon = SkipJsonSpace(text, after);
            if (colon < text.size() && text[colon] == ':')
                i = Member(text, quote, after, colon, raw);
            else
                i = StringValue(text, quote, after, raw, nesting);
        }
    }

private:
    bool Full() const noexcept { return count_ >= limit_; }

    // Appends as much of `text` as the limit leaves room for.
    void Append(std::string_view text)
    {
        if (Full() || text.empty())
            return;
        const std::size_t room = limit_ - count_;
        std::size_t characters = 0;
        std::size_t i = 0;
        for (; i < text.size(); ++i)
        {
            if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80)
            {
                if (characters == room)
                    break;
                ++characters;
            }
        }
        out_.append(text.substr(0, i));
        count_ += characters;
    }

    std::size_t Member(std::string_view text, std::size_t quote, std::size_t after, std::size_t colon,
                       std::string_view name)
    {
        Append(text.substr(quote, after - quote));
        const bool sensitive = name.find('\\') == std::string_view::npos ? IsSensitiveName(name)
                                                                         : IsSensitiveName(DecodeJsonString(name));
        if (!sensitive)
            return after;
        const std::size_t v = SkipJsonSpace(text, colon + 1);
        Append(text.substr(after, v - after));
        if (v >= text.size() || IsLiteralAt(text, v))
            return v;
        const std::size_t end = JsonValueEnd(text, v);
        if (end == v)
            return v;
        Append(text[v] == '"' ? RedactedString : Redacted);
        changed_ = true;
        return end;
    }

    std::size_t StringValue(std::string_view text, std::size_t quote, std::size_t after, std::string_view raw,
                            int nesting)
    {
        const bool closed = quote + 1 + raw.size() < text.size();
        // Only a string with escapes can hide JSON or a secret that the text pass over the whole
        // line would not see.
        if (nesting < MaxNesting && raw.find('\\') != std::string_view::npos)
        {
            const std::string decoded = DecodeJsonString(raw);
            std::string inner;
            JsonHeadRedactor nested(inner, limit_ - count_);
            nested.Run(decoded, nesting + 1);
            const bool textChanged = RedactSecretsInPlace(inner);
            if (nested.Changed() || textChanged)
            {
                changed_ = true;
                std::string encoded = "\"";
                AppendJsonEscaped(encoded, inner);
                if (closed)
                    encoded.push_back('"');
                Append(encoded);
                return after;
            }
        }
        Append(text.substr(quote, after - quote));
        return after;
    }

    std::string& out_;
    std::size_t limit_;
    std::size_t count_ = 0;
    bool changed_ = false;
};

} // namespace

bool IsSensitiveName(std::string_view name) noexcept
{
    return SensitiveNameEndsAt(name, name.size());
}

std::string_view HeadCharacters(std::string_view text, std::size_t maxCharacters) noexcept
{
    std::size_t characters = 0;
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80)
        {
            if (characters == maxCharacters)
                return text.substr(0, i);
            ++characters;
        }
    }
    return text;
}

std::string RedactJsonHead(std::string_view text, std::size_t maxCharacters)
{
    std::string out;
    out.reserve(std::min(text.size(), maxCharacters + 8));
    JsonHeadRedactor(out, maxCharacters).Run(text, 0);
    return out;
}

bool RedactSecretsInPlace(std::string& text)
{
    const std::string_view view = text;
    std::string out;
    std::size_t copied = 0;
    bool changed = false;
    std::size_t i = 0;
    for (;;)
    {
        while (i < view.size() && view[i] != '=' && view[i] != ':')
            ++i;
        if (i >= view.size())
            break;
        const Span span = view[i] == '=' ? MatchEquals(view, i) : MatchColon(view, i);
        if (span.end > span.begin && span.begin >= copied)
        {
            if (!changed)
                out.reserve(view.size());
            changed = true;
            out.append(view.substr(copied, span.begin - copied));
            out.append(span.replacement);
            copied = span.end;
        }
        i = std::max(span.resume, i + 1);
    }
    if (!changed)
        return false;
    out.append(view.substr(copied));
    text = std::move(out);
    return true;
}

namespace {

// Eight bytes at a time: true when one of them is below 0x20 or is 0x7F. Bytes of multi-byte
// characters (0x80 and up) never count.
bool HasControlByte(std::uint64_t word) noexcept
{
    constexpr std::uint64_t Ones = 0x0101010101010101ULL;
    constexpr std::uint64_t Highs = 0x8080808080808080ULL;
    const std::uint64_t below = (word - Ones * 0x20) & ~word & Highs;
    const std::uint64_t del = word ^ (Ones * 0x7F);
    return (below | ((del - Ones) & ~del & Highs)) != 0;
}

bool IsControl(char c) noexcept
{
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
}

std::size_t FirstControl(std::string_view text, std::size_t i) noexcept
{
    for (; i + 8 <= text.size(); i += 8)
    {
        std::uint64_t word;
        std::memcpy(&word, text.data() + i, sizeof word);
        if (HasControlByte(word))
            break;
    }
    for (; i < text.size(); ++i)
    {
        if (IsControl(text[i]))
            return i;
    }
    return text.size();
}

} // namespace

void EscapeControlCharacters(std::string& text, std::size_t from)
{
    const std::size_t first = FirstControl(text, std::min(from, text.size()));
    if (first == text.size())
        return;
    static constexpr char Hex[] = "0123456789ABCDEF";
    std::string escaped(text, 0, first);
    escaped.reserve(text.size() + 8);
    for (std::size_t i = first; i < text.size(); ++i)
    {
        const char c = text[i];
        const auto byte = static_cast<unsigned char>(c);
        if (!IsControl(c))
            escaped.push_back(c);
        else if (c == '\t')
            escaped.append("\\t");
        else if (c == '\n')
            escaped.append("\\n");
        else if (c == '\r')
            escaped.append("\\r");
        else
        {
            escaped.append("\\u00");
            escaped.push_back(Hex[byte >> 4]);
            escaped.push_back(Hex[byte & 0xF]);
        }
    }
    text = std::move(escaped);
}

} // namespace orvik::logging
