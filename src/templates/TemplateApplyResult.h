#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace orvik::templates
{

// One failure of an apply: where it belongs ("compatibility", "dev.cgi", "security", "io",
// "serial.<index>", "wport", "network", or "bulk" for an apply that threw), what failed (a page,
// a dev.cgi key or a compatibility aspect) and the text.
struct TemplateApplyError
{
    std::string Section;
    std::string Key;
    std::optional<std::string> Message;

    friend bool operator==(const TemplateApplyError&, const TemplateApplyError&) = default;
};

using TemplateApplyErrorList = std::vector<TemplateApplyError>;

// The outcome of writing a template to one device: writes that succeeded (in a dry run, the
// sections that would be written), writes that failed, device-section settings the template left
// out, and one error per failure in the order they happened.
struct TemplateApplyResult
{
    std::int32_t SuccessCount = 0;
    std::int32_t FailureCount = 0;
    std::int32_t SkippedCount = 0;
    TemplateApplyErrorList Errors;

    friend bool operator==(const TemplateApplyResult&, const TemplateApplyResult&) = default;
};

// A section starting ("applying"), passed over by a dry run ("planned") or done ("success").
struct TemplateApplyProgress
{
    std::string Section;
    std::string Status;
    std::optional<std::string> Detail;

    friend bool operator==(const TemplateApplyProgress&, const TemplateApplyProgress&) = default;
};

// One device of a bulk apply: its address and the port of its configuration pages.
struct DeviceTarget
{
    boost::asio::ip::address Ip;
    std::int32_t Port = 80;

    friend bool operator==(const DeviceTarget&, const DeviceTarget&) = default;
};

// A target starting ("applying") or ended ("success" or "failed"), with the number of targets
// ended when the report was made.
struct BulkApplyProgress
{
    std::int32_t TotalDevices = 0;
    std::int32_t CompletedDevices = 0;
    std::string CurrentDeviceIp;
    std::string Status;

    friend bool operator==(const BulkApplyProgress&, const BulkApplyProgress&) = default;
};

// Results by address text, in the order the targets finished; a repeated address keeps its first
// place and its last result.
class ApplyResultMap
{
public:
    using key_type = std::string;
    using mapped_type = TemplateApplyResult;
    using Entry = std::pair<std::string, TemplateApplyResult>;
    using const_iterator = std::vector<Entry>::const_iterator;

    void insert_or_assign(std::string key, TemplateApplyResult value);
    const TemplateApplyResult* Find(const std::string& key) const;
    std::size_t Size() const noexcept { return entries_.size(); }
    bool Empty() const noexcept { return entries_.empty(); }
    const_iterator begin() const noexcept { return entries_.begin(); }
    const_iterator end() const noexcept { return entries_.end(); }

    friend bool operator==(const ApplyResultMap&, const ApplyResultMap&) = default;

private:
    std::vector<Entry> entries_;
};

// The outcome of a bulk apply. Without an exception SuccessDevices + FailedDevices =
// TotalDevices; Results has fewer entries only when an address was listed more than once.
struct BulkApplyResult
{
    std::int32_t TotalDevices = 0;
    std::int32_t SuccessDevices = 0;
    std::int32_t FailedDevices = 0;
    ApplyResultMap Results;

    friend bool operator==(const BulkApplyResult&, const BulkApplyResult&) = default;
};

std::ostream& operator<<(std::ostream& out, const TemplateApplyError& error);
std::ostream& operator<<(std::ostream& out, const TemplateApplyResult& result);
std::ostream& operator<<(std::ostream& out, const TemplateApplyProgress& progress);
std::ostream& operator<<(std::ostream& out, const BulkApplyProgress& progress);

} // namespace orvik::templates
