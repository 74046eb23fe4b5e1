#pragma once

// Kept apart from McuMetadata.h so that the record's users need no JSON library.

#include "records/models/McuMetadata.h"
#include "service/json/JsonForm.h"

#include <string_view>
#include <tuple>

template <> struct orvik::json::JsonForm<orvik::records::McuMetadata>
{
    using M = orvik::records::McuMetadata;
    static constexpr std::string_view Name = "McuMetadata";
    static constexpr auto Members = std::make_tuple(
        Member("McuId0", &M::McuId0), Member("McuId1", &M::McuId1), Member("FlashKb", &M::FlashKb),
        Member("SramKb", &M::SramKb), Member("ExtraAttributes", &M::ExtraAttributes));
};
