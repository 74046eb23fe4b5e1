// Counts every throw of the process: this definition of the runtime's throw entry comes first in
// the executable, counts, and hands on to the next one (the sanitizer's or the C++ runtime's).
// The file must itself throw nothing: the compiler's own declaration of the entry would clash.
#include "support/ThrowCounter.h"

#include <atomic>
#include <cstdlib>
#include <typeinfo>

#include <dlfcn.h>

namespace
{
std::atomic<long> thrown{0};

using ThrowEntry = void (*)(void*, std::type_info*, void (*)(void*));

ThrowEntry NextThrowEntry()
{
    static const auto next = reinterpret_cast<ThrowEntry>(::dlsym(RTLD_NEXT, "__cxa_throw"));
    if (next == nullptr)
        std::abort();
    return next;
}
} // namespace

extern "C" [[noreturn]] void __cxa_throw(void* object, std::type_info* type, void (*destructor)(void*))
{
    thrown.fetch_add(1, std::memory_order_relaxed);
    NextThrowEntry()(object, type, destructor);
    __builtin_unreachable();
}

namespace orvik::test
{
long ThrownSoFar()
{
    return thrown.load(std::memory_order_relaxed);
}
} // namespace orvik::test
