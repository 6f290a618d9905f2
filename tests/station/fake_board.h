// The frames a board sends, written out by hand for the station's tests (texts given as
// UTF-8 and sent as GBK).
#pragma once

#include <string>
#include <vector>

#include "tests/support/documents.h"
#include "tests/support/text.h"

namespace k5fake {

inline std::string heartbeat() {
    return k5test::heartbeat_text();
}

inline std::string report(int code, const std::string &name_utf8,
                          const std::vector<std::string> &values) {
    return k5test::report_text(code, name_utf8, values);
}

// The board-information report of a board with these fields.
inline std::string identity_report(const std::string &prod_no, const std::string &mac,
                                   const std::string &dev_type = "0x21001") {
    auto item = [](const std::string &name, const std::vector<std::string> &values) {
        std::string t = "<ResultItem>\r\n<Name>" + name + "</Name>\r\n";
        for (const auto &v : values)
            t += "<Value>" + v + "</Value>\r\n";
        return t + "</ResultItem>\r\n";
    };
    return k5test::kDecl + "<TestItem>\r\n<TestCode>32512</TestCode>\r\n<TestName>" +
           k5test::gbk("读取板卡信息") + "</TestName>\r\n<Result>\r\n" +
           item("macAddr", {mac, mac.empty() ? mac : "06" + mac.substr(2)}) +
           item("prodNo", {prod_no}) + item("prodDate", {"2026-12-01"}) +
           item("devModel", {"K5-B"}) + item("devType", {dev_type}) + item("version", {"1.0"}) +
           "</Result>\r\n</TestItem>\r\n";
}

// The account report of a board's last test: one line per item, given as UTF-8 and escaped
// as the board escapes them (GBK text kept, "\xNN" for other bytes outside printable ASCII).
inline std::string account_report(const std::vector<std::string> &lines_utf8) {
    std::string items;
    int n = 0;
    for (const auto &l : lines_utf8) {
        items += "<ResultItem>\r\n<Name>" + std::to_string(++n) + "</Name>\r\n" +
                 (l.empty() ? "<Value/>" : "<Value>" + k5test::gbk(l) + "</Value>") +
                 "\r\n<Description/>\r\n</ResultItem>\r\n";
    }
    return k5test::kDecl + "<TestItem>\r\n<TestCode>32513</TestCode>\r\n<TestName>" +
           k5test::gbk("读取测试记录") + "</TestName>\r\n" +
           (items.empty() ? "<Result/>\r\n" : "<Result>\r\n" + items + "</Result>\r\n") +
           "</TestItem>\r\n";
}

}  // namespace k5fake
