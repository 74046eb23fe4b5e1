#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/runtime/Errors.h"

namespace orvik::access
{

// One response, read whole. Error statuses are ordinary responses: what a 404 or a 500 means is
// the caller's to decide.
struct HttpResponse
{
    int StatusCode = 0;
    std::string ReasonPhrase;
    // The final response's header fields in the order received, names as the server wrote them.
    std::vector<std::pair<std::string, std::string>> Headers;
    std::string Body;

    // The first field of that name, compared ignoring ASCII case.
    std::optional<std::string_view> FindHeader(std::string_view name) const;
};

// A request that produced no response: name resolution, connection refused or reset, an
// unreadable response, a failed certificate check.
class HttpRequestError : public runtime::OrvikError
{
public:
    using runtime::OrvikError::OrvikError;
};

// The body grew past the caller's limit; the transfer was stopped there.
class ResponseBodyTooLargeError : public HttpRequestError
{
public:
    using HttpRequestError::HttpRequestError;
};

} // namespace orvik::access
