#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "records/catalogue/ProductInfo.h"
#include "service/text/AsciiCase.h"

namespace orvik::records
{

// The maker's web site, the one host of every product-page and picture link in the catalogue.
inline constexpr std::string_view MakerWebSite = "https://www.example.com";

// Rows by model number, ignoring ASCII letter case and nothing else (no trimming, no dash
// insertion). Searchable with a string_view.
using ProductIndex = std::map<std::string, ProductInfo, text::AsciiCaseInsensitiveLess>;

// The built-in table of the maker's products. Built on first use and never changed, so it is
// safe to read from any thread.
class ProductCatalogue
{
public:
    // Every row, KR models first, then TL, QX and NX.
    static const std::vector<ProductInfo>& All();

    // The rows of All() by model number.
    static const ProductIndex& ByModel();

    // Throws std::invalid_argument when two rows share a model number ignoring case.
    static ProductIndex IndexByModel(const std::vector<ProductInfo>& rows);
};

} // namespace orvik::records
