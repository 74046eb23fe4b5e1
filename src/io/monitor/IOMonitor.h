// The digital and analogue monitors: a device's line changes as streams of change records, read
// one at a time with Next().
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "io/iolib/KRDevice.h"
#include "io/monitor/LineChangeRecords.h"
#include "service/runtime/Awaitables.h"
#include "service/runtime/Cancellation.h"

namespace orvik::io
{

// A digital change and the kind of its line, which the record itself does not carry.
struct DigitalLineChange
{
    IOLineChangedEventArgs Change;
    // The line belongs to the device's "Inputs".
    bool IsInput = false;
};

// One run of the digital stream. The first Next() subscribes to the device's IOLineChanged (the
// device polls while it has subscribers); from then on every change of a line not reported yet,
// or to a value other than the one last reported, is queued without bound by the raising thread
// and never waits. Next() hands the records out in order and resumes on the awaiting coroutine's
// executor, never on the raising thread. The run ends when the token is cancelled (Next() then
// throws runtime::OperationCanceledError), when Close() is called, or when the stream goes;
// ending removes the handler first and then completes the queue.
class IOMonitorStream
{
public:
    IOMonitorStream(std::shared_ptr<KRDevice> device, runtime::CancellationToken token);
    ~IOMonitorStream();
    IOMonitorStream(const IOMonitorStream&) = delete;
    IOMonitorStream& operator=(const IOMonitorStream&) = delete;

    // One caller at a time.
    boost::asio::awaitable<DigitalLineChange> Next();
    void Close();

    // The number of records queued and not handed out.
    std::size_t Pending() const;

    struct Shared;

private:
    void Start();

    std::shared_ptr<KRDevice> device_;
    runtime::CancellationToken token_;
    std::shared_ptr<Shared> shared_;
    DeviceSubscription subscription_;
    runtime::CancellationRegistration cancelRegistration_;
    bool started_ = false;
};

class IOMonitor
{
public:
    // Fails with runtime::ArgumentError naming "device" when there is none; nothing else happens
    // until the stream is read.
    static std::unique_ptr<IOMonitorStream> MonitorAsync(std::shared_ptr<KRDevice> device,
                                                         runtime::CancellationToken token);
};

struct AnalogMonitorOptions
{
    // From the end of one pass to the start of the next.
    std::chrono::milliseconds PassInterval{1000};
    // The largest move from the last reported value that is not reported.
    double Deadband = 0.001;
};

// One run of the analogue stream: passes over "AInputs", then "AOutputs", separated by
// PassInterval; a line read for the first time, or that moved by more than the dead band from the
// value last reported for it, gives one record. Records are found one at a time, as Next() asks
// for them. Next() gives none once the token is cancelled (at a pass's start or during the pause);
// a line that cannot be read is skipped for the pass. One caller at a time.
class AnalogIOMonitorStream
{
public:
    AnalogIOMonitorStream(std::shared_ptr<KRDevice> device, runtime::CancellationToken token,
                          AnalogMonitorOptions options);

    boost::asio::awaitable<std::optional<AnalogIOLineChangedEventArgs>> Next();

private:
    // True after the pause, false when the token was cancelled before or during it.
    boost::asio::awaitable<bool> TryDelayAsync();

    std::shared_ptr<KRDevice> device_;
    runtime::CancellationToken token_;
    AnalogMonitorOptions options_;
    std::map<std::size_t, double> inputs_;
    std::map<std::size_t, double> outputs_;
    bool inPass_ = false;
    bool firstPass_ = true;
    bool ended_ = false;
    int list_ = 0;
    std::size_t position_ = 0;
};

class AnalogIOMonitor
{
public:
    static std::unique_ptr<AnalogIOMonitorStream> MonitorAsync(std::shared_ptr<KRDevice> device,
                                                               runtime::CancellationToken token,
                                                               AnalogMonitorOptions options = {});
};

} // namespace orvik::io
