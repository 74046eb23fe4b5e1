#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "records/xml/XmlAttribute.h"

// libxml2's own types, named here so that users of a page need none of its headers.
struct _xmlDoc;
struct _xmlNode;

namespace orvik::records
{

// A body that is not a well-formed XML document. The message is the parser's.
class XmlPageError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

struct XmlLoadOptions
{
    // Text nodes made only of XML white space (space, tab, CR, LF) are dropped when the page is
    // loaded, so an element holding only blanks reads as the empty text and the indentation
    // between child elements never reaches a value. Text that holds anything else keeps its
    // blanks. CDATA sections are always kept.
    bool keepWhiteSpaceOnlyText = false;
    // For a body that has been decoded to UTF-8 already: an encoding named in its XML
    // declaration no longer describes its bytes and is ignored.
    bool ignoreDeclaredEncoding = false;
    // For protocols that forbid a document type declaration: a body that has one is refused as
    // soon as the parser meets it, before any declaration inside it is read, so no entity of
    // the body's own is ever declared, let alone expanded.
    bool refuseDocumentType = false;
};

// One element of a loaded page. Valid only while its XmlPage lives.
class XmlElement
{
public:
    // The name without any namespace prefix, as written.
    std::string_view LocalName() const noexcept;
    // "prefix:local" when the element has a prefix, else the local name.
    std::string QualifiedName() const;

    // All character data beneath the element (text and CDATA sections, at any depth, in
    // document order, internal entities expanded) joined without separators and not trimmed.
    // An element without character data gives the empty text.
    std::string Text() const;

    // The namespace declarations written on the element (as attributes whose local name is the
    // declared prefix, or "xmlns" for a default namespace), then its attributes in document
    // order, each under its local name. The parser keeps the two kinds apart, so their relative
    // order in the text is not preserved.
    std::vector<XmlAttribute> Attributes() const;

    // The value of the attribute whose qualified name is exactly `qualifiedName` (case
    // included); null when there is none. An attribute present but empty gives the empty text.
    std::optional<std::string> Attribute(std::string_view qualifiedName) const;

    // The direct child elements in document order.
    std::vector<XmlElement> ChildElements() const;

    // The URI of the namespace the element is in, or null when it is in none.
    std::optional<std::string_view> NamespaceUri() const noexcept;
    // The default namespace that the element itself declares (an "xmlns" attribute), or null
    // when it declares none; an empty declaration gives the empty text.
    std::optional<std::string_view> DeclaredDefaultNamespace() const noexcept;
    // Every element beneath this one in document order, each before its children.
    std::vector<XmlElement> Descendants() const;

private:
    friend class XmlPage;
    XmlElement(const _xmlNode* node, bool keepWhiteSpaceOnlyText) noexcept
        : node_(node), keepWhiteSpaceOnlyText_(keepWhiteSpaceOnlyText)
    {
    }

    const _xmlNode* node_;
    bool keepWhiteSpaceOnlyText_;
};

// A device page loaded as one XML document, and the lookups every page reader uses.
//
// Loading never touches the network or the file system: no external entity, external subset
// or DTD is fetched. A document type declaration inside the page is read and its internal
// entities are expanded; the parser refuses a document whose entities expand beyond its bounds.
// The encoding comes from the byte-order mark or the XML declaration, UTF-8 otherwise.
//
// A loaded page is immutable; any number of threads may read one page at the same time.
class XmlPage
{
public:
    // Throws XmlPageError when the body is not a well-formed document.
    static XmlPage Load(std::string_view body, XmlLoadOptions options = {});

    XmlPage(XmlPage&&) noexcept;
    XmlPage& operator=(XmlPage&&) noexcept;
    ~XmlPage();

    XmlElement Root() const noexcept;

    // The first element in document order (the root first, each element before its children)
    // whose local name equals `localName` ignoring ASCII case; the prefix and the element's
    // place in the page play no part.
    std::optional<XmlElement> FindElement(std::string_view localName) const;

    // The text of FindElement(localName), or null when there is no such element.
    std::optional<std::string> GetElement(std::string_view localName) const;

    // The first of the names whose element is present gives the text, even when that text is
    // empty or unusable; null when none is present.
    std::optional<std::string> GetElementAny(std::initializer_list<std::string_view> localNames) const;

    // The integer and flag rules (ParsePageInteger, ParsePageFlag) applied to GetElement.
    std::int32_t GetInteger(std::string_view localName) const;
    bool GetFlag(std::string_view localName) const;

private:
    struct DocumentDeleter
    {
        void operator()(_xmlDoc* document) const noexcept;
    };

    XmlPage(std::unique_ptr<_xmlDoc, DocumentDeleter> document, XmlLoadOptions options);

    std::unique_ptr<_xmlDoc, DocumentDeleter> document_;
    XmlLoadOptions options_;
    // The first element of each local name (ASCII case folded) in document order, as an open
    // hash table: a page reader looks up dozens of names, each of which would otherwise walk the
    // page.
    std::vector<const _xmlNode*> firstByName_;
};

} // namespace orvik::records
