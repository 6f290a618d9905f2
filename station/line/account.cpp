#include "station/line/account.h"

#include <cctype>
#include <cstddef>
#include <cstdlib>
#include <regex>

#include "common/test_codes.h"
#include "station/line/identity.h"
#include "station/line/judge.h"
#include "station/model/text.h"

namespace station {
namespace {

// One rule: lines of test `code` (0: of every test) that match `pattern`; with `count`, only
// where the pattern's first group, a number, is above zero. Earlier rules say more.
struct DetailRule {
    int code;
    const char *pattern;
    bool count;
};

const DetailRule kRules[] = {
    // Error counts above zero: the board's own tally of what went wrong.
    {K5_TESTCODE_RS485, R"(接收错误次数\s*:\s*(\d+))", true},
    {K5_TESTCODE_RS485, R"(发送错误次数\s*:\s*(\d+))", true},
    {K5_TESTCODE_SD, R"(错误数据\s*(\d+))", true},
    {0, R"(失败-(\d+)-次)", true},
    {0, R"(失败次数\s*=\s*(\d+))", true},
    // A device that is missing or refuses.
    {0, R"(不存在|没有发现|不足|^Open /dev/|No such file|打开.*失败|open .*failure)", false},
    {K5_TESTCODE_RTC, R"(RTC读取失败|RTC测试失败)", false},
    {K5_TESTCODE_RS485, R"(select: timeout|PTZ命令 错误|接收失败|发送失败)", false},
    {0, R"(<K5> ERR:)", false},
    // The key tests are judged on the station from the levels read, which the board calls a
    // success each ("WPS引脚测试成功.Read value = 1"): only a read that failed is a detail.
    // Any line that speaks of failure or error.
    {0, R"(失败|错误|[Ff][Aa][Ii][Ll]|[Ee][Rr][Rr][Oo][Rr]|timeout|超时)", false},
};

constexpr size_t kDetailChars = 160;

// The line without its colour changes (ESC [ ... m), which say nothing once shown as text;
// every other escape is left to the text cleaning, which shows it as text.
std::string without_colours(const std::string &line) {
    std::string out;
    out.reserve(line.size());
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\x1B' && i + 1 < line.size() && line[i + 1] == '[') {
            size_t end = i + 2;
            while (end < line.size() &&
                   (std::isdigit(static_cast<unsigned char>(line[end])) || line[end] == ';'))
                ++end;
            if (end < line.size() && line[end] == 'm') {
                i = end;
                continue;
            }
        }
        out += line[i];
    }
    return out;
}

}  // namespace

bool parse_account(const Message &report, std::vector<std::string> *lines) {
    lines->clear();
    if (report.kind != Message::kReport || report.code != kTestLogCode ||
        report.test_name == K5_UNSUPPORTED_TEST_NAME)
        return false;
    for (const ResultItem &item : report.items)
        lines->push_back(gbk_to_utf8(without_colours(
            unescape_report_text(item.values.empty() ? "" : item.values[0], true))));
    return true;
}

size_t account_bytes(const std::vector<std::string> &lines) {
    size_t size = 0;
    for (const std::string &line : lines)
        size += line.size() + 1;
    return size;
}

int64_t keep_last_lines(std::vector<std::string> *lines, size_t budget) {
    size_t size = 0, first = lines->size();
    while (first > 0 && size + (*lines)[first - 1].size() + 1 <= budget) {
        --first;
        size += (*lines)[first].size() + 1;
    }
    lines->erase(lines->begin(), lines->begin() + static_cast<std::ptrdiff_t>(first));
    return static_cast<int64_t>(first);
}

std::string account_detail(int code, const std::vector<std::string> &lines) {
    static const std::vector<std::regex> compiled = [] {
        std::vector<std::regex> out;
        for (const DetailRule &r : kRules)
            out.emplace_back(r.pattern);
        return out;
    }();
    for (size_t r = 0; r < compiled.size(); ++r) {
        if (kRules[r].code != 0 && kRules[r].code != code)
            continue;
        // The last line a rule finds: a test's tally and its verdict come at its end.
        for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
            std::smatch m;
            if (!std::regex_search(*line, m, compiled[r]))
                continue;
            if (kRules[r].count && std::strtol(m.str(1).c_str(), nullptr, 10) <= 0)
                continue;
            return clip(trim_blanks(*line), kDetailChars);
        }
    }
    return "";
}

}  // namespace station
