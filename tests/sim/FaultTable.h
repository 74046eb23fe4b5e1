// Misbehaviour of a simulated peer, chosen per request path while it runs.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "sim/HttpServer.h"

namespace orvik::sim
{

enum class BodyChange
{
    None,
    Html,      // an HTML page in place of the peer's answer (a login or error page)
    BrokenXml, // the answer cut off in the middle, so it is no longer well-formed
};

// Where a refusing device puts its explanation in the body of its answer.
enum class ErrorDetailsForm
{
    XmlDetails, // an XML document whose "details" element holds the message
    StatusInfo, // an HTML page whose StatusInfo="…" attribute holds it as the sixth ';' field
};

// What to do to the answer of one path. The members combine; the functions in `faults` build
// the usual ones, and the chained setters adjust them.
struct Fault
{
    std::optional<unsigned> Status;    // 100 to 999
    std::optional<std::string> Reason; // the reason phrase, empty allowed
    std::optional<std::string> Body;   // replaces the answer's body
    std::optional<std::string> ContentType;
    BodyChange Change = BodyChange::None;
    // Declared in Content-Type (and in an XML declaration); a UTF-8 body is re-encoded when the
    // charset is ISO-8859-1 (latin1), otherwise only the label changes.
    std::optional<std::string> Charset;
    HeaderList ExtraHeaders;
    std::chrono::milliseconds DelayBeforeHeaders{0};
    ReplyDelivery Delivery = ReplyDelivery::Complete;
    bool CloseConnection = false;
    // Whether the peer still acts on the request (a CGI write still changes the device).
    bool ActOnRequest = true;
    // Applies to this many more requests and then lapses; none: until cleared.
    std::optional<int> RemainingUses;

    Fault& Times(int uses);
    Fault& Acting(bool act);
    Fault& WithHeader(std::string name, std::string value);
    Fault& Delayed(std::chrono::milliseconds delay);
    Fault& Closing();
};

namespace faults
{

// Any status, with the peer's own body; the request is not acted on.
Fault Status(unsigned status, std::optional<std::string> reason = std::nullopt);
// A refusal whose body carries the device's explanation, by default 503 in the XML form.
Fault DeviceError(std::string details, ErrorDetailsForm form = ErrorDetailsForm::XmlDetails,
                  unsigned status = 503);
Fault DelayHeaders(std::chrono::milliseconds delay);
Fault StallBody();
Fault NeverAnswer();
Fault Reset();
Fault Html();
Fault BrokenXml();
Fault Charset(std::string charset);
Fault SetCookie(std::string cookie);
// The request is not acted on; the client is sent to `location`.
Fault Redirect(std::string location, unsigned status = 302);
Fault CloseConnection();

} // namespace faults

// The body a refusing device sends, in either form.
std::string DeviceErrorBody(std::string_view details, ErrorDetailsForm form);

// Changes a reply as the fault says.
void ApplyFault(const Fault& fault, HttpReply& reply);

// Faults by request path ("/devinfo.xml", "/dev.cgi"; the query is not part of it), with "*"
// for every path that has none of its own. Thread-safe.
class FaultTable
{
public:
    static constexpr std::string_view AnyPath = "*";

    void Set(std::string path, Fault fault);
    void Clear(std::string_view path);
    void ClearAll();

    // The fault for a request to `path`, counting one use of it; none when no fault applies.
    std::optional<Fault> Take(std::string_view path);

private:
    std::mutex mutex_;
    std::map<std::string, Fault, std::less<>> faults_;
};

} // namespace orvik::sim
