#include "service/stdio/StdinLineReader.h"

#include <cstdlib>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

namespace {

namespace asio = boost::asio;
using orvik::service::StdinLineReader;

struct Pipe
{
    Pipe()
    {
        if (::pipe2(fds, O_CLOEXEC) != 0)
        {
            throw std::runtime_error("pipe failed");
        }
    }
    ~Pipe()
    {
        CloseRead();
        CloseWrite();
    }
    void CloseRead()
    {
        if (fds[0] >= 0)
        {
            ::close(fds[0]);
            fds[0] = -1;
        }
    }
    void CloseWrite()
    {
        if (fds[1] >= 0)
        {
            ::close(fds[1]);
            fds[1] = -1;
        }
    }
    int fds[2] = {-1, -1};
};

void WriteAll(int fd, std::string_view bytes)
{
    while (!bytes.empty())
    {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        ASSERT_GT(n, 0);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::optional<std::string> ReadLine(asio::io_context& context, StdinLineReader& reader)
{
    std::optional<std::string> result;
    std::exception_ptr failure;
    bool done = false;
    asio::co_spawn(context, reader.ReadLineAsync(),
                   [&](std::exception_ptr e, std::optional<std::string> line)
                   {
                       failure = e;
                       result = std::move(line);
                       done = true;
                   });
    context.restart();
    while (!done && context.run_one() > 0)
    {
    }
    EXPECT_TRUE(done);
    if (failure)
    {
        std::rethrow_exception(failure);
    }
    return result;
}

std::vector<std::string> ReadAllLines(asio::io_context& context, StdinLineReader& reader)
{
    std::vector<std::string> lines;
    while (auto line = ReadLine(context, reader))
    {
        lines.push_back(*line);
    }
    return lines;
}

TEST(StdinLineReader, ReadsLinesFromAPipeUntilTheWriterCloses)
{
    Pipe pipe;
    const int flagsBefore = ::fcntl(pipe.fds[0], F_GETFL);
    // UTF-16 LE with its mark, written in small uneven pieces from another thread.
    std::string bytes = "\xFF\xFE";
    for (char c : std::string("{\"a\":1}\r\n{\"b\":2}\n\nlast"))
    {
        bytes += c;
        bytes += '\0';
    }
    std::thread writer(
        [&]
        {
            for (std::size_t at = 0; at < bytes.size(); at += 3)
            {
                WriteAll(pipe.fds[1], std::string_view(bytes).substr(at, 3));
            }
            pipe.CloseWrite();
        });
    {
        asio::io_context context;
        StdinLineReader reader(context.get_executor(), pipe.fds[0]);
        EXPECT_EQ(ReadAllLines(context, reader),
                  (std::vector<std::string>{"{\"a\":1}", "{\"b\":2}", "", "last"}));
        EXPECT_EQ(ReadLine(context, reader), std::nullopt);
    }
    writer.join();
    EXPECT_EQ(::fcntl(pipe.fds[0], F_GETFL), flagsBefore);
}

// A pseudo-terminal in canonical mode: lines arrive as typed, Ctrl-D at the start of a line ends
// the input, and the shared file status flags are left as they were.
TEST(StdinLineReader, ReadsATerminal)
{
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0)
    {
        GTEST_SKIP() << "no pseudo-terminals here";
    }
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(terminal, 0);
    const int flagsBefore = ::fcntl(terminal, F_GETFL);
    {
        asio::io_context context;
        StdinLineReader reader(context.get_executor(), terminal);
        WriteAll(master, "{\"a\":1}\n");
        EXPECT_EQ(ReadLine(context, reader), "{\"a\":1}");
        WriteAll(master, "{\"b\":2}\r\x04");
        EXPECT_EQ(ReadLine(context, reader), "{\"b\":2}");
        EXPECT_EQ(ReadLine(context, reader), std::nullopt);
    }
    EXPECT_EQ(::fcntl(terminal, F_GETFL), flagsBefore);
    ::close(terminal);
    ::close(master);
}

TEST(StdinLineReader, ReadsARegularFile)
{
    std::string path = testing::TempDir() + "stdin_line_reader_XXXXXX";
    const int fd = ::mkstemp(path.data());
    ASSERT_GE(fd, 0);
    ::unlink(path.c_str());
    WriteAll(fd, "\xEF\xBB\xBF{\"a\":1}\r\n{\"b\":2}");
    ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);

    asio::io_context context;
    StdinLineReader reader(context.get_executor(), fd);
    EXPECT_EQ(ReadAllLines(context, reader), (std::vector<std::string>{"{\"a\":1}", "{\"b\":2}"}));
    ::close(fd);
}

TEST(StdinLineReader, DevNullIsAnEmptyInput)
{
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    asio::io_context context;
    StdinLineReader reader(context.get_executor(), fd);
    EXPECT_EQ(ReadLine(context, reader), std::nullopt);
    ::close(fd);
}

TEST(StdinLineReader, ReadFailureIsPassedOn)
{
    const int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    asio::io_context context;
    StdinLineReader reader(context.get_executor(), fd);
    try
    {
        ReadLine(context, reader);
        ADD_FAILURE() << "reading a directory succeeded";
    }
    catch (const boost::system::system_error& error)
    {
        EXPECT_EQ(error.code().value(), EISDIR);
    }
    ::close(fd);
}

TEST(StdinLineReader, PendingPipeReadIsCancelledWithoutLosingInput)
{
    Pipe pipe;
    asio::io_context context;
    StdinLineReader reader(context.get_executor(), pipe.fds[0]);

    asio::cancellation_signal signal;
    std::exception_ptr failure;
    bool done = false;
    asio::co_spawn(context, reader.ReadLineAsync(),
                   asio::bind_cancellation_slot(signal.slot(),
                                                [&](std::exception_ptr e, std::optional<std::string>)
                                                {
                                                    failure = e;
                                                    done = true;
                                                }));
    context.poll();
    ASSERT_FALSE(done);
    signal.emit(asio::cancellation_type::terminal);
    while (!done && context.run_one() > 0)
    {
    }
    ASSERT_TRUE(done);
    ASSERT_TRUE(failure);
    try
    {
        std::rethrow_exception(failure);
    }
    catch (const boost::system::system_error& error)
    {
        EXPECT_EQ(error.code(), asio::error::operation_aborted);
    }

    WriteAll(pipe.fds[1], "after\n");
    pipe.CloseWrite();
    EXPECT_EQ(ReadAllLines(context, reader), std::vector<std::string>{"after"});
}

} // namespace

