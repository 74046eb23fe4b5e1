#include "records/xml/XmlPage.h"

#include <climits>
#include <cstdint>
#include <string>
#include <unordered_map>

#include <libxml/entities.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include "records/xml/PageValues.h"
#include "service/runtime/SharedLibrary.h"
#include "service/text/AsciiCase.h"

namespace orvik::records
{

namespace
{

// libxml2 and the Unicode libraries it brings are loaded when the first page is read, not when
// the program starts: loading them is most of the work of starting the process, and the service
// answers its first requests without reading any page.
struct XmlLibrary
{
    decltype(&::xmlInitParser) InitParser;
    decltype(&::xmlNewParserCtxt) NewParserCtxt;
    decltype(&::xmlFreeParserCtxt) FreeParserCtxt;
    decltype(&::xmlCtxtReadMemory) CtxtReadMemory;
    decltype(&::xmlDocGetRootElement) DocGetRootElement;
    decltype(&::xmlFreeDoc) FreeDoc;
    decltype(&::xmlGetDocEntity) GetDocEntity;
    decltype(&::xmlNodeListGetString) NodeListGetString;
    decltype(&::xmlStopParser) StopParser;
    // The library's deallocator is a variable it may change, so it is read at each call.
    xmlFreeFunc* Free;
};

template <class Function> void ResolveXml(const runtime::SharedLibrary& library, const char* name, Function& target)
{
    if (!library.Resolve(name, target))
        throw XmlPageError(std::string("The XML library has no ") + name);
}

XmlLibrary LoadXmlLibrary()
{
    // The name every libxml2 with this interface has carried.
    const runtime::SharedLibrary library("libxml2.so.2");
    if (!library.Loaded())
        throw XmlPageError("The XML library could not be loaded: " + library.Error());
    XmlLibrary xml{};
    ResolveXml(library, "xmlInitParser", xml.InitParser);
    ResolveXml(library, "xmlNewParserCtxt", xml.NewParserCtxt);
    ResolveXml(library, "xmlFreeParserCtxt", xml.FreeParserCtxt);
    ResolveXml(library, "xmlCtxtReadMemory", xml.CtxtReadMemory);
    ResolveXml(library, "xmlDocGetRootElement", xml.DocGetRootElement);
    ResolveXml(library, "xmlFreeDoc", xml.FreeDoc);
    ResolveXml(library, "xmlGetDocEntity", xml.GetDocEntity);
    ResolveXml(library, "xmlNodeListGetString", xml.NodeListGetString);
    ResolveXml(library, "xmlStopParser", xml.StopParser);
    xml.Free = static_cast<xmlFreeFunc*>(library.Find("xmlFree"));
    if (xml.Free == nullptr)
        throw XmlPageError("The XML library has no xmlFree");
    xml.InitParser();
    return xml;
}

// Loaded by the first XmlPage::Load; every other use follows a load that succeeded.
const XmlLibrary& Xml()
{
    // A failed load throws out of the initialisation, so the next page tries again.
    static const XmlLibrary xml = LoadXmlLibrary();
    return xml;
}

// Entities nest at most this deep; libxml2 refuses deeper nesting while parsing, so this only
// guards the expansion below against a document it let through.
constexpr int MaxEntityDepth = 40;

// The most text that entity references may add to a page, all references together. The parser
// bounds only the nesting of entities, not their repetition: a page of a few hundred kilobytes
// that references one large entity many times would otherwise expand to gigabytes as soon as a
// value is read. Device pages use no entities of their own, so this is far above any real page.
constexpr std::uint64_t MaxEntityExpansion = 1024 * 1024;

// Never fetch anything: no network (NONET), no external subset (no DTDLOAD), no default
// attributes from a DTD (no DTDATTR), and entities are left as references (no NOENT) so that
// external ones are never loaded; internal ones are expanded when the text is read. The parser's
// own messages go to the exception, never to standard error.
// COMPACT keeps short texts inside their nodes (a page is never modified once loaded).
constexpr int ParseOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_COMPACT;

// When white-space-only text is dropped anyway: the parser leaves out the blanks between
// elements (indentation) instead of making nodes of them. It leaves out only runs of blanks that
// stand alone between markup, never blanks that join other text, so the texts read are the same.
int ParseOptionsFor(const XmlLoadOptions& options)
{
    int flags = ParseOptions;
    if (!options.keepWhiteSpaceOnlyText)
        flags |= XML_PARSE_NOBLANKS;
    if (options.ignoreDeclaredEncoding)
        flags |= XML_PARSE_IGNORE_ENC;
    return flags;
}

std::string_view View(const xmlChar* text) noexcept
{
    return text ? std::string_view(reinterpret_cast<const char*>(text)) : std::string_view();
}

bool IsXmlWhiteSpaceOnly(std::string_view text) noexcept
{
    for (const char c : text)
    {
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n')
            return false;
    }
    return true;
}

void AppendCharacterData(const xmlNode* first, bool keepWhiteSpaceOnlyText, int entityDepth, std::string& out)
{
    for (const xmlNode* node = first; node; node = node->next)
    {
        switch (node->type)
        {
        case XML_TEXT_NODE:
            if (keepWhiteSpaceOnlyText || !IsXmlWhiteSpaceOnly(View(node->content)))
                out += View(node->content);
            break;
        case XML_CDATA_SECTION_NODE:
            out += View(node->content);
            break;
        case XML_ELEMENT_NODE:
            AppendCharacterData(node->children, keepWhiteSpaceOnlyText, entityDepth, out);
            break;
        case XML_ENTITY_REF_NODE:
            if (entityDepth < MaxEntityDepth)
            {
                // Only entities declared inside the page have content; external ones were never
                // loaded and contribute nothing.
                const xmlEntity* entity = Xml().GetDocEntity(node->doc, node->name);
                if (entity && entity->etype == XML_INTERNAL_GENERAL_ENTITY)
                    AppendCharacterData(entity->children, keepWhiteSpaceOnlyText, entityDepth + 1, out);
            }
            break;
        default:
            break;
        }
    }
}

// FNV-1a over the upper-cased bytes, so names that differ only in ASCII case hash alike.
std::size_t FoldedNameHash(std::string_view name) noexcept
{
    std::uint64_t hash = 14695981039346656037ull;
    for (const char c : name)
    {
        hash ^= static_cast<unsigned char>(text::AsciiToUpper(c));
        hash *= 1099511628211ull;
    }
    return static_cast<std::size_t>(hash);
}

// Depth-first, each element before its children: the document order of the start tags.
template <class Visit> void ForEachElement(const xmlNode* node, const Visit& visit)
{
    for (; node; node = node->next)
    {
        if (node->type != XML_ELEMENT_NODE)
            continue;
        visit(node);
        ForEachElement(node->children, visit);
    }
}

// Open addressing with linear probing; the table is at least twice the element count, so every
// probe ends at an empty slot.
std::vector<const xmlNode*> IndexFirstByName(const xmlNode* root)
{
    std::size_t count = 0;
    ForEachElement(root, [&count](const xmlNode*) { ++count; });
    std::size_t size = 8;
    while (size < 2 * count)
        size *= 2;
    std::vector<const xmlNode*> table(size, nullptr);
    ForEachElement(root, [&table, size](const xmlNode* node) {
        const std::string_view name = View(node->name);
        for (std::size_t slot = FoldedNameHash(name) & (size - 1);; slot = (slot + 1) & (size - 1))
        {
            if (table[slot] == nullptr)
            {
                table[slot] = node;
                return;
            }
            // An earlier element already holds the name.
            if (text::EqualsIgnoreAsciiCase(View(table[slot]->name), name))
                return;
        }
    });
    return table;
}

const xmlNode* FindFirst(const std::vector<const xmlNode*>& table, std::string_view localName)
{
    const std::size_t size = table.size();
    if (size == 0) // a page moved from
        return nullptr;
    for (std::size_t slot = FoldedNameHash(localName) & (size - 1);; slot = (slot + 1) & (size - 1))
    {
        const xmlNode* node = table[slot];
        if (node == nullptr || text::EqualsIgnoreAsciiCase(View(node->name), localName))
            return node;
    }
}

// Adds up the text that the entity references of a page expand to, in element content and in
// attribute values, exactly as Text() and the attribute values produce it; stops early once past
// the bound. Each entity is measured once.
class EntityExpansion
{
public:
    explicit EntityExpansion(const xmlDoc* document) : document_(document) {}

