// The parser and writer beside libxml2, on generated documents of the subset the settings
// files use: elements, quoted attributes, the predefined entities, character references,
// comments, CDATA sections, the XML declaration, mixed text and line ends.
//
// The trees are compared after the parser's trimming rule (text loses characters below 0x20
// at both ends and disappears when nothing is left), applied to libxml2's text as well. A
// saved tree must parse back to itself (the writer leaves out text of blanks only, so blank
// text is not compared there) and libxml2 must accept what was saved.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "lib/settings/LXMLElement.h"
#include "lib/settings/LXMLTestSupport.h"

namespace {

// Checks the parser and writer against libxml2 on pseudo-random documents. Generator writes a
// document, OracleParse and LXMLDocument::Parse each read it, and both trees are rendered into the
// same length-prefixed string form, so one string comparison decides. A document that passes is
// then saved, parsed again and compared with its first tree, and the saved text is given to
// libxml2 too. DumpOracle and lxml_test::Dump must keep the same format, since a change in only
// one of them makes equal trees differ.
constexpr int kDocuments = 10000;

class Generator {
public:
  explicit Generator(uint32_t seed) : rng(seed) {}

  // The declaration has to be the very first thing in the text, as XML allows nothing before it,
  // so it is written ahead of the optional comment. Exactly one root element follows.
  std::string Document() {
    std::string out;
    if (Chance(2)) out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    if (Chance(4)) out += "<!--" + CommentText() + "-->\n";
    out += Element(0);
    if (Chance(4)) out += "\n<!--" + CommentText() + "-->";
    if (Chance(2)) out += "\n";
    return out;
  }

private:
  // True about once in oneIn calls: Chance(4) picks from 0 to 3 and succeeds on 0. Chance(1) would
  // always succeed.
  bool Chance(int oneIn) { return Pick(oneIn) == 0; }
  // n must be at least 1, because n - 1 would wrap round for 0. Loops that start from Pick(12)
  // therefore run 0 to 11 times.
  size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); }
  template <size_t N>
  const char* PickOf(const char* const (&choices)[N]) {
    return choices[Pick(N)];
  }

  std::string Name() {
    // Neither list holds a ':', so no namespace prefix and no xml:space attribute can arise by
    // chance. The - 1 at each use keeps the string's closing zero out of the choice.
    static const char first[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_";
    static const char rest[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_0123456789.-";
    std::string name(1, first[Pick(sizeof first - 1)]);
    for (size_t n = Pick(8); n > 0; --n) name += rest[Pick(sizeof rest - 1)];
    return name;
  }

  // Characters that mean the same to both parsers; '<' and '&' only as references.
  std::string Text(bool inAttribute, char quote) {
    // No piece contains ']', so the text can never form "]]>", which XML forbids in element
    // content. The blank is listed twice and so comes up twice as often as the other pieces.
    static const char* const pieces[] = {"a",
                                         "b",
                                         "z",
                                         "Q",
                                         "0",
                                         "7",
                                         " ",
                                         " ",
                                         ",",
                                         ";",
                                         ":",
                                         "!",
                                         "?",
                                         "(",
                                         ")",
                                         "/",
                                         "=",
                                         "+",
                                         "-",
                                         "*",
                                         "#",
                                         "%",
                                         "@",
                                         "{",
                                         "}",
                                         ">",
                                         "'",
                                         "\"",
                                         "\xC3\xA9",
                                         "\xE6\x97\xA5",
                                         "\xF0\x9F\x98\x80",
                                         "&amp;",
                                         "&lt;",
                                         "&gt;",
                                         "&quot;",
                                         "&apos;",
                                         "&#65;",
                                         "&#x263A;",
                                         "&#x1F3B5;",
                                         "&#233;",
                                         "\t",
                                         "\n",
                                         "\r\n"};
    std::string out;
    for (size_t n = Pick(12); n > 0; --n) {
      std::string piece = PickOf(pieces);
      // libxml2 normalises blanks in attribute values; the settings files never rely on it.
      if (inAttribute && (piece == "\t" || piece == "\n" || piece == "\r\n")) continue;
      // The value's own quote character would end it early. The other kind is harmless inside and
      // stays, so a value in double quotes may contain an apostrophe.
      if (inAttribute && piece.size() == 1 && piece[0] == quote) continue;
      out += piece;
    }
    return out;
  }

  std::string CommentText() {
    // There is no '-' here: XML forbids "--" inside a comment, and a '-' at the end would run into
    // the closing "-->".
    static const char* const pieces[] = {"a", " ", "x y", "<", ">", "&", "\xC3\xA9", "\n", "'", "\""};
    std::string out;
    for (size_t n = Pick(6); n > 0; --n) out += PickOf(pieces);
    return out;
  }

  std::string CDataText() {
    // With ']' left out, the section cannot close early. "&amp;" is included because it must stay
    // five plain characters here instead of being decoded.
    static const char* const pieces[] = {"a", " ", "<b>", "&amp;", "&", "\n", ">", "\xE6\x97\xA5", "["};
    std::string out;
    for (size_t n = Pick(6); n > 0; --n) out += PickOf(pieces);
    return out;
  }

  std::string Element(int depth) {
    std::string name = Name();
    std::string out = "<" + name;
    std::vector<std::string> used;
    for (size_t n = Pick(4); n > 0; --n) {
      std::string key = Name();
      // XML rejects an element that has the same attribute twice, so a repeated key is dropped,
      // and the element gets fewer attributes than were drawn.
      if (std::find(used.begin(), used.end(), key) != used.end()) continue;
      used.push_back(key);
      char quote = Chance(3) ? '\'' : '"';
      out += Chance(5) ? "  " : " ";
      out += key;
      out += Chance(6) ? " = " : "=";
      out += quote + Text(true, quote) + quote;
    }
    if (Chance(8)) out += " ";
    if (Chance(5)) return out + (Chance(2) ? "/>" : " />");
    out += ">";
    // Above depth 5 an element gets up to five items; at depth 5 it gets at most one.
    size_t items = depth < 5 ? Pick(6) : Pick(2);
    for (size_t i = 0; i < items; ++i) {
      // Kinds 3 to 5 are child elements, so half of the items nest further while depth is below 5.
      // From there only 0 to 2 can be drawn, which ends the recursion at depth 5.
      size_t kind = Pick(depth < 5 ? 6 : 3);
      // libxml2 merges adjacent CDATA sections into one node; the settings files never have them.
      if (kind == 2 && out.size() >= 3 && out.compare(out.size() - 3, 3, "]]>") == 0) kind = 1;
      switch (kind) {
        case 0:
          out += Text(false, 0);
          break;
        case 1:
          out += "<!--" + CommentText() + "-->";
          break;
        case 2:
          out += "<![CDATA[" + CDataText() + "]]>";
          break;
        default:
          // The line end and tabs before a child are blank text between elements. Both sides must
          // trim them away to nothing.
          out += (Chance(2) ? "\n" + std::string(size_t(depth) + 1, '\t') : "") + Element(depth + 1);
          break;
      }
    }
    if (Chance(2)) out += "\n" + std::string(size_t(depth), ' ');
    return out + "</" + name + ">";
  }

  std::mt19937 rng;
};

// Must follow the same rule as TrimControls in the parser: "\n\t a\n" becomes " a", with the space
// kept. The cast to unsigned matters where char is signed, because UTF-8 bytes from 0x80 up would
// be negative and be cut as control characters.
std::string Trimmed(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && static_cast<unsigned char>(text[begin]) < 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(text[end - 1]) < 0x20) --end;
  return text.substr(begin, end - begin);
}

