#include "access/text/SharedRegexes.h"

#include <string>

namespace orvik::access
{

namespace
{

// PCRE2's \d, \s and \w are ASCII-only without its UCP option and differ from ours in places
// with it (its \s takes U+180E, its \w takes letter-like numbers), so the classes are written
// out. Tag names are spelled in both cases instead of matching caselessly, because caseless
// UTF matching would also let non-ASCII look-alikes (such as U+212A KELVIN SIGN for k) in.
#define ORVIK_DIGIT "\\p{Nd}"
#define ORVIK_SPACE "[\\x{09}-\\x{0D}\\x{20}\\x{85}\\p{Zs}\\p{Zl}\\p{Zp}]"
#define ORVIK_WORD "[\\p{Lu}\\p{Ll}\\p{Lt}\\p{Lm}\\p{Lo}\\p{Mn}\\p{Nd}\\p{Pc}]"

constexpr const char* KbValuePattern =
    "^" ORVIK_SPACE "*(" ORVIK_DIGIT "+)" ORVIK_SPACE "*(?:[KkMm][Bb])?" ORVIK_SPACE "*$";
constexpr const char* CanonicalMacPattern = "^[0-9A-F]{2}(-[0-9A-F]{2}){5}$";
constexpr const char* TitlePattern = "<[Tt][Ii][Tt][Ll][Ee][^>]*>(.*?)</[Tt][Ii][Tt][Ll][Ee]>";
constexpr const char* MacPattern = "(?:[0-9a-fA-F]{1,2}[:\\-]){5}[0-9a-fA-F]{1,2}";
constexpr const char* ModelVariantPattern = "^(?<model>" ORVIK_DIGIT "+)(?<variant>[A-Za-z]" ORVIK_WORD "*)?$";
constexpr const char* VersionFieldPattern = "^" ORVIK_DIGIT "+\\." ORVIK_DIGIT "+-" ORVIK_DIGIT "+$";
constexpr const char* FirmwareTypePattern = "^" ORVIK_DIGIT "+$";
constexpr const char* ModelPattern =
    "F" ORVIK_DIGIT "+V" ORVIK_DIGIT "+\\." ORVIK_DIGIT "+(?<Family>KR|TL|QX|NX)(?<Model>" ORVIK_DIGIT "+)";

#undef ORVIK_DIGIT
#undef ORVIK_SPACE
#undef ORVIK_WORD

} // namespace

// Function-local statics: compiled on first use, once, and thread-safe by the language's rules.

const Regex& SharedRegexes::KbValueRegex()
{
    static const Regex regex(KbValuePattern);
    return regex;
}

const Regex& SharedRegexes::CanonicalMacRegex()
{
    static const Regex regex(CanonicalMacPattern);
    return regex;
}

const Regex& SharedRegexes::TitleRegex()
{
    static const Regex regex(TitlePattern, RegexOptions{.dotMatchesAll = true});
    return regex;
}

const Regex& SharedRegexes::MacRegex()
{
    static const Regex regex(MacPattern);
    return regex;
}

const Regex& SharedRegexes::ModelVariantRegex()
{
    static const Regex regex(ModelVariantPattern);
    return regex;
}

const Regex& SharedRegexes::VersionFieldRegex()
{
    static const Regex regex(VersionFieldPattern);
    return regex;
}

const Regex& SharedRegexes::FirmwareTypeRegex()
{
    static const Regex regex(FirmwareTypePattern);
    return regex;
}

const Regex& SharedRegexes::ModelRegex()
{
    static const Regex regex(ModelPattern);
    return regex;
}

} // namespace orvik::access
