#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace orvik::service {

// A service that holds resources to release when the container is disposed.
class IDisposable
{
public:
    virtual ~IDisposable() = default;
    virtual void Dispose() = 0;
};

// A service whose release needs to wait (sockets to close, tasks to end).
class IAsyncDisposable
{
public:
    virtual ~IAsyncDisposable() = default;
    virtual boost::asio::awaitable<void> DisposeAsync() = 0;
};

enum class ServiceLifetime
{
    Singleton,  // one instance per container, created on first request
    PerRequest, // a new instance for every request
};

class ServiceProvider;

// The registrations of the process's services: what to create and with which lifetime.
// Registering records a factory only; nothing is created until the provider is asked.
// Several registrations of one service type form an ordered set (GetAll returns them in
// registration order); Get returns the last one registered.
class ServiceCollection
{
public:
    template <class T>
    using Factory = std::function<std::shared_ptr<T>(ServiceProvider&)>;

    template <class T>
    ServiceCollection& AddSingleton(Factory<T> factory)
    {
        return Add<T>(ServiceLifetime::Singleton, std::move(factory));
    }

    template <class T>
    ServiceCollection& AddSingletonInstance(std::shared_ptr<T> instance)
    {
        return Add<T>(ServiceLifetime::Singleton, [instance](ServiceProvider&) { return instance; });
    }

    template <class T>
    ServiceCollection& AddPerRequest(Factory<T> factory)
    {
        return Add<T>(ServiceLifetime::PerRequest, std::move(factory));
    }

    // Registers `Interface` as the very same object that is registered as `Implementation`
    // (so asking by class and by interface gives one instance).
    template <class Interface, class Implementation>
    ServiceCollection& AddForwarded();

    template <class T>
    bool Contains() const
    {
        return registrations_.contains(std::type_index(typeid(T)));
    }

private:
    friend class ServiceProvider;

    struct Registration
    {
        ServiceLifetime lifetime;
        // Creates the instance; type-erased to shared_ptr<void> holding a T.
        std::function<std::shared_ptr<void>(ServiceProvider&)> create;
        // Calls Dispose/DisposeAsync on an instance created by `create`, when T has one.
        std::function<boost::asio::awaitable<void>(const std::shared_ptr<void>&)> dispose;
        // Forwarded registrations resolve through another type's registration.
        bool forwarded = false;
    };

    template <class T>
    ServiceCollection& Add(ServiceLifetime lifetime, Factory<T> factory);

    std::unordered_map<std::type_index, std::vector<Registration>> registrations_;
};

// Hands out the registered services. Singletons are created on first request and kept until
// DisposeAsync; per-request services are created anew for each request, and the provider
// keeps them too so that they are disposed with it. Safe to use from any thread.
class ServiceProvider
{
public:
    explicit ServiceProvider(ServiceCollection collection);
    ~ServiceProvider();

    ServiceProvider(const ServiceProvider&) = delete;
    ServiceProvider& operator=(const ServiceProvider&) = delete;

    // The service of type T (the last registration of T), or null when none is registered.
    template <class T>
    std::shared_ptr<T> Get()
    {
        return std::static_pointer_cast<T>(Resolve(std::type_index(typeid(T)), -1));
    }

    // The service of type T, failing with a std::logic_error when none is registered.
    template <class T>
    std::shared_ptr<T> GetRequired();

    // Every registration of T, in registration order.
    template <class T>
    std::vector<std::shared_ptr<T>> GetAll();

    // Disposes every created service that holds resources, the most recently created first,
    // then releases them all. Later requests fail.
    boost::asio::awaitable<void> DisposeAsync();

private:
    std::shared_ptr<void> Resolve(std::type_index type, int index);
    std::size_t Count(std::type_index type) const;
    [[noreturn]] static void ThrowMissing(const char* typeName);

    struct Created
    {
        std::shared_ptr<void> instance;
        const ServiceCollection::Registration* registration;
    };

    ServiceCollection collection_;
    std::recursive_mutex mutex_;
    // Singletons by (type, registration index).
    std::unordered_map<const ServiceCollection::Registration*, std::shared_ptr<void>> singletons_;
    std::vector<Created> created_;
    bool disposed_ = false;
};

// ---- implementation of the templates ----

template <class T>
ServiceCollection& ServiceCollection::Add(ServiceLifetime lifetime, Factory<T> factory)
{
    Registration registration;
    registration.lifetime = lifetime;
    registration.create = [factory = std::move(factory)](ServiceProvider& provider) -> std::shared_ptr<void> {
        return factory(provider);
    };
    registration.dispose = [](const std::shared_ptr<void>& instance) -> boost::asio::awaitable<void> {
        auto* typed = static_cast<T*>(instance.get());
        // Registered by interface, the object may still hold resources: ask the object.
        if constexpr (std::is_polymorphic_v<T>)
        {
            if (auto* asyncDisposable = dynamic_cast<IAsyncDisposable*>(typed))
                co_await asyncDisposable->DisposeAsync();
            else if (auto* disposable = dynamic_cast<IDisposable*>(typed))
                disposable->Dispose();
        }
        co_return;
    };
    registrations_[std::type_index(typeid(T))].push_back(std::move(registration));
    return *this;
}

template <class Interface, class Implementation>
ServiceCollection& ServiceCollection::AddForwarded()
{
    static_assert(std::is_base_of_v<Interface, Implementation>);
    Registration registration;
    registration.lifetime = ServiceLifetime::Singleton;
    registration.forwarded = true;
    registration.create = [](ServiceProvider& provider) -> std::shared_ptr<void> {
        std::shared_ptr<Interface> asInterface = provider.GetRequired<Implementation>();
        return asInterface;
    };
    registrations_[std::type_index(typeid(Interface))].push_back(std::move(registration));
    return *this;
}

template <class T>
std::shared_ptr<T> ServiceProvider::GetRequired()
{
    auto service = Get<T>();
    if (!service)
        ThrowMissing(typeid(T).name());
    return service;
}

template <class T>
std::vector<std::shared_ptr<T>> ServiceProvider::GetAll()
{
    const std::type_index type(typeid(T));
    std::vector<std::shared_ptr<T>> all;
    const std::size_t count = Count(type);
    all.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        all.push_back(std::static_pointer_cast<T>(Resolve(type, static_cast<int>(i))));
    return all;
}

} // namespace orvik::service
