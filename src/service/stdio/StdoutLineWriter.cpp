#include "service/stdio/StdoutLineWriter.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <string>
#include <thread>

#include <poll.h>
#include <pthread.h>
#include <sys/uio.h>
#include <unistd.h>


namespace orvik::service {

namespace {

// The descriptor may be in non-blocking mode without our doing: a terminal shares that flag
// between standard input (made non-blocking by the reactor) and standard output.
void AwaitWritable(int fd)
{
    pollfd watch{};
    watch.fd = fd;
    watch.events = POLLOUT;
    while (::poll(&watch, 1, -1) < 0)
    {
        if (errno != EINTR)
        {
            throw StreamWriteError(errno);
        }
    }
}

} // namespace

StreamWriteError::StreamWriteError(int errorNumber)
    : std::system_error(errorNumber, std::generic_category(), "Writing a line to the output stream failed")
{
}

// The writer thread and the lines waiting for it.
struct StdoutLineWriter::Background
{
    explicit Background(std::chrono::microseconds linger) : Linger(linger) {}

    const std::chrono::microseconds Linger;
    std::mutex mutex;
    std::condition_variable wake;     // the writer sleeps here
    std::condition_variable finished; // Flush waits here
    std::string pending;
    std::string batch;
    std::uint64_t queued = 0;
    std::uint64_t written = 0;
    bool sleeping = false;
    bool stop = false;
    std::size_t flushing = 0;
    int error = 0;
    std::thread thread;

    void Run(StdoutLineWriter& owner)
    {
        std::unique_lock lock(mutex);
        bool inRun = false;
        for (;;)
        {
            if (pending.empty())
            {
                if (stop)
                    return;
                if (inRun)
                {
                    // Answers come in runs when a client pipelines its requests. Looking again a
                    // moment later, unasked, spares the dispatcher a wake-up call per answer,
                    // which costs more than the answer itself.
                    inRun = false;
                    wake.wait_for(lock, Linger, [this] { return stop; });
                    continue;
                }
                sleeping = true;
                wake.wait(lock, [this] { return !pending.empty() || stop; });
                sleeping = false;
                continue;
            }
            // Only a batch of several lines shows a run. After a lone line the writer sleeps and
            // is woken by the next one: a client that sends its next request only once it has
            // read this answer would otherwise find that answer held for the whole look-again.
            inRun = queued - written > 1;
            batch.swap(pending);
            const std::uint64_t taken = queued;
            lock.unlock();
            int failure = 0;
            if (error == 0)
            {
                try
                {
                    const std::lock_guard write(owner.mutex_);
                    owner.WriteLocked(batch);
                }
                catch (const std::system_error& e)
                {
                    failure = e.code().value();
                }
            }
            batch.clear();
            lock.lock();
            const bool firstFailure = failure != 0 && error == 0;
            if (firstFailure)
                error = failure;
            written = taken;
            if (error != 0)
            {
                // The descriptor is broken: nothing more gets through, and whoever waits for
                // lines queued meanwhile is done waiting.
                pending.clear();
                written = queued;
            }
            if (flushing > 0)
                finished.notify_all();
            if (firstFailure)
            {
                owner.failure_.store(failure);
                lock.unlock();
                try
                {
                    owner.failed_.Cancel();
                }
                catch (...)
                {
                    // A waiter's own failure is its business; the error stays recorded.
                }
                lock.lock();
            }
        }
    }

};

StdoutLineWriter::StdoutLineWriter(int fd, std::chrono::microseconds linger) : fd_(fd), linger_(linger)
{
}

StdoutLineWriter::~StdoutLineWriter()
{
    if (started_.load() == nullptr)
        return;
    {
        const std::lock_guard lock(background_->mutex);
        background_->stop = true;
    }
    background_->wake.notify_one();
    background_->thread.join();
}

void StdoutLineWriter::WriteLine(std::string_view text)
{
    if (started_.load(std::memory_order_acquire) != nullptr)
        Flush();
    static const char newline = '\n';
    std::lock_guard lock(mutex_);
    if (text.empty())
    {
        WriteLocked(std::string_view(&newline, 1));
        return;
    }
    iovec parts[2] = {
        {const_cast<char*>(text.data()), text.size()},
        {const_cast<char*>(&newline), 1},
    };
    iovec* next = parts;
    int remaining = 2;
    while (remaining > 0)
    {
        const ssize_t written = ::writev(fd_, next, remaining);
        if (written < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK)
            {
                AwaitWritable(fd_);
                continue;
            }
            throw StreamWriteError(errno);
        }
        auto left = static_cast<std::size_t>(written);
        while (remaining > 0 && left >= next->iov_len)
        {
            left -= next->iov_len;
            ++next;
            --remaining;
        }
        if (remaining > 0)
        {
            next->iov_base = static_cast<char*>(next->iov_base) + left;
            next->iov_len -= left;
        }
    }
}

void StdoutLineWriter::WriteLocked(std::string_view data)
{
    while (!data.empty())
    {
        const ssize_t written = ::write(fd_, data.data(), data.size());
        if (written < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK)
            {
                AwaitWritable(fd_);
                continue;
            }
            throw StreamWriteError(errno);
        }
        data.remove_prefix(static_cast<std::size_t>(written));
    }
}

StdoutLineWriter::Background& StdoutLineWriter::StartBackground()
{
    const std::lock_guard lock(startMutex_);
    if (!background_)
    {
        auto background = std::make_unique<Background>(linger_);
        background->thread = std::thread([this, state = background.get()] {
            ::pthread_setname_np(::pthread_self(), "orvik-stdout");
            state->Run(*this);
        });
        background_ = std::move(background);
        started_.store(background_.get(), std::memory_order_release);
    }
    return *background_;
}

void StdoutLineWriter::QueueLine(std::string_view text)
{
    Background* started = started_.load(std::memory_order_acquire);
    Background& background = started != nullptr ? *started : StartBackground();
    bool wake = false;
    {
        std::unique_lock lock(background.mutex);
        while (background.pending.size() > QueueCapacity && background.error == 0)
        {
            ++background.flushing;
            background.finished.wait(lock);
            --background.flushing;
        }
        if (background.error != 0)
            throw StreamWriteError(background.error);
        background.pending.append(text);
        background.pending.push_back('\n');
        ++background.queued;
        wake = background.sleeping;
    }
    if (wake)
        background.wake.notify_one();
}

void StdoutLineWriter::Flush()
{
    Background* started = started_.load(std::memory_order_acquire);
    if (started == nullptr)
        return;
    Background& background = *started;
    std::unique_lock lock(background.mutex);
    const std::uint64_t target = background.queued;
    ++background.flushing;
    background.finished.wait(lock, [&] { return background.written >= target || background.stop; });
    --background.flushing;
    if (background.error != 0)
        throw StreamWriteError(background.error);
}

void StdoutLineWriter::ThrowIfFailed() const
{
    if (const int error = failure_.load(); error != 0)
        throw StreamWriteError(error);
}

void IgnoreSigpipe()
{
    struct sigaction action
    {
    };
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, nullptr);
}

} // namespace orvik::service
