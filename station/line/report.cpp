/*
 * Turns the text of one frame from the server into a Message, a heartbeat or a report, or gives
 * the reason why it is neither. The usual heartbeat is recognised by its exact bytes and needs no
 * parsing. Any other text goes through a recursive Reader, which builds a tree of Elements, and
 * parse_message then picks the parts it knows out of that tree and ignores the rest. The reader
 * stops at the first error, and its reason goes out through the caller's error string.
 */
#include "station/line/report.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/test_codes.h"

namespace station {
namespace {

// Bounds the recursion of Reader::element, and so the stack a document can use. The root is depth
// 0, so 16 levels pass and a 17th is refused.
constexpr int kMaxDepth = 16;
// A board's account of its last test (16 KiB of lines, four elements each) holds up to 940.
constexpr int kMaxElements = 1024;

// One element with its subtree, which it owns. Text on either side of a child is joined into one
// string, so where the child stood in it is lost.
struct Element {
    std::string name;
    std::string text;  // the character data directly inside, entities resolved
    std::vector<std::unique_ptr<Element>> children;

    // The first direct child of that name, or null; later ones of the same name are not seen. The
    // pointer is good only while the tree lives.
    const Element *child(const char *wanted) const {
        for (const auto &c : children) {
            if (c->name == wanted)
                return c.get();
        }
        return nullptr;
    }
};

// A small, strict reader of the documents the server sends: elements, character data,
// entity and character references, CDATA, comments, a declaration. Attributes are skipped.
// Depth and element count are bounded.
class Reader {
public:
    // Keeps a reference, so the text must outlive the reader. Position, element count and error
    // are never reset: one reader reads one document.
    explicit Reader(const std::string &text) : s_(text) {}

    std::unique_ptr<Element> document(std::string *error) {
        skip_misc();
        if (starts("<?xml")) {
            size_t end = s_.find("?>", pos_);
            if (end == std::string::npos)
                return fail(error, "unterminated declaration");
            pos_ = end + 2;
        }
        skip_misc();
        if (!starts("<"))
            return fail(error, "no root element");
        auto root = element(0);
        if (!root)
            return fail(error, error_);
        // Only white space and comments may follow the root; a second root or stray text fails the
        // whole document.
        skip_misc();
        if (pos_ != s_.size())
            return fail(error, "text after the root element");
        return root;
    }

private:
    std::unique_ptr<Element> fail(std::string *error, const std::string &why) {
        *error = why;
        return nullptr;
    }
    // Keeps the first reason given and returns null, so that a failing step can end with `return
    // bad(...)`.
    std::unique_ptr<Element> bad(const char *why) {
        if (error_.empty())
            error_ = why;
        return nullptr;
    }
    // Whether the text at pos_ starts with the literal PREFIX (compared in place: a report
    // asks this about ten times an element).
    template <size_t N>
    bool starts(const char (&prefix)[N]) const {
        // N counts the literal's closing NUL, hence N - 1: for "</" N is 3 and two bytes are
        // compared. The test of pos_ comes first because the unsigned subtraction would wrap if
        // pos_ were past the end.
        return pos_ <= s_.size() && s_.size() - pos_ >= N - 1 &&
               std::memcmp(s_.data() + pos_, prefix, N - 1) == 0;
    }
    static bool name_char(char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-' || c == '.' || c == ':';
    }
    static bool space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
    void skip_space() {
        while (pos_ < s_.size() && space(s_[pos_]))
            ++pos_;
    }
    // White space and comments between the parts of the document.
    void skip_misc() {
        for (;;) {
            skip_space();
            if (!starts("<!--"))
                return;
            size_t end = s_.find("-->", pos_ + 4);
            pos_ = end == std::string::npos ? s_.size() : end + 3;
        }
    }
    std::string name() {
        size_t start = pos_;
        while (pos_ < s_.size() && name_char(s_[pos_]))
            ++pos_;
        return s_.substr(start, pos_ - start);
    }
    // One reference after '&'; false when it is not one of XML's.
    bool reference(std::string *out) {
        // At most ten characters may stand between '&' and ';', so a bare '&' in running text is
        // refused instead of pairing with a distant semicolon.
        size_t end = s_.find(';', pos_);
        if (end == std::string::npos || end - pos_ > 10)
            return false;
        std::string ref = s_.substr(pos_, end - pos_);
        pos_ = end + 1;
        if (ref == "lt")
            *out += '<';
        else if (ref == "gt")
            *out += '>';
        else if (ref == "amp")
            *out += '&';
        else if (ref == "quot")
            *out += '"';
        else if (ref == "apos")
            *out += '\'';
        else if (ref.size() > 1 && ref[0] == '#') {
            // "#65" and "#x41" both give 'A'; "#x4E2D" is above 0x7F and gives '?'.
            const bool hex = ref[1] == 'x';
            const char *digits = ref.c_str() + (hex ? 2 : 1);
            char *stop = nullptr;
            // strtol sets errno on overflow but never clears it, so an old value would look like a
            // failure here.
            errno = 0;
            long cp = std::strtol(digits, &stop, hex ? 16 : 10);
            if (*digits == '\0' || *stop != '\0' || errno != 0 || cp <= 0)
                return false;
            // The text is GBK: only ASCII characters can be put back as they are.
            *out += cp < 0x80 ? static_cast<char>(cp) : '?';
        } else {
            return false;
        }
        return true;
    }
    // On success pos_ is left on the '>' or '/' that ended the attributes, for element() to
    // consume.
    bool skip_attributes() {
        for (;;) {
            skip_space();
            if (pos_ >= s_.size())
                return false;
            if (s_[pos_] == '>' || s_[pos_] == '/')
                return true;
            if (name().empty())
                return false;
            skip_space();
            if (pos_ >= s_.size() || s_[pos_] != '=')
                return false;
            ++pos_;
            skip_space();
            if (pos_ >= s_.size() || (s_[pos_] != '"' && s_[pos_] != '\''))
                return false;
            // Looks for the same quote that opened the value, so a '>' or the other kind of quote
            // inside it does not end it.
            size_t end = s_.find(s_[pos_], pos_ + 1);
            if (end == std::string::npos)
                return false;
            pos_ = end + 1;
        }
    }

