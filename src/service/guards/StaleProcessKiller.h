#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::service
{

// One process found by name; the handle keeps referring to that very process even after its id
// has been reused, so a kill never reaches a newcomer. Destroying it releases the handle.
class IProcessHandle
{
public:
    virtual ~IProcessHandle() = default;

    virtual std::int32_t Id() const = 0;
    // Sends SIGKILL to that process alone (not its children) without waiting for it to end. A
    // process that has already ended counts as killed. Throws std::system_error otherwise.
    virtual void Kill() = 0;
    // True once the process has ended (its parent may not have reaped it yet, but its ports and
    // files are released); false when the deadline passed first. Never throws.
    virtual bool WaitForExit(std::chrono::steady_clock::time_point deadline) = 0;
};

// The processes of the local machine, as far as the stale-instance cleanup needs them.
class IProcessTable
{
public:
    virtual ~IProcessTable() = default;

    virtual std::int32_t CurrentProcessId() const = 0;
    // Every running process of that name, the caller included. Throws std::system_error when the
    // processes cannot be listed at all.
    virtual std::vector<std::unique_ptr<IProcessHandle>> GetProcessesByName(std::string_view name) = 0;
};

// What /proc tells about the name of one process.
struct ProcessNameEvidence
{
    // The kernel's task name, cut to 15 bytes.
    std::string Comm;
    // Target of /proc/<pid>/exe; absent when it cannot be read (another user's process).
    std::optional<std::string> ExePath;
    // First command-line argument; absent when there is none (a zombie, a kernel thread).
    std::optional<std::string> Argv0;
};

// Whether a process carries the name. The task name alone cannot tell "qx-orvik-tandle" from a
// longer name that starts with it, so the executable's file name decides when it can be read, the
// first argument's file name when it cannot, and the task name only when neither is there.
bool IsProcessNamed(const ProcessNameEvidence& evidence, std::string_view name);

// The processes as /proc shows them; kills through pidfds so that an id reused between listing and
// kill is never hit. Zombies are left out: they have ended already.
class ProcfsProcessTable final : public IProcessTable
{
public:
    std::int32_t CurrentProcessId() const override;
    std::vector<std::unique_ptr<IProcessHandle>> GetProcessesByName(std::string_view name) override;
};

// Lists the processes of one name ahead of time, on a thread of its own, so that the caller can
// do other work while /proc is read; the first `GetProcessesByName` for that name hands over that
// listing (or rethrows what it threw), any later or other one asks the source again.
class PrefetchedProcessTable final : public IProcessTable
{
public:
    PrefetchedProcessTable(std::unique_ptr<IProcessTable> source, std::string name);
    PrefetchedProcessTable(const PrefetchedProcessTable&) = delete;
    PrefetchedProcessTable& operator=(const PrefetchedProcessTable&) = delete;
    // Waits for a listing still under way; what it found is released unharmed.
    ~PrefetchedProcessTable() override;

    std::int32_t CurrentProcessId() const override;
    std::vector<std::unique_ptr<IProcessHandle>> GetProcessesByName(std::string_view name) override;

private:
    std::unique_ptr<IProcessTable> source_;
    std::string name_;
    std::future<std::vector<std::unique_ptr<IProcessHandle>>> listing_;
};

// Ends the instances of the service left over from earlier runs, so that they neither answer the
// application twice nor hold a fixed WebSocket port.
class StaleProcessKiller
{
public:
    static constexpr std::string_view ProcessName = "qx-orvik-tandle";
    // How long the cleanup waits, in all, for the killed instances to be gone before start-up goes
    // on; a process stuck in the kernel must not hold the service back for longer.
    static constexpr std::chrono::milliseconds ExitWaitLimit{2000};

    using LineWriter = std::function<void(std::string_view)>;

    // Uses /proc and standard error. Never fails.
    static void KillStaleInstances();
    // Never fails: every failure becomes a line for writeLine.
    static void KillStaleInstances(IProcessTable& processes, const LineWriter& writeLine,
                                   std::chrono::milliseconds exitWaitLimit = ExitWaitLimit);
};

} // namespace orvik::service
