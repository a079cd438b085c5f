// Thin libxml2 helpers of the EPUB toolkit. Strict XML (container and package
// documents) and lenient HTML (navigation documents) are parsed from memory
// with the network off and neither a DTD nor an external entity ever loaded;
// entity references are not substituted by us. Only UTF-8 documents are
// read: a declaration naming another encoding is refused. Elements and
// attributes are matched by local name (any prefix). The first use installs
// a libxml2 external-entity loader that refuses every load, for the whole
// process. Thread-safe.
#pragma once

#include <libxml/tree.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tidemill::epub::xml {

struct DocFree {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
using DocPtr = std::unique_ptr<xmlDoc, DocFree>;

// Refuses a document whose XML declaration names an encoding other than UTF-8.
[[nodiscard]] Status CheckEncoding(std::string_view data);
// A well-formed XML document; errors read "XML syntax error on line N: ...".
[[nodiscard]] Result<DocPtr> ParseXML(std::string_view data);
// An HTML or XHTML document read leniently (never fails on malformed markup;
// null only when nothing at all could be built).
DocPtr ParseHTML(std::string_view data);

// The name after its last ":" (lower-cased for HTML by the parser already).
std::string_view LocalName(const xmlNode* n);
std::string_view LocalName(const xmlAttr* a);
bool IsElement(const xmlNode* n, std::string_view local);
// Direct element children, in order.
std::vector<xmlNode*> Children(const xmlNode* n);
// The value of the first (or, with last=true, the last) attribute whose
// local name is `local`; empty when none.
std::string Attr(const xmlNode* n, std::string_view local, bool last = false);
// Every text below the node, joined without separators.
std::string TextContent(const xmlNode* n);

}  // namespace tidemill::epub::xml
