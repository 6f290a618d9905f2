/*
 * Builds the link's documents as GBK bytes by joining fixed markup with converted texts, so that
 * tests can compare them byte for byte with what was sent.
 */
#include "tests/support/documents.h"

#include "tests/support/text.h"

namespace k5test {

const std::string kDecl = "<?xml version=\"1.0\" encoding=\"GBK\"?>\r\n";

// The lines around the prompt end in a bare LF while the others end in CRLF; both count toward the
// length.
std::string heartbeat_text() {
    return kDecl + "<TestItem>\r\n<TestCode>255</TestCode>\r\n<ResultNum>1</ResultNum>\r\n" +
           "<TestContext>\n" + gbk("请选择测试项(默认值=0): ") + "\n</TestContext>\r\n" +
           "</TestItem>\r\n";
}

std::string report_text(int code, const std::string &name_utf8,
                        const std::vector<std::string> &values_utf8) {
    std::string t = kDecl + "<TestItem>\r\n<TestCode>" + std::to_string(code) +
                    "</TestCode>\r\n<TestName>" + gbk(name_utf8) +
                    "</TestName>\r\n<Result>\r\n<ResultItem>\r\n<Name>" + gbk("测试结果") +
                    "</Name>\r\n";
    // An empty list leaves the item with its Name and Description.
    for (const auto &v : values_utf8)
        t += "<Value>" + gbk(v) + "</Value>\r\n";
    return t + "<Description/>\r\n</ResultItem>\r\n</Result>\r\n</TestItem>\r\n";
}

std::string command(const std::string &code_text) {
    return kDecl + "<TestItem>\r\n<TestCode>" + code_text + "</TestCode>\r\n</TestItem>\r\n";
}

}  // namespace k5test
