// The marker list (order, whole payloads, serialised form), the IPTC list (standard buffer
// both ways, serialised form, code page) and the image-resource block edits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "io/image_resources.h"
#include "io/iptc_list.h"
#include "io/marker_list.h"
#include "io/streams.h"
#include "platform/errors.h"

using namespace quarvel;

namespace {

using Bytes = std::vector<uint8_t>;

// Copies every byte of s. NULs are kept when s was built with an explicit length.
Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }
// Builds an ICC chunk: the 12-byte signature with its NUL, a sequence number, a chunk count, then
// the tag text. Labels reads the sequence at offset 12 and the text from offset 14.
Bytes ICCChunk(uint8_t seq, uint8_t count, const std::string& tag) {
  Bytes b = B(std::string("ICC_PROFILE\0", 12));
  b.push_back(seq);
  b.push_back(count);
  const Bytes t = B(tag);
  b.insert(b.end(), t.begin(), t.end());
  return b;
}
// A 10-byte EXIF payload: its six-byte signature, then the start of a little-endian TIFF header.
const Bytes kEXIF = B(std::string("Exif\0\0II*\0", 10));
// 33 bytes: the 28-character namespace, its NUL terminator and a 4-byte packet.
const Bytes kXMP = B(std::string("http://ns.adobe.com/xap/1.0/\0<x/>", 33));

// Code and first bytes after any signature, as a short label per segment.
std::vector<std::string> Labels(const TQVMarkerList& list) {
  std::vector<std::string> out;
  for (int32_t i = 0; i < list.Count(); ++i) {
    std::string payload(reinterpret_cast<const char*>(list.MarkerData(i)), static_cast<size_t>(list.MarkerSize(i)));
    std::string label;
    // Example: ICCChunk(2, 3, "y") labels as "icc2y". The char at offset 12 is printed as a
    // number, not as a character.
    if (payload.rfind("ICC_PROFILE", 0) == 0) label = "icc" + std::to_string(payload[12]) + payload.substr(14);
    else if (payload.rfind("Exif", 0) == 0) label = "exif";
    else if (payload.rfind("http://ns.adobe.com/xap", 0) == 0) label = "xmp";
    else label = payload;
    char code[8];
    // The code is printed as two hex digits, so 0xE1 with an EXIF payload gives "E1:exif".
    std::snprintf(code, sizeof code, "%02X:", list.MarkerType(i));
    out.push_back(code + label);
  }
  return out;
}

