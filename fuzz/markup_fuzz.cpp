// The XML kit's parser and navigation on arbitrary text: no crash, no read outside the text,
// and the document text comes back unchanged.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/markupstl.h"

namespace {

void check(bool ok) {
    if (!ok)
        std::abort();
}

// Walks every element depth-first through the navigation calls, reading each one's data.
void walk(CMarkupSTL &doc, int depth, int &budget) {
    while (budget-- > 0 && doc.FindChildElem("")) {
        (void)doc.GetChildData();
        if (depth < 64 && doc.IntoElem()) {
            (void)doc.GetData();
            walk(doc, depth + 1, budget);
            check(doc.OutOfElem());
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);  // may hold NULs
    CMarkupSTL doc;
    const bool parsed = doc.SetDoc(text.c_str());
    check(doc.GetDoc() == std::string(text.c_str()));

    // What the dispatcher does.
    const bool found = doc.FindChildElem("TestCode", false);
    const std::string code = doc.GetChildData();
    check(parsed || (!found && code.empty()));
    check(found || code.empty());

    for (const char *name : {"TestItem", "Value", "TestCode"}) {
        CMarkupSTL again;
        again.SetDoc(text.c_str());
        while (again.FindChildElem(name))
            (void)again.GetChildData();
    }

    CMarkupSTL tree;
    tree.SetDoc(text.c_str());
    int budget = 4096;
    walk(tree, 0, budget);

    // Building on a parsed document keeps it parseable with the new child found.
    CMarkupSTL built;
    if (built.SetDoc(text.c_str()) && built.FindChildElem("")) {
        check(built.AddChildElem("Added", "a<&>b"));
        CMarkupSTL reread;
        check(reread.SetDoc(built.GetDoc().c_str()));
        bool seen = false;
        while (!seen && reread.FindChildElem("Added"))
            seen = reread.GetChildData() == "a<&>b";
        check(seen);
    }
    return 0;
}
