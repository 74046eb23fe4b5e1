#include "netbed/NetBed.h"

#include "sim/ChildProcess.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sched.h>
#include <unistd.h>

namespace orvik::test
{
namespace
{

constexpr std::chrono::seconds CommandDeadline{10};

std::string Joined(const std::vector<std::string>& argv)
{
    std::string text;
    for (const std::string& word : argv)
        text += (text.empty() ? "" : " ") + word;
    return text;
}

int OpenNamespace(const std::string& name)
{
    const std::string path = "/run/netns/" + name;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw NetBedError("cannot open " + path + ": " + std::strerror(errno));
    return fd;
}

} // namespace

std::string NetBed::ScriptPath()
{
    return std::string(ORVIK_SOURCE_DIR) + "/tests/netbed/netbed.sh";
}

std::string NetBed::Unsupported()
{
    if (::geteuid() != 0)
        return "the test bed needs root (network namespaces, veth and macvlan links)";
    if (!std::filesystem::exists("/proc/self/ns/net"))
        return "this kernel has no network namespaces";
    const sim::ProcessOutput ip = sim::RunProcess({"ip", "-V"}, std::chrono::seconds(5));
    if (!ip.Finished || ip.ExitCode != 0)
        return "the \"ip\" program (iproute2) is missing: run scripts/install-deps.sh";
    return {};
}

void NetBed::EnterPrivateNetwork()
{
    if (const std::string reason = Unsupported(); !reason.empty())
        throw NetBedError(reason);
    if (::unshare(CLONE_NEWNET) != 0)
        throw NetBedError(std::string("unshare(CLONE_NEWNET) failed: ") + std::strerror(errno));
    // A child forked from this thread is in the new namespace too.
    const sim::ProcessOutput up = sim::RunProcess({"ip", "link", "set", "lo", "up"}, CommandDeadline);
    if (!up.Finished || up.ExitCode != 0)
        throw NetBedError("cannot bring lo up in the private namespace: " + up.Stderr);
}

bool NetBed::UdpPortFree(int port)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

std::unique_ptr<NetBed::Entered> NetBed::EnterPrivateNetworkScoped()
{
    const int current = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (current < 0)
        throw NetBedError(std::string("cannot open this thread's namespace: ") + std::strerror(errno));
    std::unique_ptr<Entered> guard;
    try
    {
        // Entering the namespace the thread is in already changes nothing but keeps a way back.
        guard = std::make_unique<Entered>(current);
    }
    catch (...)
    {
        ::close(current);
        throw;
    }
    ::close(current);
    EnterPrivateNetwork();
    return guard;
}

NetBed::NetBed(std::string_view tag)
    : bed_("ob" + std::string(tag.substr(0, 6)) + std::to_string(::getpid())),
      service_(bed_ + "s"),
      devices_(bed_ + "d")
{
    try
    {
        Script({"up", bed_});
        serviceFd_ = OpenNamespace(service_);
        deviceFd_ = OpenNamespace(devices_);
    }
    catch (...)
    {
        Script({"down", bed_});
        if (serviceFd_ >= 0)
            ::close(serviceFd_);
        throw;
    }
}

NetBed::~NetBed()
{
    // Our own children first, so that they are reaped, then whatever else runs in the bed.
    children_.clear();
    try
    {
        Script({"down", bed_});
    }
    catch (...)
    {
    }
    if (serviceFd_ >= 0)
        ::close(serviceFd_);
    if (deviceFd_ >= 0)
        ::close(deviceFd_);
}

std::string NetBed::Script(const std::vector<std::string>& arguments) const
{
    std::vector<std::string> argv{ScriptPath()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const sim::ProcessOutput output = sim::RunProcess(argv, CommandDeadline);
    if (!output.Finished)
        throw NetBedError(Joined(argv) + " did not end within 10 s");
    if (output.ExitCode != 0)
        throw NetBedError(Joined(argv) + " failed (" + std::to_string(output.ExitCode) + "): " + output.Stderr);
    return output.Stdout;
}

NetBed::Host NetBed::AddHost(std::string_view address, std::string_view mac)
{
    if (hosts_ >= MaxHosts)
        throw NetBedError("a bed holds at most " + std::to_string(MaxHosts) + " hosts");
    const int number = ++hosts_;
    Script({"host", bed_, std::to_string(number), std::string(address), std::string(mac)});
    return Host{"h" + std::to_string(number), std::string(address), std::string(mac)};
}

void NetBed::Silence(std::string_view address)
{
    Script({"silent", bed_, std::string(address)});
}

sim::ChildProcess& NetBed::Start(const std::string& ns, const std::vector<std::string>& argv)
{
    std::vector<std::string> command{"ip", "netns", "exec", ns};
    command.insert(command.end(), argv.begin(), argv.end());
    children_.push_back(std::make_unique<sim::ChildProcess>(command));
    return *children_.back();
}

std::string NetBed::Run(const std::string& ns, const std::vector<std::string>& argv) const
{
    std::vector<std::string> command{"ip", "netns", "exec", ns};
    command.insert(command.end(), argv.begin(), argv.end());
    const sim::ProcessOutput output = sim::RunProcess(command, CommandDeadline);
    if (!output.Finished || output.ExitCode != 0)
        throw NetBedError(Joined(command) + " failed: " + output.Stderr);
    return output.Stdout;
}

void NetBed::EnterNamespace(int fd)
{
    if (::setns(fd, CLONE_NEWNET) != 0)
        throw NetBedError(std::string("setns failed: ") + std::strerror(errno));
}

NetBed::Entered::Entered(int target)
{
    original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (original_ < 0)
        throw NetBedError(std::string("cannot open this thread's namespace: ") + std::strerror(errno));
    EnterNamespace(target);
}

NetBed::Entered::~Entered()
{
    if (original_ >= 0)
    {
        ::setns(original_, CLONE_NEWNET);
        ::close(original_);
    }
}

} // namespace orvik::test
