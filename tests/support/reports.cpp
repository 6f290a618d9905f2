/*
 * Picks the result reports out of the sent frames by pattern, without an XML parser, keeping their
 * order.
 */
#include "tests/support/reports.h"

#include <regex>

namespace k5test {
namespace {

// The text between the tags may hold no '<'; a missing element, like an empty one, gives an empty
// string.
std::string element(const std::string &text, const std::string &name) {
    std::smatch m;
    if (std::regex_search(text, m, std::regex("<" + name + ">([^<]*)</" + name + ">"))) {
        return m[1];
    }
    return "";
}

}  // namespace

std::vector<Report> parse_reports(const std::vector<VirtualOs::Frame> &frames) {
    std::vector<Report> reports;
    static const std::regex value("<Value>([^<]*)</Value>");
    for (const auto &frame : frames) {
        if (frame.text.find("<TestCode>255</TestCode>") != std::string::npos &&
            frame.text.find("<ResultNum>") != std::string::npos) {
            continue;  // a heartbeat
        }
        Report r;
        r.at = frame.at;
        r.text = frame.text;
        // Without a number in TestCode, stoi() throws and no list is returned.
        r.code = std::stoi(element(frame.text, "TestCode"));
        r.name = element(frame.text, "TestName");
        for (std::sregex_iterator it(frame.text.begin(), frame.text.end(), value), end; it != end;
             ++it) {
            r.values.push_back((*it)[1]);
        }
        reports.push_back(r);
    }
    return reports;
}

}  // namespace k5test
