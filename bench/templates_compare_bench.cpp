// The template work of one export and one diff, in process: the builder and then the drift
// detector against the same records, for a KR module with 32 lines and a TL server with 16 ports.
// The anchor, in the same run: reading that device's "devinfo.xml" into its record with the
// device page parser (what every export and diff pays per request anyway). Goal: the template
// work at most 0.25 of the anchor.
#include "access/comms/XmlEndpointClient.h"
#include "records/xml/XmlPage.h"
#include "sim/DevicePages.h"
#include "sim/DeviceProfile.h"
#include "templates/DriftDetector.h"
#include "templates/TemplateBuilder.h"

#include <string>

#include <benchmark/benchmark.h>

namespace
{

using namespace orvik;

struct Device
{
    std::string devInfoPage;
    records::DeviceInfo info;
    records::DeviceFamily family;
    std::optional<records::LineInfo> lines;
    std::optional<records::PortInfoList> ports;
};

Device Make(const std::string& profile, int count)
{
    sim::DeviceState state = sim::LoadProfile(profile);
    const auto address = boost::asio::ip::make_address_v4("127.0.2.2");
    sim::AssignIdentity(state, address, sim::MacForAddress(address));
    Device device;
    device.family = state.Family == "TL" ? records::DeviceFamily::TL : records::DeviceFamily::KR;
    if (!state.Lines.empty())
    {
        const sim::IoLine model = state.Lines.front();
        state.Lines.assign(static_cast<std::size_t>(count), model);
        device.lines = access::XmlEndpointClient::ParseLineInfo(records::XmlPage::Load(sim::RenderLineInfo(state)));
    }
    if (!state.Ports.empty())
    {
        const sim::SettingList model = state.Ports.back();
        state.Ports.assign(static_cast<std::size_t>(count), model);
        state.Settings.Set("nop", std::to_string(count));
        device.ports.emplace();
        for (int n = 1; n <= count; ++n)
            device.ports->push_back(access::XmlEndpointClient::ParsePortInfo(
                records::XmlPage::Load(sim::RenderPortPage(state, static_cast<std::size_t>(n))), n));
    }
    device.devInfoPage = sim::RenderDevInfo(state);
    device.info = access::XmlEndpointClient::ParseDeviceInfo(records::XmlPage::Load(device.devInfoPage));
    return device;
}

DateTimeOffset Fixed()
{
    return DateTimeOffset();
}

void BuildAndCompare(benchmark::State& state, const Device& device)
{
    const templates::TemplateExportOptions options{true, true, true};
    std::size_t settings = 0;
    for (auto _ : state)
    {
        const auto built = templates::TemplateBuilder::FromDeviceInfo(
            device.info, device.ports ? &*device.ports : nullptr, device.family, &options,
            device.lines ? &*device.lines : nullptr, &Fixed);
        const templates::DriftReport report = templates::DriftDetector::Compare(
            *built, device.info, device.ports ? &*device.ports : nullptr, device.lines ? &*device.lines : nullptr);
        benchmark::DoNotOptimize(report);
        settings = report.Matches.size() + report.Differences.size();
    }
    // The settings one compare records, for the time per setting.
    state.counters["settings"] = static_cast<double>(settings);
}

void ParseDevInfo(benchmark::State& state, const Device& device)
{
    for (auto _ : state)
    {
        records::DeviceInfo info =
            access::XmlEndpointClient::ParseDeviceInfo(records::XmlPage::Load(device.devInfoPage));
        benchmark::DoNotOptimize(info.DeviceName);
    }
}

const Device& Kr()
{
    static const Device device = Make("kr-741", 32);
    return device;
}

const Device& Tl()
{
    static const Device device = Make("tl-226", 16);
    return device;
}

void BM_KrBuildAndCompare(benchmark::State& state)
{
    BuildAndCompare(state, Kr());
}
void BM_KrParseDevInfoAnchor(benchmark::State& state)
{
    ParseDevInfo(state, Kr());
}
void BM_TlBuildAndCompare(benchmark::State& state)
{
    BuildAndCompare(state, Tl());
}
void BM_TlParseDevInfoAnchor(benchmark::State& state)
{
    ParseDevInfo(state, Tl());
}

BENCHMARK(BM_KrBuildAndCompare);
BENCHMARK(BM_KrParseDevInfoAnchor);
BENCHMARK(BM_TlBuildAndCompare);
BENCHMARK(BM_TlParseDevInfoAnchor);

} // namespace

BENCHMARK_MAIN();
