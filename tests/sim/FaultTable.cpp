#include "sim/FaultTable.h"

#include <stdexcept>
#include <utility>

#include <boost/beast/core/string.hpp>

#include "sim/XmlText.h"

namespace orvik::sim
{

namespace
{

using boost::beast::iequals;

constexpr std::string_view HtmlPage =
    "<!DOCTYPE html>\n<html><head><title>Login</title></head>\n"
    "<body><form action=\"login.cgi\" method=\"post\">User <input name=\"user\"> "
    "Password <input name=\"pass\" type=\"password\"> <input type=\"submit\" value=\"Login\"></form>"
    "</body></html>\n";

void SetHeader(HeaderList& headers, std::string_view name, std::string value)
{
    for (auto& [field, current] : headers)
    {
        if (iequals(field, name))
        {
            current = std::move(value);
            return;
        }
    }
    headers.emplace_back(std::string(name), std::move(value));
}

std::string HeaderValue(const HeaderList& headers, std::string_view name)
{
    for (const auto& [field, value] : headers)
    {
        if (iequals(field, name))
            return value;
    }
    return {};
}

bool IsLatin1(std::string_view charset)
{
    return iequals(charset, "ISO-8859-1") || iequals(charset, "ISO_8859-1") || iequals(charset, "latin1");
}

// Characters beyond U+00FF, and bytes that are not UTF-8, become '?'.
std::string Utf8ToLatin1(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();)
    {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80)
        {
            out.push_back(static_cast<char>(lead));
            ++i;
            continue;
        }
        const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        bool valid = length > 1 && i + length <= text.size();
        unsigned codePoint = length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
        for (std::size_t k = 1; valid && k < length; ++k)
        {
            const auto next = static_cast<unsigned char>(text[i + k]);
            valid = (next & 0xC0) == 0x80;
            codePoint = (codePoint << 6) | (next & 0x3F);
        }
        out.push_back(valid && codePoint <= 0xFF ? static_cast<char>(codePoint) : '?');
        i += valid ? length : 1;
    }
    return out;
}

// Names the charset in the document's XML declaration, when it has one.
void DeclareEncoding(std::string& body, std::string_view charset)
{
    if (body.rfind("<?xml", 0) != 0)
        return;
    const std::size_t end = body.find("?>");
    if (end == std::string::npos)
        return;
    const std::size_t attribute = body.find("encoding=", 0);
    if (attribute != std::string::npos && attribute < end && attribute + 9 < body.size())
    {
        const char quote = body[attribute + 9];
        const std::size_t close = body.find(quote, attribute + 10);
        if (close != std::string::npos && close < end)
        {
            body.replace(attribute + 10, close - attribute - 10, charset);
            return;
        }
    }
    body.insert(end, " encoding=\"" + std::string(charset) + "\"");
}

} // namespace

Fault& Fault::Times(int uses)
{
    RemainingUses = uses;
    return *this;
}

Fault& Fault::Acting(bool act)
{
    ActOnRequest = act;
    return *this;
}

Fault& Fault::WithHeader(std::string name, std::string value)
{
    ExtraHeaders.emplace_back(std::move(name), std::move(value));
    return *this;
}

Fault& Fault::Delayed(std::chrono::milliseconds delay)
{
    DelayBeforeHeaders = delay;
    return *this;
}

Fault& Fault::Closing()
{
    CloseConnection = true;
    return *this;
}