TEST(MarkerList, SortKeepsEqualCodesInOrder) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint8_t, Bytes>> in;
    std::vector<std::string> out;
  };
  // The expectations show ascending marker codes, with equal codes kept in insertion order, plus
  // three exceptions. Within APP1, EXIF goes before XMP. Within APP2, ICC chunks follow their
  // sequence numbers. A non-profile APP2 goes first.
  const Case cases[] = {
      {"comments alone", {{0xFE, B("a")}, {0xFE, B("b")}, {0xFE, B("c")}}, {"FE:a", "FE:b", "FE:c"}},
      {"saved list",
       {{0xED, B("ps")}, {0xFE, B("a")}, {0xFE, B("b")}, {0xFE, B("c")}, {0xE1, kEXIF}, {0xE1, kXMP},
        {0xE2, ICCChunk(1, 3, "x")}, {0xE2, ICCChunk(2, 3, "y")}, {0xE2, ICCChunk(3, 3, "z")}},
       {"E1:exif", "E1:xmp", "E2:icc1x", "E2:icc2y", "E2:icc3z", "ED:ps", "FE:a", "FE:b", "FE:c"}},
      {"xmp, app0, exif, icc 2 of 2, icc 1 of 2",
       {{0xE1, kXMP}, {0xE0, B("j")}, {0xE1, kEXIF}, {0xE2, ICCChunk(2, 2, "b")}, {0xE2, ICCChunk(1, 2, "a")}},
       {"E0:j", "E1:exif", "E1:xmp", "E2:icc1a", "E2:icc2b"}},
      // A block split over several APP13s stays in its order; a non-profile APP2 goes first.
      {"split blocks",
       {{0xED, B("p1")}, {0xE2, ICCChunk(1, 1, "i")}, {0xED, B("p2")}, {0xE2, B("other")}, {0xED, B("p3")}},
       {"E2:other", "E2:icc1i", "ED:p1", "ED:p2", "ED:p3"}},
      // The last EXIF segment is swapped to the front of the APP1s.
      {"two exif", {{0xE1, kXMP}, {0xE1, kEXIF}, {0xE1, B(std::string("Exif\0\1", 6))}},
       {"E1:exif", "E1:xmp", "E1:exif"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TQVMarkerList list;
    for (const auto& [code, payload] : c.in) list.AddMarker(code, payload.data(), static_cast<int64_t>(payload.size()));
    list.Sort();
    EXPECT_EQ(Labels(list), c.out);
  }
  // Of two EXIF segments, the later one in the list ends first.
  TQVMarkerList list;
  // Offset 6 skips the six-byte signature, so the three letters compared name the segment.
  const Bytes older = B(std::string("Exif\0\0old", 9)), newer = B(std::string("Exif\0\0new", 9));
  list.AddMarker(0xE1, kXMP.data(), static_cast<int64_t>(kXMP.size()));
  list.AddMarker(0xE1, older.data(), static_cast<int64_t>(older.size()));
  list.AddMarker(0xE1, newer.data(), static_cast<int64_t>(newer.size()));
  list.Sort();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(list.MarkerData(0)) + 6, 3), "new");
}

// Payloads of 65536 bytes and more are kept whole; only MarkerLength shows the 16-bit cut.
TEST(MarkerList, LongPayloadsAreNotCut) {
  TQVMarkerList list;
  Bytes big(70000);
  // The i * 7 pattern makes any shifted or truncated copy differ from the source.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  list.AddMarker(0xE1, big.data(), static_cast<int64_t>(big.size()));
  // 65536 bytes is one more than 16 bits can hold, so MarkerLength wraps to 0 while MarkerSize
  // keeps the real count.
  list.InsertMarker(0, big.data(), 0xE2, 65536);
  // After the insert, the appended segment sits at index 1, so this replaces it. The list keeps
  // two entries, and index 2 raises.
  list.SetMarker(1, 0xE3, big.data(), 65534);
  EXPECT_EQ(list.MarkerSize(0), 65536);
  EXPECT_EQ(list.MarkerLength(0), 0);
  EXPECT_EQ(list.MarkerSize(1), 65534);
  EXPECT_EQ(Bytes(list.MarkerData(1), list.MarkerData(1) + 65534), Bytes(big.begin(), big.begin() + 65534));
  EXPECT_THROW(list.MarkerType(2), EQVException);
}

