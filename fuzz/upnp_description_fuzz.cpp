// Any body through the reader of another device's UPnP description document: it must never
// fail, and the role it leads to must come from the classifier without a failure either.
#include "discovery/DeviceClassifier.h"
#include "discovery/ssdp/UpnpDescription.h"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace orvik::discovery;
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const auto description = ssdp::ParseUpnpDescription(body);
    if (!description)
        return 0;
    ClassificationContext context;
    context.Hostname = description->FriendlyName;
    context.Manufacturer = description->Manufacturer;
    context.Model = description->Model;
    context.MacAddress = description->FriendlyName;
    (void)DeviceClassifier::Classify(context);
    (void)description->ToString();
    return 0;
}