    bool Exceeds(const xmlNode* root) { return References(root) > MaxEntityExpansion; }

private:
    // The references in the page's own elements; their literal text is the body's and is bounded
    // by its size already.
    std::uint64_t References(const xmlNode* first)
    {
        std::uint64_t total = 0;
        for (const xmlNode* node = first; node && total <= MaxEntityExpansion; node = node->next)
        {
            if (node->type == XML_ENTITY_REF_NODE)
                total += EntitySize(node->name, 0);
            else if (node->type == XML_ELEMENT_NODE)
            {
                for (const xmlAttr* attribute = node->properties; attribute; attribute = attribute->next)
                    total += References(attribute->children);
                total += References(node->children);
            }
        }
        return total;
    }

    // Everything inside an entity's replacement text counts.
    std::uint64_t ContentSize(const xmlNode* first, int depth)
    {
        std::uint64_t size = 0;
        for (const xmlNode* node = first; node && size <= MaxEntityExpansion; node = node->next)
        {
            if (node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE)
                size += View(node->content).size();
            else if (node->type == XML_ENTITY_REF_NODE)
                size += EntitySize(node->name, depth + 1);
            else if (node->type == XML_ELEMENT_NODE)
            {
                for (const xmlAttr* attribute = node->properties; attribute; attribute = attribute->next)
                    size += ContentSize(attribute->children, depth);
                size += ContentSize(node->children, depth);
            }
        }
        return size;
    }

