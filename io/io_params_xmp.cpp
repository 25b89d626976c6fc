// A small XML reader for XMP packets, which come from files: no DTD, no entities other
// than the five predefined ones and character references, nothing fetched, depth and size
// capped. Elements become dictionaries (attributes and children by qualified name, text as
// "#text"), elements holding only text become texts, repeated names become lists.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "io/io_params.h"
#include "io/text_utf.h"

namespace quarvel {

namespace {

// Packets larger than 16 MiB are refused before any parsing starts.
constexpr size_t kMaxXMPSize = 16u << 20;
// The root sits at depth 0, so elements may nest 64 levels deep and a 65th level fails.
constexpr int32_t kMaxDepth = 64;

class TXMPReader {
 public:
  explicit TXMPReader(std::string_view text) : s(text) {}

  // Only processing instructions, comments and white space may surround the single root element. A
  // second root, text outside it, or any '<!' that is not a comment fails. The result is a
  // dictionary with one key, the root's name.
  bool ParseDocument(TQVDictValue& out) {
    // A UTF-8 byte-order mark at the very start is skipped.
    if (s.substr(0, 3) == "\xEF\xBB\xBF") p = 3;
    bool haveRoot = false;
    std::string rootName;
    TQVDictValue root;
    for (;;) {
      SkipSpace();
      if (p >= s.size()) break;
      if (!Peek('<')) return false;  // text outside the root
      if (StartsWith("<?")) {
        if (!SkipPast("?>")) return false;
      } else if (StartsWith("<!--")) {
        if (!SkipComment()) return false;
      } else if (StartsWith("<!")) {
        return false;  // document type declarations and anything like them
      } else {
        if (haveRoot) return false;
        if (!ParseElement(0, rootName, root)) return false;
        haveRoot = true;
      }
    }
    if (!haveRoot) return false;
    auto dict = std::make_shared<TQVDictionary>();
    dict->Insert(std::move(rootName), std::move(root));
    out = TQVDictValue(std::shared_ptr<const TQVDictionary>(std::move(dict)));
    return true;
  }

 private:
  // Children collected while an element is open; a name seen twice becomes a list.
  class TChildren {
   public:
    // Values keep their arrival order under each name, but fItems is a std::map, so the names
    // themselves are kept in sorted order rather than document order.
    void Add(std::string name, TQVDictValue value) {
      auto it = fItems.find(name);
      if (it == fItems.end()) {
        fItems.emplace(std::move(name), std::vector<TQVDictValue>{std::move(value)});
      } else {
        it->second.push_back(std::move(value));
      }
    }
    bool Contains(const std::string& name) const { return fItems.count(name) != 0; }
    bool Empty() const { return fItems.empty(); }
    // Moves the values out, so it is called once, when the element closes. A name with one value
    // stays a single value, and one with several becomes a list.
    std::shared_ptr<const TQVDictionary> Freeze() {
      auto dict = std::make_shared<TQVDictionary>();
      for (auto& [name, values] : fItems) {
        if (values.size() == 1)
          dict->Insert(name, std::move(values.front()));
        else
          dict->Insert(name, TQVDictValue(std::make_shared<const TQVDictList>(std::move(values))));
      }
      return dict;
    }

   private:
    std::map<std::string, std::vector<TQVDictValue>> fItems;
  };

  bool Peek(char c) const { return p < s.size() && s[p] == c; }
  bool StartsWith(std::string_view t) const { return s.substr(p, t.size()) == t; }
  void SkipSpace() {
    while (p < s.size() && (s[p] == ' ' || s[p] == '\t' || s[p] == '\r' || s[p] == '\n')) ++p;
  }
  // On failure p is left where it was; callers treat an unterminated instruction or comment as a
  // failed parse.
  bool SkipPast(std::string_view t) {
    const size_t at = s.find(t, p);
    if (at == std::string_view::npos) return false;
    p = at + t.size();
    return true;
  }
  bool SkipComment() {
    // Called with p at '<!--', which these four bytes skip.
    p += 4;
    return SkipPast("-->");
  }

  static bool NameStart(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || c >= 0x80;
  }
  static bool NameChar(unsigned char c) {
    return NameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
  }
  // Bytes of 0x80 and above count as name characters, so UTF-8 names pass without decoding. A name
  // cannot start with a digit, '-' or '.'.
  bool ParseName(std::string& name) {
    const size_t start = p;
    if (p >= s.size() || !NameStart(static_cast<unsigned char>(s[p]))) return false;
    while (p < s.size() && NameChar(static_cast<unsigned char>(s[p]))) ++p;
    name.assign(s.substr(start, p - start));
    return true;
  }

