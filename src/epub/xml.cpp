/*
 * Builds libxml2 trees from memory, strictly for XML and with recovery for HTML, and reads names,
 * children, attributes and text out of them. Both parsers run InitOnce first, so the refusing
 * entity loader is in place before a document is read. Node pointers and the views from LocalName
 * point into the tree, so its DocPtr must outlive them; Attr and TextContent return copies.
 */
#include "epub/xml.h"

#include <libxml/HTMLparser.h>
#include <libxml/parser.h>
#include <libxml/xmlerror.h>

#include <mutex>

#include <fmt/format.h>

#include "base/strings.h"
#include "epub/pattern.h"

namespace tidemill::epub::xml {

namespace {

// Books are outside input: no document may make the parser open a file or a
// URL, whatever its DOCTYPE or entity declarations say.
xmlParserInputPtr RefuseExternal(const char*, const char*, xmlParserCtxtPtr) { return nullptr; }

// The entity loader is a process-wide setting of libxml2; call_once makes threads that start
// parsing together wait until it is installed.
void InitOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    xmlInitParser();
    xmlSetExternalEntityLoader(RefuseExternal);
  });
}

struct CtxtFree {
  void operator()(xmlParserCtxt* c) const { xmlFreeParserCtxt(c); }
};

// Bounded by kEntryReadLimit at every caller; libxml2 takes an int length.
int Length(std::string_view data) {
  // Clamping keeps an oversized length from turning negative in the cast.
  return data.size() > static_cast<size_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(data.size());
}

}  // namespace

Status CheckEncoding(std::string_view data) {
  // The class [^>] keeps the search inside the declaration, so an encoding="..." further down the
  // document does not count.
  static const RE2 decl(R"(\A(?:\xEF\xBB\xBF)?<\?xml\s[^>]*?\bencoding\s*=\s*["']([^"']*)["'])",
                        BytePatternOptions());
  auto m = firstMatch(decl, data);
  if (!m) return Ok();
  const std::string_view enc = (*m)[1];
  // A missing or empty name passes as UTF-8. Other names must stop here, because ParseXML tells
  // libxml2 "UTF-8" whatever is declared.
  if (enc.empty() || str::EqualFold(enc, "utf-8")) return Ok();
  return Fail(Error::Invalid(fmt::format("XML encoding \"{}\" is not supported: only UTF-8 is read", enc)));
}

Result<DocPtr> ParseXML(std::string_view data) {
  InitOnce();
  if (auto st = CheckEncoding(data); !st) return Fail(st.error());
  std::unique_ptr<xmlParserCtxt, CtxtFree> ctxt(xmlNewParserCtxt());
  if (!ctxt) return Fail(Error("XML syntax error: out of memory"));
  // No XML_PARSE_NOENT, XML_PARSE_DTDLOAD or XML_PARSE_HUGE: entities stay
  // unexpanded, no DTD is fetched, and libxml2's size limits hold.
  const int opts = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  DocPtr doc(xmlCtxtReadMemory(ctxt.get(), data.data(), Length(data), "noname.xml", "UTF-8", opts));
  if (!doc || !ctxt->wellFormed) {
    // The error belongs to the context, so its text is copied into msg while ctxt is still alive.
    const xmlError* err = xmlCtxtGetLastError(ctxt.get());
    std::string msg = err != nullptr && err->message != nullptr ? str::TrimSpace(err->message) : "malformed document";
    const int line = err != nullptr ? err->line : 0;
    return Fail(Error::Invalid(fmt::format("XML syntax error on line {}: {}", line, msg)));
  }
  if (xmlDocGetRootElement(doc.get()) == nullptr) return Fail(Error::Invalid("XML document has no root element"));
  return doc;
}

DocPtr ParseHTML(std::string_view data) {
  InitOnce();
  std::unique_ptr<xmlParserCtxt, CtxtFree> ctxt(htmlNewParserCtxt());
  if (!ctxt) return nullptr;
  const int opts = HTML_PARSE_NONET | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_RECOVER;
  return DocPtr(htmlCtxtReadMemory(ctxt.get(), data.data(), Length(data), "noname.html", "UTF-8", opts));
}

namespace {

// Turns "epub:type" into "type"; a name without a colon comes back whole.
std::string_view AfterColon(const xmlChar* name) {
  if (name == nullptr) return {};
  std::string_view s(reinterpret_cast<const char*>(name));
  auto c = s.rfind(':');
  return c == std::string_view::npos ? s : s.substr(c + 1);
}

// Takes ownership of a string libxml2 allocated, which must be released with xmlFree; null becomes
// an empty string.
std::string Owned(xmlChar* s) {
  if (s == nullptr) return {};
  std::string out(reinterpret_cast<const char*>(s));
  xmlFree(s);
  return out;
}

}  // namespace

std::string_view LocalName(const xmlNode* n) { return AfterColon(n->name); }
std::string_view LocalName(const xmlAttr* a) { return AfterColon(a->name); }

bool IsElement(const xmlNode* n, std::string_view local) {
  return n != nullptr && n->type == XML_ELEMENT_NODE && str::EqualFold(LocalName(n), local);
}

std::vector<xmlNode*> Children(const xmlNode* n) {
  std::vector<xmlNode*> out;
  for (xmlNode* c = n->children; c != nullptr; c = c->next) {
    if (c->type == XML_ELEMENT_NODE) out.push_back(c);
  }
  return out;
}

// Names are compared with case, unlike in IsElement. On an element with both type and epub:type,
// "type" matches each, and `last` decides which one wins.
std::string Attr(const xmlNode* n, std::string_view local, bool last) {
  const xmlAttr* found = nullptr;
  for (const xmlAttr* a = n->properties; a != nullptr; a = a->next) {
    if (LocalName(a) != local) continue;
    found = a;
    if (!last) break;
  }
  if (found == nullptr) return {};
  // A value of one piece of text is that text: no copy to join it from.
  if (const xmlNode* text = found->children; text != nullptr && text->next == nullptr && text->type == XML_TEXT_NODE) {
    return text->content == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(text->content));
  }
  // Values held in several nodes, as around an entity reference, are joined by libxml2 into a new
  // string that Owned frees.
  return Owned(xmlNodeListGetString(n->doc, found->children, 1));
}

std::string TextContent(const xmlNode* n) { return Owned(xmlNodeGetContent(n)); }

}  // namespace tidemill::epub::xml