    std::uint64_t EntitySize(const xmlChar* name, int depth)
    {
        const xmlEntity* entity = Xml().GetDocEntity(document_, name);
        if (!entity || entity->etype != XML_INTERNAL_GENERAL_ENTITY || depth >= MaxEntityDepth)
            return 0;
        if (const auto known = sizes_.find(entity); known != sizes_.end())
            return known->second;
        const std::uint64_t size = ContentSize(entity->children, depth);
        sizes_.emplace(entity, size);
        return size;
    }

    const xmlDoc* document_;
    std::unordered_map<const xmlEntity*, std::uint64_t> sizes_;
};

// Called by the parser when it meets "<!DOCTYPE"; halting there leaves a document without a
// root element, which Load refuses.
void RefuseDocumentType(void* context, const xmlChar*, const xmlChar*, const xmlChar*)
{
    Xml().StopParser(static_cast<xmlParserCtxtPtr>(context));
}


} // namespace

// ---- XmlElement -----------------------------------------------------------------------------

std::string_view XmlElement::LocalName() const noexcept
{
    return View(node_->name);
}

std::string XmlElement::QualifiedName() const
{
    std::string name;
    if (node_->ns && node_->ns->prefix)
    {
        name = View(node_->ns->prefix);
        name += ':';
    }
    name += View(node_->name);
    return name;
}

std::string XmlElement::Text() const
{
    std::string text;
    AppendCharacterData(node_->children, keepWhiteSpaceOnlyText_, 0, text);
    return text;
}

namespace
{

std::string AttributeValue(const xmlAttr* attribute)
{
    // Expands entity references in the value; an attribute without children is empty.
    xmlChar* value = Xml().NodeListGetString(attribute->doc, attribute->children, 1);
    std::string text(View(value));
    (*Xml().Free)(value);
    return text;
}

} // namespace

std::vector<XmlAttribute> XmlElement::Attributes() const
{
    std::vector<XmlAttribute> attributes;
    for (const xmlNs* ns = node_->nsDef; ns; ns = ns->next)
        attributes.emplace_back(ns->prefix ? std::string(View(ns->prefix)) : std::string("xmlns"), View(ns->href));
    for (const xmlAttr* attribute = node_->properties; attribute; attribute = attribute->next)
        attributes.emplace_back(std::string(View(attribute->name)), AttributeValue(attribute));
    return attributes;
}

std::optional<std::string> XmlElement::Attribute(std::string_view qualifiedName) const
{
    for (const xmlAttr* attribute = node_->properties; attribute; attribute = attribute->next)
    {
        const std::string_view local = View(attribute->name);
        bool matches;
        if (attribute->ns && attribute->ns->prefix)
        {
            const std::string_view prefix = View(attribute->ns->prefix);
            matches = qualifiedName.size() == prefix.size() + 1 + local.size() &&
                      qualifiedName.starts_with(prefix) && qualifiedName[prefix.size()] == ':' &&
                      qualifiedName.ends_with(local);
        }
        else
        {
            matches = qualifiedName == local;
        }
        if (matches)
            return AttributeValue(attribute);
    }
    return std::nullopt;
}

std::vector<XmlElement> XmlElement::ChildElements() const
{
    std::vector<XmlElement> children;
    for (const xmlNode* child = node_->children; child; child = child->next)
    {
        if (child->type == XML_ELEMENT_NODE)
            children.push_back(XmlElement(child, keepWhiteSpaceOnlyText_));
    }
    return children;
}

std::optional<std::string_view> XmlElement::NamespaceUri() const noexcept
{
    if (node_->ns == nullptr || node_->ns->href == nullptr)
        return std::nullopt;
    return View(node_->ns->href);
}

std::optional<std::string_view> XmlElement::DeclaredDefaultNamespace() const noexcept
{
    for (const xmlNs* ns = node_->nsDef; ns; ns = ns->next)
    {
        if (ns->prefix == nullptr)
            return ns->href ? View(ns->href) : std::string_view();
    }
    return std::nullopt;
}

std::vector<XmlElement> XmlElement::Descendants() const
{
    // An explicit stack: a hostile page may nest deeper than the call stack would allow.
    std::vector<XmlElement> found;
    std::vector<const xmlNode*> pending;
    for (const xmlNode* child = node_->last; child; child = child->prev)
        pending.push_back(child);
    while (!pending.empty())
    {
        const xmlNode* node = pending.back();
        pending.pop_back();
        if (node->type != XML_ELEMENT_NODE)
            continue;
        found.push_back(XmlElement(node, keepWhiteSpaceOnlyText_));
        for (const xmlNode* child = node->last; child; child = child->prev)
            pending.push_back(child);
    }
    return found;
}

// ---- XmlPage --------------------------------------------------------------------------------

void XmlPage::DocumentDeleter::operator()(_xmlDoc* document) const noexcept
{
    Xml().FreeDoc(document);
}

XmlPage::XmlPage(std::unique_ptr<_xmlDoc, DocumentDeleter> document, XmlLoadOptions options)
    : document_(std::move(document)), options_(options),
      firstByName_(IndexFirstByName(Xml().DocGetRootElement(document_.get())))
{
}

XmlPage::XmlPage(XmlPage&&) noexcept = default;
XmlPage& XmlPage::operator=(XmlPage&&) noexcept = default;
XmlPage::~XmlPage() = default;

XmlPage XmlPage::Load(std::string_view body, XmlLoadOptions options)
{
    if (body.size() > static_cast<std::size_t>(INT_MAX))
        throw XmlPageError("The page is too large to load");
    const XmlLibrary& xml = Xml();

    // A context of our own keeps the parser's error with this load instead of in thread state.
    std::unique_ptr<xmlParserCtxt, decltype(xml.FreeParserCtxt)> context(xml.NewParserCtxt(), xml.FreeParserCtxt);
    if (!context)
        throw XmlPageError("The XML parser could not be created");
    if (options.refuseDocumentType)
        context->sax->internalSubset = &RefuseDocumentType;
    std::unique_ptr<_xmlDoc, DocumentDeleter> document(
        Xml().CtxtReadMemory(context.get(), body.data(), static_cast<int>(body.size()), nullptr,
                             options.ignoreDeclaredEncoding ? "UTF-8" : nullptr, ParseOptionsFor(options)));
    if (options.refuseDocumentType && (context->errNo == XML_ERR_USER_STOP || (document && document->intSubset)))
        throw XmlPageError("The page is not a well-formed XML document: it has a document type declaration");
    if (!document || !Xml().DocGetRootElement(document.get()))
    {
        std::string message = "The page is not a well-formed XML document";
        if (const char* reason = context->lastError.message)
        {
            std::string_view detail(reason);
            while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' '))
                detail.remove_suffix(1);
            message += ": ";
            message += detail;
            message += " (line " + std::to_string(context->lastError.line) + ")";
        }
        throw XmlPageError(message);
    }
    if (EntityExpansion(document.get()).Exceeds(Xml().DocGetRootElement(document.get())))
        throw XmlPageError("The page is not a well-formed XML document: its entities expand beyond " +
                           std::to_string(MaxEntityExpansion) + " characters");
    return XmlPage(std::move(document), options);
}

XmlElement XmlPage::Root() const noexcept
{
    return XmlElement(Xml().DocGetRootElement(document_.get()), options_.keepWhiteSpaceOnlyText);
}

std::optional<XmlElement> XmlPage::FindElement(std::string_view localName) const
{
    if (const xmlNode* found = FindFirst(firstByName_, localName))
        return XmlElement(found, options_.keepWhiteSpaceOnlyText);
    return std::nullopt;
}

std::optional<std::string> XmlPage::GetElement(std::string_view localName) const
{
    if (const auto element = FindElement(localName))
        return element->Text();
    return std::nullopt;
}

std::optional<std::string> XmlPage::GetElementAny(std::initializer_list<std::string_view> localNames) const
{
    for (const std::string_view name : localNames)
    {
        if (auto text = GetElement(name))
            return text;
    }
    return std::nullopt;
}

std::int32_t XmlPage::GetInteger(std::string_view localName) const
{
    return ParsePageInteger(GetElement(localName));
}

bool XmlPage::GetFlag(std::string_view localName) const
{
    return ParsePageFlag(GetElement(localName));
}

} // namespace orvik::records
