#include "station/model/reasons.h"

#include "common/test_codes.h"
#include "station/model/record_view.h"
#include "station/model/text.h"
#include "station/os/net_texts.h"

namespace station {

const Reason kReasons[] = {
    // Key tests.
    {reason::kKeyAllHigh, "never pressed: all 1", "从未按下：全为1"},
    {reason::kKeyAllLow, "stuck pressed or no driver: all 0", "按键卡住或无驱动：全为0"},
    {reason::kKeyPattern, "the key levels differ from the plan's pattern",
     "按键电平与测试计划的规则不符"},
    {reason::kKeyBadLevels, "the key report does not hold five levels of 0 or 1",
     "按键报告不是五个0或1的电平"},
    // Reports.
    {reason::kTestFailed, "the board reported Fail", "板卡报告测试失败"},
    {reason::kTestUnsupported, "the board does not know this test", "板卡不支持此测试项"},
    {reason::kTimeLimit, "no report within the test's time limit", "测试在时限内没有报告"},
    {reason::kNoValue, "the report holds no value", "报告中没有结果值"},
    {reason::kBadValue, "the report's value is not Pass", "报告的结果值不是Pass"},
    {reason::kRejected, "the operator rejected the result", "操作员判定不合格"},
    {reason::kAborted, "the operator aborted the run", "操作员中止了测试"},
    {reason::kOperatorLeft, "no one was left to answer: the terminal's input ended",
     "无人应答：终端输入已结束"},
    // The board and its link.
    {reason::kUnreachable, "the board could not be reached", "无法连接板卡"},
    {reason::kBusy, "the board sends no heartbeat: another station may hold it",
     "板卡没有心跳：可能被另一测试站占用"},
    {reason::kSilent, "the board went silent", "板卡长时间无响应"},
    {reason::kReset, "the board closed or reset the link", "板卡关闭或重置了连接"},
    {reason::kUnexpectedReport, "a report arrived that was not awaited", "收到了未在等待的报告"},
    {reason::kUnreadable, "the board sent something unreadable", "板卡发送了无法读取的内容"},
    // Identity.
    {reason::kIdentityUnreadable, "the board information could not be read", "无法读取板卡信息"},
    {reason::kDuplicate, "another board of the line has the same MAC or production number",
     "产线上另一块板卡的MAC地址或生产编号相同"},
    {reason::kBadMac, "the board's MAC address is all 00, all FF or malformed",
     "板卡MAC地址无效（全00、全FF或格式错误）"},
    {reason::kLabelMismatch, "label does not match the board", "标签与板卡不符"},
    {reason::kSerialMismatch, "the board's production number is not the one the slot expects",
     "板卡的生产编号与工位预期的不符"},
    // The run.
    {reason::kNoVariant, "the plan has no tests for this device type",
     "测试计划中没有此设备类型的测试"},
    {reason::kInterrupted, "the station was interrupted", "测试站被中断"},
    {reason::kStoppedOnFail, "not run: the run stopped at the first failure",
     "未测试：首项失败后停止"},
    // The factory's MES.
    {reason::kMesRefused, "the MES refused the board", "MES拒绝了该板卡"},
    {reason::kMesUnreachable, "the MES could not be reached", "MES 无法连接"},
};
const size_t kReasonCount = sizeof kReasons / sizeof kReasons[0];

const Reason *find_reason(const std::string &code) {
    for (size_t i = 0; i < kReasonCount; ++i) {
        if (code == kReasons[i].code)
            return &kReasons[i];
    }
    return nullptr;
}

std::string reason_text(const std::string &code) {
    const Reason *r = find_reason(code);
    return r ? r->english : code;
}

namespace {

// A detail's form in both languages. Its slots, in the same order in both: {v} a value kept as
// it stands, {t} a test (its code and a name of it), {e} a phrase of the station's, {r} a
// reason's words with a detail.
struct Form {
    const char *english;
    const char *chinese;
};

// The forms of Detail, in its order; then those the line and the link write.
const Form kForms[] = {
    {"no report for code {v} within {v} ms", "代码{v}在{v}毫秒内没有报告"},
    {"a report for code {v} when none was awaited", "收到代码{v}的报告，但当时没有在等待报告"},
    {"a report for code {v} while waiting for code {v}", "收到代码{v}的报告，而等待的是代码{v}"},
    {"label '{v}', board '{v}'", "标签“{v}”，板卡“{v}”"},
    {"expected '{v}', board '{v}'", "预期“{v}”，板卡“{v}”"},
    {"device type unknown", "设备类型未知"},
    {"device type {v}", "设备类型{v}"},
    {"the board accepted the connection but sent nothing", "板卡接受了连接，但什么也没有发送"},
    {"no answer", "没有应答"},
    {"{v}: {e}", "{v}: {e}"},
    {"{t} (its account unanswered: {r})", "{t}（未得到其测试记录：{r}）"},
    // The line's.
    {"MAC {v} also in slot {v}", "MAC地址{v}也在工位{v}"},
    {"production number {v} also in slot {v}", "生产编号{v}也在工位{v}"},
    {"the line cannot wait for the socket: {e}", "产线无法等待该连接：{e}"},
    // The link's and the MES's.
    {"the server announced a frame of {v} bytes (at most {v} accepted)",
     "服务器声明了{v}字节的帧（最多接受{v}字节）"},
    {"no answer within {v} ms", "{v}毫秒内没有应答"},
    // A test alone: the one a run failed at.
    {"{t}", "{t}"},
};
constexpr size_t kDetailForms = static_cast<size_t>(Detail::kAccountUnanswered) + 1;
// The address form matches almost any text: it is tried last.
constexpr size_t kAddressForm = static_cast<size_t>(Detail::kAddressError);

// The station's phrases that stand alone: what was wrong with a board's frame, and the name
// resolver's words (the same on every system the station runs on).
const Form kPhrases[] = {
    {"unterminated declaration", "XML声明没有结束"},
    {"no root element", "没有根元素"},
    {"text after the root element", "根元素之后还有内容"},
    {"elements nested too deep", "元素嵌套过深"},
    {"too many elements", "元素过多"},
    {"element without a name", "元素没有名称"},
    {"malformed start tag", "开始标签格式错误"},
    {"unterminated element", "元素没有结束"},
    {"unknown reference", "未知的引用"},
    {"mismatched end tag", "结束标签不匹配"},
    {"malformed end tag", "结束标签格式错误"},
    {"unterminated comment", "注释没有结束"},
    {"unterminated CDATA", "CDATA没有结束"},
    {"root element is not TestItem", "根元素不是TestItem"},
    {"no decimal TestCode", "没有十进制的TestCode"},
    {"a message that is neither a heartbeat nor a report", "既不是心跳也不是报告的消息"},
    {"Name or service not known", "未知的名称或服务"},
    {"Temporary failure in name resolution", "域名解析暂时失败"},
    {"Non-recoverable failure in name resolution", "域名解析失败，无法恢复"},
    {"Memory allocation failure", "内存分配失败"},
};

// A socket's errors, in the station's own English words (os::net_error_text).
struct NetPhrase {
    os::NetError kind;
    const char *chinese;
};
const NetPhrase kNetPhrases[] = {
    {os::NetError::kNone, "成功"},
    {os::NetError::kWouldBlock, "资源暂时不可用"},
    {os::NetError::kInterrupted, "系统调用被中断"},
    {os::NetError::kRefused, "连接被拒绝"},
    {os::NetError::kReset, "连接被对方重置"},
    {os::NetError::kAborted, "连接被本机软件中止"},
    {os::NetError::kTimedOut, "连接超时"},
    {os::NetError::kHostUnreachable, "没有到主机的路由"},
    {os::NetError::kNetUnreachable, "网络不可达"},
    {os::NetError::kHostDown, "主机已关闭"},
    {os::NetError::kNetDown, "网络已断开"},
    {os::NetError::kBrokenPipe, "管道已断开"},
    {os::NetError::kNotConnected, "传输端点没有连接"},
    {os::NetError::kAddressNotAvailable, "无法分配请求的地址"},
    {os::NetError::kTooManyOpen, "打开的文件过多"},
    {os::NetError::kNoBuffers, "没有可用的缓冲区空间"},
};

const char *words(const Reason &r, Lang lang) {
    return lang == Lang::kZh ? r.chinese : r.english;
}

bool starts_with(const std::string &text, const std::string &start) {
    return text.compare(0, start.size(), start) == 0;
}

bool ends_with(const std::string &text, const std::string &end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::string phrase_in(const std::string &text, Lang lang) {
    for (const Form &f : kPhrases) {
        if (text == f.english)
            return lang == Lang::kZh ? f.chinese : f.english;
    }
    for (const NetPhrase &p : kNetPhrases) {
        const char *english = os::net_error_text(p.kind);
        if (english != nullptr && text == english)
            return lang == Lang::kZh ? p.chinese : english;
    }
    return text;
}

// The test a detail names: its code and, after a blank, one of the catalogue's names of it
// (its short name, its symbolic name or its TestName); false for anything else.
bool parse_test(const std::string &text, int *code) {
    const size_t digits = text.find_first_not_of("0123456789");
    const size_t end = digits == std::string::npos ? text.size() : digits;
    if (end == 0 || end > 9)
        return false;
    *code = std::stoi(text.substr(0, end));
    if (end == text.size())
        return true;
    if (text[end] != ' ')
        return false;
    const std::string name = text.substr(end + 1);
    const K5TestCodeInfo *info = k5_find_test_code(*code);
    return info != nullptr && (name == test_short_name(*code) || name == info->name ||
                               (info->test_name != nullptr && name == test_name(*code)));
}

std::string test_in(int code, Lang lang) {
    const K5TestCodeInfo *info = k5_find_test_code(code);
    std::string name = test_short_name(code);
    if (lang == Lang::kZh && info != nullptr && info->test_name != nullptr)
        name = test_name(code);
    const std::string number = std::to_string(code);
    return name == number ? number : number + " " + name;
}

std::string detail_in(const std::string &text, Lang lang);

// A reason's words with a detail, in `lang`; as it stands when it begins with no reason's words.
std::string reason_detail_in(const std::string &text, Lang lang) {
    for (size_t i = 0; i < kReasonCount; ++i) {
        const std::string english = kReasons[i].english;
        if (text == english)
            return words(kReasons[i], lang);
        if (starts_with(text, english + ": "))
            return words(kReasons[i], lang) +
                   (": " + detail_in(text.substr(english.size() + 2), lang));
    }
    return text;
}

// One piece of a form: literal text, or a slot of a kind.
struct Piece {
    char slot;  // 0 for literal text
    std::string text;
};

std::vector<Piece> pieces(const char *form) {
    std::vector<Piece> out;
    const std::string f = form;
    size_t pos = 0;
    while (pos < f.size()) {
        const size_t open = f.find('{', pos);
        if (open == std::string::npos) {
            out.push_back({0, f.substr(pos)});
            break;
        }
        if (open > pos)
            out.push_back({0, f.substr(pos, open - pos)});
        out.push_back({f[open + 1], ""});
        pos = open + 3;
    }
    return out;
}

bool slot_fits(char slot, const std::string &value) {
    int code = 0;
    return !value.empty() && (slot != 't' || parse_test(value, &code));
}

// Matches `text` from `pos` against the pieces from `i`, each slot taking the least text that
// lets the rest match; the slots' values in order.
bool match(const std::vector<Piece> &form, size_t i, const std::string &text, size_t pos,
           std::vector<std::string> *values) {
    if (i == form.size())
        return pos == text.size();
    const Piece &p = form[i];
    if (p.slot == 0)
        return text.compare(pos, p.text.size(), p.text) == 0 &&
               match(form, i + 1, text, pos + p.text.size(), values);
    if (i + 1 == form.size()) {
        const std::string value = text.substr(pos);
        if (!slot_fits(p.slot, value))
            return false;
        values->push_back(value);
        return true;
    }
    const std::string &next = form[i + 1].text;  // slots are never side by side
    for (size_t at = text.find(next, pos + 1); at != std::string::npos;
         at = text.find(next, at + 1)) {
        const std::string value = text.substr(pos, at - pos);
        if (!slot_fits(p.slot, value))
            continue;
        values->push_back(value);
        if (match(form, i + 1, text, at, values))
            return true;
        values->pop_back();
    }
    return false;
}

std::string render(const char *form, const std::vector<std::string> &values, Lang lang) {
    std::string out;
    size_t v = 0;
    for (const Piece &p : pieces(form)) {
        if (p.slot == 0) {
            out += p.text;
            continue;
        }
        const std::string value = v < values.size() ? values[v] : std::string();
        ++v;
        int code = 0;
        switch (p.slot) {
            case 't':
                out += parse_test(value, &code) ? test_in(code, lang) : value;
                break;
            case 'e':
                out += phrase_in(value, lang);
                break;
            case 'r':
                out += reason_detail_in(value, lang);
                break;
            default:
                out += value;
        }
    }
    return out;
}

bool form_in(const Form &f, const std::string &text, Lang lang, std::string *out) {
    std::vector<std::string> values;
    if (!match(pieces(f.english), 0, text, 0, &values))
        return false;
    *out = render(lang == Lang::kZh ? f.chinese : f.english, values, lang);
    return true;
}

// A detail in `lang`: by its form, else as a phrase of the station's, else as it stands.
std::string detail_in(const std::string &text, Lang lang) {
    std::string out;
    for (size_t i = 0; i < sizeof kForms / sizeof kForms[0]; ++i) {
        if (i != kAddressForm && form_in(kForms[i], text, lang, &out))
            return out;
    }
    const std::string phrase = phrase_in(text, lang);
    if (phrase != text)
        return phrase;
    return form_in(kForms[kAddressForm], text, lang, &out) ? out : text;
}

}  // namespace

std::string reason_in(const std::string &code, const std::string &text, Lang lang) {
    const Reason *r = find_reason(code);
    if (text.empty())
        return r == nullptr ? code : words(*r, lang);
    if (r == nullptr)
        return text;
    const std::string english = r->english;
    if (text == english)
        return words(*r, lang);
    if (starts_with(text, english + ": "))
        return words(*r, lang) + (": " + detail_in(text.substr(english.size() + 2), lang));
    if (ends_with(text, ": " + english))
        return detail_in(text.substr(0, text.size() - english.size() - 2), lang) + ": " +
               words(*r, lang);
    // Words joined otherwise: only the code's own are the language's.
    if (starts_with(text, english))
        return words(*r, lang) + text.substr(english.size());
    if (ends_with(text, english))
        return text.substr(0, text.size() - english.size()) + words(*r, lang);
    return text;
}

std::string detail_text(Detail form, const std::vector<std::string> &values) {
    const size_t i = static_cast<size_t>(form);
    return i < kDetailForms ? render(kForms[i].english, values, Lang::kEn) : std::string();
}

std::string test_detail(int code) {
    return test_in(code, Lang::kEn);
}

std::string reason_detail(const std::string &code, const std::string &detail) {
    std::string text = reason_text(code);
    if (!detail.empty())
        text += ": " + detail;
    return text;
}

}  // namespace station
