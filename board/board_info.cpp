// The board's identity: the parameter block's identifying fields as one report.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>

#include "board/board_test.h"
#include "board/util.h"
#include "common/k5_server.h"
#include "common/markupstl.h"
#include "common/test_codes.h"
#include "platform/sys.h"

#ifndef K5_VERSION
#error "K5_VERSION must name the project's version"
#endif

namespace {

// A text field: its bytes up to the first NUL, printable ASCII as it is, a backslash doubled
// and every other byte as \xNN, so that the report stays well-formed whatever the block holds.
template <size_t N>
std::string field_text(const uint8_t (&bytes)[N]) {
    std::string text;
    for (uint8_t b : bytes) {
        if (b == 0)
            break;
        if (b == '\\') {
            text += "\\\\";
        } else if (b >= 0x20 && b <= 0x7E) {
            text += static_cast<char>(b);
        } else {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", b);
            text += escaped;
        }
    }
    return text;
}

std::string mac_text(const uint8_t (&mac)[6]) {
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2],
                  mac[3], mac[4], mac[5]);
    return text;
}

// One ResultItem after the current one: its Name, the values and an empty Description.
void add_item(CMarkupSTL &msg, const char *name, std::initializer_list<std::string> values) {
    msg.AddChildElem("ResultItem", nullptr);
    msg.IntoElem();
    msg.AddChildElem("Name", name);
    for (const std::string &v : values)
        msg.AddChildElem("Value", v.c_str());
    msg.AddChildElem("Description", nullptr);
    msg.OutOfElem();
}

}  // namespace

void board_info_report() {
    int weskio_fd = open_weskio(K5_TESTCODE_BOARD_INFO);
    if (weskio_fd < 0)
        return;
    boot_parms parms = {};
    const int read_ret = read_boot_parms(weskio_fd, &parms);
    sys::close(weskio_fd);
    if (read_ret != 0) {
        generate_and_send_xml_result(K5_TESTCODE_BOARD_INFO, 0);
        return;
    }

    char dev_type[16];
    std::snprintf(dev_type, sizeof dev_type, "0x%X",
                  static_cast<unsigned>(boot_parms_dev_type(parms)));

    CMarkupSTL msg;
    msg.SetDoc(K5_XML_DECLARATION);
    msg.AddElem("TestItem", nullptr);
    msg.AddChildElem("TestCode", K5_TESTCODE_BOARD_INFO);
    msg.AddChildElem("TestName", k5_find_test_code(K5_TESTCODE_BOARD_INFO)->test_name);
    msg.AddChildElem("Result", nullptr);
    msg.IntoElem();
    add_item(msg, "macAddr", {mac_text(parms.macAddr[0]), mac_text(parms.macAddr[1])});
    add_item(msg, "prodNo", {field_text(parms.prodNo)});
    add_item(msg, "prodDate", {field_text(parms.prodDate)});
    add_item(msg, "devModel", {field_text(parms.devModel)});
    add_item(msg, "devType", {dev_type});
    add_item(msg, "version", {K5_VERSION});
    tcp_send_xml_msg(&msg);
}
