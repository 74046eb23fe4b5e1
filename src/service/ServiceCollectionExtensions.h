#pragma once

#include "service/QuorvexOrvikOptions.h"
#include "service/ServiceContainer.h"

#include <functional>

namespace orvik::service {

struct ServiceCollectionExtensions
{
    // Registers the core services with their lifetimes and creates the options record; the
    // callback, when given, may change the switches before anything reads them.
    static ServiceCollection& AddQuorvexOrvikCore(ServiceCollection& services,
                                                  const std::function<void(QuorvexOrvikOptions&)>& configure = {});
};

} // namespace orvik::service
