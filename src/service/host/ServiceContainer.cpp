#include "service/host/ServiceContainer.h"

#include <stdexcept>
#include <string>

namespace orvik::service {

ServiceProvider::ServiceProvider(ServiceCollection collection) : collection_(std::move(collection))
{
}

ServiceProvider::~ServiceProvider() = default;

std::size_t ServiceProvider::Count(std::type_index type) const
{
    const auto it = collection_.registrations_.find(type);
    return it == collection_.registrations_.end() ? 0 : it->second.size();
}

std::shared_ptr<void> ServiceProvider::Resolve(std::type_index type, int index)
{
    const auto it = collection_.registrations_.find(type);
    if (it == collection_.registrations_.end() || it->second.empty())
        return nullptr;
    const auto& registration =
        index < 0 ? it->second.back() : it->second.at(static_cast<std::size_t>(index));

    // Recursive: a factory may ask for the services its object takes.
    std::lock_guard lock(mutex_);
    if (disposed_)
        throw std::logic_error("The service container has been disposed.");

    if (registration.lifetime == ServiceLifetime::Singleton)
    {
        if (const auto found = singletons_.find(&registration); found != singletons_.end())
            return found->second;
        auto instance = registration.create(*this);
        singletons_.emplace(&registration, instance);
        if (!registration.forwarded)
            created_.push_back({instance, &registration});
        return instance;
    }

    auto instance = registration.create(*this);
    created_.push_back({instance, &registration});
    return instance;
}

void ServiceProvider::ThrowMissing(const char* typeName)
{
    throw std::logic_error(std::string("No service is registered for ") + typeName);
}

boost::asio::awaitable<void> ServiceProvider::DisposeAsync()
{
    std::vector<Created> created;
    {
        std::lock_guard lock(mutex_);
        if (disposed_)
            co_return;
        disposed_ = true;
        created.swap(created_);
    }
    for (auto it = created.rbegin(); it != created.rend(); ++it)
        co_await it->registration->dispose(it->instance);
    std::lock_guard lock(mutex_);
    singletons_.clear();
}

} // namespace orvik::service
