// The yardstick for the service's stdio throughput: reads standard input in large chunks and
// writes every line back with one write call of its own, as the service writes one response
// per request, and does nothing else.
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

#include <unistd.h>

namespace {

bool WriteAll(const char* data, std::size_t size)
{
    while (size > 0)
    {
        const ssize_t written = ::write(STDOUT_FILENO, data, size);
        if (written < 0)
        {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

} // namespace

int main()
{
    std::string pending;
    char chunk[64 * 1024];
    for (;;)
    {
        const ssize_t count = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        pending.append(chunk, static_cast<std::size_t>(count));
        std::size_t start = 0;
        for (;;)
        {
            const void* found = std::memchr(pending.data() + start, '\n', pending.size() - start);
            if (found == nullptr)
                break;
            const std::size_t end = static_cast<const char*>(found) - pending.data() + 1;
            if (!WriteAll(pending.data() + start, end - start))
                return 1;
            start = end;
        }
        pending.erase(0, start);
    }
    if (!pending.empty() && !WriteAll(pending.data(), pending.size()))
        return 1;
    return 0;
}
