// The transfer core fed a sequence of datagrams from a few senders, with the clock moving:
// DATA only ever goes to the device's own endpoint, and carries exactly the image bytes of the
// current block inside the current segment; failures are only the two time-outs.
//
// Input: records of [socket (0 BOOTP, 1 TFTP, 2 data, 3 window closes)] [sender] [ms to advance]
// [length] [bytes…].
#include "service/runtime/Errors.h"
#include "upgrade/protocol/BootpTransfer.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace {

class NullSink : public orvik::upgrade::IProgressSink
{
public:
    void Report(const orvik::upgrade::FirmwareUpgradeProgress& progress) override
    {
        if (progress.PercentComplete < 0 || progress.PercentComplete > 100)
            std::abort();
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace orvik::upgrade;
    using namespace orvik::upgrade::protocol;
    using boost::asio::ip::make_address_v4;
    using boost::asio::ip::udp;

    static const FirmwareFile image = [] {
        FirmwareFile file;
        auto bytes = std::make_shared<FirmwareBytes>(64 + 700 + 1024 + 1100);
        for (std::size_t i = 0; i < bytes->size(); ++i)
            (*bytes)[i] = static_cast<std::uint8_t>(i * 13);
        file.RawData = bytes;
        file.Family = "TL";
        file.HasExtendedInfo = true;
        file.FlashSegment = FirmwareSegment{64, 700};
        file.BootloaderSegment = FirmwareSegment{764, 1024};
        file.FwAppSegment = FirmwareSegment{1788, 1100};
        return file;
    }();
    const auto device = make_address_v4("10.1.1.5");
    const udp::endpoint senders[] = {{device, 2001}, {device, 2002}, {make_address_v4("10.1.1.9"), 2001},
                                     {make_address_v4("127.0.0.1"), 68}};
    NullSink sink;
    TransferTimings timings;
    auto now = BootpTransfer::Clock::now();
    BootpTransfer transfer(image, MacBytes{0x5C, 0x0A, 0x5E, 1, 2, 3}, make_address_v4("10.1.1.1"), device,
                           make_address_v4("255.255.255.0"), sink, orvik::logging::Logger(), timings, now);

    const auto check = [&](const TransferStep& step) {
        if (!step.Send || step.Send->From != TransferSocketKind::Data)
            return;
        const TransferState& state = transfer.State();
        if (!state.ClientEndPoint || step.Send->To != *state.ClientEndPoint || step.Send->To.address() != device ||
            !state.Segment || step.Send->Bytes.size() < 4 || step.Send->Bytes.size() > 516)
            std::abort();
        const std::int64_t offset = state.Segment->Offset + (state.CurrentBlock - 1) * 512;
        const std::size_t payload = step.Send->Bytes.size() - 4;
        if (offset + static_cast<std::int64_t>(payload) > state.Segment->Offset + state.Segment->Length ||
            !std::equal(step.Send->Bytes.begin() + 4, step.Send->Bytes.end(), image.RawData->begin() + offset))
            std::abort();
    };

    std::size_t at = 0;
    try
    {
        while (at + 4 <= size)
        {
            const std::uint8_t socket = data[at] & 3;
            const udp::endpoint& sender = senders[data[at + 1] & 3];
            now += std::chrono::milliseconds(data[at + 2] * 8);
            const std::size_t length = std::min<std::size_t>(data[at + 3], size - at - 4);
            const std::span<const std::uint8_t> datagram(data + at + 4, length);
            at += 4 + length;
            // Before its next deadline the transfer has nothing to do without a datagram; at it,
            // it times out or resends.
            const auto due = transfer.NextDeadline();
            try
            {
                transfer.CheckInactivity(now);
            }
            catch (const orvik::runtime::TimeoutError&)
            {
                if (now < due)
                    std::abort();
                throw;
            }
            TransferStep step;
            if (socket == 0)
                transfer.OnBootpDatagram(datagram, now);
            else if (socket == 1 && !transfer.Serving())
                step = transfer.OnTftpDatagram(datagram, sender, now);
            else if (socket == 2 && transfer.Serving())
                step = transfer.OnDataDatagram(datagram, sender, now);
            else if (transfer.Serving())
            {
                try
                {
                    step = transfer.OnAckWindowElapsed(now);
                }
                catch (const orvik::runtime::TimeoutError&)
                {
                    if (now < due)
                        std::abort();
                    throw;
                }
                if ((now < due) == step.Send.has_value())
                    std::abort();
            }
            check(step);
            if (step.Action == UpgradeLoopAction::Break)
                break;
        }
    }
    catch (const orvik::runtime::TimeoutError&)
    {
    }
    return 0;
}