    // Expects pos_ on the '<' of a start tag and, on success, leaves it just past the element's
    // end. On failure the partly built subtree is freed as the pointers go out of scope.
    std::unique_ptr<Element> element(int depth) {
        if (depth >= kMaxDepth)
            return bad("elements nested too deep");
        if (++elements_ > kMaxElements)
            return bad("too many elements");
        ++pos_;  // '<'
        auto e = std::make_unique<Element>();
        e->name = name();
        // A DOCTYPE or processing instruction ends here too, as '!' and '?' are not name
        // characters.
        if (e->name.empty())
            return bad("element without a name");
        if (!skip_attributes())
            return bad("malformed start tag");
        if (starts("/>")) {
            pos_ += 2;
            return e;
        }
        ++pos_;  // '>'
        for (;;) {
            if (pos_ >= s_.size())
                return bad("unterminated element");
            char c = s_[pos_];
            if (c == '&') {
                ++pos_;
                if (!reference(&e->text))
                    return bad("unknown reference");
            } else if (c != '<') {
                // The character data up to the next markup or reference, in one piece.
                size_t end = pos_;
                while (end < s_.size() && s_[end] != '<' && s_[end] != '&')
                    ++end;
                e->text.append(s_, pos_, end - pos_);
                pos_ = end;
            } else if (starts("</")) {
                pos_ += 2;
                if (name() != e->name)
                    return bad("mismatched end tag");
                skip_space();
                if (pos_ >= s_.size() || s_[pos_] != '>')
                    return bad("malformed end tag");
                ++pos_;
                return e;
            } else if (starts("<!--")) {
                // Searching starts after the four opening characters, so that "<!-->" does not
                // count as a closed comment.
                size_t end = s_.find("-->", pos_ + 4);
                if (end == std::string::npos)
                    return bad("unterminated comment");
                pos_ = end + 3;
            } else if (starts("<![CDATA[")) {
                size_t end = s_.find("]]>", pos_ + 9);
                if (end == std::string::npos)
                    return bad("unterminated CDATA");
                // CDATA is taken as it stands, without resolving references: "<![CDATA[a&lt;b]]>"
                // adds "a&lt;b".
                e->text.append(s_, pos_ + 9, end - pos_ - 9);
                pos_ = end + 3;
            } else {
                auto child = element(depth + 1);
                // The nested call has already set error_, so null is just passed up.
                if (!child)
                    return nullptr;
                e->children.push_back(std::move(child));
            }
        }
    }