namespace faults
{

Fault Status(unsigned status, std::optional<std::string> reason)
{
    if (status < 100 || status > 999)
        throw std::invalid_argument("an HTTP status has three digits");
    Fault fault;
    fault.Status = status;
    fault.Reason = std::move(reason);
    fault.ActOnRequest = false;
    return fault;
}

Fault DeviceError(std::string details, ErrorDetailsForm form, unsigned status)
{
    Fault fault = Status(status);
    fault.Body = DeviceErrorBody(details, form);
    fault.ContentType = form == ErrorDetailsForm::XmlDetails ? "text/xml" : "text/html";
    return fault;
}

Fault DelayHeaders(std::chrono::milliseconds delay)
{
    Fault fault;
    fault.DelayBeforeHeaders = delay;
    return fault;
}

Fault StallBody()
{
    Fault fault;
    fault.Delivery = ReplyDelivery::StallBody;
    return fault;
}

Fault NeverAnswer()
{
    Fault fault;
    fault.Delivery = ReplyDelivery::NeverAnswer;
    fault.ActOnRequest = false;
    return fault;
}

Fault Reset()
{
    Fault fault;
    fault.Delivery = ReplyDelivery::Reset;
    fault.ActOnRequest = false;
    return fault;
}

Fault Html()
{
    Fault fault;
    fault.Change = BodyChange::Html;
    return fault;
}

Fault BrokenXml()
{
    Fault fault;
    fault.Change = BodyChange::BrokenXml;
    return fault;
}

Fault Charset(std::string charset)
{
    Fault fault;
    fault.Charset = std::move(charset);
    return fault;
}

Fault SetCookie(std::string cookie)
{
    Fault fault;
    fault.ExtraHeaders.emplace_back("Set-Cookie", std::move(cookie));
    return fault;
}

Fault Redirect(std::string location, unsigned status)
{
    Fault fault = Status(status);
    fault.Body = "";
    fault.ExtraHeaders.emplace_back("Location", std::move(location));
    return fault;
}

Fault CloseConnection()
{
    Fault fault;
    fault.CloseConnection = true;
    return fault;
}

} // namespace faults

std::string DeviceErrorBody(std::string_view details, ErrorDetailsForm form)
{
    if (form == ErrorDetailsForm::XmlDetails)
    {
        XmlWriter xml;
        xml.Open("response").Element("status", "busy").Element("details", details);
        return xml.Finish();
    }
    return "<!DOCTYPE html>\n<html><body><div id=\"status\" StatusInfo=\"503;upg;busy;0;1;" +
           EscapeXml(details) + ";0\">Service unavailable</div></body></html>\n";
}

void ApplyFault(const Fault& fault, HttpReply& reply)
{
    if (fault.Change == BodyChange::Html)
    {
        reply.Body = HtmlPage;
        SetHeader(reply.Headers, "Content-Type", "text/html");
    }
    else if (fault.Change == BodyChange::BrokenXml)
    {
        reply.Body = reply.Body.empty() ? std::string("<?xml version=\"1.0\"?>\n<root><unclosed>")
                                        : reply.Body.substr(0, reply.Body.size() / 2);
    }
    if (fault.Body)
        reply.Body = *fault.Body;
    if (fault.ContentType)
        SetHeader(reply.Headers, "Content-Type", *fault.ContentType);
    if (fault.Charset)
    {
        if (IsLatin1(*fault.Charset))
            reply.Body = Utf8ToLatin1(reply.Body);
        DeclareEncoding(reply.Body, *fault.Charset);
        std::string type = HeaderValue(reply.Headers, "Content-Type");
        type = type.substr(0, type.find(';'));
        SetHeader(reply.Headers, "Content-Type",
                  (type.empty() ? "text/xml" : type) + "; charset=" + *fault.Charset);
    }
    if (fault.Status)
        reply.Status = *fault.Status;
    if (fault.Reason)
        reply.Reason = fault.Reason;
    for (const auto& header : fault.ExtraHeaders)
        reply.Headers.push_back(header);
    if (fault.DelayBeforeHeaders.count() > 0)
        reply.DelayBeforeHeaders = fault.DelayBeforeHeaders;
    if (fault.Delivery != ReplyDelivery::Complete)
        reply.Delivery = fault.Delivery;
    if (fault.CloseConnection)
        reply.CloseConnection = true;
}

void FaultTable::Set(std::string path, Fault fault)
{
    const std::lock_guard lock(mutex_);
    faults_.insert_or_assign(std::move(path), std::move(fault));
}

void FaultTable::Clear(std::string_view path)
{
    const std::lock_guard lock(mutex_);
    if (const auto found = faults_.find(path); found != faults_.end())
        faults_.erase(found);
}

void FaultTable::ClearAll()
{
    const std::lock_guard lock(mutex_);
    faults_.clear();
}

std::optional<Fault> FaultTable::Take(std::string_view path)
{
    const std::lock_guard lock(mutex_);
    auto found = faults_.find(path);
    if (found == faults_.end())
        found = faults_.find(AnyPath);
    if (found == faults_.end())
        return std::nullopt;
    Fault fault = found->second;
    if (found->second.RemainingUses && --*found->second.RemainingUses <= 0)
        faults_.erase(found);
    return fault;
}

} // namespace orvik::sim
