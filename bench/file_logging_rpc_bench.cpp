// Pipelined "system.ping" requests per second over standard input and output, the service run
// once without and once with "--log-dir=" in the same run, so the two rates compare directly.
// The service binary is $ORVIK_BINARY, else src/qx-orvik-tandle of this build tree.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

extern char** environ;

namespace
{

namespace fs = std::filesystem;

constexpr int PingsPerRun = 20'000;

std::string BinaryPath()
{
    if (const char* path = std::getenv("ORVIK_BINARY"))
        return path;
    return (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "src" / "qx-orvik-tandle").string();
}

// Starts the service, writes every request at once from a second thread, reads until the last
// response, and waits for the exit; returns false when the service misbehaved.
bool RunPings(const std::vector<std::string>& args, const std::string& requests)
{
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
        return false;
    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, devNull, STDERR_FILENO);
    const std::string binary = BinaryPath();
    std::vector<std::string> argv = {binary};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> pointers;
    for (auto& arg : argv)
        pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    pid_t pid = -1;
    const int failed = ::posix_spawn(&pid, binary.c_str(), &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(devNull);
    if (failed != 0)
        return false;

    std::thread writer(
        [&requests, fd = in[1]]
        {
            std::size_t done = 0;
            while (done < requests.size())
            {
                const ssize_t n = ::write(fd, requests.data() + done, requests.size() - done);
                if (n <= 0)
                    break;
                done += static_cast<std::size_t>(n);
            }
            ::close(fd);
        });
    int responses = 0;
    char buffer[65536];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
    {
        for (ssize_t i = 0; i < n; ++i)
            responses += buffer[i] == '\n';
    }
    ::close(out[0]);
    writer.join();
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Every ping answered (the "__port" notice may come first).
    return responses >= PingsPerRun && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_PipelinedPings(benchmark::State& state)
{
    const bool withLogDir = state.range(0) != 0;
    std::string requests;
    for (int id = 1; id <= PingsPerRun; ++id)
        requests += R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"system.ping","params":{}})" "\n";

    char pattern[] = "/tmp/orvik-pingbench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
    {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    std::vector<std::string> args;
    if (withLogDir)
        args.push_back(std::string("--log-dir=") + pattern);
    for (auto _ : state)
    {
        if (!RunPings(args, requests))
        {
            state.SkipWithError("the service did not answer every ping");
            break;
        }
    }
    fs::remove_all(pattern);
    state.SetItemsProcessed(state.iterations() * PingsPerRun);
    state.SetLabel(withLogDir ? "with --log-dir=" : "without --log-dir=");
}
BENCHMARK(BM_PipelinedPings)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace

BENCHMARK_MAIN();
