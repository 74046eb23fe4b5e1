#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvik::access
{

// A text as it may stand in a CGI query: every byte outside RFC 3986's unreserved set (ASCII
// letters, digits, "-", ".", "_", "~") as "%" and two upper-case hex digits, so UTF-8 text
// becomes the escapes of its bytes. Existing escapes are not recognised: "%" becomes %25. A
// value so written can never end its field, start another or cut the request short ("&", "=",
// "#", "?", "+", blanks, CR and LF are all escaped).
std::string PercentEncode(std::string_view text);

// The fields of one CGI request in the order sent. A name occurs once: setting it again
// replaces its value where it first stood.
class CgiFieldList
{
public:
    // The value is percent-encoded when the query is written.
    void Set(std::string_view name, std::string value);

    // For a value that is already in the encoding the device's own form uses (a button caption
    // with "+" for its blank) and must go out exactly as given. Only fixed texts of the program
    // come here, never data.
    void SetEncoded(std::string_view name, std::string value);

    bool Empty() const noexcept { return fields_.empty(); }
    std::size_t Size() const noexcept { return fields_.size(); }

    // "name=value&name=value"; names as they stand (fixed words of the forms), values encoded.
    std::string Query() const;

private:
    struct Field
    {
        std::string Name;
        std::string Value;
        bool Encoded;
    };

    void Put(std::string_view name, std::string value, bool encoded);

    std::vector<Field> fields_;
};

// True for the names under which the devices' forms and settings carry a password: one
// containing "pass" or "pwd", or adminpw or userpw, in any letter case.
bool IsSecretFieldName(std::string_view name);

// The request target as it may be written to a log: the value of every query parameter whose
// name carries a password (one containing "pass" or "pwd", or adminpw or userpw, in any letter
// case, also when written with escapes) replaced by ***. A query that cannot be read as
// parameters is masked whole. The page and every other parameter are kept as sent.
std::string MaskSecretsInTarget(std::string_view target);

} // namespace orvik::access
