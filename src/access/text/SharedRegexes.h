#pragma once

#include "access/text/Regex.h"

namespace orvik::access
{

// The fixed regular expressions that several subsystems share. Each accessor compiles its
// expression on first use (safely when threads race for it) and returns the one instance for
// the rest of the process; nothing is compiled on a request's path after that, and no pattern
// is ever built from data.
//
// Classes mean the same on every platform the service runs on, whatever the engine's own:
//   \d  a decimal digit of any script (Unicode Nd), not only 0-9;
//   \s  U+0009-U+000D, U+0020, U+0085 and every Unicode space separator, line and paragraph
//       separator (Zs, Zl, Zp; U+00A0 among them);
//   \w  letters (Lu, Ll, Lt, Lm, Lo), non-spacing marks (Mn), Nd digits and connectors (Pc);
//   ^   only the start of the text; $ the end, or just before one final line feed.
// Bracket classes are exactly the ASCII characters they list. No expression has a time-out.
struct SharedRegexes
{
    // A memory size in a device attribute: blanks, digits (group 1), blanks, an optional unit KB
    // or MB in any case, blanks. The unit never scales the figure.
    static const Regex& KbValueRegex();

    // A MAC as the template cache names its files: six upper-case hex pairs joined by "-".
    static const Regex& CanonicalMacRegex();

    // The title of an HTML page (group 1, shortest, across lines); the tag names in any case,
    // attributes allowed on the opening tag. Callers trim the group.
    static const Regex& TitleRegex();

    // A MAC anywhere in a text: six groups of one or two hex digits joined by ":" or "-" (mixed
    // allowed), as the system's ARP tool prints it.
    static const Regex& MacRegex();

    // A firmware image's model field: digits (group "model"), then optionally an ASCII letter
    // and word characters (group "variant", empty when absent).
    static const Regex& ModelVariantRegex();

    // A firmware image's version field: digits "." digits "-" digits.
    static const Regex& VersionFieldRegex();

    // A firmware image's type field: digits only.
    static const Regex& FirmwareTypeRegex();

    // The model in a bootloader's boot request: "F" digits "V" digits "." digits, then the
    // family (group "Family": KR, TL, QX or NX, upper case) and its digits (group "Model").
    static const Regex& ModelRegex();
};

} // namespace orvik::access
