// The documents of the link as the test station expects them, written out independently of
// the product (the Chinese texts encoded by iconv).
#pragma once

#include <string>
#include <vector>

namespace k5test {

extern const std::string kDecl;  // the XML declaration every document starts with

// The 170-byte heartbeat message.
std::string heartbeat_text();
// A result report: code, TestName and the Value texts, given as UTF-8.
std::string report_text(int code, const std::string &name_utf8,
                        const std::vector<std::string> &values_utf8);
// A command whose TestCode element holds code_text.
std::string command(const std::string &code_text);
inline std::string command(int code) {
    return command(std::to_string(code));
}

}  // namespace k5test
