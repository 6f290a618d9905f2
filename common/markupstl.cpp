#include "common/markupstl.h"

#include <cstdint>
#include <cstring>

namespace {

const size_t npos = std::string::npos;

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool StartsWith(const std::string &s, size_t pos, const char *prefix) {
    return s.compare(pos, std::strlen(prefix), prefix) == 0;
}

// Skips the "<?", "<!--", "<![CDATA[" or "<!" node at pos; npos if it is left unfinished.
size_t SkipNode(const std::string &s, size_t pos) {
    static const struct {
        const char *open, *close;
    } kNodes[] = {{"<?", "?>"}, {"<!--", "-->"}, {"<![CDATA[", "]]>"}, {"<!", ">"}};
    for (const auto &node : kNodes) {
        if (StartsWith(s, pos, node.open)) {
            size_t close = s.find(node.close, pos + std::strlen(node.open));
            return close == npos ? npos : close + std::strlen(node.close);
        }
    }
    return npos;
}

// Name of the tag whose name starts at pos: up to white space, '/', '>' or '<'.
size_t NameEnd(const std::string &s, size_t pos) {
    while (pos < s.size() && !IsSpace(s[pos]) && s[pos] != '/' && s[pos] != '>' && s[pos] != '<')
        ++pos;
    return pos;
}

// Appends the UTF-8 form of a code point.
void AppendUtf8(std::string &out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Decodes the character reference "&#N;" or "&#xH;" at pos (at most seven characters between
// "&#" and ';'). Returns the offset after the ';', or npos when it is no valid reference.
size_t DecodeCharRef(const std::string &s, size_t pos, size_t end, std::string &out) {
    if (end - pos < 2 || !StartsWith(s, pos, "&#"))
        return npos;
    size_t body = pos + 2, semi = body;
    while (semi < end && semi - body < 8 && s[semi] != ';')
        ++semi;
    if (semi >= end || s[semi] != ';' || semi - body > 7)
        return npos;
    bool hex = s[body] == 'x';
    size_t digit = hex ? body + 1 : body;
    if (digit == semi)
        return npos;
    uint32_t cp = 0;  // at most six hex or seven decimal digits: no overflow
    for (size_t i = digit; i < semi; ++i) {
        char c = s[i];
        uint32_t v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (hex && c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            return npos;
        cp = cp * (hex ? 16 : 10) + v;
    }
    // Only code points that have a UTF-8 form: no NUL, no surrogate, nothing above U+10FFFF.
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return npos;
    AppendUtf8(out, cp);
    return semi + 1;
}

// Element data from text bytes [pos, end): entity and character references decoded, any
// other '&' kept.
std::string Decode(const std::string &s, size_t pos, size_t end) {
    static const struct {
        const char *ref;
        char c;
    } kEntities[] = {
        {"&lt;", '<'}, {"&amp;", '&'}, {"&gt;", '>'}, {"&apos;", '\''}, {"&quot;", '"'}};
    std::string out;
    out.reserve(end - pos);
    while (pos < end) {
        if (s[pos] != '&') {
            out += s[pos++];
            continue;
        }
        size_t after = DecodeCharRef(s, pos, end, out);
        for (size_t i = 0; after == npos && i < sizeof kEntities / sizeof kEntities[0]; ++i) {
            size_t len = std::strlen(kEntities[i].ref);
            if (end - pos >= len && StartsWith(s, pos, kEntities[i].ref)) {
                out += kEntities[i].c;
                after = pos + len;
            }
        }
        if (after == npos) {
            out += '&';
            after = pos + 1;
        }
        pos = after;
    }
    return out;
}

}  // namespace

bool CMarkupSTL::SetDoc(const char *szDoc) {
    m_strDoc = szDoc ? szDoc : "";
    m_elems.clear();
    m_cur = m_child = kNone;
    if (Parse())
        return true;
    m_elems.clear();
    return false;
}

// Parses the first element of m_strDoc into m_elems, with an explicit stack of the elements
// whose end tag is still to come, so that no nesting depth can exhaust the call stack.
bool CMarkupSTL::Parse() {
    const std::string &s = m_strDoc;
    struct Open {
        size_t elem, lastChild;
    };
    std::vector<Open> open;
    for (size_t pos = s.find('<'); pos != npos; pos = s.find('<', pos)) {
        char kind = pos + 1 < s.size() ? s[pos + 1] : '\0';
        if (kind == '?' || kind == '!') {
            pos = SkipNode(s, pos);
            if (pos == npos)
                return false;
            continue;
        }
        if (kind == '/') {
            if (open.empty())
                return false;  // an end tag before the root
            Elem &e = m_elems[open.back().elem];
            size_t nameEnd = NameEnd(s, pos + 2), close = nameEnd;
            while (close < s.size() && IsSpace(s[close]))
                ++close;
            if (close >= s.size() || s[close] != '>' || nameEnd - pos - 2 != e.nameLen ||
                s.compare(pos + 2, e.nameLen, s, e.start + 1, e.nameLen) != 0)
                return false;  // unfinished or naming another element
            e.contentEnd = pos;
            e.end = close + 1;
            open.pop_back();
            if (open.empty())
                return true;  // the rest of the text is ignored
            pos = e.end;
            continue;
        }

        // A start tag: the name, then attributes up to the '>' that is outside quotes.
        if (kind == '"' || kind == '\'')
            return false;
        Elem e;
        e.start = pos;
        size_t i = NameEnd(s, pos + 1);
        e.nameLen = i - pos - 1;
        if (e.nameLen == 0)
            return false;
        char quote = 0;
        for (; i < s.size() && !e.tagEnd; ++i) {
            char c = s[i];
            if (quote) {
                if (c == quote)
                    quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '<') {
                return false;  // the tag was left unfinished
            } else if (c == '>') {
                e.selfClosed = s[i - 1] == '/';
                e.tagEnd = i + 1;
            }
        }
        if (!e.tagEnd)
            return false;
        if (e.selfClosed)
            e.contentEnd = e.end = e.tagEnd;

        size_t idx = m_elems.size();
        if (!open.empty()) {
            e.parent = open.back().elem;
            size_t last = open.back().lastChild;
            (last == kNone ? m_elems[e.parent].firstChild : m_elems[last].next) = idx;
            open.back().lastChild = idx;
        }
        m_elems.push_back(e);
        if (e.selfClosed && open.empty())
            return true;
        if (!e.selfClosed)
            open.push_back({idx, kNone});
        pos = e.tagEnd;
    }
    return false;  // no element, or an end tag missing
}

// The line of a new element placed at pos, and its element record (links unset).
CMarkupSTL::Elem CMarkupSTL::MakeLine(size_t pos, const char *szName, const char *szData,
                                      std::string &line) {
    Elem e;
    e.start = pos;
    e.nameLen = std::strlen(szName);
    line = "<";
    line += szName;
    if (!szData || !*szData) {
        line += "/>";
        e.tagEnd = e.contentEnd = e.end = pos + line.size();
        e.selfClosed = true;
    } else {
        line += '>';
        e.tagEnd = pos + line.size();
        for (const char *p = szData; *p; ++p) {
            if (*p == '<')
                line += "&lt;";
            else if (*p == '&')
                line += "&amp;";
            else if (*p == '>')
                line += "&gt;";
            else
                line += *p;
        }
        e.contentEnd = pos + line.size();
        line += "</";
        line += szName;
        line += '>';
        e.end = pos + line.size();
    }
    line += "\r\n";
    return e;
}

// Moves every offset at or after 'from' by 'by' bytes, except those of element 'except'.
void CMarkupSTL::Shift(size_t from, size_t by, size_t except) {
    for (size_t i = 0; i < m_elems.size(); ++i) {
        if (i == except)
            continue;
        Elem &e = m_elems[i];
        for (size_t *offset : {&e.start, &e.tagEnd, &e.contentEnd, &e.end}) {
            if (*offset >= from)
                *offset += by;
        }
    }
}

bool CMarkupSTL::AddElem(const char *szName, const char *szData) {
    if (!szName || !*szName || !m_elems.empty())
        return false;
    std::string line;
    m_elems.push_back(MakeLine(m_strDoc.size(), szName, szData, line));
    m_strDoc += line;
    m_cur = 0;
    m_child = kNone;
    return true;
}

bool CMarkupSTL::AddChildElem(const char *szName, const char *szData) {
    if (!szName || !*szName || m_cur == kNone)
        return false;
    size_t parent = m_cur, prev = m_child, idx = m_elems.size();
    if (prev == kNone) {
        for (size_t c = m_elems[parent].firstChild; c != kNone; c = m_elems[c].next)
            prev = c;
    }
    std::string line;
    Elem child;
    if (prev != kNone) {
        // After the previous sibling's line.
        size_t pos = m_elems[prev].end;
        if (StartsWith(m_strDoc, pos, "\r\n"))
            pos += 2;
        child = MakeLine(pos, szName, szData, line);
        m_strDoc.insert(pos, line);
        Shift(pos, line.size(), prev);
        child.next = m_elems[prev].next;
        m_elems[prev].next = idx;
    } else if (m_elems[parent].selfClosed) {
        // "<Name/>" becomes "<Name>\r\n", the child's line, "</Name>".
        Elem &p = m_elems[parent];
        size_t slash = p.tagEnd - 2;
        child = MakeLine(slash + 3, szName, szData, line);
        std::string text = ">\r\n" + line + "</" + m_strDoc.substr(p.start + 1, p.nameLen) + ">";
        m_strDoc.replace(slash, 2, text);
        Shift(p.end, text.size() - 2, parent);
        p.tagEnd = slash + 3;
        p.contentEnd = p.tagEnd + line.size();
        p.end = slash + text.size();
        p.selfClosed = false;
        p.firstChild = idx;
    } else {
        // The first child goes just before the end tag, on a line of its own.
        Elem &p = m_elems[parent];
        size_t pos = p.contentEnd;
        std::string lead = pos == p.tagEnd ? "\r\n" : "";
        child = MakeLine(pos + lead.size(), szName, szData, line);
        line.insert(0, lead);
        m_strDoc.insert(pos, line);
        Shift(pos, line.size(), parent);
        p.contentEnd += line.size();
        p.end += line.size();
        p.firstChild = idx;
    }
    child.parent = parent;
    m_elems.push_back(child);
    m_child = idx;
    return true;
}

bool CMarkupSTL::AddChildElem(const char *szName, int nValue) {
    return AddChildElem(szName, std::to_string(nValue).c_str());
}

bool CMarkupSTL::IntoElem() {
    if (m_child == kNone)
        return false;
    m_cur = m_child;
    m_child = kNone;
    return true;
}

bool CMarkupSTL::OutOfElem() {
    if (m_cur == kNone || m_elems[m_cur].parent == kNone)
        return false;
    m_child = m_cur;
    m_cur = m_elems[m_cur].parent;
    return true;
}

bool CMarkupSTL::NameIs(size_t elem, const char *szName) const {
    if (!szName || !*szName)
        return true;
    const Elem &e = m_elems[elem];
    return std::strlen(szName) == e.nameLen &&
           m_strDoc.compare(e.start + 1, e.nameLen, szName) == 0;
}

bool CMarkupSTL::FindChildElem(const char *szName, bool bRestart) {
    if (m_cur == kNone) {
        if (m_elems.empty())
            return false;
        m_cur = 0;
        m_child = kNone;
    }
    size_t c = bRestart || m_child == kNone ? m_elems[m_cur].firstChild : m_elems[m_child].next;
    for (; c != kNone; c = m_elems[c].next) {
        if (NameIs(c, szName)) {
            m_child = c;
            return true;
        }
    }
    return false;
}

bool CMarkupSTL::FindElem(const char *szName) {
    size_t e = m_cur == kNone ? (m_elems.empty() ? kNone : 0) : m_elems[m_cur].next;
    for (; e != kNone; e = m_elems[e].next) {
        if (NameIs(e, szName)) {
            m_cur = e;
            m_child = kNone;
            return true;
        }
    }
    return false;
}

std::string CMarkupSTL::DataOf(size_t elem) const {
    if (elem == kNone || m_elems[elem].selfClosed || m_elems[elem].firstChild != kNone)
        return {};
    const Elem &e = m_elems[elem];
    size_t pos = e.tagEnd;
    while (pos < e.contentEnd && IsSpace(m_strDoc[pos]))
        ++pos;
    const size_t kOpen = 9;  // "<![CDATA["
    if (e.contentEnd - pos >= kOpen && StartsWith(m_strDoc, pos, "<![CDATA[")) {
        size_t close = m_strDoc.find("]]>", pos + kOpen);
        if (close != npos && close + 3 <= e.contentEnd)
            return m_strDoc.substr(pos + kOpen, close - pos - kOpen);
    }
    return Decode(m_strDoc, e.tagEnd, e.contentEnd);
}
