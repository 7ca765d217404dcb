// The XML tree, parser and writers: the documented examples and errors, the entity and
// code-point rules, the nesting bound, deep trees built through the API, numbers under a
// foreign locale, tree access, stopping, and the file loader.
#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <string>

#include "tools/process/TempFolder.h"
#include "lib/core/LProcessInterface.h"
#include "lib/settings/LXMLElement.h"
#include "lib/settings/LXMLLoader.h"
#include "lib/settings/LXMLTestSupport.h"

namespace {

using lxml_test::Dump;

// Tests the XML tree from text to tree and back. Most parse tests feed a string through ParseText
// and compare a dump of the tree and the error message with expected strings, while the tree tests
// build or edit elements through the API and read them back. StopAfter stands in for a process
// that asks to stop after a set number of questions, and is used for both the parser and the file
// loader.
struct Parsed {
  std::string tree;
  std::string error;
};

Parsed ParseText(const std::string& text) {
  LXMLDocument document;
  char error[kLXMLBufferSize];
  // Filled with non-zero bytes, so a Parse that failed to empty the buffer would show up as a
  // false error text.
  memset(error, 'x', sizeof error);
  document.Parse(text.c_str(), error);
  return {Dump(document), error};
}

// In the expected trees E starts an element, K and V give an attribute's name and value, and T, C
// and D stand for text, comment and CDATA, with byte lengths in front of the contents.
// "[Ea(K1:xV1:1)[T1:t]]" is an element a with x set to 1 and the text t.
struct ParseCase {
  const char* input;
  const char* tree;
  const char* error;  // a part of the message, with its "Ln, Col" prefix; "" for none
};

TEST(LXMLParse, DocumentedExamplesAndErrors) {
  const ParseCase cases[] = {
      {"<a x=1 y=\"2 3\">t</a>", "[Ea(K1:xV1:1K1:yV3:2 3)[T1:t]]", ""},
      {"<?xml version=\"1.0\"?>", "[E?xml(K7:versionV3:1.0)[]]", ""},
      {"<a>&lt;&#65;&#x42;&foo;</a>", "[Ea()[T4:<AB&]]", ""},
      {"<a>x & y</a>", "[Ea()[T3:x y]]", "Ln 1, Col 8: Strings starting with an ampersand (&) must end"},
      {"<a><b></a>", "[Ea()[Eb()[]]]",
       "Ln 1, Col 11: Element <b> should be terminated with </b>, was with a. Check you have"},
      {"<!-- note -->", "[C6: note ]", ""},
      {"<a>\t\nx\n</a>", "[Ea()[T1:x]]", ""},
      {"<a>  x  </a>", "[Ea()[T5:  x  ]]", ""},
      {"<a><![CDATA[<&>]]></a>", "[Ea()[D3:<&>]]", ""},
      {"<!DOCTYPE r [<!ENTITY e \"v\">]><r/>", "[E!DOCTYPE()[T20: r [<!ENTITY e \"v\">]]Er()[]]", ""},
      {"<a xml:space=\"preserve\"> \n</a>", "[Ea()[T2: \n]]", ""},
      {"<a b>x</a>", "[Ea(K1:bV0:)[T1:x]]", ""},
      {"<a k = 'v w'/>", "[Ea(K1:kV3:v w)[]]", ""},
      {"<?xml version=1.0?>", "[E?xml(K7:versionV3:1.0)[]]", ""},
      {"<a q='why?'>t</a>", "[Ea(K1:qV4:why?)[T1:t]]", ""},  // only a '?' element loses a last '?'
      {"<?pi x='a?'?>", "[E?pi(K1:xV2:a?)[]]", ""},
      {"<a>", "[Ea()[]]", "Ln 1, Col 4: (EOF) Element <a> should be terminated with </a>."},
      {"<a x=\"1\"", "[Ea(K1:xV1:1)[]]", "Ln 1, Col 9: Tag <a> does not have a closing '>'"},
      {"</a>", "[]", "Ln 1, Col 5: Misplaced </a> which does not match a <a>."},
      // The content of a ends at the stray '<'; the rest is read as the document's.
      {"<a>1 < 2</a>", "[Ea()[T2:1 ]T1:2]", "Ln 1, Col 8: Misplaced < without name."},
      {"<!-- open", "[C5: open]", "(EOF) Element <!--> should be terminated with </!-->"},
      {"<a>\n\n  <b>\r\n</c></b></a>", "[Ea()[T2:  Eb()[]]]", "Ln 4, Col 5: Element <b> should be terminated"},
  };
  for (const ParseCase& c : cases) {
    Parsed parsed = ParseText(c.input);
    EXPECT_EQ(parsed.tree, c.tree) << c.input;
    // A case without a message demands an empty error. The others search for a part, since the
    // full message may continue after it.
    if (c.error[0] == 0) {
      EXPECT_EQ(parsed.error, "") << c.input;
    } else {
      EXPECT_NE(parsed.error.find(c.error), std::string::npos) << c.input << " gave: " << parsed.error;
    }
    // Shorter than the buffer, so the message and its terminating zero both fit.
    EXPECT_LT(parsed.error.size(), size_t(kLXMLBufferSize)) << c.input;
  }
}

TEST(LXMLParse, OnlyTheFirstProblemIsKept) {
  // The text has two problems: an ampersand without its end, and an end tag </b> that does not
  // match <a>. The message must be about the ampersand, the earlier one.
  Parsed parsed = ParseText("<a>& </b>");
  // Searching backwards from position 0 matches only at the start, so the message has to begin
  // with this text. The ampersand is at column 4 and the space that breaks it off at column 5,
  // hence the reported column 6.
  EXPECT_EQ(parsed.error.rfind("Ln 1, Col 6: Strings starting with an ampersand", 0), 0u) << parsed.error;
}

TEST(LXMLParse, NumericReferencesDecodeWholeCodePoints) {
  const struct {
    const char* reference;
    const char* text;
  } cases[] = {
      {"&#65;", "A"},
      {"&#xe9;", "\xC3\xA9"},
      {"&#x263A;", "\xE2\x98\xBA"},
      {"&#x1F600;", "\xF0\x9F\x98\x80"},  // beyond 16 bits: not cut to U+F600
      {"&#128512;", "\xF0\x9F\x98\x80"},
      {"&#0;", "\xEF\xBF\xBD"},  // would end the C string
      {"&#x0;", "\xEF\xBF\xBD"},
      {"&#xD800;", "\xEF\xBF\xBD"},  // a lone surrogate is no character
      {"&#x110000;", "\xEF\xBF\xBD"},
      {"&#99999999999999999999;", "\xEF\xBF\xBD"},
      {"&#;", "\xEF\xBF\xBD"},
      {"&#x;", "\xEF\xBF\xBD"},
      {"&#12a;", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    // The brackets show that the characters on both sides of a reference survive its decoding.
    std::string input = std::string("<a>[") + c.reference + "]</a>";
    Parsed parsed = ParseText(input);
    std::string text = std::string("[") + c.text + "]";
    // The length counts UTF-8 bytes: U+263A takes three, so with its brackets the expected text
    // node is T5.
    EXPECT_EQ(parsed.tree, "[Ea()[T" + std::to_string(text.size()) + ":" + text + "]]") << c.reference;
    // Malformed and out-of-range references also count as no problem: they turn into U+FFFD and
    // leave the error empty.
    EXPECT_EQ(parsed.error, "") << c.reference;
  }
}

TEST(LXMLParse, NestingBeyondTheBoundIsRefused) {
  // nested(2) gives "<e><e></e></e>", so depth is the number of elements open at the innermost
  // point.
  auto nested = [](size_t depth) {
    std::string text;
    for (size_t i = 0; i < depth; ++i) text += "<e>";
    for (size_t i = 0; i < depth; ++i) text += "</e>";
    return text;
  };
  // The two calls pin the bound from both sides: exactly kLXMLMaxDepth levels parse without a
  // message, one more is refused.
  Parsed atBound = ParseText(nested(kLXMLMaxDepth));
  EXPECT_EQ(atBound.error, "");
  Parsed beyond = ParseText(nested(kLXMLMaxDepth + 1));
  EXPECT_NE(beyond.error.find("nested deeper than"), std::string::npos) << beyond.error;

  // A million levels: refused with the problem reported, and no crash on the way out.
  LXMLDocument document;
  char error[kLXMLBufferSize];
  std::string text = nested(1000000);
  document.Parse(text.c_str(), error);
  EXPECT_NE(std::string(error).find("nested deeper than"), std::string::npos) << error;
}

// A tree far deeper than the parser accepts, built through the API: copying, writing and
// destroying it must not recurse.
TEST(LXMLTree, DeepTreesAreCopiedWrittenAndFreedWithoutRecursion) {
  constexpr int kDepth = 1000000;
  auto* root = new LXMLElement("r");
  LXMLElement* leaf = root;
  // AddElement returns the new child, so each step goes one level down. Each parent is still empty
  // when its child is appended, so the append has no siblings to walk and the loop stays linear.
  for (int i = 0; i < kDepth; ++i) leaf = leaf->AddElement("e");
  leaf->AppendChild(LXMLElement::NewText("end", false));

  LXMLElement copy(*root);
  LStringLongTemplate<char> original;
  LStringLongTemplate<char> copied;
  root->SaveToBufferNoFormatting(original);
  copy.SaveToBufferNoFormatting(copied);
  // "<r>" is 3 bytes, each e adds "<e>" and "</e>" for 7, the text "end" is 3 and "</r>" is 4:
  // 7000010 bytes in all.
  EXPECT_EQ(original.GetLength(), 3u + 7u * kDepth + 3u + 4u);
  EXPECT_TRUE(original == copied);
  LStringLongTemplate<char> compact;
  EXPECT_TRUE(root->SaveToBuffer(compact, -1));
  // At a negative depth a line break follows each end tag, so an e costs 8 bytes and "</r>" with
  // its break 5: 8000011 in all.
  EXPECT_EQ(compact.GetLength(), 3u + 8u * kDepth + 3u + 5u);
  delete root;
}

TEST(LXMLWrite, FormattedAndCompactForms) {
  // Attributes are written in name order, so z, b comes out as b, z; the XML declaration differs,
  // with version ahead of encoding. Both "\r\n" and a lone "\r" come out as "\n". In the last case
  // the formatted writer drops the blank text and so writes an empty tag, while the compact one
  // keeps the space.
  const struct {
    const char* input;
    const char* formatted;
    const char* compact;
  } cases[] = {
      {"<a><b/></a>", "<a>\n\t<b/>\n</a>\n", "<a><b/></a>"},
      {"<?xml version=\"1.0\"?>", "<?xml version=\"1.0\"?>\n", "<?xml version=\"1.0\"?>"},
      {"<?xml encoding=\"UTF-8\" version=\"1.0\"?>", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"},
      {"<!-- note -->", "<!-- note -->\n", "<!-- note -->"},
      {"<a z=\"1\" b='x\"y'>a&quot;b'</a>", "<a b=\"x&quot;y\" z=\"1\">a&quot;b'</a>\n",
       "<a b=\"x&quot;y\" z=\"1\">a&quot;b'</a>"},
      {"<r><a>t<b>u</b></a></r>", "<r>\n\t<a>\nt\t\t<b>u</b>\n\t</a>\n</r>\n", "<r><a>t<b>u</b></a></r>"},
      {"<a>l1\r\nl2\rl3</a>", "<a>l1\nl2\nl3</a>\n", "<a>l1\nl2\nl3</a>"},
      {"<a><![CDATA[x<y]]></a>", "<a>\n\t<![CDATA[x<y]]>\n</a>\n", "<a><![CDATA[x<y]]></a>"},
      {"<a xml:space='1'> </a>", "<a/>\n", "<a> </a>"},
  };
  for (const auto& c : cases) {
    LXMLDocument document;
    char error[kLXMLBufferSize];
    document.Parse(c.input, error);
    EXPECT_STREQ(error, "") << c.input;
    LStringLongTemplate<char> formatted;
    document.Save(formatted);
    EXPECT_STREQ(formatted.GetString(), c.formatted) << c.input;
    LStringLongTemplate<char> compact;
    // The unformatted writer handles one element at a time and appends, so the top-level nodes are
    // written one after another into the same string.
    for (const LXMLElement* top = document.GetFirstChild(); top != nullptr; top = top->GetNext()) {
      top->SaveToBufferNoFormatting(compact);
    }
    EXPECT_STREQ(compact.GetString(), c.compact) << c.input;
  }
}

TEST(LXMLWrite, BlankTextWritesNothingAndCompactDepthKeepsEndTagBreaks) {
  LXMLElement blank(nullptr);
  blank.SetData(" \t\r\n");
  LStringLongTemplate<char> out;
  EXPECT_FALSE(blank.SaveToBuffer(out, 0));
  // Also needed by the second half, which appends to the same string and compares the whole of it.
  EXPECT_TRUE(out.IsEmpty());

  LXMLElement element("a");
  // Builds c inside b inside a, because AddElement returns the element it added.
  element.AddElement("b")->AddElement("c");
  EXPECT_TRUE(element.SaveToBuffer(out, -1));
  // The breaks follow the end tags </b> and </a>, but not the empty tag <c/>.
  EXPECT_STREQ(out.GetString(), "<a><b><c/></b>\n</a>\n");
}

// The user's numeric locale may use a decimal comma; files must not.
TEST(LXMLTree, NumbersUseTheCLocaleWhateverTheProcessLocale) {
  const char* previous = setlocale(LC_NUMERIC, nullptr);
  // Copied because later setlocale calls may overwrite the string that the pointer refers to.
  std::string saved = previous != nullptr ? previous : "C";
  if (setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr) GTEST_SKIP() << "de_DE.UTF-8 is not installed";
  char check[32];
  snprintf(check, sizeof check, "%.1f", 1.5);
  ASSERT_STREQ(check, "1,5");  // the locale is really in effect

  LXMLElement element("r");
  element.AddElement("f");
  element.SetFloat("f", 1.5);
  EXPECT_STREQ(element.GetStringRef("f"), "1.500000");
  // A parser that followed the comma locale would stop at the point and read 2 instead of 2.25.
  element.SetString("f", "2.25");
  EXPECT_DOUBLE_EQ(element.GetFloat("f"), 2.25);
  EXPECT_DOUBLE_EQ(element.GetFloat("f", 9.0), 2.25);
  // The locale belongs to the whole process, so tests that run later would otherwise inherit the
  // decimal comma.
  setlocale(LC_NUMERIC, saved.c_str());
}

TEST(LXMLTree, AccessByName) {
  LXMLDocument document;
  char error[kLXMLBufferSize];
  document.Parse("<r><s>text</s><e></e><i>-42x</i><big>99999999999</big><f></f></r>", error);
  ASSERT_STREQ(error, "");
  LXMLElement* r = document.GetElement("r");
  ASSERT_NE(r, nullptr);

  char out[kLXMLBufferSize];
  r->GetString("s", "fallback", out);
  EXPECT_STREQ(out, "text");
  r->GetString("e", "fallback", out);
  EXPECT_STREQ(out, "");  // an existing empty child is not missing
  r->GetString("missing", "fallback", out);
  EXPECT_STREQ(out, "fallback");

  EXPECT_EQ(r->GetInt("i", 7), -42);
  // The same kind of empty element gives 0 here but the fallback in the GetFloat check on f below:
  // GetInt falls back only for a missing child.
  EXPECT_EQ(r->GetInt("e", 7), 0);
  EXPECT_EQ(r->GetInt("missing", 7), 7);
  // 99999999999 is beyond the int range and is clamped to the largest int, not wrapped.
  EXPECT_EQ(r->GetInt("big", 7), 2147483647);
  EXPECT_DOUBLE_EQ(r->GetFloat("missing"), 0.0);
  EXPECT_DOUBLE_EQ(r->GetFloat("f", 3.5), 3.5);

  r->SetString("missing", "x");  // creates nothing
  EXPECT_FALSE(r->TestFieldExists("missing"));
  r->SetInt("s", -5);
  EXPECT_EQ(r->GetInt("s", 0), -5);
  // s held "text" before, so a single child shows that SetInt replaced the old text node and did
  // not add a second one.
  EXPECT_EQ(r->GetElement("s")->GetFirstChild()->GetNext(), nullptr);

  std::string longText(400, 'y');
  r->SetString("s", longText.c_str());
  r->GetString("s", "", out);
  // Of the 400 bytes the first 259 arrive; the last byte of the buffer holds the zero.
  EXPECT_EQ(std::string(out), longText.substr(0, kLXMLBufferSize - 1));
}

TEST(LXMLTree, DeletingAndIteratingChildren) {
  LXMLDocument document;
  char error[kLXMLBufferSize];
  document.Parse("<r><a/><b/><c/></r>", error);
  LXMLElement* r = document.GetElement("r");
  EXPECT_TRUE(r->DeleteElement("b"));
  // There was a single b, so the second call finds nothing and reports false.
  EXPECT_FALSE(r->DeleteElement("b"));
  EXPECT_EQ(Dump(document), "[Er()[Ea()[]Ec()[]]]");

  document.Parse("<r><i n='1'/><x/><i n='2'/><i n='3'/><i n='4'/></r>", error);
  // Parse replaced the document's children, which leaves the earlier r dangling; it has to be
  // looked up again.
  r = document.GetElement("r");
  std::string seen;
  for (LXMLElement::NamedElementIterator it(*r, "i"); it.Next();) {
    std::string n = it->GetAttribute("n");
    seen += n;
    // Items 2 and 3 are adjacent, so the second removal happens right after the first, with x
    // still the sibling in front. Item 4 must still be visited, and the unmatched x must stay in
    // the tree.
    if (n == "2" || n == "3") it.RemoveCurrent();
  }
  EXPECT_EQ(seen, "1234");
  EXPECT_EQ(Dump(document), "[Er()[Ei(K1:nV1:1)[]Ex()[]Ei(K1:nV1:4)[]]]");

  const LXMLElement& constant = *r;
  seen.clear();
  for (LXMLElement::ConstNamedElementIterator it(constant, "i"); it.Next();) seen += it->GetAttribute("n");
  EXPECT_EQ(seen, "14");

  LXMLElement copy = *r;
  // The source lies inside the tree that the assignment deletes, so the name checked below can
  // only come from the copy taken beforehand.
  copy = *copy.GetElement("x");  // assigning a descendant
  EXPECT_STREQ(copy.GetName(), "x");
}

// Answers "go on" for the given number of questions, then asks to stop from there on: with 2 the
// answers are false, false, true, and with 0 the first is already true. The wait methods return at
// once, as if timed out.
class StopAfter final : public LProcessInterface {
public:
  explicit StopAfter(int answers) : nAnswers(answers) {}
  bool IsToStop() override { return nAnswers-- <= 0; }
  bool ProcessWait(unsigned) override { return false; }
  int ProcessWaitSignal(LSignalObjectRef, unsigned) override { return kLWaitTimedOut; }
  int ProcessWaitSignalObjectGroup(LSignalObjectGroup&, unsigned) override { return kLWaitTimedOut; }

private:
  int nAnswers;
};

TEST(LXMLParse, AStopEndsTheParseQuietly) {
  std::string text = "<r>" + std::string(5000, 'x') + "</r>";
  LXMLDocument document;
  char error[kLXMLBufferSize];
  StopAfter stop(2);
  // The parse has to ask at least three times for this to return false, since the first two
  // answers let it go on.
  EXPECT_FALSE(document.Parse(text.c_str(), text.size(), error, stop));
  // A stop shows in the return value alone and leaves no message behind.
  EXPECT_STREQ(error, "");
}

TEST(LXMLLoadFile, ResultsAndMessages) {
  pelkin::process::TempFolder folder;
  LXMLDocument document;
  char error[kLXMLBufferSize];
  LProcessInterfaceVoid never;

  std::string missing = folder / "missing.xml";
  EXPECT_EQ(LXMLLoadFile(document, never, missing.c_str(), error), kLXMLLoadFailed);
  EXPECT_EQ(std::string(error), "File does not exist: " + missing);

  // UTF-16 little-endian with its mark, converted to UTF-8 before parsing.
  std::string utf16 = "\xFF\xFE";
  // Adding a zero byte after each character makes it a little-endian 16-bit unit, which is enough
  // for code points below 0x100.
  for (char c : std::string("<a>\xE9</a>")) {
    utf16 += c == '\xE9' ? '\xE9' : c;
    utf16 += '\0';
  }
  folder.WriteFile("utf16.xml", utf16);
  EXPECT_EQ(LXMLLoadFile(document, never, (folder / "utf16.xml").c_str(), error), kLXMLLoadDone);
  EXPECT_STREQ(error, "");
  // The single unit 0xE9 becomes two UTF-8 bytes, hence T2.
  EXPECT_EQ(Dump(document), "[Ea()[T2:\xC3\xA9]]");

  folder.WriteFile("broken.xml", "<a><b></a>");
  // Bad XML still counts as loaded, so a caller must look at error as well as at the result.
  EXPECT_EQ(LXMLLoadFile(document, never, (folder / "broken.xml").c_str(), error), kLXMLLoadDone);
  EXPECT_NE(std::string(error).find("should be terminated with </b>"), std::string::npos);

  StopAfter stopAtOnce(0);
  // The first question comes before the file's text is read, so the broken content plays no part
  // in this result.
  EXPECT_EQ(LXMLLoadFile(document, stopAtOnce, (folder / "broken.xml").c_str(), error), kLXMLLoadStopped);

  folder.MakeFolder("folder.xml");
  EXPECT_EQ(LXMLLoadFile(document, never, (folder / "folder.xml").c_str(), error), kLXMLLoadFailed);
}

}  // namespace
