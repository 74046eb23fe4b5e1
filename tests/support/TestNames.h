#pragma once

// Names of parameterised cases as ctest lists them. A generated name must read as words
// (Origin_null_refused), never as a byte dump of the parameter.

#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace orvik::test {

// Letters and digits as they are; every other run of characters becomes one "_"; "Empty" for
// a text with neither.
inline std::string CaseName(std::string_view text)
{
    const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    std::string name;
    bool gap = false;
    const auto word = [&](std::string_view w) {
        if (gap && !name.empty())
            name.push_back('_');
        name.append(w);
        gap = false;
    };
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        const char c = text[i];
        const bool signedNumber = (c == '-' || c == '+') && i + 1 < text.size() && isDigit(text[i + 1]);
        if (std::isalnum(static_cast<unsigned char>(c)) != 0)
        {
            word(std::string_view(&c, 1));
        }
        else if (signedNumber)
        {
            // Signs tell numbers apart: -1 and 1, 1E-05 and 1E+05.
            gap = true;
            word(c == '-' ? "minus" : "plus");
            gap = true;
        }
        else
        {
            gap = true;
        }
    }
    return name.empty() ? "Empty" : name;
}

// The name generator of tables whose cases carry a `name` member.
struct NameMember
{
    template<class T>
    std::string operator()(const ::testing::TestParamInfo<T>& info) const
    {
        return CaseName(info.param.name);
    }
};

} // namespace orvik::test
