#include "service/runtime/SharedLibrary.h"

#include <dlfcn.h>

namespace orvik::runtime
{

SharedLibrary::SharedLibrary(const char* name)
    : library_(::dlopen(name, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE))
{
    if (library_ == nullptr)
    {
        const char* reason = ::dlerror();
        error_ = reason != nullptr ? reason : name;
    }
}

void* SharedLibrary::Find(const char* name) const noexcept
{
    return library_ != nullptr ? ::dlsym(library_, name) : nullptr;
}

} // namespace orvik::runtime