// The length counts bytes, not characters: a text of "\xC3\xA9" gives "T2:" and then the two
// bytes.
void Piece(std::string& out, char kind, const std::string& text) {
  out += kind;
  out += std::to_string(text.size());
  out += ':';
  out += text;
}

// libxml2's tree in the form of lxml_test::Dump.
void DumpOracle(xmlNode* node, std::string& out) {
  for (; node != nullptr; node = node->next) {
    const char* content = reinterpret_cast<const char*>(node->content);
    switch (node->type) {
      case XML_TEXT_NODE: {
        std::string text = Trimmed(content != nullptr ? content : "");
        if (!text.empty()) Piece(out, 'T', text);
        break;
      }
      case XML_COMMENT_NODE:
        Piece(out, 'C', content != nullptr ? content : "");
        break;
      case XML_CDATA_SECTION_NODE:
        Piece(out, 'D', content != nullptr ? content : "");
        break;
      case XML_ELEMENT_NODE: {
        out += 'E';
        out += reinterpret_cast<const char*>(node->name);
        out += '(';
        std::vector<std::pair<std::string, std::string>> attributes;
        for (xmlAttr* attribute = node->properties; attribute != nullptr; attribute = attribute->next) {
          // xmlGetProp returns the whole value as a newly allocated string, which the caller has
          // to release with xmlFree. It is copied into the vector first.
          xmlChar* value = xmlGetProp(node, attribute->name);
          attributes.emplace_back(reinterpret_cast<const char*>(attribute->name),
                                  value != nullptr ? reinterpret_cast<const char*>(value) : "");
          xmlFree(value);
        }
        // libxml2 lists attributes in document order. Sorting by key makes the result independent
        // of that, and it has to match the order in which GetAttributes hands them to Dump.
        std::sort(attributes.begin(), attributes.end());
        for (const auto& [key, value] : attributes) {
          Piece(out, 'K', key);
          Piece(out, 'V', value);
        }
        out += ")[";
        DumpOracle(node->children, out);
        out += ']';
        break;
      }
      default:
        break;
    }
  }
}

