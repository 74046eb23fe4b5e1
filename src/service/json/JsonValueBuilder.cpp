#include "service/json/JsonValueBuilder.h"

#include "service/json/JsonError.h"

#include <cmath>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

namespace orvik::json
{

void JsonValueBuilder::Place(boost::json::value value)
{
    if (open_.empty())
        root_ = std::move(value);
    else
        pending_.push_back(Pending{open_.back().IsArray ? std::string() : key_, std::move(value)});
}

void JsonValueBuilder::Open(bool isArray)
{
    const bool inObject = !open_.empty() && !open_.back().IsArray;
    open_.push_back(OpenContainer{isArray, pending_.size(), inObject ? key_ : std::string()});
}

void JsonValueBuilder::Close()
{
    OpenContainer closing = std::move(open_.back());
    open_.pop_back();
    const auto first = pending_.begin() + static_cast<std::ptrdiff_t>(closing.First);
    const std::size_t count = pending_.size() - closing.First;
    boost::json::value container;
    if (closing.IsArray)
    {
        boost::json::array& array = container.emplace_array();
        array.reserve(count);
        for (auto member = first; member != pending_.end(); ++member)
            array.push_back(std::move(member->Value));
    }
    else
    {
        boost::json::object& object = container.emplace_object();
        object.reserve(count);
        // A key written twice keeps its first place and its last value.
        for (auto member = first; member != pending_.end(); ++member)
            object.insert_or_assign(member->Key, std::move(member->Value));
    }
    pending_.erase(first, pending_.end());
    if (open_.empty())
        root_ = std::move(container);
    else
        pending_.push_back(Pending{std::move(closing.Key), std::move(container)});
}

void JsonValueBuilder::StartObject()
{
    Open(false);
}

void JsonValueBuilder::EndObject()
{
    Close();
}

void JsonValueBuilder::StartArray()
{
    Open(true);
}

void JsonValueBuilder::EndArray()
{
    Close();
}

void JsonValueBuilder::Key(std::string_view name)
{
    key_.assign(name);
}

void JsonValueBuilder::String(std::string_view text)
{
    Place(boost::json::string(text));
}

void JsonValueBuilder::Int(std::int64_t value)
{
    Place(value);
}

void JsonValueBuilder::UInt(std::uint64_t value)
{
    Place(value);
}

void JsonValueBuilder::Double(double value)
{
    if (!std::isfinite(value))
        throw JsonError("JSON write error: a double that is not a finite number cannot be written");
    Place(value);
}

void JsonValueBuilder::Bool(bool value)
{
    Place(value);
}

void JsonValueBuilder::Null()
{
    Place(nullptr);
}

void JsonValueBuilder::Value(const boost::json::value& value)
{
    Place(value);
}

boost::json::value JsonValueBuilder::Take()
{
    open_.clear();
    pending_.clear();
    return std::exchange(root_, nullptr);
}

} // namespace orvik::json
