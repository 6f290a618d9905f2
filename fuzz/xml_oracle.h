// The data of the root's first direct TestCode child, read by our XML kit and by libxml2, for
// the differential check (the fuzz target and the unit test). libxml2 serves only as the
// reference here; the product never links it.
#pragma once

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cctype>
#include <cstring>
#include <string>

#include "common/markupstl.h"

namespace k5xml {

// The input both parsers see: the text up to its first NUL (SetDoc takes a C string), without
// CR bytes. XML parsers turn CR LF and lone CR into LF, while our kit keeps every byte of the
// data unchanged, as the station expects; without raw CRs the two must agree.
inline std::string comparable_text(const char *data, size_t size) {
    std::string text(data, strnlen(data, size));
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c != '\r')
            out += c;
    }
    return out;
}

inline std::string ours(const std::string &text) {
    CMarkupSTL doc;
    doc.SetDoc(text.c_str());
    doc.FindChildElem("TestCode", false);
    return doc.GetChildData();
}

// A character reference "&#...;" with more than seven characters between "&#" and ";" (leading
// zeros, for instance). Our kit reads at most seven and keeps longer ones as they are.
inline bool has_long_char_ref(const std::string &text) {
    for (size_t at = text.find("&#"); at != std::string::npos; at = text.find("&#", at + 2)) {
        size_t semi = text.find(';', at + 2);
        if (semi != std::string::npos && semi - (at + 2) > 7) {
            bool ref = true;
            for (size_t i = at + 2; i < semi && ref; ++i) {
                ref = std::isxdigit(static_cast<unsigned char>(text[i])) || text[i] == 'x';
            }
            if (ref)
                return true;
        }
    }
    return false;
}

inline void ignore_libxml2_message(void *, const char *, ...) {}

// What libxml2 reads. False when the document is not well formed, or the child does not hold
// character data only (elements, comments, processing instructions, CDATA sections or entity
// references inside), or lies outside what both parsers are meant to agree on.
inline bool reference(const std::string &text, std::string &data) {
    if (has_long_char_ref(text))
        return false;
    xmlSetGenericErrorFunc(nullptr, ignore_libxml2_message);
    // The encoding declaration is ignored: the bytes are read as UTF-8, so any text that is
    // not valid UTF-8 is left out, and the bytes of the rest compare one to one.
    const int options =
        XML_PARSE_NONET | XML_PARSE_IGNORE_ENC | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
    xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
    if (ctxt == nullptr)
        return false;
    xmlDocPtr doc = xmlCtxtReadMemory(ctxt, text.data(), static_cast<int>(text.size()), "cmd.xml",
                                      nullptr, options);
    bool ok = doc != nullptr && ctxt->wellFormed && ctxt->nsWellFormed;
    // Our kit skips "<!...>" to its first '>', so a document type with declarations inside is
    // outside the comparison.
    if (ok && doc->intSubset != nullptr && doc->intSubset->children != nullptr)
        ok = false;
    xmlNodePtr child = nullptr;
    if (ok) {
        xmlNodePtr root = xmlDocGetRootElement(doc);
        for (xmlNodePtr n = root ? root->children : nullptr; n && !child; n = n->next) {
            if (n->type != XML_ELEMENT_NODE)
                continue;
            std::string name = reinterpret_cast<const char *>(n->name);
            if (n->ns && n->ns->prefix) {
                name = std::string(reinterpret_cast<const char *>(n->ns->prefix)) + ":" + name;
            }
            if (name == "TestCode")
                child = n;
        }
        ok = child != nullptr;
    }
    data.clear();
    for (xmlNodePtr n = ok ? child->children : nullptr; n; n = n->next) {
        if (n->type != XML_TEXT_NODE) {
            ok = false;
            break;
        }
        if (n->content)
            data += reinterpret_cast<const char *>(n->content);
    }
    if (doc)
        xmlFreeDoc(doc);
    xmlFreeParserCtxt(ctxt);
    return ok;
}

}  // namespace k5xml