TEST(MarkerList, SerialisedFormRoundTripsAndRefusesClaims) {
  TQVMarkerList list;
  const Bytes big(70000, 0x5A);
  list.AddMarker(0xFE, B("comment").data(), 7);
  list.AddMarker(0xE1, big.data(), static_cast<int64_t>(big.size()));
  TQVMemoryStream s;
  list.SaveToStream(s);
  // One leading byte and a 4-byte count, then per segment a code byte, a 4-byte length and the
  // payload: 1 + 4 + 12 + 70005 bytes.
  EXPECT_EQ(s.Size(), 1 + 4 + (5 + 7) + (5 + 70000));
  s.SetPosition(0);
  TQVMarkerList back;
  // A placeholder entry shows that loading replaces existing segments: the labels match only if it
  // is gone.
  back.AddMarker(0xE0, nullptr, 0);
  back.LoadFromStream(s);
  EXPECT_EQ(Labels(back), Labels(list));
  EXPECT_EQ(back.MarkerSize(1), 70000);

  // A count or a length past the stream's end is refused before anything is allocated.
  const struct {
    const char* name;
    Bytes bytes;
  } hostile[] = {
      {"count 2^32-1", {0, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"length 4 GB", {0, 1, 0, 0, 0, 0xE1, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2}},
      {"cut in the length", {0, 1, 0, 0, 0, 0xE1, 0xFF}},
  };
  for (const auto& h : hostile) {
    SCOPED_TRACE(h.name);
    TQVMemStream in(h.bytes.data(), static_cast<int64_t>(h.bytes.size()));
    EXPECT_THROW(back.LoadFromStream(in), EQVException);
  }
}

// ---------------------------------------------------------------------------------------
// IPTC

Bytes Standard(const TQVIPTCInfoList& list, bool header) {
  Bytes b;
  // header selects whether the datasets are wrapped in a resource block.
  list.SaveToStandardBuffer(b, header);
  return b;
}

TEST(IPTCList, StandardBufferBothWays) {
  TQVIPTCInfoList list;
  list.AddStringItem(2, 25, "one");
  list.AddStringItem(2, 25, "two");
  const Bytes long40000(40000, 'L');
  list.AddBufferItem(2, 202, 40000, long40000.data());
  list.AddStringItem(2, 5, "");  // empty items are not written
  for (bool header : {false, true}) {
    SCOPED_TRACE(header);
    const Bytes b = Standard(list, header);
    // The output is padded to an even length in both forms.
    EXPECT_EQ(b.size() % 2, 0u);
    // The long item takes the extended form.
    const Bytes extended = {0x1C, 2, 202, 0x80, 0x04, 0, 0, 0x9C, 0x40};
    EXPECT_NE(std::search(b.begin(), b.end(), extended.begin(), extended.end()), b.end());
    TQVIPTCInfoList back;
    ASSERT_TRUE(back.LoadFromStandardBuffer(b.data(), static_cast<int64_t>(b.size())));
    EXPECT_FALSE(back.UserChanged());
    const int32_t first = header ? 0 : 1;  // the record version 2:0 leads without the header
    ASSERT_EQ(back.Count(), first + 3);
    if (!header) {
      EXPECT_EQ(back.DataSet(0), 0);
    }
    EXPECT_EQ(back.Strings(first), "one");
    EXPECT_EQ(back.Strings(first + 1), "two");
    EXPECT_EQ(Bytes(back.ItemData(first + 2), back.ItemData(first + 2) + back.ItemLength(first + 2)), long40000);
    if (header) {
      // The resource size counts the datasets only: 2 x (5 + 3) + 9 + 40000.
      EXPECT_EQ(std::string(b.begin(), b.begin() + 14), std::string("Photoshop 3.0\0", 14));
      // The size field sits at offset 22: the 14-byte signature, "8BIM", the 2-byte ID and the
      // 2-byte empty name.
      EXPECT_EQ((b[22] << 24) | (b[23] << 16) | (b[24] << 8) | b[25], 16 + 9 + 40000);
    }
  }
  // Only the record version: the wrapper with size 0, or the 7-byte dataset alone.
  TQVIPTCInfoList version;
  version.AddBufferItem(2, 0, 2, Bytes{0, 2}.data());
  // The 7-byte dataset plus one padding byte gives an even length.
  EXPECT_EQ(Standard(version, false), (Bytes{0x1C, 2, 0, 0, 2, 0, 2, 0}));
  const Bytes wrapper = Standard(version, true);
  ASSERT_EQ(wrapper.size(), 26u);
  // 26 = 14 + 4 + 2 + 2 + 4, with the size 0 because the version dataset is not written inside the
  // wrapper.
  EXPECT_EQ(Bytes(wrapper.begin() + 14, wrapper.end()), (Bytes{'8', 'B', 'I', 'M', 4, 4, 0, 0, 0, 0, 0, 0}));
  // An empty list writes nothing at all, not even a wrapper.
  EXPECT_TRUE(Standard(TQVIPTCInfoList(), true).empty());
}

// Lays out one resource: "8BIM", a big-endian ID, a length-prefixed name padded to even, a
// big-endian 4-byte size, then data padded to even. With name "ab", the header before the size is
// 4 + 2 + 3 bytes, padded to 10.
Bytes Resource(uint16_t id, const std::string& name, const Bytes& data) {
  Bytes r = B("8BIM");
  r.push_back(static_cast<uint8_t>(id >> 8));
  r.push_back(static_cast<uint8_t>(id));
  r.push_back(static_cast<uint8_t>(name.size()));
  r.insert(r.end(), name.begin(), name.end());
  if (r.size() % 2) r.push_back(0);
  const uint32_t n = static_cast<uint32_t>(data.size());
  for (int s = 24; s >= 0; s -= 8) r.push_back(static_cast<uint8_t>(n >> s));
  r.insert(r.end(), data.begin(), data.end());
  if (r.size() % 2) r.push_back(0);
  return r;
}
Bytes Block(const std::vector<Bytes>& resources) {
  Bytes b = B(std::string("Photoshop 3.0\0", 14));
  for (const Bytes& r : resources) b.insert(b.end(), r.begin(), r.end());
  return b;
}
Bytes Dataset(uint8_t ds, const Bytes& data) {
  // A standard dataset header: tag marker, record 2, dataset number, and a 2-byte big-endian
  // length.
  Bytes d = {0x1C, 2, ds, static_cast<uint8_t>(data.size() >> 8), static_cast<uint8_t>(data.size())};
  d.insert(d.end(), data.begin(), data.end());
  return d;
}

TEST(IPTCList, HostileAndOddBuffers) {
  // 7200 bytes of IIM: the resource size is 00 00 1C 20, whose third byte is a tag marker.
  const Bytes iim7200 = [] {
    // The 5-byte header plus 7195 bytes gives 7200, which is 0x1C20.
    Bytes d = Dataset(120, Bytes(7195, 'c'));
    return d;
  }();
  // Announces four length bytes but ends after two.
  const Bytes truncatedExtended = {0x1C, 2, 120, 0x80, 0x04, 0, 0};
  // Claims 0xFFFFFFF0 bytes, and only one follows.
  const Bytes nearFourGB = {0x1C, 2, 120, 0x80, 0x04, 0xFF, 0xFF, 0xFF, 0xF0, 'x'};
  // A valid keyword, then an extended length announced with 0x8002 instead of 0x8004.
  const Bytes otherExtended = {0x1C, 2, 25, 0, 1, 'k', 0x1C, 2, 120, 0x80, 0x02, 0, 1, 'y'};
  const struct {
    const char* name;
    Bytes buffer;
    std::vector<std::string> items;  // "ds:text"
  } cases[] = {
      {"7200 bytes under the resource header", Block({Resource(0x03ED, "", Bytes(16, 0)), Resource(0x0404, "", iim7200)}),
       {"120:" + std::string(7195, 'c')}},
      {"named resources before", Block({Resource(0x0425, "ab", Bytes(16, 0x1C)), Resource(0x0404, "x", Dataset(5, B("t")))}),
       {"5:t"}},
      {"two leading tag markers", [] {
         Bytes b = {0x1C};
         const Bytes d = Dataset(25, B("k"));
         b.insert(b.end(), d.begin(), d.end());
         return b;
       }(),
       {"25:k"}},
      {"truncated extended header", [&] {
         Bytes b = Dataset(25, B("k"));
         b.insert(b.end(), truncatedExtended.begin(), truncatedExtended.end());
         return b;
       }(),
       {"25:k"}},
      {"length near 2^32", [&] {
         Bytes b = Dataset(25, B("k"));
         b.insert(b.end(), nearFourGB.begin(), nearFourGB.end());
         return b;
       }(),
       {"25:k"}},
      {"extended form other than 80 04", otherExtended, {"25:k"}},
      {"dataset past the end", {0x1C, 2, 25, 0, 9, 'a'}, {}},
      {"header without an IPTC resource", Block({Resource(0x03ED, "", Bytes(16, 0x1C))}), {}},
      {"resource size past the end", [] {
         Bytes b = Block({Resource(0x0404, "", Dataset(5, B("t")))});
         b[14 + 10] = 0x7F;  // size 0x7F00000A
         return b;
       }(),
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TQVIPTCInfoList list;
    // The "before" item never appears in any result, so each load starts from an empty list, even
    // when it then fails.
    list.AddStringItem(2, 1, "before");
    const bool ok = list.LoadFromStandardBuffer(c.buffer.data(), static_cast<int64_t>(c.buffer.size()));
    std::vector<std::string> got;
    for (int32_t i = 0; i < list.Count(); ++i) got.push_back(std::to_string(list.DataSet(i)) + ":" + list.Strings(i));
    EXPECT_EQ(got, c.items);
    // The call succeeds exactly when at least one dataset was read.
    EXPECT_EQ(ok, !c.items.empty());
  }
  TQVIPTCInfoList list;
  // A null buffer or a zero length is refused before anything is read.
  EXPECT_FALSE(list.LoadFromStandardBuffer(nullptr, 10));
  EXPECT_FALSE(list.LoadFromStandardBuffer(iim7200.data(), 0));
}

TEST(IPTCList, StringsFollowTheCodedCharacterSet) {
  TQVIPTCInfoList latin;
  latin.AddStringItem(2, 5, "Caf\xC3\xA9 \xE2\x82\xAC");  // café €
  // With no character-set item, strings are stored as single bytes: é becomes 0xE9, and €, which
  // has no single-byte code here, becomes '?'. Reading converts back to UTF-8.
  EXPECT_EQ(Bytes(latin.ItemData(0), latin.ItemData(0) + latin.ItemLength(0)), B("Caf\xE9 ?"));
  EXPECT_EQ(latin.Strings(0), "Caf\xC3\xA9 ?");

  TQVIPTCInfoList utf8;
  // Dataset 1:90 carries the escape for UTF-8, after which the string is stored as UTF-8: 3 + 2 +
  // 1 + 3 = 9 bytes.
  utf8.AddBufferItem(1, 90, 3, Bytes{0x1B, 0x25, 0x47}.data());
  utf8.AddStringItem(2, 5, "Caf\xC3\xA9 \xE2\x82\xAC");
  EXPECT_EQ(utf8.ItemLength(1), 9);
  EXPECT_EQ(utf8.Strings(1), "Caf\xC3\xA9 \xE2\x82\xAC");

  // Out of range: the data accessors answer empty, the rest raise.
  EXPECT_EQ(latin.Strings(5), "");
  EXPECT_EQ(latin.ItemData(-1), nullptr);
  EXPECT_EQ(latin.ItemLength(9), 0);
  // latin holds one item, so index 1 is out of range and raises, unlike the data accessors above.
  EXPECT_THROW(latin.RecordNumber(1), EQVException);
  EXPECT_THROW(latin.SetStrings(1, "x"), EQVException);
}

TEST(IPTCList, SerialisedFormRoundTripsAndRefusesClaims) {
  TQVIPTCInfoList list;
  list.AddStringItem(2, 120, "caption");
  list.AddStringItem(2, 25, "kw");
  TQVMemoryStream s;
  list.SaveToStream(s);
  // An 8-byte header, four bytes and then the count, followed per item by 12 bytes of record,
  // dataset and length plus the text: 7 for "caption" and 2 for "kw".
  EXPECT_EQ(s.Size(), 8 + 12 + 7 + 12 + 2);
  s.SetPosition(0);
  TQVIPTCInfoList back;
  back.LoadFromStream(s);
  ASSERT_EQ(back.Count(), 2);
  EXPECT_EQ(back.Strings(0), "caption");
  // Unlike a load from the standard buffer, a stream load marks the list as changed by the user.
  EXPECT_TRUE(back.UserChanged());
  // The first claims 0x7FFFFFFF items. The second claims one item, record 2 and dataset 5, of
  // 0xFFFFFFFF bytes in a 20-byte stream.
  const Bytes hostile[] = {
      {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F},
      {0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 5, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF},
  };
  for (const Bytes& h : hostile) {
    TQVMemStream in(h.data(), static_cast<int64_t>(h.size()));
    EXPECT_THROW(back.LoadFromStream(in), EQVException);
  }
}

// ---------------------------------------------------------------------------------------
// Image-resource blocks

uint32_t BE32At(const Bytes& b, size_t at) {
  // Reads four big-endian bytes at offset at.
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | b[at + 3];
}

TEST(ImageResources, ResolutionPatchStaysInsideItsResource) {
  // Names of length 0, 2 and 3 give a name field of 2 bytes for the empty name and 4 bytes for the
  // others, so the data moves with the padding.
  for (const std::string name : {"", "ab", "abc"}) {
    SCOPED_TRACE(name);
    Bytes block = Block({Resource(0x0425, "", Bytes(16, 1)), Resource(0x03ED, name, Bytes(16, 0))});
    // The resolution resource is last, and its 16 data bytes need no padding, so its data is the
    // final 16 bytes.
    const size_t data = block.size() - 16;
    ASSERT_TRUE(QVPatchResolutionResource(block, 150, 100000));
    // 150 is written in 16.16 fixed point at offset 0. The second value, 100000, is stored as
    // 65535 at offset 8.
    EXPECT_EQ(BE32At(block, data), 150u << 16);
    EXPECT_EQ(BE32At(block, data + 8), 65535u << 16);  // clamped
    // The patch also writes 1 into bytes 5 and 15 of the data, which started at 0.
    EXPECT_EQ(block[data + 5], 1);
    EXPECT_EQ(block[data + 15], 1);
  }
  // A resource of fewer than 16 bytes, or one that claims more than the block has, is left.
  Bytes small = Block({Resource(0x03ED, "", Bytes(8, 0))});
  const Bytes before = small;
  EXPECT_FALSE(QVPatchResolutionResource(small, 150, 150));
  EXPECT_EQ(small, before);
  Bytes cut = Block({Resource(0x03ED, "", Bytes(16, 0))});
  cut.resize(cut.size() - 1);
  EXPECT_FALSE(QVPatchResolutionResource(cut, 150, 150));
}

TEST(ImageResources, IPTCReplacementKeepsEveryOtherByte) {
  const Bytes resolution = Resource(0x03ED, "", Bytes(16, 7));
  const Bytes digest = Resource(0x0425, "ab", Bytes(16, 9));
  const Bytes oldIPTC = Resource(0x0404, "", Dataset(5, B("old")));
  const Bytes newIPTC = Resource(0x0404, "", Dataset(5, B("new title")));
  bool anyLeft = false;
  // Replaced in place.
  EXPECT_EQ(QVReplaceIPTCResource(Block({resolution, oldIPTC, digest}), newIPTC, anyLeft),
            Block({resolution, newIPTC, digest}));
  EXPECT_TRUE(anyLeft);
  // Appended after the last whole resource; a damaged tail stays behind it.
  Bytes damaged = Block({resolution});
  // These six bytes begin a resource header but stop inside its ID.
  damaged.insert(damaged.end(), {'8', 'B', 'I', 'M', 0, 1});
  Bytes expected = Block({resolution, newIPTC});
  expected.insert(expected.end(), {'8', 'B', 'I', 'M', 0, 1});
  EXPECT_EQ(QVReplaceIPTCResource(damaged, newIPTC, anyLeft), expected);
  // Removed; nothing left.
  EXPECT_EQ(QVReplaceIPTCResource(Block({oldIPTC}), {}, anyLeft), Block({}));
  EXPECT_FALSE(anyLeft);
}

}  // namespace
