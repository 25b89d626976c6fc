// XMP packets set through XMP_Info: parsed into the dictionary entry "XMP", with hostile
// packets refused while their raw text is kept.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "io/io_params.h"
#include "support/tempdir.h"

namespace quarvel {
namespace {

// Returns the tree parsed from the packet, which lives under the "XMP" key of the parameter
// dictionary. It returns null when that entry is absent or is not a dictionary, and the tests read
// null as a refused packet.
const TQVDictionary* XMPRoot(const TIOParams& p) {
  const TQVDictValue* v = p.Dict().Get("XMP");
  return v ? v->AsDictionary() : nullptr;
}

// Walks nested dictionaries one key at a time and returns the value at the last key, which may be
// a string, a list or a dictionary. It returns null as soon as a key is missing or a value on the
// way is not a dictionary. Example: on {a:{b:"x"}}, {"a","b"} gives "x", while {"a","b","c"} gives
// null, because "x" has no dictionary to look "c" up in.
const TQVDictValue* Path(const TQVDictionary* d, std::initializer_list<const char*> keys) {
  const TQVDictValue* v = nullptr;
  for (const char* k : keys) {
    if (!d) return nullptr;
    v = d->Get(k);
    if (!v) return nullptr;
    d = v->AsDictionary();
  }
  return v;
}

// The packet mixes an attribute and text on one element, entity and character references, CDATA, a
// comment and repeated siblings. The tree shows attributes as keys, element text under "#text",
// and repeated siblings as one list.
TEST(IOParamsXMP, PacketBecomesADictionaryTree) {
  const char* packet =
      "\xEF\xBB\xBF<?xpacket begin='\xEF\xBB\xBF' id='W5M0MpCehiHzreSzNTczkc9d'?>\n"
      "<x:xmpmeta xmlns:x='adobe:ns:meta/'>\n"
      " <rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>\n"
      "  <rdf:Description rdf:about='' xmlns:dc='http://purl.org/dc/elements/1.1/' tiff:Make=\"A&amp;B\">\n"
      "   <dc:title><rdf:Alt><rdf:li xml:lang='x-default'>Caf&#233; &lt;1&gt;</rdf:li></rdf:Alt></dc:title>\n"
      "   <dc:subject><rdf:Bag><rdf:li>a</rdf:li><rdf:li>b</rdf:li><rdf:li><![CDATA[<c>]]></rdf:li></rdf:Bag>"
      "</dc:subject>\n"
      "   <!-- a comment -->\n"
      "  </rdf:Description>\n"
      " </rdf:RDF>\n"
      "</x:xmpmeta>\n"
      "<?xpacket end='w'?>";
  TIOParams p;
  p.SetXMP_Info(packet);
  // The raw text comes back byte for byte, whatever the parser made of it.
  EXPECT_EQ(p.XMP_Info(), packet);
  const TQVDictionary* root = XMPRoot(p);
  ASSERT_NE(root, nullptr);
  const TQVDictValue* desc = Path(root, {"x:xmpmeta", "rdf:RDF", "rdf:Description"});
  ASSERT_NE(desc, nullptr);
  const TQVDictionary* d = desc->AsDictionary();
  ASSERT_NE(d, nullptr);
  ASSERT_NE(d->Get("tiff:Make"), nullptr);
  // The &amp; reference inside the attribute value is resolved.
  EXPECT_EQ(*d->Get("tiff:Make")->AsString(), "A&B");
  const TQVDictValue* li = Path(d, {"dc:title", "rdf:Alt", "rdf:li"});
  ASSERT_NE(li, nullptr);
  ASSERT_NE(li->AsDictionary(), nullptr);
  // &#233; comes out as the two UTF-8 bytes of é, and &lt; &gt; become angle brackets. An element
  // with both an attribute and text becomes a dictionary that holds both.
  EXPECT_EQ(*li->AsDictionary()->Get("#text")->AsString(), "Caf\xC3\xA9 <1>");
  EXPECT_EQ(*li->AsDictionary()->Get("xml:lang")->AsString(), "x-default");
  const TQVDictValue* bag = Path(d, {"dc:subject", "rdf:Bag", "rdf:li"});
  ASSERT_NE(bag, nullptr);
  // Three rdf:li siblings under one parent become a single list entry. The third is CDATA, so its
  // markup is kept as literal text.
  ASSERT_NE(bag->AsList(), nullptr);
  ASSERT_EQ(bag->AsList()->size(), 3u);
  EXPECT_EQ(*(*bag->AsList())[2].AsString(), "<c>");
}

// Every string in the list must leave no "XMP" entry, while XMP_Info still returns it unchanged.
// The cases cover declarations, unknown or out-of-range references, mismatched or unclosed tags,
// bad attributes, two roots, text before the root, unterminated CDATA or comments, nesting too
// deep, and the empty string.
TEST(IOParamsXMP, HostilePacketsLeaveNoEntryButKeepTheText) {
  std::string deep;
  // Builds 65 nested elements, one level more than the 64 accepted at the end of the test, so the
  // depth limit is pinned between the two.
  for (int i = 0; i < 65; ++i) deep += "<a>";
  for (int i = 0; i < 65; ++i) deep += "</a>";
  const std::string cases[] = {
      "<!DOCTYPE x [<!ENTITY a 'aaaa'>]><x>&a;</x>",
      "<x>&a;</x>",
      "<x>&#0;</x>",
      "<x>&#xD800;</x>",
      "<x>&#x110000;</x>",
      "<x SYSTEM='file:///etc/passwd'>&xxe;</x>",
      "<x><y></x></y>",
      "<x>",
      "<x a='1' a='2'/>",
      "<x a='<'/>",
      "<x a=1/>",
      "<x/><y/>",
      "text<x/>",
      "<x><!ELEMENT y ANY></x>",
      "<x><![CDATA[open</x>",
      "<x><!-- open</x>",
      deep,
      "",
  };
  for (const std::string& c : cases) {
    TIOParams p;
    p.SetXMP_Info(c);
    EXPECT_FALSE(p.Dict().Contains("XMP")) << c;
    EXPECT_EQ(p.XMP_Info(), c);
  }
  std::string ok;
  for (int i = 0; i < 64; ++i) ok += "<a>";
  for (int i = 0; i < 64; ++i) ok += "</a>";
  TIOParams p;
  p.SetXMP_Info(ok);
  EXPECT_TRUE(p.Dict().Contains("XMP"));
}

// Two objects parsed from one packet hold distinct tree pointers but compare equal. A change to
// one text node, or to one attribute value, makes them unequal, so dictionary equality compares
// content, not pointers.
TEST(IOParamsXMP, TreesCompareByContent) {
  const char* packet = "<r><a k='1'>x</a><a>y</a><b><c/></b></r>";
  TIOParams a, b;
  a.SetXMP_Info(packet);
  b.SetXMP_Info(packet);
  EXPECT_NE(XMPRoot(a), XMPRoot(b));
  EXPECT_TRUE(a.Dict() == b.Dict());
  b.SetXMP_Info("<r><a k='1'>x</a><a>z</a><b><c/></b></r>");
  EXPECT_FALSE(a.Dict() == b.Dict());
  b.SetXMP_Info("<r><a k='2'>x</a><a>y</a><b><c/></b></r>");
  EXPECT_FALSE(a.Dict() == b.Dict());
}

TEST(IOParamsXMP, SizeCap) {
  // The text is 3 + ((16 << 20) - 7) + 4 bytes, exactly 16 MiB, and it must still parse. One
  // inserted byte makes it 16 MiB + 1: the entry then disappears but the full text is kept.
  std::string big = "<x>" + std::string((16u << 20) - 7, 'a') + "</x>";
  TIOParams p;
  p.SetXMP_Info(big);
  EXPECT_TRUE(p.Dict().Contains("XMP"));
  big.insert(3, "b");
  p.SetXMP_Info(big);
  EXPECT_FALSE(p.Dict().Contains("XMP"));
  EXPECT_EQ(p.XMP_Info().size(), (16u << 20) + 1);
}

// Each call replaces the previous tree. A broken or empty text removes the entry, and the
// unrelated "other" key survives all of it.
TEST(IOParamsXMP, ReplacingOrEmptyingTheTextReplacesTheEntry) {
  TIOParams p;
  p.Dict().Insert("other", TQVDictValue(int64_t{5}));
  p.SetXMP_Info("<a>1</a>");
  ASSERT_NE(XMPRoot(p), nullptr);
  p.SetXMP_Info("<broken");
  EXPECT_FALSE(p.Dict().Contains("XMP"));
  p.SetXMP_Info("<b/>");
  EXPECT_TRUE(XMPRoot(p)->Contains("b"));
  p.SetXMP_Info("");
  EXPECT_FALSE(p.Dict().Contains("XMP"));
  EXPECT_TRUE(p.Dict().Contains("other"));
}

// Has exiftool write a sidecar with one title and two subjects, then checks that real tool output
// parses into the shape the first test expects.
TEST(IOParamsXMP, PacketWrittenByExiftool) {
  if (!test::HaveProgram("exiftool")) GTEST_SKIP() << "exiftool not installed";
  test::TempDir dir;
  const std::string file = dir.file("seed.xmp");
  ASSERT_EQ(test::RunCommand("exiftool -q -XMP-dc:Title=t -XMP-dc:Subject=s1 -XMP-dc:Subject=s2 '" + file +
                             "' >/dev/null 2>&1"),
            0);
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  TIOParams p;
  p.SetXMP_Info(text.str());
  const TQVDictionary* root = XMPRoot(p);
  ASSERT_NE(root, nullptr) << text.str();
  const TQVDictValue* desc = Path(root, {"x:xmpmeta", "rdf:RDF", "rdf:Description"});
  ASSERT_NE(desc, nullptr);
  const TQVDictValue* title = Path(desc->AsDictionary(), {"dc:title", "rdf:Alt", "rdf:li"});
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(*title->AsDictionary()->Get("#text")->AsString(), "t");
  const TQVDictValue* subject = Path(desc->AsDictionary(), {"dc:subject", "rdf:Bag", "rdf:li"});
  ASSERT_NE(subject, nullptr);
  ASSERT_NE(subject->AsList(), nullptr);
  // Two subjects become a list of two. The single title stays a dictionary with "#text".
  EXPECT_EQ(subject->AsList()->size(), 2u);
}

}  // namespace
}  // namespace quarvel
