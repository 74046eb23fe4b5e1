#pragma once

#include <utility>

#include <unistd.h>

namespace orvik::runtime {

// Owns a descriptor and closes it on every path out; a failed close is reported only where the
// caller asks for it through Close.
class FileDescriptor
{
public:
    explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
    ~FileDescriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int Get() const noexcept { return fd_; }

    // A close that fails can mean the data never reached the disk (NFS reports write errors here).
    int Close() noexcept { return ::close(std::exchange(fd_, -1)); }

private:
    int fd_;
};

} // namespace orvik::runtime
