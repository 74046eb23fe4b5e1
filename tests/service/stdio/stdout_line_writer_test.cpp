#include "service/stdio/StdoutLineWriter.h"

#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using orvik::service::StdoutLineWriter;
using orvik::service::StreamWriteError;

struct WriterPipe
{
    WriterPipe()
    {
        if (::pipe2(fds, O_CLOEXEC) != 0)
        {
            throw std::runtime_error("pipe failed");
        }
    }
    ~WriterPipe()
    {
        for (int fd : fds)
        {
            if (fd >= 0)
            {
                ::close(fd);
            }
        }
    }
    int fds[2] = {-1, -1};
};

// Drains the read end on a thread until the write end is closed.
class Drain
{
public:
    explicit Drain(int fd)
        : thread_(
              [this, fd]
              {
                  char buffer[65536];
                  for (;;)
                  {
                      const ssize_t n = ::read(fd, buffer, sizeof buffer);
                      if (n <= 0)
                      {
                          return;
                      }
                      text_.append(buffer, static_cast<std::size_t>(n));
                  }
              })
    {
    }
    std::string Finish()
    {
        thread_.join();
        return text_;
    }

private:
    std::string text_;
    std::thread thread_;
};

std::vector<std::string> SplitLf(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t from = 0;
    for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', from))
    {
        lines.push_back(text.substr(from, at - from));
        from = at + 1;
    }
    EXPECT_EQ(from, text.size()) << "output does not end with a whole line";
    return lines;
}

// Lines far above the pipe's capacity force partial writes; none may be split by another.
TEST(StdoutLineWriter, ConcurrentWritersProduceWholeLines)
{
    constexpr int kThreads = 4;
    constexpr int kLinesEach = 40;
    auto lineOf = [](int thread, int index)
    {
        const std::size_t length = index % 3 == 0 ? 150000 : 10 + index;
        return "t" + std::to_string(thread) + ":" + std::to_string(index) + ":" +
               std::string(length, static_cast<char>('a' + thread));
    };

    WriterPipe pipe;
    Drain drain(pipe.fds[0]);
    {
        StdoutLineWriter writer(pipe.fds[1]);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
        {
            threads.emplace_back(
                [&, t]
                {
                    for (int i = 0; i < kLinesEach; ++i)
                    {
                        writer.WriteLine(lineOf(t, i));
                    }
                });
        }
        for (auto& thread : threads)
        {
            thread.join();
        }
    }
    ::close(pipe.fds[1]);
    pipe.fds[1] = -1;

    std::map<int, int> nextIndex;
    for (const auto& line : SplitLf(drain.Finish()))
    {
        const int thread = line.at(1) - '0';
        ASSERT_TRUE(thread >= 0 && thread < kThreads) << line.substr(0, 20);
        ASSERT_EQ(line, lineOf(thread, nextIndex[thread]));
        ++nextIndex[thread];
    }
    for (int t = 0; t < kThreads; ++t)
    {
        EXPECT_EQ(nextIndex[t], kLinesEach);
    }
}

