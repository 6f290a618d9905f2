// Our XML kit against libxml2 on a generated corpus: for every document libxml2 reads as well
// formed whose root's first TestCode child holds character data only, GetChildData gives the
// bytes libxml2 gives. Documents are built from pieces that touch the parser's corners: the
// prolog, attributes with '>' and quotes, references, nesting, empty and self-closed elements.
#include <gtest/gtest.h>

#ifdef K5_HAVE_LIBXML2

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "fuzz/xml_oracle.h"

namespace {

// Draws its choices from one engine, so a seed fixes the sequence of documents, and one draw more
// or less changes what follows it. The result need not be well formed: such documents are dropped
// by the reference parser.
class Generator {
public:
    explicit Generator(unsigned seed) : rng_(seed) {}

    std::string document() {
        std::string doc;
        if (chance(4))
            doc += "\xEF\xBB\xBF";
        if (chance(2))
            doc += pick({"<?xml version=\"1.0\" encoding=\"GBK\"?>\r\n", "<?xml version=\"1.0\"?>",
                         "<?xml version='1.0' encoding='UTF-8' standalone='yes'?>\n"});
        // The comment and the instruction hold tags that must not count as elements. Two DOCTYPEs
        // can be drawn; that document is not well formed and drops out.
        for (int i = range(0, 2); i > 0; --i)
            doc += pick({"<!-- <TestItem><TestCode>9</TestCode> -->", "<?pi <x>?>", "\r\n",
                         "<!DOCTYPE TestItem>", " \t"});
        // A root named TestCode must not be taken for its own child. The prefix t is bound on the
        // root because names below may use it.
        const std::string root = pick({"TestItem", "r", "TestCode", "t:r"});
        doc += "<" + root + " xmlns:t=\"urn:t\"" + attributes() + ">";
        doc += children(0);
        doc += "</" + root + ">";
        if (chance(3))
            doc += pick({"\r\n", "<!-- after -->", " "});
        return doc;
    }

private:
    bool chance(int one_in) { return std::uniform_int_distribution<int>(1, one_in)(rng_) == 1; }
    int range(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    std::string pick(const std::vector<std::string> &choices) {
        return choices[static_cast<size_t>(range(0, static_cast<int>(choices.size()) - 1))];
    }

    // Up to two distinct attributes (a repeated one is not well formed).
    std::string attributes() {
        std::vector<std::string> all = {" a=\"1\"",       " b='x>y'", " c=\"'<'\"",
                                        " d = \"&amp;\"", " e='\"'",  " xmlns=\"urn:x\""};
        std::shuffle(all.begin(), all.end(), rng_);
        std::string a;
        // The loop takes entries 2 and 1, or 1, or none. Entry 0 stays unused, which costs nothing
        // after the shuffle.
        for (int i = range(0, 2); i > 0; --i)
            a += all[static_cast<size_t>(i)];
        return a;
    }

    // No piece holds a raw '<' or a ']', so the data cannot open a tag or end the CDATA section
    // that test_code() puts around it. The reference with a capital X is not well formed and drops
    // its document. The zero-padded references have seven digits; one with eight is left out of
    // the comparison.
    std::string data() {
        std::string d;
        for (int i = range(0, 6); i > 0; --i)
            d += pick({"1536",        "-5",       " ",          "\t",
                       "\r\n",        "\n",       "0x600",      "abc",
                       "'",           "\"",       ">",          "&lt;",
                       "&amp;",       "&gt;",     "&apos;",     "&quot;",
                       "&#49;",       "&#x31;",   "&#X31;",     "&#0000049;",
                       "&#x0000031;", "&#x4E2D;", "&#20013;",   "&#x1F600;",
                       "&#13;",       "&#9;",     "&#x10FFFF;", "\xE4\xB8\xAD\xE6\x96\x87",
                       "\xC3\xA9",    "=",        "?"});
        return d;
    }

    // Three in five elements have the exact name. A CDATA section in the first TestCode child
    // takes the document out of the comparison, but in a later one it must be stepped over.
    std::string test_code() {
        std::string name = pick({"TestCode", "TestCode", "TestCode", "testcode", "t:TestCode"});
        std::string content = data();
        switch (range(0, 5)) {
            case 0:
                return "<" + name + attributes() + "/>";
            case 1:
                content = " <![CDATA[" + data() + "]]> ";
                break;
            case 2:
                content += "<!-- c -->";
                break;
            default:
                break;
        }
        return "<" + name + attributes() + ">" + content + "</" + name + ">";
    }

    std::string children(int depth) {
        std::string c;
        for (int i = range(0, 4); i > 0; --i) {
            c += pick({"", "\r\n", " "});
            switch (range(0, 4)) {
                case 0:
                case 1:
                    c += test_code();
                    break;
                case 2:
                    // The limit ends the recursion: these containers open at depths 0 to 2, so at
                    // most three of them nest below the root. A TestCode inside one is not a
                    // direct child of the root and must be passed over.
                    if (depth < 3) {
                        const std::string name = pick({"Result", "TestItem", "x"});
                        c += "<" + name + attributes() + ">" + children(depth + 1) + "</" + name +
                             ">";
                    }
                    break;
                case 3:
                    c += pick({"<Empty/>", "<Value>Pass</Value>", "<!-- x -->", "<?p?>"});
                    break;
                default:
                    c += data();
            }
        }
        return c;
    }

    std::mt19937 rng_;
};

}  // namespace

TEST(DifferentialXmlTest, TestCodeDataAgreesWithLibxml2) {
    Generator gen(20260105);
    int compared = 0;
    for (int i = 0; i < 20000; ++i) {
        const std::string raw = gen.document();
        // Both parsers get the same prepared text, not the raw document. One that the reference
        // refuses is left uncounted.
        const std::string text = k5xml::comparable_text(raw.data(), raw.size());
        std::string expected;
        if (!k5xml::reference(text, expected))
            continue;
        ++compared;
        // A mismatch ends the test with the document in the message; the fixed seed brings it back
        // on the next run.
        ASSERT_EQ(k5xml::ours(text), expected) << "document:\n" << text;
    }
    // The generator must keep producing documents that are compared at all.
    EXPECT_GT(compared, 1500);
}

TEST(DifferentialXmlTest, CasesLeftOutOfTheComparison) {
    std::string data;
    // Raw CRs are taken out before both parsers see the text.
    EXPECT_EQ(k5xml::comparable_text("<r>\r\n1</r>", 11), "<r>\n1</r>");
    // The text ends at the first NUL, here after four of the eight bytes. The call above passes 11
    // for a text of ten characters and so counts the literal's own NUL.
    EXPECT_EQ(k5xml::comparable_text("<r>1\0<x>", 8), "<r>1");
    for (const char *doc : {
             "<r><TestCode>1</TestCode>",                  // not well formed
             "<r><x/></r>",                                // no TestCode child
             "<r><TestCode><x/></TestCode></r>",           // an element inside
             "<r><TestCode><![CDATA[1]]></TestCode></r>",  // a CDATA section
             "<r><TestCode>&#x00000031;</TestCode></r>",   // a long reference
             "<!DOCTYPE r [<!ENTITY e \"1\">]><r><TestCode>&e;</TestCode></r>",
             "<r><TestCode>\xB2\xE2</TestCode></r>",  // GBK, not UTF-8
         }) {
        SCOPED_TRACE(doc);
        EXPECT_FALSE(k5xml::reference(doc, data));
    }
    // The 2 sits one level down and the 3 comes second, so the first direct child gives its
    // decoded reference, 1.
    ASSERT_TRUE(
        k5xml::reference("<r><a><TestCode>2</TestCode></a><TestCode>&#x31;</TestCode>"
                         "<TestCode>3</TestCode></r>",
                         data));
    EXPECT_EQ(data, "1");
}

#else

// Keeps the test's name in builds without the library, so it shows as skipped instead of
// vanishing.
TEST(DifferentialXmlTest, TestCodeDataAgreesWithLibxml2) {
    GTEST_SKIP() << "libxml2 (libxml2-dev) was not found at configure time";
}

#endif
