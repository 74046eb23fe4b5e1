#pragma once

#include <string_view>

namespace orvik::json {

template<class E>
struct EnumEntry
{
    E value;
    std::string_view name;
};

// Specialise per enum, next to the enum:
//     template<> struct orvik::json::EnumNames<Foo> {
//         static constexpr bool byName = false;
//         static constexpr std::array<EnumEntry<Foo>, 2> entries{{{Foo::A, "A"}, {Foo::B, "B"}}};
//     };
// `byName` enums are written as their member name in records; all others as their integer.
// Kept apart from JsonEnum.h so that an enum's header needs no JSON library.
template<class E>
struct EnumNames;

} // namespace orvik::json