// A terminal shares non-blocking mode between standard input and output.
TEST(StdoutLineWriter, WaitsOnANonBlockingDescriptor)
{
    WriterPipe pipe;
    ASSERT_EQ(::fcntl(pipe.fds[1], F_SETFL, ::fcntl(pipe.fds[1], F_GETFL) | O_NONBLOCK), 0);
    const std::string big(1 << 20, 'z');
    Drain drain(pipe.fds[0]);
    {
        StdoutLineWriter writer(pipe.fds[1]);
        writer.WriteLine(big);
        writer.WriteLine("");
        writer.WriteLine("{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":null}");
    }
    ::close(pipe.fds[1]);
    pipe.fds[1] = -1;
    EXPECT_EQ(SplitLf(drain.Finish()),
              (std::vector<std::string>{big, "", "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":null}"}));
}

TEST(StdoutLineWriter, GoneReaderIsAStreamWriteErrorWithEpipe)
{
    orvik::service::IgnoreSigpipe();
    WriterPipe pipe;
    ::close(pipe.fds[0]);
    pipe.fds[0] = -1;
    StdoutLineWriter writer(pipe.fds[1]);
    try
    {
        writer.WriteLine("{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":null}");
        ADD_FAILURE() << "write to a pipe without reader succeeded";
    }
    catch (const StreamWriteError& error)
    {
        EXPECT_EQ(error.code().value(), EPIPE);
        const std::runtime_error& asRuntimeError = error;
        EXPECT_NE(std::string(asRuntimeError.what()).find("Broken pipe"), std::string::npos)
            << asRuntimeError.what();
    }
}

// Queued lines and lines written directly keep the order in which they were given.
TEST(StdoutLineWriter, QueuedAndDirectLinesKeepTheirOrder)
{
    WriterPipe pipe;
    Drain drain(pipe.fds[0]);
    std::vector<std::string> expected;
    {
        StdoutLineWriter writer(pipe.fds[1]);
        for (int i = 0; i < 2000; ++i)
        {
            expected.push_back("line " + std::to_string(i) + std::string(static_cast<std::size_t>(i % 50), 'x'));
            if (i % 500 == 499)
                writer.WriteLine(expected.back());
            else
                writer.QueueLine(expected.back());
        }
        writer.Flush();
    }
    ::close(pipe.fds[1]);
    pipe.fds[1] = -1;
    EXPECT_EQ(SplitLf(drain.Finish()), expected);
}

// Nobody waits on a queued line, so its failure must reach whoever waits for the next request:
// the failed token fires, and every later line fails at once.
TEST(StdoutLineWriter, GoneReaderFailsTheQueueAndFiresTheFailedToken)
{
    orvik::service::IgnoreSigpipe();
    WriterPipe pipe;
    ::close(pipe.fds[0]);
    pipe.fds[0] = -1;
    StdoutLineWriter writer(pipe.fds[1]);
    std::promise<void> fired;
    auto registration = writer.FailedToken().Register([&fired] { fired.set_value(); });
    EXPECT_NO_THROW(writer.ThrowIfFailed());

    writer.QueueLine("{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":null}");

    ASSERT_EQ(fired.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "the failed write was not reported";
    try
    {
        writer.ThrowIfFailed();
        ADD_FAILURE() << "no failure recorded";
    }
    catch (const StreamWriteError& error)
    {
        EXPECT_EQ(error.code().value(), EPIPE);
    }
    EXPECT_THROW(writer.QueueLine("next"), StreamWriteError);
    EXPECT_THROW(writer.Flush(), StreamWriteError);
}

// The next line from the read end, or none when it did not come within the deadline.
std::optional<std::string> ReadLineWithin(int fd, std::chrono::milliseconds deadline)
{
    std::string line;
    const auto until = std::chrono::steady_clock::now() + deadline;
    for (;;)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd ready{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0)
            return std::nullopt;
        char c = 0;
        if (::read(fd, &c, 1) != 1)
            return std::nullopt;
        if (c == '\n')
            return line;
        line.push_back(c);
    }
}

// A client that sends its next request only once it has read the answer to the last one: each
// answer is a lone line, and none may wait for the writer's look-again after the line before
// (an hour here, so that waiting for it cannot pass unseen).
TEST(StdoutLineWriter, ALoneLineAfterAnotherIsWrittenWithoutWaitingForTheLookAgain)
{
    Pipe pipe;
    StdoutLineWriter writer(pipe.fds[1], std::chrono::hours(1));
    for (int i = 0; i < 5; ++i)
    {
        const std::string answer = "answer " + std::to_string(i);
        writer.QueueLine(answer);
        EXPECT_EQ(ReadLineWithin(pipe.fds[0], std::chrono::seconds(10)), answer)
            << "answer " << i << " was not written within 10 s";
    }
}

} // namespace
