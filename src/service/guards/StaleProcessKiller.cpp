#include "service/guards/StaleProcessKiller.h"

#include "service/stdio/StandardStreams.h"

#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <csignal>
#include <string>
#include <system_error>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace orvik::service
{
namespace
{

// Through syscall(): the C library's wrappers are missing from older releases and its header lacks
// C++ linkage in some.
int OpenPidfd(std::int32_t pid)
{
    return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0U));
}

int SendSignal(int pidfd, int signal)
{
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0U));
}

std::string_view FileName(std::string_view path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::optional<std::string> ReadSmallFile(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::string text;
    char buffer[4096];
    for (;;)
    {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
        {
            ::close(fd);
            if (got < 0)
                return std::nullopt;
            return text;
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

std::optional<std::string> ReadLink(const std::string& path, int& error)
{
    std::string target(4096, '\0');
    const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
    if (length < 0)
    {
        error = errno;
        return std::nullopt;
    }
    target.resize(static_cast<std::size_t>(length));
    return target;
}

// The fields of /proc/<pid>/stat that tell which process holds the id and whether it still runs.
struct ProcessStat
{
    std::string Comm;
    char State = '?';
    // Clock ticks after boot; with the id it names one process for the life of the machine.
    std::string StartTime;
};

std::optional<ProcessStat> ReadProcessStat(std::int32_t pid)
{
    const std::optional<std::string> text = ReadSmallFile("/proc/" + std::to_string(pid) + "/stat");
    if (!text)
        return std::nullopt;
    // The task name may itself hold ") ", so it ends at the last parenthesis.
    const std::size_t open = text->find('(');
    const std::size_t close = text->rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open)
        return std::nullopt;
    ProcessStat stat;
    stat.Comm = text->substr(open + 1, close - open - 1);
    // After the name: state (field 3) ... starttime (field 22).
    std::vector<std::string_view> fields;
    std::string_view rest = std::string_view(*text).substr(close + 1);
    while (!rest.empty())
    {
        const std::size_t start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos)
            break;
        rest.remove_prefix(start);
        const std::size_t end = std::min(rest.find(' '), rest.size());
        fields.push_back(rest.substr(0, end));
        rest.remove_prefix(end);
    }
    constexpr std::size_t StateIndex = 0;
    constexpr std::size_t StartTimeIndex = 22 - 3;
    if (fields.size() <= StartTimeIndex || fields[StateIndex].empty())
        return std::nullopt;
    stat.State = fields[StateIndex][0];
    stat.StartTime = std::string(fields[StartTimeIndex]);
    return stat;
}

bool HasEnded(const ProcessStat& stat)
{
    return stat.State == 'Z' || stat.State == 'X' || stat.State == 'x';
}

class ProcfsProcessHandle final : public IProcessHandle
{
public:
    ProcfsProcessHandle(std::int32_t pid, int pidfd, std::string startTime)
        : pid_(pid), pidfd_(pidfd), startTime_(std::move(startTime))
    {
    }
    ProcfsProcessHandle(const ProcfsProcessHandle&) = delete;
    ProcfsProcessHandle& operator=(const ProcfsProcessHandle&) = delete;
    ~ProcfsProcessHandle() override
    {
        if (pidfd_ >= 0)
            ::close(pidfd_);
    }

    std::int32_t Id() const override { return pid_; }

    void Kill() override
    {
        int result = 0;
        if (pidfd_ >= 0)
        {
            result = SendSignal(pidfd_, SIGKILL);
        }
        else
        {
            // Without pidfds a reuse of the id between this check and the kill stays possible.
            if (!IsStillSameProcess())
                return;
            result = ::kill(pid_, SIGKILL);
        }
        if (result != 0 && errno != ESRCH)
            throw std::system_error(errno, std::generic_category());
    }

    bool WaitForExit(std::chrono::steady_clock::time_point deadline) override
    {
        using namespace std::chrono;
        for (;;)
        {
            const auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
            if (pidfd_ >= 0)
            {
                pollfd entry{pidfd_, POLLIN, 0};
                const int ready =
                    ::poll(&entry, 1, static_cast<int>(std::max<milliseconds::rep>(left.count(), 0)));
                if (ready > 0)
                    return true;
                if (ready < 0 && errno == EINTR)
                    continue;
                if (ready < 0)
                    return !IsStillSameProcess();
            }
            else if (!IsStillSameProcess())
            {
                return true;
            }
            if (steady_clock::now() >= deadline)
                return false;
            if (pidfd_ < 0)
                std::this_thread::sleep_for(std::min<steady_clock::duration>(milliseconds(20), left));
        }
    }

private:
    bool IsStillSameProcess() const
    {
        const std::optional<ProcessStat> stat = ReadProcessStat(pid_);
        return stat && !HasEnded(*stat) && stat->StartTime == startTime_;
    }

    std::int32_t pid_;
    int pidfd_;
    std::string startTime_;
};

std::optional<std::int32_t> ParsePid(std::string_view entry)
{
    if (entry.empty() || entry.size() > 9 ||
        !std::all_of(entry.begin(), entry.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return static_cast<std::int32_t>(std::stol(std::string(entry)));
}

std::optional<std::string> ReadArgv0(std::int32_t pid)
{
    const std::optional<std::string> cmdline = ReadSmallFile("/proc/" + std::to_string(pid) + "/cmdline");
    if (!cmdline || cmdline->empty())
        return std::nullopt;
    return std::string(cmdline->c_str());
}

// Whether /proc/<pid>/comm holds the name as the kernel keeps it (cut to 15 bytes).
bool HasTaskName(int procFd, std::int32_t pid, std::string_view name)
{
    constexpr std::size_t CommLength = 15;
    char path[32];
    const int pathLength = std::snprintf(path, sizeof path, "%d/comm", static_cast<int>(pid));
    if (pathLength <= 0 || static_cast<std::size_t>(pathLength) >= sizeof path)
        return false;
    const int fd = ::openat(procFd, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char comm[64];
    ssize_t got;
    do
        got = ::read(fd, comm, sizeof comm);
    while (got < 0 && errno == EINTR);
    ::close(fd);
    if (got <= 0)
        return false;
    std::string_view text(comm, static_cast<std::size_t>(got));
    if (text.ends_with('\n'))
        text.remove_suffix(1);
    return text == name.substr(0, CommLength);
}

bool IsNamedAndRunning(std::int32_t pid, std::string_view name, const ProcessStat& stat)
{
    if (HasEnded(stat))
        return false;
    ProcessNameEvidence evidence;
    evidence.Comm = stat.Comm;
    int exeError = 0;
    evidence.ExePath = ReadLink("/proc/" + std::to_string(pid) + "/exe", exeError);
    // Only another user's process hides its executable; one without any is a kernel thread or
    // is exiting, and its task name alone would match longer names too.
    if (!evidence.ExePath && exeError != EACCES && exeError != EPERM)
        return false;
    evidence.Argv0 = ReadArgv0(pid);
    return IsProcessNamed(evidence, name);
}

} // namespace

bool IsProcessNamed(const ProcessNameEvidence& evidence, std::string_view name)
{
    constexpr std::size_t CommLength = 15;
    if (evidence.Comm != name.substr(0, CommLength))
        return false;
    if (evidence.ExePath)
    {
        // An instance whose executable was replaced on disk (an application update) is the very
        // stale instance the cleanup is for.
        constexpr std::string_view Deleted = " (deleted)";
        std::string_view path = *evidence.ExePath;
        if (path.size() > Deleted.size() && path.substr(path.size() - Deleted.size()) == Deleted)
            path.remove_suffix(Deleted.size());
        return FileName(path) == name;
    }
    if (evidence.Argv0)
        return FileName(*evidence.Argv0) == name;
    return name.size() <= CommLength;
}

std::int32_t ProcfsProcessTable::CurrentProcessId() const
{
    return static_cast<std::int32_t>(::getpid());
}

std::vector<std::unique_ptr<IProcessHandle>> ProcfsProcessTable::GetProcessesByName(std::string_view name)
{
    DIR* directory = ::opendir("/proc");
    if (directory == nullptr)
        throw std::system_error(errno, std::generic_category());
    const std::unique_ptr<DIR, int (*)(DIR*)> closeDirectory(directory, &::closedir);
    std::vector<std::int32_t> pids;
    int readError = 0;
    for (;;)
    {
        errno = 0;
        const dirent* entry = ::readdir(directory);
        if (entry == nullptr)
        {
            readError = errno;
            break;
        }
        if (const std::optional<std::int32_t> pid = ParsePid(entry->d_name))
            pids.push_back(*pid);
    }
    if (readError != 0)
        throw std::system_error(readError, std::generic_category());

    std::vector<std::unique_ptr<IProcessHandle>> found;
    for (const std::int32_t pid : pids)
    {
        // The task name turns nearly every process away for the price of one small read, before
        // the dearer stat line, executable link and command line are looked at.
        if (!HasTaskName(::dirfd(directory), pid, name))
            continue;
        // Processes come and go while the list is read: one that vanished is simply not there.
        const std::optional<ProcessStat> before = ReadProcessStat(pid);
        if (!before || !IsNamedAndRunning(pid, name, *before))
            continue;
        const int pidfd = OpenPidfd(pid);
        if (pidfd < 0 && errno == ESRCH)
            continue;
        // The handle pins whoever held the id when it was opened; the same start time afterwards
        // proves that this is still the process that matched.
        const std::optional<ProcessStat> after = ReadProcessStat(pid);
        if (!after || HasEnded(*after) || after->StartTime != before->StartTime)
        {
            if (pidfd >= 0)
                ::close(pidfd);
            continue;
        }
        found.push_back(std::make_unique<ProcfsProcessHandle>(pid, pidfd, before->StartTime));
    }
    return found;
}

PrefetchedProcessTable::PrefetchedProcessTable(std::unique_ptr<IProcessTable> source, std::string name)
    : source_(std::move(source)), name_(std::move(name))
{
    listing_ = std::async(std::launch::async, [&source = *source_, &name = name_] {
        return source.GetProcessesByName(name);
    });
}

PrefetchedProcessTable::~PrefetchedProcessTable()
{
    if (listing_.valid())
        listing_.wait();
}

std::int32_t PrefetchedProcessTable::CurrentProcessId() const
{
    return source_->CurrentProcessId();
}

std::vector<std::unique_ptr<IProcessHandle>> PrefetchedProcessTable::GetProcessesByName(std::string_view name)
{
    if (name == name_ && listing_.valid())
        return listing_.get();
    return source_->GetProcessesByName(name);
}

void StaleProcessKiller::KillStaleInstances()
{
    ProcfsProcessTable processes;
    KillStaleInstances(processes, &WriteStderrLine);
}

void StaleProcessKiller::KillStaleInstances(IProcessTable& processes, const LineWriter& writeLine,
                                            std::chrono::milliseconds exitWaitLimit)
{
    const auto tryWriteLine = [&writeLine](const std::string& line)
    {
        try
        {
            writeLine(line);
        }
        catch (...)
        {
            // Standard error is the only place to tell; without it the cleanup stays silent.
        }
    };

    std::vector<std::unique_ptr<IProcessHandle>> stale;
    try
    {
        const std::int32_t self = processes.CurrentProcessId();
        for (std::unique_ptr<IProcessHandle>& process : processes.GetProcessesByName(ProcessName))
        {
            if (process->Id() != self)
                stale.push_back(std::move(process));
        }
    }
    catch (const std::exception& e)
    {
        tryWriteLine(std::string("[StaleProcessKiller] Error scanning for stale processes: ") + e.what());
        return;
    }
    catch (...)
    {
        tryWriteLine("[StaleProcessKiller] Error scanning for stale processes: unknown error");
        return;
    }
    if (stale.empty())
        return;

    std::vector<std::unique_ptr<IProcessHandle>> killed;
    for (std::unique_ptr<IProcessHandle>& process : stale)
    {
        const std::string pid = std::to_string(process->Id());
        try
        {
            writeLine("[StaleProcessKiller] Killing stale tandle (PID " + pid + ")");
            process->Kill();
            killed.push_back(std::move(process));
        }
        catch (const std::exception& e)
        {
            tryWriteLine("[StaleProcessKiller] Failed to kill PID " + pid + ": " + e.what());
        }
        catch (...)
        {
            tryWriteLine("[StaleProcessKiller] Failed to kill PID " + pid + ": unknown error");
        }
        process.reset();
    }

    // A fixed "--ws-port=" is only free for this instance once the killed ones are really gone.
    const auto deadline = std::chrono::steady_clock::now() + exitWaitLimit;
    for (std::unique_ptr<IProcessHandle>& process : killed)
    {
        process->WaitForExit(deadline);
        process.reset();
    }

    tryWriteLine("[StaleProcessKiller] Killed " + std::to_string(stale.size()) + " stale instance(s)");
}

} // namespace orvik::service
