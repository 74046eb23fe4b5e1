// These tests run alone (RUN_SERIAL): every service instance that starts ends all others of its
// name, and the real-kill test's target would otherwise be fair game for them. The service itself
// runs inside a private PID namespace, so that it ends nothing outside the test either.
#include "service/guards/StaleProcessKiller.h"
#include "support/ServiceProcess.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

extern char** environ;

namespace
{

namespace fs = std::filesystem;
using namespace orvik::service;
using namespace std::chrono_literals;

class TempDirectory
{
public:
    TempDirectory()
    {
        std::string pattern = (fs::temp_directory_path() / "orvik-guards-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDirectory()
    {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& Path() const { return path_; }

private:
    fs::path path_;
};

std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

pid_t Spawn(const std::vector<std::string>& argv)
{
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    const int error = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return error == 0 ? pid : -1;
}

// The wait status, or nullopt when the process outlived the limit (it is killed then).
std::optional<int> WaitWithLimit(pid_t pid, std::chrono::seconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline)
    {
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return status;
        std::this_thread::sleep_for(20ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return std::nullopt;
}

// Runs the script with sh as process 1 of a PID namespace of its own with its own /proc; $1 is the
// service binary, the working directory is dir. Everything left in the namespace dies with it.
std::optional<int> RunInPrivatePidNamespace(const std::string& script, const fs::path& dir)
{
    const std::string body = "cd \"$2\" || exit 99\n" + script;
    const pid_t pid = Spawn({"unshare", "--user", "--map-root-user", "--pid", "--fork", "--mount-proc",
                             "--kill-child", "sh", "-c", body, "sh", ORVIK_NAMED_BINARY_PATH, dir.string()});
    if (pid < 0)
        return std::nullopt;
    const std::optional<int> status = WaitWithLimit(pid, 60s);
    if (!status || !WIFEXITED(*status))
        return std::nullopt;
    return WEXITSTATUS(*status);
}

bool PrivatePidNamespacesWork()
{
    TempDirectory dir;
    return RunInPrivatePidNamespace("test \"$(ls /proc | grep -c '^[0-9]')\" -lt 5", dir.Path()) == 0;
}

// A long sleep running under the service's name: something for the cleanup to find that is not a
// service itself, so it ends nothing when it starts.
struct Impostor
{
    explicit Impostor(const fs::path& dir, const std::string& name)
    {
        const fs::path copy = dir / name;
        fs::copy_file("/bin/sleep", copy);
        Pid = Spawn({copy.string(), "60"});
    }
    ~Impostor()
    {
        if (Pid > 0 && !Status)
        {
            ::kill(Pid, SIGKILL);
            ::waitpid(Pid, nullptr, 0);
        }
    }
    pid_t Pid = -1;
    std::optional<int> Status;
};

// Lists only the processes this test started, so that it never ends anyone else's.
class OnlyThese final : public IProcessTable
{
public:
    explicit OnlyThese(std::vector<std::int32_t> pids) : pids_(std::move(pids)) {}
    std::int32_t CurrentProcessId() const override { return real_.CurrentProcessId(); }
    std::vector<std::unique_ptr<IProcessHandle>> GetProcessesByName(std::string_view name) override
    {
        std::vector<std::unique_ptr<IProcessHandle>> found;
        for (auto& process : real_.GetProcessesByName(name))
        {
            if (std::find(pids_.begin(), pids_.end(), process->Id()) != pids_.end())
                found.push_back(std::move(process));
        }
        return found;
    }

private:
    ProcfsProcessTable real_;
    std::vector<std::int32_t> pids_;
};

TEST(StaleProcessKillerOnThisMachine, EndsProcessesOfTheNameAndWaitsForThem)
{
    TempDirectory dir;
    Impostor stale(dir.Path(), "qx-orvik-tandle");
    fs::create_directory(dir.Path() / "other");
    Impostor longerName(dir.Path() / "other", "qx-orvik-tandle-helper");
    ASSERT_GT(stale.Pid, 0);
    ASSERT_GT(longerName.Pid, 0);
    // The copies must have started running under their names before they are looked for.
    for (int i = 0;
         i < 250 && ReadFile("/proc/" + std::to_string(stale.Pid) + "/comm") != "qx-orvik-tandle\n"; ++i)
        std::this_thread::sleep_for(20ms);

    OnlyThese processes({stale.Pid, longerName.Pid});
    std::vector<std::string> lines;
    StaleProcessKiller::KillStaleInstances(processes,
                                           [&](std::string_view line) { lines.emplace_back(line); });

    const std::string pid = std::to_string(stale.Pid);
    EXPECT_THAT(lines, testing::ElementsAre("[StaleProcessKiller] Killing stale tandle (PID " + pid + ")",
                                            "[StaleProcessKiller] Killed 1 stale instance(s)"));
    // Gone already: the cleanup waited for it, so reaping it does not block.
    int status = 0;
    ASSERT_EQ(::waitpid(stale.Pid, &status, WNOHANG), stale.Pid);
    stale.Status = status;
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    EXPECT_EQ(::waitpid(longerName.Pid, &status, WNOHANG), 0);
}

class ServiceInPrivateNamespace : public testing::Test
{
protected:
    void SetUp() override
    {
        if (!PrivatePidNamespacesWork())
            GTEST_SKIP() << "private PID namespaces (unshare --user --pid) are not available here";
    }

    TempDirectory dir_;
};

TEST_F(ServiceInPrivateNamespace, SecondInstanceEndsTheEarlierOnes)
{
    // The earlier service must have finished its own cleanup before anything else starts, or it
    // would end those: its answer to a ping proves it is serving.
    const std::string script = R"(
mkfifo hold
exec 3<>hold
"$1" <&3 >first.out 2>first.err & FIRST=$!
echo '{"jsonrpc":"2.0","id":1,"method":"system.ping"}' >&3
i=0
until grep -q '"id":1' first.out 2>/dev/null; do
  i=$((i+1)); [ $i -gt 600 ] && exit 98; sleep 0.05
done
cp /bin/sleep ./qx-orvik-tandle
./qx-orvik-tandle 60 & IMPOSTOR=$!
sleep 0.2
echo "$FIRST $IMPOSTOR" >pids
"$1" </dev/null >second.out 2>second.err
echo $? >second.rc
wait $FIRST; echo $? >first.rc
wait $IMPOSTOR; echo $? >impostor.rc
)";
    ASSERT_EQ(RunInPrivatePidNamespace(script, dir_.Path()), 0);

    std::istringstream pids(ReadFile(dir_.Path() / "pids"));
    std::string first;
    std::string impostor;
    pids >> first >> impostor;
    EXPECT_EQ(ReadFile(dir_.Path() / "second.rc"), "0\n");
    const std::vector<std::string> lines = Lines(ReadFile(dir_.Path() / "second.err"));
    ASSERT_EQ(lines.size(), 4u) << ReadFile(dir_.Path() / "second.err");
    EXPECT_EQ(lines[0], "[tandle] Args: []");
    EXPECT_THAT(
        std::vector<std::string>(lines.begin() + 1, lines.begin() + 3),
        testing::UnorderedElementsAre("[StaleProcessKiller] Killing stale tandle (PID " + first + ")",
                                      "[StaleProcessKiller] Killing stale tandle (PID " + impostor + ")"));
    EXPECT_EQ(lines[3], "[StaleProcessKiller] Killed 2 stale instance(s)");
    // 128 + SIGKILL, as the shell reports it.
    EXPECT_EQ(ReadFile(dir_.Path() / "first.rc"), "137\n");
    EXPECT_EQ(ReadFile(dir_.Path() / "impostor.rc"), "137\n");
}

TEST_F(ServiceInPrivateNamespace, ElevatedInstanceEndsNoOtherInstance)
{
    const std::string script = R"(
cp /bin/sleep ./qx-orvik-tandle
./qx-orvik-tandle 60 & IMPOSTOR=$!
sleep 0.2
"$1" --elevated </dev/null >elevated.out 2>elevated.err
kill -0 $IMPOSTOR && echo alive >impostor.state
)";
    ASSERT_EQ(RunInPrivatePidNamespace(script, dir_.Path()), 0);

    EXPECT_EQ(ReadFile(dir_.Path() / "impostor.state"), "alive\n");
    EXPECT_THAT(ReadFile(dir_.Path() / "elevated.err"),
                testing::Not(testing::HasSubstr("StaleProcessKiller")));
}

TEST_F(ServiceInPrivateNamespace, ExitsWithCodeZeroOnceItsParentIsGone)
{
    // Standard input stays open, so only the guard can end the service; the poll period is the
    // real 5 s.
    const std::string script = R"(
mkfifo hold
exec 3<>hold
sleep 0.5 & PARENT=$!
"$1" $PARENT <&3 >service.out 2>service.err
echo $? >service.rc
)";
    ASSERT_EQ(RunInPrivatePidNamespace(script, dir_.Path()), 0);

    EXPECT_EQ(ReadFile(dir_.Path() / "service.rc"), "0\n");
    const std::vector<std::string> lines = Lines(ReadFile(dir_.Path() / "service.err"));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "[OrphanGuard] Parent process gone \u2014 shutting down");
    // Nothing but the port notice: no request ever came.
    const std::vector<std::string> output = Lines(ReadFile(dir_.Path() / "service.out"));
    ASSERT_EQ(output.size(), 1u) << ReadFile(dir_.Path() / "service.out");
    EXPECT_TRUE(orvik::test::ServiceProcess::ParsePortNotice(output[0]).has_value()) << output[0];
}

} // namespace
