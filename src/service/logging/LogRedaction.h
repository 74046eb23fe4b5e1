#pragma once

// What keeps secrets and forged lines out of the log files and the live log stream.
//
// Two passes. The structural one reads outside JSON (a request line, a request id) as JSON and
// hides the whole value of every member whose decoded name is sensitive, also in JSON quoted
// inside strings at any depth. The text one runs over every line and knows the shapes secrets
// take in free text: name=value pairs, "name": value members as text, name: value and
// name = value, HTTP credentials after an Authorization name, and the password of a URL.

#include <cstddef>
#include <string>
#include <string_view>

namespace orvik::logging {

// True when a member or parameter name, already decoded, names a secret: it ends, in any case,
// in password, pass, passwd, passphrase, pwd, pw, token, auth, authorization, secret, apikey,
// api_key, api-key or adminun ("newPassword", "AdminPW" and "x-api-key" count).
bool IsSensitiveName(std::string_view name) noexcept;

// The first `maxCharacters` characters (not bytes) of UTF-8 text, never cutting one in two.
std::string_view HeadCharacters(std::string_view text, std::size_t maxCharacters) noexcept;

// Outside JSON (or text that only starts like it) as a log shows it: every sensitive member's
// value written as *** ("***" for a string; null and booleans stay), JSON quoted inside strings
// treated the same way, then cut to its first `maxCharacters` characters. Work stops once that
// many characters are out, so a long line costs no more than a short one. Never fails; text
// that is not JSON comes back cut and otherwise unchanged.
std::string RedactJsonHead(std::string_view text, std::size_t maxCharacters);

// The text pass over one whole line: rewrites every secret it recognises as ***. Returns true
// when it changed anything.
bool RedactSecretsInPlace(std::string& text);

// Control characters (U+0000 to U+001F and U+007F) from `from` on written as escapes: \t, \n,
// \r, and \u00XX for the others, so a value can never start a line of its own or drive a
// terminal. Text without them is left untouched at the cost of one scan.
void EscapeControlCharacters(std::string& text, std::size_t from = 0);

} // namespace orvik::logging
