#include "service/stdio/StandardStreams.h"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace orvik::service {

void ReserveStandardStreams()
{
    // Standard output is opened for reading only: responses nobody can receive must reach the
    // dispatcher as write failures, not vanish while the service goes on serving.
    const int modes[3] = {O_RDONLY, O_RDONLY, O_WRONLY};
    for (int fd = 0; fd < 3; ++fd)
    {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        const int standIn = ::open("/dev/null", modes[fd]);
        if (standIn < 0 || standIn == fd)
            continue;
        ::dup2(standIn, fd);
        ::close(standIn);
    }
}

void WriteStderrLine(std::string_view line)
{
    std::string text(line);
    text.push_back('\n');
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0)
    {
        const ssize_t written = ::write(STDERR_FILENO, data, left);
        if (written < 0)
        {
            if (errno == EINTR)
                continue;
            return;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
}

} // namespace orvik::service