    const std::string &s_;
    size_t pos_ = 0;
    int elements_ = 0;
    std::string error_;
};

// A decimal int with optional blanks around it; false for anything else.
bool parse_code(const std::string &text, int *code) {
    const char *p = text.c_str();
    char *stop = nullptr;
    errno = 0;
    long v = std::strtol(p, &stop, 10);
    // No digits leave stop at p. The range test matters where long is wider than int, since the
    // cast would otherwise change the number. " 12\r\n" gives 12; "12a" and "" fail.
    if (stop == p || errno != 0 || v < INT_MIN || v > INT_MAX)
        return false;
    while (*stop == ' ' || *stop == '\t' || *stop == '\r' || *stop == '\n')
        ++stop;
    if (*stop != '\0')
        return false;
    *code = static_cast<int>(v);
    return true;
}

// The heartbeat exactly as the server sends it, about every other frame of a run: read
// without building a tree. Any other form of it goes through the reader.
const char kHeartbeatDocument[] =
    "<?xml version=\"1.0\" encoding=\"GBK\"?>\r\n<TestItem>\r\n<TestCode>255</TestCode>\r\n"
    "<ResultNum>1</ResultNum>\r\n<TestContext>\n"
    "\xC7\xEB\xD1\xA1\xD4\xF1\xB2\xE2\xCA\xD4\xCF\xEE(\xC4\xAC\xC8\xCF\xD6\xB5=0): \n"
    "</TestContext>\r\n</TestItem>\r\n";

}  // namespace

bool parse_message(const std::string &text, Message *message, std::string *error) {
    // The array's size includes its closing NUL, which the text lacks. Lengths are compared first
    // so that memcmp stays inside the text.
    if (text.size() == sizeof kHeartbeatDocument - 1 &&
        std::memcmp(text.data(), kHeartbeatDocument, sizeof kHeartbeatDocument - 1) == 0) {
        // A heartbeat sets only kind and code: in a reused Message the name, values and items of
        // an earlier report stay, so look at kind first.
        message->kind = Message::kHeartbeat;
        message->code = K5_TESTCODE_HEARTBEAT;
        return true;
    }
    Reader reader(text);
    std::unique_ptr<Element> root = reader.document(error);
    if (!root)
        return false;
    if (root->name != "TestItem") {
        *error = "root element is not TestItem";
        return false;
    }
    const Element *code = root->child("TestCode");
    // The code is stored before the kind is known, so a call that fails further down has already
    // changed it.
    if (code == nullptr || !parse_code(code->text, &message->code)) {
        *error = "no decimal TestCode";
        return false;
    }
    const Element *result = root->child("Result");
    if (result == nullptr) {
        if (message->code != K5_TESTCODE_HEARTBEAT) {
            *error = "a message that is neither a heartbeat nor a report";
            return false;
        }
        message->kind = Message::kHeartbeat;
        return true;
    }
    // Having a Result is what makes a report, whatever the code; an empty Result gives one without
    // items.
    message->kind = Message::kReport;
    const Element *name = root->child("TestName");
    message->test_name = name ? name->text : std::string();
    message->values.clear();
    message->items.clear();
    for (const auto &item : result->children) {
        if (item->name != "ResultItem")
            continue;
        ResultItem parsed;
        for (const auto &c : item->children) {
            // The first Name that is not empty wins. Values keep their document order, and an
            // empty one is kept as an empty string, so the positions of the others hold.
            if (c->name == "Name" && parsed.name.empty())
                parsed.name = c->text;
            else if (c->name == "Value")
                parsed.values.push_back(c->text);
        }
        message->items.push_back(std::move(parsed));
    }
    // The first item's values are also copied to the message itself; without items they stay
    // empty.
    if (!message->items.empty())
        message->values = message->items.front().values;
    return true;
}

}  // namespace station