  // At '&': the five predefined entities and character references, nothing else.
  bool ParseReference(std::string& out) {
    const size_t semi = s.find(';', p);
    // The text between '&' and ';' may be at most 11 characters, which keeps the search for the
    // semicolon from being satisfied far into the document.
    if (semi == std::string_view::npos || semi - p > 12) return false;
    const std::string_view ref = s.substr(p + 1, semi - p - 1);
    p = semi + 1;
    if (ref == "lt") out.push_back('<');
    else if (ref == "gt") out.push_back('>');
    else if (ref == "amp") out.push_back('&');
    else if (ref == "quot") out.push_back('"');
    else if (ref == "apos") out.push_back('\'');
    else if (ref.size() >= 2 && ref[0] == '#') {
      // Only a lowercase 'x' marks hex, so '&#X41;' fails while '&#x41;' and '&#65;' both give
      // 'A'.
      const bool hex = ref[1] == 'x';
      std::string_view digits = ref.substr(hex ? 2 : 1);
      if (digits.empty()) return false;
      uint32_t cp = 0;
      for (char c : digits) {
        uint32_t d;
        if (c >= '0' && c <= '9') d = static_cast<uint32_t>(c - '0');
        else if (hex && c >= 'a' && c <= 'f') d = static_cast<uint32_t>(c - 'a' + 10);
        else if (hex && c >= 'A' && c <= 'F') d = static_cast<uint32_t>(c - 'A' + 10);
        else return false;
        cp = cp * (hex ? 16 : 10) + d;
        // Checking after each digit keeps cp from overflowing uint32 on long digit strings.
        if (cp > 0x10FFFF) return false;
      }
      // NUL and the surrogate range are refused, leaving only Unicode scalar values for
      // QVAppendUTF8.
      if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
      QVAppendUTF8(out, cp);
    } else {
      return false;
    }
    return true;
  }

  bool ParseAttributeValue(std::string& value) {
    if (p >= s.size() || (s[p] != '"' && s[p] != '\'')) return false;
    const char quote = s[p++];
    value.clear();
    while (p < s.size() && s[p] != quote) {
      // A raw '<' inside a quoted value fails. Quotes of the other kind are kept as text.
      if (s[p] == '<') return false;
      if (s[p] == '&') {
        if (!ParseReference(value)) return false;
      } else {
        value.push_back(s[p++]);
      }
    }
    if (p >= s.size()) return false;
    ++p;
    return true;
  }

  // At '<' of a start tag.
  bool ParseElement(int32_t depth, std::string& name, TQVDictValue& out) {
    // Checked before anything is consumed, so a too-deep element fails the whole parse.
    if (depth >= kMaxDepth) return false;
    ++p;
    if (!ParseName(name)) return false;
    TChildren children;
    bool hasAttributes = false;
    for (;;) {
      const size_t before = p;
      SkipSpace();
      if (p >= s.size()) return false;
      if (StartsWith("/>")) {
        p += 2;
        // An empty element with attributes becomes a dictionary of them; without attributes it
        // becomes empty text, just as '<a></a>' does.
        out = hasAttributes ? TQVDictValue(children.Freeze()) : TQVDictValue(std::string());
        return true;
      }
      if (s[p] == '>') {
        ++p;
        break;
      }
      // e.g. '<a b="1"c="2">' fails here, because nothing was skipped before 'c'.
      if (p == before) return false;  // attributes are separated by white space
      std::string attr, value;
      if (!ParseName(attr)) return false;
      SkipSpace();
      if (!Peek('=')) return false;
      ++p;
      SkipSpace();
      // A repeated attribute fails. Children are added only after all attributes, so a child
      // element sharing an attribute's name joins it in a list instead of failing.
      if (!ParseAttributeValue(value) || children.Contains(attr)) return false;
      children.Add(std::move(attr), TQVDictValue(std::move(value)));
      hasAttributes = true;
    }
    std::string text;
    bool hasChildren = false;
    for (;;) {
      if (p >= s.size()) return false;
      // Text is gathered across all children and comments, so 'x<b/>y' yields 'xy' as one text.
      if (s[p] == '&') {
        if (!ParseReference(text)) return false;
      } else if (s[p] != '<') {
        text.push_back(s[p++]);
      } else if (StartsWith("</")) {
        p += 2;
        std::string closing;
        // The closing name must match the opening one byte for byte, prefix included.
        if (!ParseName(closing) || closing != name) return false;
        SkipSpace();
        if (!Peek('>')) return false;
        ++p;
        break;
      } else if (StartsWith("<!--")) {
        if (!SkipComment()) return false;
      } else if (StartsWith("<![CDATA[")) {
        // CDATA content is appended raw, with no reference decoding.
        p += 9;
        const size_t end = s.find("]]>", p);
        if (end == std::string_view::npos) return false;
        text.append(s.substr(p, end - p));
        p = end + 3;
      } else if (StartsWith("<?")) {
        if (!SkipPast("?>")) return false;
      } else if (StartsWith("<!")) {
        return false;
      } else {
        std::string childName;
        TQVDictValue child;
        if (!ParseElement(depth + 1, childName, child)) return false;
        children.Add(std::move(childName), std::move(child));
        hasChildren = true;
      }
    }
    // A text-only element keeps its text exactly as written, white space included.
    if (!hasAttributes && !hasChildren) {
      out = TQVDictValue(std::move(text));
      return true;
    }
    // Next to attributes or children, text that is only white space is dropped; any other text is
    // stored whole under '#text'.
    if (text.find_first_not_of(" \t\r\n") != std::string::npos) children.Add("#text", TQVDictValue(std::move(text)));
    out = TQVDictValue(children.Freeze());
    return true;
  }

  std::string_view s;
  size_t p = 0;
};

}  // namespace

bool QVParseXMPPacket(std::string_view text, TQVDictValue& out) {
  // Cleared first, so any failure leaves out empty rather than holding an earlier or partial
  // value.
  out = TQVDictValue();
  if (text.empty() || text.size() > kMaxXMPSize) return false;
  TQVDictValue result;
  if (!TXMPReader(text).ParseDocument(result)) return false;
  out = std::move(result);
  return true;
}

}  // namespace quarvel
