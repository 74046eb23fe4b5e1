#include "io/iolib/IODeviceFactory.h"

#include <exception>
#include <limits>
#include <utility>
#include <vector>

#include "access/network/HttpBodyLimits.h"
#include "access/network/INetworkProvider.h"
#include "io/iolib/ASCIIProtocol.h"
#include "io/iolib/ModbusTCPProtocol.h"
#include "io/iolib/SerialConnection.h"
#include "records/models/QuorvexDevice.h"
#include "service/runtime/Errors.h"
#include "service/text/NumberText.h"

namespace orvik::io
{

namespace asio = boost::asio;

namespace
{
constexpr std::int32_t EdgeControllerPort = 9500;
constexpr std::int32_t TLDevicePort = 9001;
constexpr std::int32_t DeviceTimeout = 2000;

bool StartsWith(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

// Closes what creation opened when no device results; the failure that got here is kept.
asio::awaitable<void> CloseQuietly(const std::shared_ptr<Connection>& connection)
{
    try
    {
        co_await connection->DisposeAsync();
    }
    catch (const std::exception&)
    {
    }
}
} // namespace

IODeviceFactory::IODeviceFactory(asio::any_io_executor executor, IODeviceFactoryOptions options)
    : executor_(std::move(executor)), options_(std::move(options))
{
}

const DeviceClassRegistry& IODeviceFactory::Classes() const
{
    return options_.Classes ? *options_.Classes : DeviceClassRegistry::Default();
}

asio::awaitable<std::shared_ptr<KRDevice>> IODeviceFactory::CreateIODeviceAsync(const records::QuorvexDevice& device)
{
    const auto snapshot = device.Snapshot();
    if (!snapshot.IPAddress)
        throw runtime::InvalidOperationError("Cannot create IO device: IPAddress is not set.");
    const std::string address = snapshot.IPAddress->to_string();
    if (snapshot.Family == records::DeviceFamily::TL)
        co_return co_await CreateTLDeviceAsync(address, TLDevicePort, DeviceTimeout);
    co_return co_await CreateAsync(address, 0, DeviceTimeout);
}

asio::awaitable<DeviceTypeResult> IODeviceFactory::DeviceTypeFromIPAsync(const std::string& address)
{
    DeviceTypeResult result;
    try
    {
        if (!options_.Network)
            throw runtime::InvalidOperationError("No network provider");
        const auto response = co_await options_.Network->GetAsync("http://" + address + "/devinfo.xml",
                                                                  options_.DescriptionTimeout,
                                                                  runtime::CancellationToken::None(),
                                                                  access::HttpBodyLimits::DeviceXmlPage);
        if (response.StatusCode < 200 || response.StatusCode > 299)
            throw runtime::InvalidDataError("HTTP status " + std::to_string(response.StatusCode));
        auto page = records::XmlPage::Load(response.Body);
        const auto model = page.GetElement("model");
        if (!model)
            throw runtime::InvalidDataError("The description names no model");
        result.Class = Classes().Find(ModelToken(*model));
        result.Description.emplace(std::move(page));
        co_return result;
    }
    catch (const std::exception&)
    {
    }
    // An unreadable description: the module is taken for the edge controller.
    result.Class = Classes().Find(EdgeControllerToken);
    result.Description.reset();
    co_return result;
}

asio::awaitable<std::shared_ptr<KRDevice>> IODeviceFactory::CreateAsync(std::string address, std::int32_t port,
                                                                        std::int32_t timeout)
{
    if (StartsWith(address, "COM") || StartsWith(address, "/"))
        co_return co_await CreateComDeviceAsync(std::move(address), port, "01");

    auto type = co_await DeviceTypeFromIPAsync(address);
    if (!type.Class)
        co_return nullptr;

    bool modbus = false;
    const std::string_view className = type.Class->Name;
    const bool edgeController = className.size() == ClassNamePrefix.size() + EdgeControllerToken.size() &&
                                className.starts_with(ClassNamePrefix) && className.ends_with(EdgeControllerToken);
    if (!type.Description || edgeController)
    {
        port = EdgeControllerPort;
    }
    else
    {
        // The same test picks the port and the protocol, so the port always speaks the protocol.
        const auto protocolName = type.Description->GetElementAny({"currpro", "curpro"});
        if (!protocolName)
            throw runtime::InvalidDataError("The module's description names no protocol.");
        modbus = StartsWith(*protocolName, "Modbus");
        if (port <= 0)
        {
            const char* element = modbus ? "mtcpport" : "dtcpport";
            const auto portText = type.Description->GetElement(element);
            if (!portText)
                throw runtime::InvalidDataError(std::string("The module's description has no ") + element + ".");
            port = text::ParseInt32(*portText);
        }
    }

    std::shared_ptr<IIOProtocol> protocol;
    if (modbus)
        protocol = std::make_shared<ModbusTCPProtocol>();
    else
        protocol = std::make_shared<ASCIIProtocol>(1);

    auto connection = options_.Pinger ? std::make_shared<TCPConnection>(executor_, address, port, timeout,
                                                                         options_.ConnectTimeout, options_.Pinger)
                                      : std::make_shared<TCPConnection>(executor_, address, port, timeout,
                                                                        options_.ConnectTimeout);
    co_await connection->ConnectAsync();
    std::shared_ptr<KRDevice> device;
    std::exception_ptr failure;
    try
    {
        device = type.Class->Build(executor_, connection, protocol, options_.Device);
    }
    catch (...)
    {
        failure = std::current_exception();
    }
    // Creation leaves no link open behind a device that did not result.
    if (!device)
        co_await CloseQuietly(connection);
    if (failure)
        std::rethrow_exception(failure);
    co_return device;
}

asio::awaitable<std::shared_ptr<KRDevice>> IODeviceFactory::CreateComDeviceAsync(std::string portName,
                                                                                 std::int32_t baudRate,
                                                                                 std::string moduleAddress)
{
    auto connection = Connection::Create(executor_, portName, baudRate, options_.SerialTimeout);
    auto protocol = std::make_shared<ASCIIProtocol>(text::ParseHexInt32(moduleAddress));
    co_await connection->ConnectAsync();
    protocol->SetStream(connection->Stream());
    std::exception_ptr failure;
    try
    {
        const auto modelReply = co_await protocol->SendCommandAsync("$" + moduleAddress + "M0");
        std::string token;
        for (const char c : modelReply.value_or("").substr(std::min<std::size_t>(3, modelReply.value_or("").size())))
            if (c != '-')
                token += c;
        if (const DeviceClass* found = Classes().Find(token))
            co_return found->Build(executor_, connection, protocol, options_.Device);

        const auto maskReply = co_await protocol->SendCommandAsync("$" + moduleAddress + "M2");
        const std::string masks = maskReply.value_or("");
        if (!StartsWith(masks, ">"))
            co_return KRDevice::Make(executor_, connection, protocol, "Quorvex.IO.KRDevice", {}, options_.Device);
        std::vector<std::string> pieces;
        std::string::size_type start = 0;
        for (;;)
        {
            const auto mark = masks.find('>', start);
            pieces.push_back(masks.substr(start, mark == std::string::npos ? std::string::npos : mark - start));
            if (mark == std::string::npos)
                break;
            start = mark + 1;
        }
        if (pieces.size() < 3)
            throw std::out_of_range("Index was outside the bounds of the array.");
        const std::int32_t presence = text::ParseHexInt32(pieces[1]);
        const std::int32_t direction = text::ParseHexInt32(pieces[2]);
        KRDevice::LineMaker lines;
        if (presence > 0)
        {
            lines = [presence, direction](IIOLineDelegate& device) {
                std::vector<std::shared_ptr<IOLine>> made;
                bool previousInput = true;
                std::int32_t runStart = 0;
                std::int32_t remaining = presence;
                for (std::int32_t bit = 0; remaining > 0; ++bit, remaining >>= 1)
                {
                    if ((remaining & 1) == 0)
                        continue;
                    const bool input = ((direction >> bit) & 1) != 0;
                    if (input != previousInput)
                        runStart = bit;
                    previousInput = input;
                    made.push_back(std::make_shared<IOLine>(bit, bit - runStart,
                                                            input ? LineKind::DigitalInput : LineKind::DigitalOutput,
                                                            0, device));
                }
                return made;
            };
        }
        co_return KRDevice::Make(executor_, connection, protocol, "Quorvex.IO.KRDevice", lines, options_.Device);
    }
    catch (...)
    {
        failure = std::current_exception();
    }
    // A failed query leaves the port free for the next attempt.
    co_await CloseQuietly(connection);
    std::rethrow_exception(failure);
}

asio::awaitable<std::shared_ptr<KRDevice>> IODeviceFactory::CreateTLDeviceAsync(std::string address, std::int32_t,
                                                                                std::int32_t)
{
    const auto type = co_await DeviceTypeFromIPAsync(address);
    if (type.Description && !type.Class)
        co_return nullptr;
    // The edge controller's class is built from a link and a protocol, not from an address.
    throw runtime::InvalidOperationError("No suitable constructor was found for the device class " +
                                         (type.Class ? type.Class->Name : std::string("Quorvex.IO.QX360")) + ".");
}

} // namespace orvik::io
