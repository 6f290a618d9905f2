// XML document kit: builds message documents line by line and parses received ones.
// The text is handled as bytes; in element data only '<', '&' and '>' are special, so GBK
// text passes unchanged. Each document object belongs to one thread.
#ifndef COMMON_MARKUPSTL_H
#define COMMON_MARKUPSTL_H

#include <cstddef>
#include <string>
#include <vector>

class CMarkupSTL {
public:
    CMarkupSTL() = default;

    // Replaces the text and parses its first element with everything nested in it; positions
    // are reset. False, and a document without elements, when no well-formed element is found.
    // A null text is an empty one. Never throws on bad input; the parse is iterative.
    bool SetDoc(const char *szDoc);

    // Building: every element is a line "<Name>data</Name>\r\n", or "<Name/>\r\n" for null or
    // empty data. AddElem appends the root, only while there is none; it becomes current.
    // AddChildElem adds a child of the current element after its current child (or after its
    // last child when there is none); the new one becomes the current child.
    bool AddElem(const char *szName, const char *szData = nullptr);
    bool AddChildElem(const char *szName, const char *szData = nullptr);
    bool AddChildElem(const char *szName, int nValue);

    // Navigation. IntoElem: the current child becomes the current element. OutOfElem: back to
    // the parent, the old current element becomes the current child. FindChildElem: with no
    // current element takes the root first, then makes the next direct child (after the current
    // child, or from the first one when bRestart) named szName the current child; a null or
    // empty name matches any. FindElem does the same for the current element among its siblings.
    bool IntoElem();
    bool OutOfElem();
    bool FindChildElem(const char *szName, bool bRestart = false);
    bool FindElem(const char *szName = nullptr);

    // Decoded data of the current child / current element; empty if there is none, if it has
    // children or if it is written "<Name/>".
    std::string GetChildData() const { return DataOf(m_child); }
    std::string GetData() const { return DataOf(m_cur); }
    std::string GetDoc() const { return m_strDoc; }

private:
    static constexpr size_t kNone = static_cast<size_t>(-1);

    // One element, as offsets into m_strDoc and links into m_elems (m_elems[0] is the root).
    struct Elem {
        size_t start = 0;       // '<' of the start tag
        size_t nameLen = 0;     // the name follows the '<'
        size_t tagEnd = 0;      // just after the start tag
        size_t contentEnd = 0;  // '<' of the end tag; tagEnd for "<Name/>"
        size_t end = 0;         // just after the end tag
        size_t parent = kNone;
        size_t firstChild = kNone;
        size_t next = kNone;
        bool selfClosed = false;
    };

    bool Parse();
    static Elem MakeLine(size_t pos, const char *szName, const char *szData, std::string &line);
    void Shift(size_t from, size_t by, size_t except);
    bool NameIs(size_t elem, const char *szName) const;
    std::string DataOf(size_t elem) const;

    std::string m_strDoc;
    std::vector<Elem> m_elems;
    size_t m_cur = kNone;    // current element
    size_t m_child = kNone;  // current child, a child of m_cur
};

#endif  // COMMON_MARKUPSTL_H
