/*
 * Turns the bytes of an ERP import file into values for one vault, and an export batch with its
 * operations into the bytes of an export file. Reading builds a libxml2 tree and walks it strictly
 * from ErpImport over Item to Value, refusing the whole file at the first thing that does not
 * belong. Writing streams ErpExport and its Operation elements into a memory buffer. Both
 * directions change their result only on success and otherwise return false with a message for the
 * user.
 */
#include "suite/tallybridge/erp_documents.h"

#include <climits>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlwriter.h>
#include <memory>
#include <mutex>

#include "platform/core/utf16.h"

namespace tallybridge {
namespace {

// Both limits are inclusive and count wide characters after the conversion from UTF-8: a name of
// 255 passes, one of 256 is refused.
constexpr size_t kMaxNameChars = 255;
constexpr size_t kMaxValueChars = 65535;

const xmlChar* X(const char* text) { return reinterpret_cast<const xmlChar*>(text); }

std::wstring Text(const xmlChar* text) {
    return text ? platform::FromUtf8(reinterpret_cast<const char*>(text)) : std::wstring();
}

// An attribute's value; false when the element does not have it.
bool Attribute(xmlNodePtr node, const char* name, std::wstring* value) {
    // Tested separately so that a missing attribute can be told from an empty one; `value` keeps
    // its content when the attribute is missing.
    if (!xmlHasProp(node, X(name))) return false;
    xmlChar* raw = xmlGetProp(node, X(name));
    *value = Text(raw);
    xmlFree(raw);
    return true;
}

bool IsElement(xmlNodePtr node, const char* name) {
    return node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, X(name)) == 0;
}

// The indentation between elements arrives as text nodes and has to be skipped along with
// comments. Any other text between elements is not blank and makes the callers refuse the file.
bool IsBlank(xmlNodePtr node) {
    return node->type == XML_COMMENT_NODE ||
           ((node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) && xmlIsBlankNode(node));
}

// Stops the parse at a document type declaration, so that neither a DTD nor an entity of
// one is read, and remembers that it did.
struct ParseState {
    bool sawDoctype = false;
};

// Takes the place of libxml2's own handler, which would record the DTD in the document. The
// callback gets only the parser context, so the flag is reached through its _private pointer.
void OnInternalSubset(void* context, const xmlChar*, const xmlChar*, const xmlChar*) {
    auto* parser = static_cast<xmlParserCtxtPtr>(context);
    static_cast<ParseState*>(parser->_private)->sawDoctype = true;
    xmlStopParser(parser);
}

// Appends one Item's values in document order, each with a copy of the item number. Values read
// before a failure stay in `values`, so the caller must pass a vector it can throw away.
bool ReadItem(xmlNodePtr item, std::vector<SpErpMgrNS::ImportValue>& values, std::wstring* error) {
    std::wstring number;
    if (!Attribute(item, "number", &number) || number.empty() || number.size() > kMaxNameChars) {
        *error = L"An Item element has no item number or one longer than 255 characters.";
        return false;
    }
    for (xmlNodePtr child = item->children; child; child = child->next) {
        if (IsBlank(child)) continue;
        if (!IsElement(child, "Value")) {
            *error = L"Item \"" + number + L"\" holds something other than Value elements.";
            return false;
        }
        SpErpMgrNS::ImportValue value;
        value.item = number;
        if (!Attribute(child, "name", &value.name) || value.name.empty() || value.name.size() > kMaxNameChars) {
            *error = L"A Value of item \"" + number + L"\" has no name or one longer than 255 characters.";
            return false;
        }
        // The content can come in several text nodes, which are joined without trimming. A child
        // element or a comment inside a Value is refused here, and a Value with no content gives
        // an empty text.
        for (xmlNodePtr part = child->children; part; part = part->next) {
            if (part->type != XML_TEXT_NODE && part->type != XML_CDATA_SECTION_NODE) {
                *error = L"Value \"" + value.name + L"\" of item \"" + number + L"\" holds more than text.";
                return false;
            }
            value.value += Text(part->content);
        }
        // Checked on the joined text, so that several shorter parts cannot exceed the limit
        // together.
        if (value.value.size() > kMaxValueChars) {
            *error = L"Value \"" + value.name + L"\" of item \"" + number + L"\" is longer than 65535 characters.";
            return false;
        }
        values.push_back(std::move(value));
    }
    return true;
}

// libxml2 sets up its global state on first use; that must not race between threads.
void InitLibxml() {
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
}

}  // namespace

