// Our TestCode data against libxml2's, for every input libxml2 reads as well formed.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz/xml_oracle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text = k5xml::comparable_text(reinterpret_cast<const char *>(data), size);
    std::string expected;
    if (!k5xml::reference(text, expected))
        return 0;
    const std::string got = k5xml::ours(text);
    if (got != expected) {
        std::fprintf(stderr, "TestCode data differs\n  libxml2: [%s]\n  ours:    [%s]\n",
                     expected.c_str(), got.c_str());
        std::abort();
    }
    return 0;
}
