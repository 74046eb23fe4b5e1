#include "discovery/ssdp/UpnpDescription.h"

#include "records/models/RecordText.h"
#include "records/xml/XmlPage.h"

#include <ostream>

namespace orvik::discovery::ssdp
{

std::string GenericDeviceDescription::ToString() const
{
    records::RecordText text("GenericDeviceDescription");
    text.Add("FriendlyName", FriendlyName).Add("Manufacturer", Manufacturer).Add("Model", Model);
    return text.Finish();
}

std::ostream& operator<<(std::ostream& out, const GenericDeviceDescription& description)
{
    return out << description.ToString();
}

namespace
{

bool InNamespace(const records::XmlElement& element, std::string_view ns)
{
    const std::optional<std::string_view> uri = element.NamespaceUri();
    // No namespace and an empty default declaration are the same thing.
    return uri.value_or(std::string_view()) == ns;
}

} // namespace

std::optional<GenericDeviceDescription> ParseUpnpDescription(std::string_view body) noexcept
{
    try
    {
        // White space is part of a name as the device wrote it.
        const records::XmlPage page = records::XmlPage::Load(body, {.keepWhiteSpaceOnlyText = true});
        const records::XmlElement root = page.Root();
        const std::string_view ns = root.DeclaredDefaultNamespace().value_or(std::string_view());

        std::optional<records::XmlElement> device;
        if (root.LocalName() == "device" && InNamespace(root, ns))
            device = root;
        else
        {
            for (const records::XmlElement& element : root.Descendants())
            {
                if (element.LocalName() == "device" && InNamespace(element, ns))
                {
                    device = element;
                    break;
                }
            }
        }
        if (!device)
            return std::nullopt;

        GenericDeviceDescription description;
        for (const records::XmlElement& child : device->ChildElements())
        {
            if (!InNamespace(child, ns))
                continue;
            const std::string_view name = child.LocalName();
            std::optional<std::string>* target = name == "friendlyName" ? &description.FriendlyName
                                                 : name == "manufacturer" ? &description.Manufacturer
                                                 : name == "modelName"    ? &description.Model
                                                                          : nullptr;
            if (target != nullptr && !*target)
                *target = child.Text();
        }
        return description;
    }
    catch (...)
    {
        return std::nullopt;
    }
}

} // namespace orvik::discovery::ssdp