// Returns false when libxml2 rejects the text. A null dump asks only whether the text is accepted,
// as for saved documents.
bool OracleParse(const std::string& text, std::string* dump) {
  xmlDoc* document = xmlReadMemory(text.data(), int(text.size()), "generated.xml", nullptr,
                                   XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (document == nullptr) return false;
  if (dump != nullptr) {
    *dump = "[";
    DumpOracle(document->children, *dump);
    *dump += "]";
  }
  // The dump holds copies of the strings, so the tree can go now.
  xmlFreeDoc(document);
  return true;
}

TEST(LXMLOracle, GeneratedDocumentsParseAsLibxml2ParsesThemAndSurviveSaving) {
  // The fixed seed makes a run repeatable with the same standard library, so a failing document
  // number can be looked up again.
  Generator generator(20261219);
  lxml_test::DumpOptions asOracle;
  // libxml2 keeps the XML declaration in the document's own fields and not as a node, while this
  // parser makes a "?xml" element of it.
  asOracle.bSkipDeclaration = true;
  lxml_test::DumpOptions withoutBlanks;
  withoutBlanks.bSkipBlankText = true;
  int failures = 0;
  // Stops after five failures, so that one broken rule does not print thousands of documents.
  for (int i = 0; i < kDocuments && failures < 5; ++i) {
    std::string text = generator.Document();
    std::string expected;
    // Ends the whole test: with invalid input, a difference between the parsers would prove
    // nothing.
    ASSERT_TRUE(OracleParse(text, &expected)) << "the generator wrote invalid XML:\n" << text;

    LXMLDocument document;
    char error[kLXMLBufferSize];
    document.Parse(text.c_str(), error);
    std::string parsed = lxml_test::Dump(document, asOracle);
    if (parsed != expected || error[0] != 0) {
      ++failures;
      ADD_FAILURE() << "document " << i << ":\n"
                    << text << "\nerror: " << error << "\nours:   " << parsed << "\nlibxml2: " << expected;
      // The round trip is skipped here, as a tree that is already wrong would only report the same
      // problem twice.
      continue;
    }

    LStringLongTemplate<char> saved;
    document.Save(saved);
    LXMLDocument reparsed;
    reparsed.Parse(saved.GetString(), error);
    // The error buffer is the one used before. Parse empties it at its start, so what it holds
    // here comes from the saved text alone.
    if (lxml_test::Dump(reparsed, withoutBlanks) != lxml_test::Dump(document, withoutBlanks) || error[0] != 0 ||
        !OracleParse(saved.GetString(), nullptr)) {
      ++failures;
      ADD_FAILURE() << "document " << i << " saved as:\n" << saved.GetString() << "\nerror: " << error;
    }
  }
}

}  // namespace
