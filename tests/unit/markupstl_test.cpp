/*
 * Checks the XML kit from three sides: the exact text it writes, the data it reads from
 * well-formed and damaged input, and the way its position moves. Tables drive much of the first
 * two. A built document is also walked, parsed again from its own text and walked once more, so
 * the tree kept while building is compared with the one the parser makes. Building and reading
 * share one position, a current element and a current child; finding, entering and leaving move
 * it, and a new child goes after the current one.
 */
#include "common/markupstl.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/cases.h"

namespace {

const char kDecl[] = "<?xml version=\"1.0\" encoding=\"GBK\"?>\r\n";

// GBK bytes of the Chinese texts used below.
const char kPromptGbk[] =  // "请选择测试项(默认值=0): "
    "\xC7\xEB\xD1\xA1\xD4\xF1\xB2\xE2\xCA\xD4\xCF\xEE(\xC4\xAC\xC8\xCF\xD6\xB5=0): ";
const char kRtcNameGbk[] = "\xB2\xE2\xCA\xD4RTC\xCA\xB1\xD6\xD3";  // "测试RTC时钟"
const char kResultGbk[] = "\xB2\xE2\xCA\xD4\xBD\xE1\xB9\xFB";      // "测试结果"

// The children of the current element as "(data" + their children + ")", walked with the
// public navigation only.
std::string Outline(CMarkupSTL &doc) {
    // Data is taken before going in, while the element is still the current child. Going out makes
    // it the current child again, so the next find goes on behind it. For a root with a child
    // holding 1 and an empty child this gives (1)(). Names are not recorded: two outlines compare
    // shape and data.
    std::string out;
    for (bool more = doc.FindChildElem(nullptr, true); more; more = doc.FindChildElem(nullptr)) {
        out += "(" + doc.GetChildData();
        EXPECT_TRUE(doc.IntoElem());
        out += Outline(doc);
        EXPECT_TRUE(doc.OutOfElem());
        out += ")";
    }
    return out;
}

using k5test::NamedCase;

struct BuildCase : NamedCase {
    void (*build)(CMarkupSTL &);
    std::string expected;
};

// Later tests pick entries 0, 2 and 3 by index, so new cases belong after these.
const BuildCase kBuildCases[] = {
    {"example",
     [](CMarkupSTL &d) {
         // A bare declaration has no element, so SetDoc() returns false here, yet it keeps the
         // text and the root is added after it.
         d.SetDoc(kDecl);
         d.AddElem("TestItem");
         d.AddChildElem("TestCode", 255);
         d.AddChildElem("ResultNum", 1);
         d.AddChildElem("TestContext", "abc");
     },
     std::string(kDecl) + "<TestItem>\r\n<TestCode>255</TestCode>\r\n<ResultNum>1</ResultNum>\r\n"
                          "<TestContext>abc</TestContext>\r\n</TestItem>\r\n"},
    {"example with nested children",
     [](CMarkupSTL &d) {
         d.SetDoc(kDecl);
         d.AddElem("TestItem");
         d.AddChildElem("TestCode", 255);
         d.AddChildElem("ResultNum", 1);
         d.AddChildElem("TestContext", "abc");
         d.AddChildElem("Result");
         d.IntoElem();
         d.AddChildElem("ResultItem");
         d.IntoElem();
         d.AddChildElem("Name", "x");
     },
     std::string(kDecl) +
         "<TestItem>\r\n<TestCode>255</TestCode>\r\n<ResultNum>1</ResultNum>\r\n"
         "<TestContext>abc</TestContext>\r\n<Result>\r\n<ResultItem>\r\n<Name>x</Name>\r\n"
         "</ResultItem>\r\n</Result>\r\n</TestItem>\r\n"},
    {"heartbeat",
     [](CMarkupSTL &d) {
         d.SetDoc(kDecl);
         d.AddElem("TestItem", nullptr);
         d.AddChildElem("TestCode", 255);
         d.AddChildElem("ResultNum", 1);
         d.AddChildElem("TestContext", (std::string("\n") + kPromptGbk + "\n").c_str());
     },
     std::string(kDecl) +
         "<TestItem>\r\n<TestCode>255</TestCode>\r\n<ResultNum>1</ResultNum>\r\n"
         "<TestContext>\n" +
         kPromptGbk + "\n</TestContext>\r\n</TestItem>\r\n"},
    {"result report",
     [](CMarkupSTL &d) {
         d.SetDoc(kDecl);
         d.AddElem("TestItem", nullptr);
         d.AddChildElem("TestCode", 1536);
         d.AddChildElem("TestName", kRtcNameGbk);
         d.AddChildElem("Result", nullptr);
         d.IntoElem();
         d.AddChildElem("ResultItem", nullptr);
         d.IntoElem();
         d.AddChildElem("Name", kResultGbk);
         d.AddChildElem("Value", "Pass");
         d.AddChildElem("Description", nullptr);
     },
     std::string(kDecl) + "<TestItem>\r\n<TestCode>1536</TestCode>\r\n<TestName>" + kRtcNameGbk +
         "</TestName>\r\n<Result>\r\n<ResultItem>\r\n<Name>" + kResultGbk +
         "</Name>\r\n<Value>Pass</Value>\r\n<Description/>\r\n</ResultItem>\r\n</Result>\r\n"
         "</TestItem>\r\n"},
    {"negative number",
     [](CMarkupSTL &d) {
         d.AddElem("a");
         d.AddChildElem("TestCode", -5);
     },
     "<a>\r\n<TestCode>-5</TestCode>\r\n</a>\r\n"},
    {"escapes; quotes, CR, LF and high bytes stay",
     [](CMarkupSTL &d) { d.AddElem("a", "<b & c> \"q\" 'a'\r\n\xB2\xE2&lt;"); },
     "<a>&lt;b &amp; c&gt; \"q\" 'a'\r\n\xB2\xE2&amp;lt;</a>\r\n"},
    {"null and empty data",
     [](CMarkupSTL &d) {
         // Empty data counts as none: the element is first written self-closed, then opened when
         // its first child arrives.
         d.AddElem("a", "");
         d.AddChildElem("b", nullptr);
         d.AddChildElem("c", "");
     },
     "<a>\r\n<b/>\r\n<c/>\r\n</a>\r\n"},
    {"child goes after the current child",
     [](CMarkupSTL &d) {
         d.AddElem("a");
         d.AddChildElem("b");
         d.AddChildElem("c", "3");
         // Going back to b puts x between b and c; x is then current, so y follows it and the
         // order is b, x, y, c. In c the first child comes right behind the data 3, with no line
         // break between.
         d.FindChildElem("b", true);
         d.AddChildElem("x", "1");
         d.AddChildElem("y", "2");
         d.FindChildElem("c");  // the later siblings kept their place
         d.IntoElem();
         d.AddChildElem("z");
     },
     "<a>\r\n<b/>\r\n<x>1</x>\r\n<y>2</y>\r\n<c>3<z/>\r\n</c>\r\n</a>\r\n"},
    {"without a current child, after the last child",
     [](CMarkupSTL &d) {
         d.AddElem("a");
         d.AddChildElem("b");
         d.IntoElem();
         d.AddChildElem("c");
         d.OutOfElem();
         // The position survives the refusal: b is still the current child of a. Entering it again
         // leaves no current child inside, so d goes behind the last one, c.
         d.OutOfElem();  // refused at the root
         d.IntoElem();
         d.AddChildElem("d");
     },
     "<a>\r\n<b>\r\n<c/>\r\n<d/>\r\n</b>\r\n</a>\r\n"},
    {"parsed <Name/> and empty element getting children",
     [](CMarkupSTL &d) {
         // The self-closed b loses its slash and keeps its attribute and the space; c already has
         // an end tag and gets a line break before its first child. Text after the root stays
         // where it was.
         d.SetDoc("<a><b x='1' /><c></c></a>tail");
         d.FindChildElem("b");
         d.IntoElem();
         d.AddChildElem("d", "1");
         d.OutOfElem();
         d.FindChildElem("c");
         d.IntoElem();
         d.AddChildElem("e", "2");
         d.OutOfElem();
         d.AddChildElem("f", "3");
     },
     "<a><b x='1' >\r\n<d>1</d>\r\n</b><c>\r\n<e>2</e>\r\n</c><f>3</f>\r\n</a>tail"},
    {"parsed siblings without line breaks",
     [](CMarkupSTL &d) {
         d.SetDoc("<a><b>1</b><c>2</c></a>");
         d.FindChildElem("b");
         d.AddChildElem("x");
         // x already stands behind b, so going back to b puts y in front of it. A line break
         // follows an added element, but none is put before it here.
         d.FindChildElem("b", true);
         d.AddChildElem("y");
     },
     "<a><b>1</b><y/>\r\n<x/>\r\n<c>2</c></a>"},
};

TEST(MarkupBuild, LayoutIsExact) {
    for (const BuildCase &c : kBuildCases) {
        SCOPED_TRACE(c.name);
        CMarkupSTL doc;
        c.build(doc);
        EXPECT_EQ(doc.GetDoc(), c.expected);

        // The tree kept while building matches the text: parsing it back gives the same.
        while (doc.OutOfElem()) {
        }
        // The cases end at different depths, so the loop above climbs to the root first; an
        // outline taken lower down would miss part of the tree.
        std::string built = Outline(doc);
        CMarkupSTL parsed;
        ASSERT_TRUE(parsed.SetDoc(doc.GetDoc().c_str()));
        EXPECT_EQ(Outline(parsed), built);
    }
    // The byte counts guard the expected texts themselves. Entry 2 is entry 0 with 26 bytes of
    // context, the 24-byte prompt and two line feeds, in place of 3: 147 - 3 + 26 = 170.
    EXPECT_EQ(std::string(kDecl).size(), 38u);
    EXPECT_EQ(kBuildCases[0].expected.size(), 147u);
    EXPECT_EQ(kBuildCases[2].expected.size(), 170u);
    EXPECT_EQ(kBuildCases[3].expected.size(), 234u);
}

TEST(MarkupBuild, BuiltDocumentReadsBack) {
    CMarkupSTL doc;
    kBuildCases[3].build(doc);
    // The build ended inside ResultItem with Description current. Value stands before it, so the
    // search has to restart from the first child.
    EXPECT_TRUE(doc.FindChildElem("Value", true));
    EXPECT_EQ(doc.GetChildData(), "Pass");
    EXPECT_TRUE(doc.FindChildElem("Description"));
    EXPECT_EQ(doc.GetChildData(), "");
    ASSERT_TRUE(doc.OutOfElem());
    EXPECT_EQ(doc.GetData(), "");  // ResultItem has children

    CMarkupSTL esc;
    // The data ends in text that looks like a reference. Its ampersand is escaped on writing and
    // decoded once on reading, so the same four characters come back, from the kept tree as well
    // as from the parsed text.
    const char data[] = "<b & c> \"q\"\r\n\xB2\xE2&lt;";
    esc.AddElem("a");
    esc.AddChildElem("v", data);
    EXPECT_EQ(esc.GetChildData(), data);
    CMarkupSTL parsed;
    parsed.SetDoc(esc.GetDoc().c_str());
    ASSERT_TRUE(parsed.FindChildElem("v"));
    EXPECT_EQ(parsed.GetChildData(), data);
}

TEST(MarkupBuild, RefusedOperationsLeaveTheText) {
    CMarkupSTL doc;
    EXPECT_EQ(doc.GetDoc(), "");
    EXPECT_FALSE(doc.AddChildElem("b"));  // no current element
    EXPECT_FALSE(doc.IntoElem());
    EXPECT_FALSE(doc.OutOfElem());
    EXPECT_FALSE(doc.AddElem(nullptr));
    EXPECT_FALSE(doc.AddElem(""));
    EXPECT_TRUE(doc.AddElem("a"));
    EXPECT_FALSE(doc.AddElem("a2"));  // one root only
    EXPECT_FALSE(doc.AddChildElem(nullptr, "x"));
    EXPECT_FALSE(doc.IntoElem());  // no current child
    EXPECT_FALSE(doc.OutOfElem());
    EXPECT_EQ(doc.GetDoc(), "<a/>\r\n");

    EXPECT_FALSE(doc.SetDoc(nullptr));
    EXPECT_EQ(doc.GetDoc(), "");
    EXPECT_TRUE(doc.SetDoc("<r/>"));
    EXPECT_FALSE(doc.AddElem("a"));       // the parsed root counts
    // SetDoc() leaves no current element. FindChildElem() goes to the root by itself, as other
    // tests rely on, but AddChildElem() does not.
    EXPECT_FALSE(doc.AddChildElem("b"));  // positions were reset
    EXPECT_FALSE(doc.SetDoc("junk <"));
    EXPECT_TRUE(doc.AddElem("a"));  // a failed parse leaves no element
    EXPECT_EQ(doc.GetDoc(), "junk <<a/>\r\n");
}

struct ParseCase {
    const char *doc;
    const char *child;  // looked for with FindChildElem
    bool found;
    const char *data;  // GetChildData afterwards
};

// References are decoded in one pass, so an escaped ampersand does not start a new one. Unknown
// names, a capital X, more than seven digits, 0, surrogates and values above 0x10FFFF leave the
// text as it stands: 65 padded to seven digits gives A, padded to eight it stays. Whitespace is
// kept, and an element with a child element has no data.
const ParseCase kParseCases[] = {
    {"<TestItem><TestCode>1536</TestCode></TestItem>", "TestCode", true, "1536"},
    {"<?xml version=\"1.0\"?>\r\ntext<!-- <x> --><![CDATA[<x>]]><!DOCTYPE x><?pi ?>"
     "<a><b>1</b></a>",
     "b", true, "1"},
    {"<a><b>1</b></a><c>2</c><unfinished", "b", true, "1"},  // the rest is ignored
    {"<a><b>1</b></a><c>2</c>", "c", false, ""},
    {"<a><c><TestCode>1</TestCode></c></a>", "TestCode", false, ""},  // not a direct child
    {"<a><testcode>1</testcode></a>", "TestCode", false, ""},         // case-sensitive
    {"<TestCode>7</TestCode>", "TestCode", false, ""},                // the root is no child
    {"<a><x>1</x><b>2</b></a>", "b", true, "2"},
    {"<a><b> 15 \r\n\t</b></a>", "b", true, " 15 \r\n\t"},
    {"<a><b>\xB2\xE2'\"></b></a>", "b", true, "\xB2\xE2'\">"},
    {"<a><b>&lt;&amp;&gt;&apos;&quot;</b></a>", "b", true, "<&>'\""},
    {"<a><b>&amp;lt; &foo; & &am &#; &#x; &#65 &#6a;&#x4G;</b></a>", "b", true,
     "&lt; &foo; & &am &#; &#x; &#65 &#6a;&#x4G;"},
    {"<a><b>&#65;&#x41;&#x6a;&#x6A;&#0000065;</b></a>", "b", true, "AAjjA"},
    {"<a><b>&#xE9;&#20320;&#x1F600;&#x10FFFF;&#1114111;</b></a>", "b", true,
     "\xC3\xA9\xE4\xBD\xA0\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\xF4\x8F\xBF\xBF"},
    {"<a><b>&#00000065;&#x110000;&#xD800;&#0;&#X41;</b></a>", "b", true,
     "&#00000065;&#x110000;&#xD800;&#0;&#X41;"},
    {"<a><b> \r\n<![CDATA[x<y&amp;]]]]>z</b></a>", "b", true, "x<y&amp;]]"},
    {"<a><b>x<![CDATA[&lt;]]></b></a>", "b", true, "x<![CDATA[<]]>"},
    {"<a><b/><b></b></a>", "b", true, ""},
    {"<a><b><c>1</c></b></a>", "b", true, ""},  // an element with children has no data
    {"<a x=\"1>2\" y='/>' z = \"'\"><b k=\"<v>\">7</b ><c/></a >", "b", true, "7"},
    {"<a\r\n><b\tk='v'\n/></a>", "b", true, ""},
    {"<a><b>1<!-- c --></b></a>", "b", true, "1<!-- c -->"},
};

TEST(MarkupParse, FindAndData) {
    for (const ParseCase &c : kParseCases) {
        SCOPED_TRACE(c.doc);
        CMarkupSTL doc;
        EXPECT_TRUE(doc.SetDoc(c.doc));
        EXPECT_EQ(doc.FindChildElem(c.child, false), c.found);
        // Data that begins, after whitespace, with a CDATA section is that section's text,
        // undecoded. It ends at the first closing marker, so two of the four brackets stay, and
        // the z behind is dropped. With an x in front, the section's markers stay in the data and
        // the reference inside is decoded.
        EXPECT_EQ(doc.GetChildData(), c.data);
        EXPECT_EQ(doc.GetDoc(), c.doc);
    }
}

TEST(MarkupParse, MalformedGivesNoElements) {
    const char *const kDocs[] = {
        "",
        "just text",
        "<?xml version=\"1.0\"?>\r\n",
        "<",
        "<a",
        "<a x=\"1>",
        "<a x='1",
        "<a/",
        "<a>",
        "<a><b>1</b>",
        "<a><b>1</b></a",
        "<a></a x>",
        "<a></b>",
        "<a></A>",
        "<a></ab>",
        "<ab></a>",
        "<a><b></a></b>",
        "</a><a/>",
        "<\"a\"/>",
        "<'a'/>",
        "<>",
        "< a/>",
        "<a<b>",
        "<a b<c>",
        "<a <b/>",
        "<a><b <c/></a>",
        "<!-- <a/>",
        "<?pi <a/>",
        "<![CDATA[ <a/>",
        "<!DOCTYPE a",
        "<a><!-- </a>",
        "<a><?pi </a>",
        "<a><![CDATA[ </a>",
        "<a><!x </a>",
        "<a><b x=\"></b></a>",
    };
    for (const char *text : kDocs) {
        SCOPED_TRACE(text);
        CMarkupSTL doc;
        EXPECT_FALSE(doc.SetDoc(text));
        EXPECT_EQ(doc.GetDoc(), text);
        // Some inputs hold a complete b before the fault, as the tenth does. Finding nothing shows
        // that a failed parse keeps no part of the tree.
        EXPECT_FALSE(doc.FindChildElem("b"));
        EXPECT_EQ(doc.GetChildData(), "");
        EXPECT_FALSE(doc.FindElem());
        EXPECT_EQ(doc.GetData(), "");
        EXPECT_FALSE(doc.IntoElem());
    }
}

TEST(MarkupParse, EveryTruncationFails) {
    // The text ends with the root's end tag, so each shorter length lacks at least its last
    // character. With text after the root, the longest cuts would parse.
    const std::string full =
        "<?xml version=\"1.0\"?>\r\n<!--c--><!DOCTYPE a><a x=\"1>\" y='2'><![CDATA[z]]><?p?>"
        "<b>1&amp;&#x41;</b><c/><d k='v' />\r\n</a >";
    for (size_t len = 0; len < full.size(); ++len) {
        SCOPED_TRACE(len);
        CMarkupSTL doc;
        EXPECT_FALSE(doc.SetDoc(full.substr(0, len).c_str()));
    }
    CMarkupSTL doc;
    ASSERT_TRUE(doc.SetDoc(full.c_str()));
    ASSERT_TRUE(doc.FindChildElem("b"));
    EXPECT_EQ(doc.GetChildData(), "1&A");
}

TEST(MarkupParse, Navigation) {
    CMarkupSTL doc;
    ASSERT_TRUE(doc.SetDoc("<a><b>1</b><c>2</c><b>3</b></a>"));
    EXPECT_FALSE(doc.FindElem("x"));
    EXPECT_TRUE(doc.FindElem("a"));
    EXPECT_EQ(doc.GetData(), "");
    EXPECT_TRUE(doc.FindChildElem("b"));
    EXPECT_EQ(doc.GetChildData(), "1");
    EXPECT_TRUE(doc.FindChildElem("b"));
    EXPECT_EQ(doc.GetChildData(), "3");
    EXPECT_FALSE(doc.FindChildElem("b"));
    EXPECT_EQ(doc.GetChildData(), "3");  // unchanged when not found
    EXPECT_TRUE(doc.FindChildElem("b", true));
    EXPECT_EQ(doc.GetChildData(), "1");
    EXPECT_TRUE(doc.FindChildElem(nullptr));
    EXPECT_EQ(doc.GetChildData(), "2");
    EXPECT_TRUE(doc.IntoElem());
    EXPECT_EQ(doc.GetData(), "2");
    EXPECT_EQ(doc.GetChildData(), "");
    // FindElem() moves the current element itself along its siblings. When no more follow it
    // stays, and going out then makes the last b the current child, not the c that was entered.
    EXPECT_TRUE(doc.FindElem("b"));  // the next sibling of c
    EXPECT_EQ(doc.GetData(), "3");
    EXPECT_FALSE(doc.FindElem());
    EXPECT_TRUE(doc.OutOfElem());
    EXPECT_EQ(doc.GetChildData(), "3");

    ASSERT_TRUE(doc.SetDoc("<r><b>9</b></r>"));  // positions reset
    EXPECT_EQ(doc.GetChildData(), "");
    EXPECT_TRUE(doc.FindChildElem("b"));
    EXPECT_EQ(doc.GetChildData(), "9");
}

TEST(MarkupParse, LongAndDeepInputs) {
    // Deep enough that a parser recursing once a level could run out of stack. Outline() does
    // recurse, so the walk below is a loop.
    const size_t kDepth = 1000000;
    std::string open, close;
    for (size_t i = 0; i < kDepth; ++i) {
        open += "<a>";
        close += "</a>";
    }
    CMarkupSTL doc;
    ASSERT_TRUE(doc.SetDoc((open + "x" + close).c_str()));
    EXPECT_TRUE(doc.FindChildElem("a"));
    EXPECT_EQ(doc.GetChildData(), "");
    // The root counts as 1. Each entry is followed by a search for the next level, which finds
    // nothing in the innermost element, so the following entry is refused and the loop ends.
    size_t levels = 1;
    for (; doc.IntoElem(); ++levels)
        doc.FindChildElem("a");
    EXPECT_EQ(levels, kDepth);
    EXPECT_EQ(doc.GetData(), "x");

    // The faults sit far into the text: end tags missing, a wrong end tag at the innermost level,
    // then one at the very last tag. There substr(4) drops one end tag of four characters and a
    // wrong one takes its place.
    EXPECT_FALSE(doc.SetDoc(open.c_str()));
    EXPECT_FALSE(doc.SetDoc((open + "<b>" + close).c_str()));
    EXPECT_FALSE(doc.SetDoc((open + close.substr(4) + "</b>").c_str()));
    EXPECT_FALSE(doc.SetDoc((open + "<!--" + close).c_str()));

    const std::string name(kDepth, 'n');
    ASSERT_TRUE(
        doc.SetDoc(("<" + name + "><" + name + ">v</" + name + "></" + name + ">").c_str()));
    EXPECT_TRUE(doc.FindChildElem(name.c_str()));
    EXPECT_EQ(doc.GetChildData(), "v");
    EXPECT_FALSE(doc.SetDoc(("<" + name).c_str()));
    EXPECT_FALSE(doc.SetDoc(("<a x=\"" + name).c_str()));
    // The end tag is one character longer than the start tag, so a comparison limited to the start
    // tag's length would accept it.
    EXPECT_FALSE(doc.SetDoc(("<" + name + "></" + name + "n>").c_str()));

    // None of the million ampersands starts a reference. A decoder that searched to the end for a
    // semicolon at each one would take quadratic time. The last two characters check that looking
    // for digits stops at the end of the data.
    const std::string amps(kDepth, '&');
    ASSERT_TRUE(doc.SetDoc(("<a><b>" + amps + "&#</b></a>").c_str()));
    EXPECT_TRUE(doc.FindChildElem("b"));
    EXPECT_EQ(doc.GetChildData(), amps + "&#");
}

}  // namespace
