#include "access/network/HttpClient.h"
#include "app/Program.h"
#include "service/guards/StaleProcessKiller.h"
#include "service/runtime/IoRuntime.h"
#include "service/stdio/StandardStreams.h"
#include "service/stdio/StdoutLineWriter.h"

#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

int main(int argc, char** argv)
{
    // Before anything opens a descriptor that could take the number of a closed standard stream.
    orvik::service::ReserveStandardStreams();
    // A closed standard output must reach the dispatcher as a write failure, not kill us.
    orvik::service::IgnoreSigpipe();

    const std::vector<std::string> args(argv + 1, argv + argc);
    // Reading /proc for stale instances takes a millisecond or two: it runs while the I/O threads
    // are made and the first start-up steps go on.
    std::unique_ptr<orvik::service::IProcessTable> staleInstances = orvik::app::Program::BeginStaleInstanceScan(args);
    orvik::runtime::IoRuntime runtime;
    // Requests still running on the shared HTTP clients complete on the runtime's executors: the
    // clients' threads end while those still exist.
    struct CloseSharedHttpClients
    {
        ~CloseSharedHttpClients() { orvik::access::HttpClient::CloseShared(); }
    } closeSharedHttpClients;
    try
    {
        // Making a thread takes about half a millisecond on a small virtual machine: the start-up
        // flow begins on the first pool thread while the others are still being made.
        return orvik::runtime::StartAndRunSync(
            runtime, orvik::app::Program::RunAsync(args, runtime, std::move(staleInstances)));
    }
    catch (const std::exception& e)
    {
        orvik::service::WriteStderrLine(std::string("[tandle] Fatal: ") + e.what());
        return 1;
    }
}
