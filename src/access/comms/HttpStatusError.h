#pragma once

#include <string>
#include <string_view>

#include "access/network/HttpResponse.h"

namespace orvik::access
{

// A device answered, but with a status outside 200 to 299.
class HttpStatusError : public HttpRequestError
{
public:
    HttpStatusError(int statusCode, std::string_view reasonPhrase)
        : HttpRequestError("Response status code does not indicate success: " + std::to_string(statusCode) +
                           (reasonPhrase.empty() ? std::string() : " (" + std::string(reasonPhrase) + ")") + "."),
          statusCode_(statusCode)
    {
    }

    int StatusCode() const noexcept { return statusCode_; }

private:
    int statusCode_;
};

} // namespace orvik::access
