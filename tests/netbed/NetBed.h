// The network test bed from C++: two namespaces joined by a veth pair (see netbed.sh for the
// layout), simulated hosts with their own address and MAC, and ways to run code and programs on
// either side. Tests that multicast or broadcast run here and nowhere else.
//
//   test::NetBed bed("ssdp");                                 // fails the test if it cannot be made
//   auto host = bed.AddHost("192.0.2.11", "02:00:00:00:00:11");
//   auto socket = bed.InDevices([&] { return MakeResponderSocket(host); });  // lives in the devices' side
//   auto entered = bed.EnterService();                        // this thread and its new threads
//   ... start the code under test; its sockets are on the service's side ...
//
// A socket keeps the namespace it was made in, whatever thread drives it later; a thread takes
// the namespace of the thread that started it. So: make device-side sockets through InDevices,
// and start the service's thread pool after EnterService. /proc/net/arp shows the namespace of
// the process's main thread, so the service's side must be entered from the main thread for
// code that reads the ARP table.
//
// Teardown (the destructor) ends the processes started through Start, then every process still
// inside the bed (by its id), and deletes both namespaces; it runs after a failed test too.
#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace orvik::sim
{
class ChildProcess;
}

namespace orvik::test
{

class NetBedError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

class NetBed
{
public:
    static constexpr std::string_view ServiceAddress = "192.0.2.1";
    static constexpr std::string_view ServiceInterface = "obs0";
    static constexpr std::string_view DeviceGateway = "192.0.2.254";
    // Routed to the devices' side and local there: refused at once unless a server is bound.
    static constexpr std::string_view RefusingRange = "198.51.100.0/24";

    struct Host
    {
        std::string Interface; // "h1", "h2", … on the devices' side
        std::string Address;
        std::string Mac;
    };

    // Why this machine cannot make a bed at all (not root, no network namespaces, no "ip"), or
    // empty when it can. Only then may a test skip; any other failure to make a bed fails it.
    static std::string Unsupported();

    // Moves the calling thread into a new network namespace of its own with only "lo" up, for a
    // test that runs the service against peers on loopback: whatever the service multicasts
    // stays there. Call it first thing, before any thread, socket or child process is made.
    // Throws NetBedError when it cannot.
    static void EnterPrivateNetwork();

    // Whether no socket of the calling thread's namespace holds this UDP port: one bound without
    // address reuse gets it.
    static bool UdpPortFree(int port);

    class Entered;
    // EnterPrivateNetwork, and back into the namespace the thread left when the guard ends. A
    // thread started while the test ran (a process-wide HTTP client's, say) stays in the namespace
    // it was started in, so a test process whose cases each enter a namespace of their own and
    // never leave it would have the later cases' threads talk into a namespace already abandoned.
    static std::unique_ptr<Entered> EnterPrivateNetworkScoped();

    // Makes the bed; the tag and the process id name it. Throws NetBedError with the command's
    // output when a step fails.
    explicit NetBed(std::string_view tag);
    ~NetBed();
    NetBed(const NetBed&) = delete;
    NetBed& operator=(const NetBed&) = delete;

    const std::string& ServiceNamespace() const { return service_; }
    const std::string& DeviceNamespace() const { return devices_; }

    // Each host routes by a table of its own, 100 + its number; 253 and up are the system's.
    static constexpr int MaxHosts = 150;

    // A host on the devices' side with its own macvlan; up to MaxHosts per bed.
    Host AddHost(std::string_view address, std::string_view mac);
    // Every reply from the address is dropped: a host that never answers.
    void Silence(std::string_view address);

    // Runs `work` on a thread inside that side and gives back its result (or its exception).
    template <class Work> auto InDevices(Work&& work) { return Inside(deviceFd_, std::forward<Work>(work)); }
    template <class Work> auto InService(Work&& work) { return Inside(serviceFd_, std::forward<Work>(work)); }

    // Moves the calling thread into the service's side until the guard ends.
    class Entered
    {
    public:
        explicit Entered(int target);
        ~Entered();
        Entered(const Entered&) = delete;
        Entered& operator=(const Entered&) = delete;

    private:
        int original_ = -1;
    };
    std::unique_ptr<Entered> EnterService() const { return std::make_unique<Entered>(serviceFd_); }

    // Starts a program inside a namespace ("ip netns exec"); it is ended at teardown at the latest.
    sim::ChildProcess& Start(const std::string& ns, const std::vector<std::string>& argv);
    // Runs a command inside a namespace to its end (10 s deadline); gives its standard output,
    // throws NetBedError when it fails.
    std::string Run(const std::string& ns, const std::vector<std::string>& argv) const;

    // The script itself, for tests that want it.
    static std::string ScriptPath();

private:
    static void EnterNamespace(int fd);

    template <class Work> static auto Inside(int fd, Work&& work)
    {
        using Result = decltype(work());
        std::packaged_task<Result()> task(std::forward<Work>(work));
        std::future<Result> result = task.get_future();
        std::exception_ptr entering;
        std::thread thread(
            [&]
            {
                try
                {
                    EnterNamespace(fd);
                }
                catch (...)
                {
                    entering = std::current_exception();
                    return;
                }
                task();
            });
        thread.join();
        if (entering)
            std::rethrow_exception(entering);
        return result.get();
    }

    std::string Script(const std::vector<std::string>& arguments) const;

    std::string bed_;
    std::string service_;
    std::string devices_;
    int serviceFd_ = -1;
    int deviceFd_ = -1;
    int hosts_ = 0;
    std::vector<std::unique_ptr<sim::ChildProcess>> children_;
};

} // namespace orvik::test
