#pragma once

// A real mDNS responder (the avahi-daemon package) on the devices' side of a network test bed,
// publishing from static files only: no D-Bus, IPv4 only, on one host's interface. It runs in
// the mount namespace that "ip netns exec" gives, with a tmpfs on /run and its configuration
// bound over /etc/avahi, so nothing of the machine's own responder is touched.

#include "netbed/NetBed.h"
#include "sim/ChildProcess.h"
#include "support/DnsPacket.h"
#include "support/TempDir.h"

#include <chrono>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orvik::test
{

struct MdnsServiceFile
{
    std::string Instance;
    std::string Type; // "_http._tcp"
    std::uint16_t Port = 0;
    // Empty: the responder's own host name.
    std::string HostName;
    std::vector<std::string> Txt;
};

class MdnsResponder
{
public:
    static constexpr const char* Program = "/usr/sbin/avahi-daemon";

    // Empty when the responder can run here, else why not.
    static std::string Unsupported()
    {
        return ::access(Program, X_OK) == 0 ? std::string() : std::string(Program) + " is not installed";
    }

    // Starts the responder for `host` (a host of the bed), with `hosts` lines ("ADDR NAME") that it
    // publishes as address records and the service files; waits until it answers.
    MdnsResponder(NetBed& bed, const NetBed::Host& host, const std::vector<std::string>& hosts,
                  const std::vector<MdnsServiceFile>& services)
        : address_(host.Address)
    {
        const auto dir = config_.Path();
        std::filesystem::create_directories(dir / "services");
        Write(dir / "avahi-daemon.conf",
              "[server]\nhost-name=bed-" + host.Interface + "\ndomain-name=local\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=" + host.Interface +
                  "\nenable-dbus=no\nratelimit-interval-usec=1000000\nratelimit-burst=1000\n\n[wide-area]\n"
                  "enable-wide-area=no\n\n[publish]\npublish-addresses=yes\npublish-hinfo=no\n"
                  "publish-workstation=no\npublish-domain=no\npublish-aaaa-on-ipv4=no\npublish-a-on-ipv6=no\n\n"
                  "[reflector]\nenable-reflector=no\n\n[rlimits]\n");
        std::string hostsText;
        for (const std::string& line : hosts)
            hostsText += line + "\n";
        Write(dir / "hosts", hostsText);
        int n = 0;
        for (const MdnsServiceFile& service : services)
        {
            std::string text = "<?xml version=\"1.0\" standalone='no'?>\n<service-group>\n  <name>" + service.Instance +
                               "</name>\n  <service>\n    <type>" + service.Type + "</type>\n    <port>" +
                               std::to_string(service.Port) + "</port>\n";
            if (!service.HostName.empty())
                text += "    <host-name>" + service.HostName + "</host-name>\n";
            for (const std::string& txt : service.Txt)
                text += "    <txt-record>" + txt + "</txt-record>\n";
            text += "  </service>\n</service-group>\n";
            Write(dir / "services" / ("s" + std::to_string(n++) + ".service"), text);
        }
        process_ = &bed.Start(bed.DeviceNamespace(),
                  {"sh", "-c",
                   "mount -t tmpfs none /run && mkdir /run/avahi-daemon && mount --bind " + dir.string() +
                       " /etc/avahi && exec " + Program + " --no-drop-root --no-chroot --no-rlimits"});
        WaitUntilAnswering(bed);
    }

    const std::string& Address() const { return address_; }

private:
    static void Write(const std::filesystem::path& path, const std::string& text)
    {
        std::ofstream out(path);
        out << text;
        if (!out)
            throw std::runtime_error("cannot write " + path.string());
    }

    // Ready once a legacy unicast query (a non-zero id, sent from a port other than 5353) to the
    // responder's address gets an answer with that id.
    void WaitUntilAnswering(NetBed& bed) const
    {
        const bool answered = bed.InService(
            [&]
            {
                DnsPacket query;
                query.Header(0x5AFE, 0, 1, 0, 0, 0).Name("_services._dns-sd._udp.local").U16(12).U16(1);
                const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                sockaddr_in target{};
                target.sin_family = AF_INET;
                target.sin_port = htons(5353);
                ::inet_pton(AF_INET, address_.c_str(), &target.sin_addr);
                const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                bool ok = false;
                while (!ok && std::chrono::steady_clock::now() < end)
                {
                    ::sendto(fd, query.Data().data(), query.Size(), 0, reinterpret_cast<const sockaddr*>(&target),
                             sizeof target);
                    pollfd ready{fd, POLLIN, 0};
                    if (::poll(&ready, 1, 200) <= 0)
                        continue;
                    std::uint8_t reply[2048];
                    const ssize_t length = ::recv(fd, reply, sizeof reply, 0);
                    ok = length >= 12 && reply[0] == 0x5A && reply[1] == 0xFE && (reply[2] & 0x80) != 0;
                }
                ::close(fd);
                return ok;
            });
        if (!answered)
            throw std::runtime_error("the mDNS responder did not answer within 10 s: " + process_->Stderr());
    }

    TempDir config_{"orvik-mdns"};
    sim::ChildProcess* process_ = nullptr;
    std::string address_;
};

} // namespace orvik::test
