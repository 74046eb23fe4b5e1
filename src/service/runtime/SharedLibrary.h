#pragma once

#include <string>

namespace orvik::runtime
{

// A shared library loaded on first use rather than at start: starting the process then costs
// nothing for the libraries most runs never need. A library once loaded is never unloaded, as
// its objects (documents, connections, threads) may outlive any one user.
class SharedLibrary
{
public:
    // Loads `name`; on failure `library` stays null and `error` holds the loader's reason.
    explicit SharedLibrary(const char* name);

    bool Loaded() const noexcept { return library_ != nullptr; }
    const std::string& Error() const noexcept { return error_; }

    // The address of `name`, or null when the library lacks it.
    void* Find(const char* name) const noexcept;

    // Sets `target` to the function `name`; false when the library lacks it.
    template <class Function> bool Resolve(const char* name, Function& target) const noexcept
    {
        // dlsym gives data pointers; POSIX guarantees they convert to function pointers.
        target = reinterpret_cast<Function>(Find(name));
        return target != nullptr;
    }

private:
    void* library_ = nullptr;
    std::string error_;
};

} // namespace orvik::runtime
