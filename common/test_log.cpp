// The last test's account. Lines are written into the buffer as the ResultItems of the report
// as they are printed: the report is then the buffer between its head and its foot, the
// buffer's bound is the report's, and nothing is copied to answer.
#include "common/test_log.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/k5_server.h"
#include "common/test_codes.h"
#include "platform/sys.h"

namespace {

constexpr size_t kNone = static_cast<size_t>(-1);
constexpr char kItemEnd[] = "</ResultItem>\r\n";
constexpr char kValueEnd[] = "</Value>\r\n<Description/>\r\n</ResultItem>\r\n";
// An empty line's value is written "<Value/>", as the XML kit writes empty data.
constexpr char kEmptyValueEnd[] = "/>\r\n<Description/>\r\n</ResultItem>\r\n";
constexpr size_t kValueEndLen = sizeof kValueEnd - 1;

char g_log[K5_TEST_LOG_LIMIT];  // whole items, then the open one
size_t g_log_len = 0;
size_t g_open = kNone;     // where the open item starts
size_t g_value = 0;        // where its value starts
bool g_open_full = false;  // the open line filled the buffer: the rest of it is dropped
int g_line_no = 0;         // the test's lines so far: an item's Name
int g_lead = -1;           // a GBK lead byte waiting for its trail byte

bool is_lead(unsigned char c) {
    return c >= 0x81 && c <= 0xFE;
}

bool is_trail(unsigned char c) {
    return (c >= 0x40 && c <= 0x7E) || (c >= 0x80 && c <= 0xFE);
}

// Drops the oldest whole item; false when the open one is all there is.
bool drop_oldest() {
    if (g_open == 0 || g_log_len == 0)
        return false;
    const char *end =
        std::search(g_log, g_log + g_log_len, kItemEnd, kItemEnd + sizeof kItemEnd - 1);
    const size_t cut = static_cast<size_t>(end - g_log) + sizeof kItemEnd - 1;
    std::memmove(g_log, g_log + cut, g_log_len - cut);
    g_log_len -= cut;
    if (g_open != kNone) {
        g_open -= cut;
        g_value -= cut;
    }
    return true;
}

// Room for n more bytes, and for the end of the open item after them.
bool make_room(size_t n) {
    while (g_log_len + n + kValueEndLen > K5_TEST_LOG_LIMIT) {
        if (!drop_oldest())
            return false;
    }
    return true;
}

void append(const char *text, size_t n) {
    std::memcpy(g_log + g_log_len, text, n);
    g_log_len += n;
}

void open_item() {
    char head[64];
    const int n =
        std::snprintf(head, sizeof head, "<ResultItem>\r\n<Name>%d</Name>\r\n<Value>", ++g_line_no);
    make_room(static_cast<size_t>(n));  // always room once every whole item is dropped
    g_open = g_log_len;
    append(head, static_cast<size_t>(n));
    g_value = g_log_len;
    g_open_full = false;
}

// Part of the open item's value, already escaped; dropped whole once the line fills the buffer.
void add_value(const char *text, size_t n) {
    if (g_open_full)
        return;
    if (!make_room(n)) {
        g_open_full = true;
        return;
    }
    append(text, n);
}

// One byte as the identity report writes its texts: printable ASCII as it is, a backslash
// doubled, every other byte \xNN; the XML kit's escapes for '<', '>' and '&'.
void add_byte(unsigned char c) {
    switch (c) {
        case '<':
            add_value("&lt;", 4);
            return;
        case '>':
            add_value("&gt;", 4);
            return;
        case '&':
            add_value("&amp;", 5);
            return;
        case '\\':
            add_value("\\\\", 2);
            return;
        default:
            break;
    }
    if (c >= 0x20 && c <= 0x7E) {
        const char plain = static_cast<char>(c);
        add_value(&plain, 1);
        return;
    }
    char escaped[5];
    std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
    add_value(escaped, 4);
}

void flush_lead() {
    if (g_lead >= 0)
        add_byte(static_cast<unsigned char>(g_lead));
    g_lead = -1;
}

void close_item() {
    if (g_open == kNone)
        open_item();
    flush_lead();
    if (g_log_len == g_value) {
        --g_log_len;  // the '>' of "<Value>"
        append(kEmptyValueEnd, sizeof kEmptyValueEnd - 1);
    } else {
        append(kValueEnd, kValueEndLen);
    }
    g_open = kNone;
}

// The tap of the main thread's console while a test runs. A GBK character (a lead and a trail
// byte) stays as it is, so that the lines read as the console shows them.
void tap(const char *data, size_t len) {
    for (size_t i = 0; i < len; ++i) {
        const auto c = static_cast<unsigned char>(data[i]);
        if (g_lead >= 0) {
            if (is_trail(c)) {
                const char pair[2] = {static_cast<char>(g_lead), static_cast<char>(c)};
                g_lead = -1;
                add_value(pair, 2);
                continue;
            }
            flush_lead();
        }
        if (c == '\n') {
            close_item();
            continue;
        }
        if (g_open == kNone)
            open_item();
        if (is_lead(c)) {
            g_lead = c;
            continue;
        }
        add_byte(c);
    }
}

}  // namespace

void test_log_begin() {
    g_log_len = 0;
    g_open = kNone;
    g_line_no = 0;
    g_lead = -1;
    sys::set_console_tap(tap);
}

void test_log_end() {
    sys::set_console_tap(nullptr);
    if (g_open != kNone)
        close_item();  // a last line without its newline
}

size_t test_log_items(const char **items) {
    *items = g_log;
    return g_log_len;
}

void test_log_report() {
    char head[160];
    const int head_len =
        std::snprintf(head, sizeof head,
                      "%s<TestItem>\r\n<TestCode>%d</TestCode>\r\n<TestName>%s</TestName>\r\n%s",
                      K5_XML_DECLARATION, K5_TESTCODE_TEST_LOG,
                      k5_find_test_code(K5_TESTCODE_TEST_LOG)->test_name,
                      g_log_len > 0 ? "<Result>\r\n" : "<Result/>\r\n");
    const char *foot = g_log_len > 0 ? "</Result>\r\n</TestItem>\r\n" : "</TestItem>\r\n";
    const char *const parts[] = {head, g_log, foot};
    const size_t lens[] = {static_cast<size_t>(head_len), g_log_len, std::strlen(foot)};
    tcp_send_xml_parts(parts, lens, 3);
}