// Lines taken without waiting and lines read asynchronously come from one sequence: nothing is
// skipped or given twice, and only a read moves on to new input.
TEST(StdinLineReader, BufferedLinesComeInOrderWithoutReading)
{
    Pipe pipe;
    WriteAll(pipe.fds[1], "one\r\ntwo\nthree\r");
    asio::io_context context;
    StdinLineReader reader(context.get_executor(), pipe.fds[0]);
    EXPECT_EQ(reader.TryReadBufferedLine(), std::nullopt); // nothing has been read yet
    EXPECT_EQ(ReadLine(context, reader), "one");
    EXPECT_EQ(reader.TryReadBufferedLine(), "two");
    EXPECT_EQ(reader.TryReadBufferedLine(), "three");
    EXPECT_EQ(reader.TryReadBufferedLine(), std::nullopt);
    // The CR ended "three"; an LF arriving in the next chunk belongs to it.
    WriteAll(pipe.fds[1], "\nfour\nfive");
    pipe.CloseWrite();
    EXPECT_EQ(ReadLine(context, reader), "four");
    EXPECT_EQ(reader.TryReadBufferedLine(), std::nullopt); // "five" is unterminated until the end
    EXPECT_EQ(ReadLine(context, reader), "five");
    EXPECT_EQ(reader.TryReadBufferedLine(), std::nullopt);
    EXPECT_EQ(ReadLine(context, reader), std::nullopt);
}