bool ParseImportDocument(std::string_view bytes, const std::wstring& vault,
                         std::vector<SpErpMgrNS::ImportValue>* values, std::wstring* error) {
    // The second test keeps the cast to int further down from overflowing, whatever the value of
    // kMaxImportFileBytes.
    if (bytes.size() > kMaxImportFileBytes || bytes.size() > static_cast<size_t>(INT_MAX)) {
        *error = L"The file is too large.";
        return false;
    }
    InitLibxml();
    std::unique_ptr<xmlParserCtxt, decltype(&xmlFreeParserCtxt)> parser(xmlNewParserCtxt(), xmlFreeParserCtxt);
    if (!parser) {
        *error = L"The XML parser cannot be made.";
        return false;
    }
    ParseState state;
    // Must be set before the read, because the handler follows this pointer during the parse;
    // `state` therefore has to live until the read returns.
    parser->_private = &state;
    parser->sax->internalSubset = OnInternalSubset;
    // No XML_PARSE_NOENT, XML_PARSE_DTDLOAD or XML_PARSE_HUGE: entities stay unexpanded, no
    // DTD is fetched and libxml2 keeps its size limits. The encoding is fixed, so a
    // declaration in the file cannot turn the bytes into something else.
    const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA;
    std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> doc(
        xmlCtxtReadMemory(parser.get(), bytes.data(), static_cast<int>(bytes.size()), "import.xml", "UTF-8", options),
        xmlFreeDoc);
    // Comes before the general check so that a stopped parse is reported with its real cause and
    // refused whatever document the parser returned.
    if (state.sawDoctype) {
        *error = L"The file holds a document type declaration, which is not accepted.";
        return false;
    }
    if (!doc || !parser->wellFormed) {
        const xmlError* last = xmlCtxtGetLastError(parser.get());
        // libxml2 ends its messages with a line break, which is cut off below so that the reason
        // fits inside the parentheses.
        std::wstring reason = last && last->message ? Text(X(last->message)) : L"";
        while (!reason.empty() && (reason.back() == L'\n' || reason.back() == L' ')) reason.pop_back();
        *error = L"The file is not well-formed XML";
        if (last) *error += L" (line " + std::to_wstring(last->line) + L": " + reason + L")";
        *error += L".";
        return false;
    }
    xmlNodePtr root = xmlDocGetRootElement(doc.get());
    if (!root || !IsElement(root, "ErpImport")) {
        *error = L"The root element is not ErpImport.";
        return false;
    }
    std::wstring fileVault;
    // The comparison is exact, including case. Without the attribute, fileVault is still empty and
    // the message names vault "".
    if (!Attribute(root, "vault", &fileVault) || fileVault != vault) {
        *error = L"The file is for vault \"" + fileVault + L"\", not for \"" + vault + L"\".";
        return false;
    }
    // Collected apart from the caller's vector, so an error in the last Item does not leave it
    // with half a file.
    std::vector<SpErpMgrNS::ImportValue> read;
    for (xmlNodePtr child = root->children; child; child = child->next) {
        if (IsBlank(child)) continue;
        if (!IsElement(child, "Item")) {
            *error = L"ErpImport holds something other than Item elements.";
            return false;
        }
        if (!ReadItem(child, read, error)) return false;
    }
    *values = std::move(read);
    return true;
}

bool BuildExportDocument(const std::wstring& vault, const SpErpMgrNS::ExportBatch& batch, uint64_t serial,
                         const std::vector<SpErpMgrNS::ExportOperation>& operations, std::string* bytes,
                         std::wstring* error) {
    InitLibxml();
    std::unique_ptr<xmlBuffer, decltype(&xmlBufferFree)> buffer(xmlBufferCreate(), xmlBufferFree);
    if (!buffer) {
        *error = L"The XML buffer cannot be made.";
        return false;
    }
    // The writer is declared after the buffer it writes to, so on an early return it is destroyed
    // first, while the buffer still exists.
    std::unique_ptr<xmlTextWriter, decltype(&xmlFreeTextWriter)> writer(xmlNewTextWriterMemory(buffer.get(), 0),
                                                                         xmlFreeTextWriter);
    if (!writer) {
        *error = L"The XML writer cannot be made.";
        return false;
    }
    bool ok = true;
    // Once `ok` is false, no further write is tried, so one check at the end covers every step.
    // Attributes can only be written directly after their element is started, before any child.
    auto attribute = [&](const char* name, const std::string& value) {
        ok = ok && xmlTextWriterWriteAttribute(writer.get(), X(name), X(value.c_str())) >= 0;
    };
    // Control characters have no place in XML 1.0, not even as references.
    auto text = [](std::wstring value) {
        // Replacing keeps one odd character from blocking the export: "A", U+0001, "B" becomes
        // "A", U+FFFD, "B". Tab and line breaks stay, and markup characters such as & are left for
        // the writer to escape.
        for (wchar_t& c : value)
            if ((c < 0x20 && c != L'\t' && c != L'\n' && c != L'\r') || c == 0xFFFE || c == 0xFFFF) c = 0xFFFD;
        return platform::ToUtf8(value);
    };
    ok = xmlTextWriterSetIndent(writer.get(), 1) >= 0 && xmlTextWriterStartDocument(writer.get(), "1.0", "UTF-8", nullptr) >= 0 &&
         xmlTextWriterStartElement(writer.get(), X("ErpExport")) >= 0;
    attribute("vault", text(vault));
    attribute("batch", std::to_string(batch.id));
    attribute("batchName", text(batch.name));
    attribute("serial", std::to_string(serial));
    // The elements follow the order of the vector; with no operations the file holds an ErpExport
    // element with its attributes only.
    for (const SpErpMgrNS::ExportOperation& operation : operations) {
        ok = ok && xmlTextWriterStartElement(writer.get(), X("Operation")) >= 0;
        attribute("id", std::to_string(operation.id));
        attribute("kind", std::to_string(operation.kind));
        attribute("parentItem", text(operation.parentItem));
        attribute("childItem", text(operation.childItem));
        attribute("quantity", std::to_string(operation.quantity));
        attribute("position", std::to_string(operation.position));
        attribute("level", std::to_string(operation.level));
        attribute("documentId", std::to_string(operation.documentId));
        ok = ok && xmlTextWriterEndElement(writer.get()) >= 0;
    }
    // Also closes ErpExport, which has no end call of its own.
    ok = ok && xmlTextWriterEndDocument(writer.get()) >= 0;
    // Has to happen before the buffer is read below, otherwise the end of the document could be
    // missing.
    writer.reset();  // flushes into the buffer
    if (!ok) {
        *error = L"The export document cannot be written (a text that is not valid XML?).";
        return false;
    }
    bytes->assign(reinterpret_cast<const char*>(xmlBufferContent(buffer.get())),
                  static_cast<size_t>(xmlBufferLength(buffer.get())));
    return true;
}

}  // namespace tallybridge
