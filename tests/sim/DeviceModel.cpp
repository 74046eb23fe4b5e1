#include "sim/DeviceModel.h"

#include <charconv>
#include <utility>

#include <boost/url/parse.hpp>

#include "sim/DeviceCgi.h"
#include "sim/DevicePages.h"
#include "sim/XmlText.h"

namespace orvik::sim
{

namespace
{

constexpr std::string_view XmlType = "text/xml";
constexpr std::string_view HtmlType = "text/html";

PageAnswer Html(unsigned status, std::string_view message)
{
    return {status, std::string(HtmlType),
            "<!DOCTYPE html>\n<html><body><p>" + EscapeXml(message) + "</p></body></html>\n"};
}

PageAnswer Xml(std::string body)
{
    return {200, std::string(XmlType), std::move(body)};
}

// The number of a port page ("/p2" gives 2); none for any other path.
std::optional<std::size_t> PortPageNumber(std::string_view path)
{
    if (!path.starts_with("/p") || path.size() < 3)
        return std::nullopt;
    std::size_t number = 0;
    const auto digits = path.substr(2);
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (error != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return number;
}

} // namespace

DeviceModel::DeviceModel(DeviceState initial) : state_(std::move(initial))
{
}

DeviceState DeviceModel::Snapshot() const
{
    const std::lock_guard lock(mutex_);
    return state_;
}

std::optional<std::string> DeviceModel::Setting(std::string_view name) const
{
    const std::lock_guard lock(mutex_);
    return state_.Settings.Get(name);
}

void DeviceModel::Update(const std::function<void(DeviceState&)>& change)
{
    const std::lock_guard lock(mutex_);
    change(state_);
}

PageAnswer DeviceModel::Serve(std::string_view method, std::string_view target, bool act)
{
    const auto url = boost::urls::parse_origin_form(target);
    if (!url)
        return Html(400, "Bad Request");
    if (method != "GET")
        return Html(405, "Method Not Allowed");
    const std::string path = url->path();

    const std::lock_guard lock(mutex_);
    if (path == "/")
        return Html(200, state_.Settings.Get("devname").value_or("Device"));
    if (path == "/description.xml")
        return Xml(RenderDescription(state_));
    if (path == "/devinfo.xml" && state_.ServesDevInfo)
        return Xml(RenderDevInfo(state_));
    if (path == "/lineinfo.xml" && state_.ServesLineInfo)
        return Xml(RenderLineInfo(state_));
    if (const auto port = PortPageNumber(path); port && *port >= 1 && *port <= state_.Ports.size())
        return Xml(RenderPortPage(state_, *port));

    const std::string_view page = std::string_view(path).substr(1);
    if (state_.CgiPages.contains(page))
    {
        FieldList fields;
        for (const auto& param : url->params())
            fields.emplace_back(param.key, param.has_value ? param.value : std::string());
        const unsigned status = ApplyCgi(state_, page, fields, act);
        return Html(status, status == 200 ? "OK" : "Bad Request");
    }
    return Html(404, "Not Found");
}

} // namespace orvik::sim
