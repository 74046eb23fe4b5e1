#include "service/json/JsonValueBuilder.h"

#include "service/json/JsonError.h"

#include <cmath>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

namespace orvik::json
{

boost::json::value& JsonValueBuilder::Place(boost::json::value value)
{
    if (open_.empty())
    {
        root_ = std::move(value);
        return root_;
    }
    boost::json::value& container = *open_.back();
    if (auto* array = container.if_array())
    {
        array->push_back(std::move(value));
        return array->back();
    }
    auto& object = container.get_object();
    return object.insert_or_assign(key_, std::move(value)).first->value();
}

void JsonValueBuilder::StartObject()
{
    open_.push_back(&Place(boost::json::object()));
}

void JsonValueBuilder::EndObject()
{
    open_.pop_back();
}

void JsonValueBuilder::StartArray()
{
    open_.push_back(&Place(boost::json::array()));
}

void JsonValueBuilder::EndArray()
{
    open_.pop_back();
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
    return std::exchange(root_, nullptr);
}

} // namespace orvik::json
