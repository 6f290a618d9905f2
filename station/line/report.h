// The frames a test station receives: the heartbeat and the result reports, read with care
// from text that comes over the network.
#pragma once

#include <string>
#include <vector>

namespace station {

// One ResultItem of a report: its Name and its Value elements.
struct ResultItem {
    std::string name;                 // GBK, as sent
    std::vector<std::string> values;  // GBK, as sent, in order
};

struct Message {
    enum Kind { kHeartbeat, kReport };
    Kind kind = kHeartbeat;
    int code = 0;
    std::string test_name;            // GBK, as sent
    std::vector<std::string> values;  // the first ResultItem's values: GBK, as sent, in order
    std::vector<ResultItem> items;    // every ResultItem, in order
};

// Reads one frame's text. False with a short reason when it is not a well-formed document
// whose root TestItem carries a decimal TestCode, or is neither a heartbeat nor a report.
bool parse_message(const std::string &text, Message *message, std::string *error);

}  // namespace station
