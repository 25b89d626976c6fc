// The annotation block of tag 32932 on its own: blocks built record by record parse into the
// marks put in and are written back in the fixed record order; a second load and save is
// stable; the packed DIB of an embedded image byte for byte; text heights; and broken
// blocks (sizes, counts, texts and images that lie about themselves) end cleanly.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "platform/progress.h"
#include "platform/settings.h"
#include "tiff_annot_test_util.h"

namespace quarvel::test {
namespace {

using W = WangBuilder;

// Five points with negative values on both axes, so the signed 32-bit fields are exercised; the
// line marks carry them, and the tests expect them back unchanged.
const std::vector<TQVAnnotPoint> kFive = {{1, 2}, {30, 40}, {-5, 6}, {700, -8}, {9, 10}};

// Two default blocks, then one straight-line mark with its points, group and index. With flag 0
// the builder adds four bytes after each block size, and the tests expect both layouts to load to
// the same mark.
AnnotBytes LineMark(int32_t flag) {
  return W(flag)
      .Default("OiGroup", W::Str("[Untitled]"))
      .Default("OiIndex", W::Str("1"))
      .Mark(Attrib(qvAnnotStraightLine))
      .MarkBlock("OiAnoDat", W::Points(kFive))
      .MarkBlock("OiGroup", W::Str("[Untitled]"))
      .MarkBlock("OiIndex", W::Str("0"))
      .bytes;
}

// A 3 x 2 24-bit DIB, bottom-up, and the pixels it holds (top row first, r g b).
AnnotBytes SmallDIB() {
  // The height is positive, so the first stored row is the bottom one; each row holds 3 pixels of
  // 3 bytes, which is 9 bytes padded with three zeros to 12.
  DIBSpec d{3, 2, 24};
  d.rows = {1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 0, 10, 11, 12, 13, 14, 15, 16, 17, 18, 0, 0, 0};
  return MakeDIB(d);
}
// Traced from the rows above: the top row is the second stored row, and its first pixel's stored
// bytes 10, 11, 12 come out as r g b 12, 11, 10, so each stored pixel is read in reverse byte
// order.
const AnnotBytes kSmallDIBRGB = {12, 11, 10, 15, 14, 13, 18, 17, 16, 3, 2, 1, 6, 5, 4, 9, 8, 7};

// There are no default blocks here: one embedded-image mark with the builder's placement block and
// the 3 x 2 DIB.
AnnotBytes ImageMark() {
  return W().Mark(Attrib(qvAnnotImageEmbedded)).MarkBlock("OiAnoDat", W::Rotation()).MarkBlock("OiDIB", SmallDIB()).bytes;
}

// Four marks from one builder: a freehand line, a text mark of height -30 at scale 7500 (a fixed
// point of the height rescaling), an embedded image, and a type-6 mark that only has an index.
AnnotBytes Mixed() {
  W w;
  w.Default("OiGroup", W::Str("g")).Mark(Attrib(qvAnnotFreehandLine)).MarkBlock("OiAnoDat", W::Points(kFive));
  w.Mark(Attrib(8, -30)).MarkBlock("OiAnText", W::Text(7500, "two words"));
  w.Mark(Attrib(qvAnnotImageEmbedded)).MarkBlock("OiDIB", SmallDIB()).Mark(Attrib(6)).MarkBlock("OiIndex", W::Str("3"));
  return w.bytes;
}

// Unnamed records, such as the type-5 attributes, show as their type alone ("5"); named ones show
// as type and name ("6 OiAnoDat").
std::vector<std::string> Names(const std::vector<WangRecord>& records) {
  std::vector<std::string> out;
  for (const WangRecord& r : records) out.push_back(std::to_string(r.type) + (r.name.empty() ? "" : " " + r.name));
  return out;
}

// The attributes as the saver should write them in a type-5 record, for comparing against saved
// record data.
AnnotBytes AttribBytes(const OIAN_MARK_ATTRIBUTES& a) {
  AnnotBytes b(OIAN_MARK_ATTRIBUTES::kSize);
  a.ToBytes(b.data());
  return b;
}

// check gets both the loaded object and the bytes of saving that same object, so one case can
// assert on both sides.
struct RoundTripCase {
  const char* name;
  AnnotBytes input;
  std::function<void(const TQVImagingAnnot&, const AnnotBytes& saved)> check;
};

TEST(WangAnnot, RoundTripTable) {
  const std::vector<RoundTripCase> cases = {
      {"the 8-byte head alone", W().bytes,
       [](const TQVImagingAnnot& a, const AnnotBytes& saved) {
         // The 8-byte head alone holds no marks, and saving no marks writes not even a head.
         EXPECT_EQ(a.GetObjectsCount(), 0);
         EXPECT_TRUE(saved.empty());
       }},
      {"a line of five points", LineMark(1),
       [](const TQVImagingAnnot& a, const AnnotBytes& saved) {
         ASSERT_EQ(a.GetObjectsCount(), 1);
         EXPECT_EQ(a.GetObject(0)->attrib, Attrib(qvAnnotStraightLine));
         EXPECT_EQ(a.GetObject(0)->points, kFive);
         // Whatever group and index texts the input had, the saver writes default group "0" and
         // default index "1", then for each mark its attributes, its data block, group "0" and its
         // position as index.
         const auto records = WangRecords(saved);
         EXPECT_EQ(Names(records), (std::vector<std::string>{"2 OiGroup", "2 OiIndex", "5", "6 OiAnoDat", "6 OiGroup",
                                                             "6 OiIndex"}));
         ASSERT_EQ(records.size(), 6u);
         EXPECT_EQ(records[0].data, W::Str("0"));
         EXPECT_EQ(records[1].data, W::Str("1"));
         EXPECT_EQ(records[2].data, AttribBytes(Attrib(qvAnnotStraightLine)));
         EXPECT_EQ(records[3].data, W::Points(kFive));
         EXPECT_EQ(records[4].data, W::Str("0"));
         EXPECT_EQ(records[5].data, W::Str("0"));
         // The saved head is 0 followed by flag 1.
         EXPECT_EQ(GetI32(saved, 0), 0);
         EXPECT_EQ(GetI32(saved, 4), 1);
         // Every named block's size field says 12.
         EXPECT_EQ(GetI32(saved, 12), 12);
       }},
      {"the older layout", LineMark(0),
       [](const TQVImagingAnnot& a, const AnnotBytes& saved) {
         ASSERT_EQ(a.GetObjectsCount(), 1);
         EXPECT_EQ(a.GetObject(0)->points, kFive);
         // The flag-0 input saves to exactly what the flag-1 input saves to, so only the current
         // layout is ever written.
         EXPECT_EQ(saved, Resave(LineMark(1)));
       }},
      {"a text mark of creation scale 0",
       W().Mark(Attrib(7, -20)).MarkBlock("OiAnText", W::Text(0, "hello")).bytes,
       [](const TQVImagingAnnot& a, const AnnotBytes& saved) {
         ASSERT_EQ(a.GetObjectsCount(), 1);
         EXPECT_EQ(a.GetObject(0)->text, "hello");
         // Scale 0 is read as 7500: 1000 / 7500 x -20 = -2.67, truncated to -2, negated to 2,
         // times 7.5 is 15, negated to -15.
         EXPECT_EQ(a.GetObject(0)->attrib.lfFont.lfHeight, -15);
         const auto records = WangRecords(saved);
         ASSERT_EQ(Names(records), (std::vector<std::string>{"2 OiGroup", "2 OiIndex", "5", "6 OiAnText", "6 OiGroup",
                                                             "6 OiIndex"}));
         const AnnotBytes& t = records[3].data;
         // The text block is a 16-byte head plus "hello" and its NUL. The head's third field is
         // 7500 whatever scale was read, and the fourth is the length without the NUL.
         ASSERT_EQ(t.size(), 16u + 6u);
         EXPECT_EQ(GetI32(t, 0), 0);
         EXPECT_EQ(GetI32(t, 4), 1000);
         EXPECT_EQ(GetI32(t, 8), 7500);
         EXPECT_EQ(GetI32(t, 12), 5);
         EXPECT_EQ(AnnotBytes(t.begin() + 16, t.end()), W::Str("hello"));
       }},
      {"eleven marks",
       [] {
         W w;
         // Each mark gets its own seed, so the attributes of the marks differ and the last one can
         // be told apart.
         for (int i = 0; i < 11; ++i) w.Mark(Attrib(6, -15, static_cast<uint8_t>(i)));
         return w.bytes;
       }(),
       [](const TQVImagingAnnot& a, const AnnotBytes& saved) {
         ASSERT_EQ(a.GetObjectsCount(), 11);
         EXPECT_EQ(a.GetObject(10)->attrib, Attrib(6, -15, 10));
         const auto records = WangRecords(saved);
         ASSERT_FALSE(records.empty());
         // The last mark's index is written as its zero-based position, here two digits long.
         EXPECT_EQ(records.back().name, "OiIndex");
         EXPECT_EQ(records.back().data, W::Str("10"));
       }},
      {"a block read twice for one mark",
       W().Mark(Attrib(qvAnnotStraightLine))
           .MarkBlock("OiAnoDat", W::Points({{7, 7}}))
           .MarkBlock("OiAnoDat", W::Points(kFive))
           .Mark(Attrib(9))
           .MarkBlock("OiAnText", W::Text(7500, "first"))
           .MarkBlock("OiAnText", W::Text(7500, "last"))
           .bytes,
       [](const TQVImagingAnnot& a, const AnnotBytes&) {
         // When a block repeats within one mark the later one wins, for points and for text alike.
         ASSERT_EQ(a.GetObjectsCount(), 2);
         EXPECT_EQ(a.GetObject(0)->points, kFive);
         EXPECT_EQ(a.GetObject(1)->text, "last");
       }},
      {"mark blocks before any mark",
       W().MarkBlock("OiAnoDat", W::Points(kFive)).MarkBlock("OiAnText", W::Text(7500, "x")).Mark(Attrib(3)).bytes,
       [](const TQVImagingAnnot& a, const AnnotBytes& saved) {
         // Blocks before the first mark belong to no mark and are dropped. The type-3 mark still
         // saves a point block, holding zero points in 8 bytes.
         ASSERT_EQ(a.GetObjectsCount(), 1);
         EXPECT_TRUE(a.GetObject(0)->points.empty());
         const auto records = WangRecords(saved);
         ASSERT_EQ(records.size(), 6u);
         EXPECT_EQ(records[3].data, W::Points({}));
       }},
      {"unknown records, unknown and dropped names",
       W().Record(9, 1000)
           .Default("OiFilNam", W::Str("c:\\doc.tif"))
           .Mark(Attrib(qvAnnotFreehandLine))
           .MarkBlock("Custom", AnnotBytes(10, 0xEE))
           .MarkBlock("oianodat", W::Points({{1, 1}}))
           .MarkBlock("OiFilNam", W::Str("c:\\a.bmp"))
           .MarkBlock("OiHypLnk", AnnotBytes(20, 1))
           .Record(77, -5)
           .MarkBlock("OiAnoDat", W::Points(kFive))
           .bytes,
       [](const TQVImagingAnnot& a, const AnnotBytes& saved) {
         // The parse walks past record types 9 and 77 despite their head sizes of 1000 and -5,
         // since the final OiAnoDat is still read. No unknown record or name reaches the saved
         // block.
         ASSERT_EQ(a.GetObjectsCount(), 1);
         EXPECT_EQ(a.GetObject(0)->points, kFive);
         EXPECT_EQ(Names(WangRecords(saved)), (std::vector<std::string>{"2 OiGroup", "2 OiIndex", "5", "6 OiAnoDat",
                                                                        "6 OiGroup", "6 OiIndex"}));
       }},
      {"point data read only for line marks, text only for text marks",
       W().Mark(Attrib(qvAnnotImageReference))
           .MarkBlock("OiAnoDat", W::Rotation())
           .MarkBlock("OiFilNam", W::Str("c:\\pic.bmp"))
           .Mark(Attrib(6))
           .MarkBlock("OiAnoDat", W::Points(kFive))
           .MarkBlock("OiAnText", W::Text(7500, "no"))
           .bytes,
       [](const TQVImagingAnnot& a, const AnnotBytes& saved) {
         // The image-reference mark and the type-6 mark both ignore the point block and the text
         // block.
         ASSERT_EQ(a.GetObjectsCount(), 2);
         for (int i = 0; i < 2; ++i) {
           EXPECT_TRUE(a.GetObject(i)->points.empty());
           EXPECT_FALSE(a.GetObject(i)->text);
         }
         // The referenced image's file name is not kept.
         EXPECT_EQ(Names(WangRecords(saved)), (std::vector<std::string>{"2 OiGroup", "2 OiIndex", "5", "6 OiGroup",
                                                                        "6 OiIndex", "5", "6 OiGroup", "6 OiIndex"}));
       }},
      {"marks whose data is missing", W().Mark(Attrib(qvAnnotImageEmbedded)).MarkBlock("OiAnoDat", W::Rotation()).Mark(Attrib(10)).bytes,
       [](const TQVImagingAnnot& a, const AnnotBytes& saved) {
         // An embedded-image mark without OiDIB keeps no image, and a type-10 mark without
         // OiAnText keeps no text. Neither saves a data block, not even the placement block that
         // was read.
         ASSERT_EQ(a.GetObjectsCount(), 2);
         EXPECT_EQ(a.GetObject(0)->image, nullptr);
         EXPECT_FALSE(a.GetObject(1)->text);
         EXPECT_EQ(Names(WangRecords(saved)), (std::vector<std::string>{"2 OiGroup", "2 OiIndex", "5", "6 OiGroup",
                                                                        "6 OiIndex", "5", "6 OiGroup", "6 OiIndex"}));
       }},
      {"a type below 1 taken as signed adds nothing", W().Mark(Attrib(0xFFFFFFFFu)).Mark(Attrib(0)).bytes,
       [](const TQVImagingAnnot& a, const AnnotBytes& saved) {
         // 0xFFFFFFFF read as signed is -1. Both types are below 1, so they add no object and the
         // save is empty.
         EXPECT_EQ(a.GetObjectsCount(), 0);
         EXPECT_TRUE(saved.empty());
       }},
      {"an embedded image", ImageMark(),
       [](const TQVImagingAnnot& a, const AnnotBytes& saved) {
         ASSERT_EQ(a.GetObjectsCount(), 1);
         ASSERT_NE(a.GetObject(0)->image, nullptr);
         EXPECT_EQ(a.GetObject(0)->image->PixelFormat(), qv24RGB);
         EXPECT_EQ(RGBOf(*a.GetObject(0)->image), kSmallDIBRGB);
         const auto records = WangRecords(saved);
         ASSERT_EQ(Names(records), (std::vector<std::string>{"2 OiGroup", "2 OiIndex", "5", "6 OiAnoDat", "6 OiDIB",
                                                             "6 OiGroup", "6 OiIndex"}));
         // The saved placement block keeps the first two fields, replaces the input's four 200s
         // with the system resolution (96 by default, as the placement test checks) and is
         // zero-padded to 56 bytes.
         AnnotBytes rotation;
         for (int v : {1, 1000, 96, 96, 96, 96}) PutI32(rotation, v);
         rotation.resize(56, 0);
         EXPECT_EQ(records[3].data, rotation);
       }},
  };
  // Every case is loaded and saved the same way; SCOPED_TRACE tags any failure with the case name.
  for (const RoundTripCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto annot = LoadAnnot(c.input);
    c.check(*annot, SaveToStandardBuffer(*annot));
  }
}

TEST(WangAnnot, AnEmptyListWritesNoBuffer) {
  EXPECT_TRUE(SaveToStandardBuffer(TQVImagingAnnot()).empty());
}

TEST(WangAnnot, LoadingAppendsAndClearsTheUserChangedFlag) {
  TQVImagingAnnot a;
  a.AddObject().text = "already there";
  a.SetUserChanged(true);
  const AnnotBytes line = LineMark(1);
  // Loading appends after the mark already present rather than replacing it, and clears the
  // changed flag.
  LoadFromStandardBuffer(a, line.data(), static_cast<int64_t>(line.size()));
  ASSERT_EQ(a.GetObjectsCount(), 2);
  EXPECT_EQ(a.GetObject(0)->text, "already there");
  EXPECT_EQ(a.GetObject(1)->points, kFive);
  EXPECT_FALSE(a.UserChanged());
  // A length of 0 does nothing at all.
  a.SetUserChanged(true);
  LoadFromStandardBuffer(a, line.data(), 0);
  EXPECT_TRUE(a.UserChanged());
  EXPECT_EQ(a.GetObjectsCount(), 2);
}

TEST(WangAnnot, AssignCopiesImagesDeeply) {
  const auto src = LoadAnnot(ImageMark());
  TQVImagingAnnot copy;
  // The copy must own a separate image rather than share the source's.
  copy.Assign(src.get());
  ASSERT_EQ(copy.GetObjectsCount(), 1);
  ASSERT_NE(copy.GetObject(0)->image, nullptr);
  EXPECT_NE(copy.GetObject(0)->image.get(), src->GetObject(0)->image.get());
  // Changing a source pixel after the copy must leave the copy's pixels as loaded.
  src->GetObject(0)->image->SetPixels(0, 0, TRGB{0, 0, 0});
  EXPECT_EQ(RGBOf(*copy.GetObject(0)->image), kSmallDIBRGB);
  EXPECT_EQ(SaveToStandardBuffer(copy), Resave(ImageMark()));
}

// The height is -trunc(7.5 x -trunc(1000 / s x h)), s = 0 read as 7500; the inner quotient is
// held within +-trunc(INT32_MAX / 7.5) so nothing overflows.
TEST(WangAnnot, TextHeightsAreRescaled) {
  struct Case {
    int32_t scale, height, expected;
  };
  // Traces: at scale 1000, -20 goes -20, 20, 150, -150. At 7500, -23 goes -3.07, -3, 3, 22.5, 22,
  // -22. At -7500, -20 goes 2.67, 2, -2, -15, 15. INT32_MIN at INT32_MIN goes 1000, -1000, -7500,
  // 7500. The other extremes check that the clamped results land on plus or minus INT32_MAX.
  const Case cases[] = {
      {7500, -20, -15}, {7500, -15, -15},      {7500, 20, 15},         {7500, -30, -30},          {1000, -20, -150},
      {0, -20, -15},    {7500, -23, -22},      {7500, -22, -15},       {1, INT32_MIN, -INT32_MAX}, {-1, INT32_MIN, INT32_MAX},
      {INT32_MIN, INT32_MIN, 7500}, {1, INT32_MAX, INT32_MAX}, {-7500, -20, 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("scale " + std::to_string(c.scale) + ", height " + std::to_string(c.height));
    const auto a = LoadAnnot(W().Mark(Attrib(8, c.height)).MarkBlock("OiAnText", W::Text(c.scale, "t")).bytes);
    ASSERT_EQ(a->GetObjectsCount(), 1);
    EXPECT_EQ(a->GetObject(0)->attrib.lfFont.lfHeight, c.expected);
    // Nothing else of the attributes changes.
    OIAN_MARK_ATTRIBUTES rest = a->GetObject(0)->attrib;
    rest.lfFont.lfHeight = c.height;
    EXPECT_EQ(rest, Attrib(8, c.height));
  }
  // A height shrinks again on a second read until it reaches a fixed point.
  const AnnotBytes s1 = Resave(W().Mark(Attrib(8, -23)).MarkBlock("OiAnText", W::Text(7500, "t")).bytes);
  EXPECT_EQ(LoadAnnot(s1)->GetObject(0)->attrib.lfFont.lfHeight, -15);
}

// Sn = save(load(Sn-1)), S0 = the fixture: S3 = S2 always, and S2 = S1 when every height is
// a fixed point of the rescaling (loaded images are qv1g or qv24RGB already).
TEST(WangAnnot, ASecondLoadAndSaveIsStable) {
  struct Fixture {
    const char* name;
    AnnotBytes bytes;
    bool fixedHeights;
  };
  // Four one-byte pixels fill a 4-byte row exactly, so the two rows need no padding; the table has
  // 256 four-byte entries.
  DIBSpec palette8{4, 2, 8};
  for (int i = 0; i < 256; ++i) palette8.table.insert(palette8.table.end(), {uint8_t(i), uint8_t(255 - i), 7, 0});
  palette8.rows = {0, 50, 100, 255, 3, 4, 5, 6};
  // Nine 1-bit pixels take 2 bytes per row, padded to 4, so three rows take 12 bytes.
  DIBSpec bilevel{9, 3, 1};
  bilevel.table = {255, 255, 255, 0, 0, 0, 0, 0};  // white, black
  bilevel.rows = {0xA5, 0xFF, 0, 0, 0x0F, 0x80, 0, 0, 0xF0, 0x7F, 0, 0};  // bits past the width set
  const std::vector<Fixture> fixtures = {
      {"line", LineMark(1), true},
      {"older layout", LineMark(0), true},
      {"mixed", Mixed(), true},
      {"24-bit image", ImageMark(), true},
      {"8-bit image", W().Mark(Attrib(1)).MarkBlock("OiDIB", MakeDIB(palette8)).bytes, true},
      {"1-bit image", W().Mark(Attrib(1)).MarkBlock("OiDIB", MakeDIB(bilevel)).bytes, true},
      {"shrinking height", W().Mark(Attrib(7, -23)).MarkBlock("OiAnText", W::Text(7500, "a")).bytes, false},
      {"scale 1000", W().Mark(Attrib(7, -20)).MarkBlock("OiAnText", W::Text(1000, "b")).bytes, false},
      // Found by the fuzzer: a height clamped to INT32_MIN shrank on every save.
      {"scale 1, height INT32_MIN", W().Mark(Attrib(8, INT32_MIN)).MarkBlock("OiAnText", W::Text(1, "t")).bytes, false},
      {"scale -1, height INT32_MIN", W().Mark(Attrib(8, INT32_MIN)).MarkBlock("OiAnText", W::Text(-1, "t")).bytes,
       false},
  };
  for (const Fixture& f : fixtures) {
    SCOPED_TRACE(f.name);
    // S3 must equal S2 in every case; S2 must equal S1 only where fixedHeights holds.
    const AnnotBytes s1 = Resave(f.bytes), s2 = Resave(s1), s3 = Resave(s2);
    ASSERT_FALSE(s1.empty());
    EXPECT_EQ(s3, s2);
    if (f.fixedHeights) {
      EXPECT_EQ(s2, s1);
    }
  }
}

// The packed DIBs of a 3 x 2 qv24RGB and a 9 x 2 qv1g image, by hand: exact data size, rows
// bottom-up, padding zero (also bits past the width), colour count 0.
TEST(WangAnnot, EmbeddedImagesAreWrittenExactly) {
  // The 40-byte header expected for the 3 x 2 24-bit image. head1 below reuses it, changing only
  // the width at byte 4 and the bit count at byte 14.
  const AnnotBytes head24 = {40, 0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0, 1, 0, 24, 0, 0, 0, 0, 0,
                             0, 0, 0, 0, 0xC2, 0x1E, 0, 0, 0xC2, 0x1E, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  TQVBitmap rgb(3, 2, qv24RGB);
  for (int x = 0; x < 3; ++x) {
    rgb.SetPixels(x, 0, TRGB{uint8_t(x), uint8_t(10 + x), uint8_t(20 + x)});
    rgb.SetPixels(x, 1, TRGB{uint8_t(30 + x), uint8_t(40 + x), uint8_t(50 + x)});
  }
  // Row y = 1 comes first because the DIB is bottom-up; each row is 9 pixel bytes followed by
  // three zero bytes of padding.
  const AnnotBytes rows24 = {30, 40, 50, 31, 41, 51, 32, 42, 52, 0, 0, 0,
                             0,  10, 20, 1,  11, 21, 2,  12, 22, 0, 0, 0};

  AnnotBytes head1 = head24;
  head1[4] = 9;
  head1[14] = 1;
  TQVBitmap bits(9, 2, qv1g);
  bits.ScanLine(0)[0] = 0x81;
  bits.ScanLine(0)[1] = 0xFF;  // pixel 8 set, and seven bits past the width
  bits.ScanLine(1)[0] = 0x3C;
  bits.ScanLine(1)[1] = 0x00;
  // Two palette entries are written for the 1-bit image, first all zeros and then all 255s, even
  // though the header's colour count stays 0.
  const AnnotBytes table1 = {0, 0, 0, 0, 255, 255, 255, 255};
  // Row 1 comes first. Row 0's second byte 0xFF comes out as 0x80, keeping only pixel 8 and
  // zeroing the bits past the width, and each row is padded from 2 to 4 bytes.
  const AnnotBytes rows1 = {0x3C, 0x00, 0, 0, 0x81, 0x80, 0, 0};

  struct Case {
    TQVBitmap* image;
    AnnotBytes dib;
  } cases[] = {{&rgb, Cat(head24, rows24)}, {&bits, Cat(Cat(head1, table1), rows1)}};
  for (const Case& c : cases) {
    TQVImagingAnnot a;
    TQVImagingObject& o = a.AddObject();
    o.attrib = Attrib(qvAnnotImageEmbedded);
    o.image = std::make_unique<TQVBitmap>(*c.image);
    const auto records = WangRecords(SaveToStandardBuffer(a));
    // Seven records: two defaults, the attributes, the placement block, the DIB, then group and
    // index.
    ASSERT_EQ(records.size(), 7u);
    EXPECT_EQ(records[4].name, "OiDIB");
    EXPECT_EQ(records[4].data, c.dib);
  }
}

TEST(WangAnnot, PlacementDataTakesTheSystemResolution) {
  TQVQuarvelGlobalSettings& g = QVGlobalSettings();
  EXPECT_EQ(g.SystemDPIX, 96);
  EXPECT_EQ(g.SystemDPIY, 96);
  const int32_t x = g.SystemDPIX, y = g.SystemDPIY;
  // X and Y get different values so that a swap would show.
  g.SystemDPIX = 120;
  g.SystemDPIY = 72;
  const auto records = WangRecords(Resave(ImageMark()));
  // The old values are put back before any ASSERT, which would return early and leave the global
  // settings changed for later tests.
  g.SystemDPIX = x;
  g.SystemDPIY = y;
  ASSERT_EQ(records.size(), 7u);
  ASSERT_EQ(records[3].name, "OiAnoDat");
  // Offsets 8 to 20 hold the four resolution fields, X then Y, twice.
  EXPECT_EQ(GetI32(records[3].data, 8), 120);
  EXPECT_EQ(GetI32(records[3].data, 12), 72);
  EXPECT_EQ(GetI32(records[3].data, 16), 120);
  EXPECT_EQ(GetI32(records[3].data, 20), 72);
}

// ---------------------------------------------------------------------------------------
// Broken blocks.

TEST(WangAnnot, EveryPrefixOfABlockLoadsTheMarksItHolds) {
  const AnnotBytes full = Mixed();
  const int32_t all = LoadAnnot(full)->GetObjectsCount();
  ASSERT_EQ(all, 4);
  int32_t previous = 0;
  // n runs up to full.size() inclusive, so both the empty prefix and the whole block are loaded.
  for (size_t n = 0; n <= full.size(); ++n) {
    const AnnotBytes prefix(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
    const auto a = LoadAnnot(prefix);
    // Marks only appear as the prefix grows, and a cut mark keeps what was read of it.
    EXPECT_GE(a->GetObjectsCount(), previous) << n;
    EXPECT_LE(a->GetObjectsCount(), all) << n;
    previous = a->GetObjectsCount();
    // Even a cut block's save must be stable under a further load and save.
    const AnnotBytes s1 = SaveToStandardBuffer(*a);
    EXPECT_EQ(Resave(s1), s1) << n;
  }
  EXPECT_EQ(previous, all);
}

// Each hostile block: the marks before the fault survive, the parse ends, and it says why.
TEST(WangAnnot, LyingSizesCountsTextsAndImagesEndCleanly) {
  const AnnotBytes lead = LineMark(1);
  // Drops the builder's 8-byte head and appends its records after a valid line mark, so object 0
  // is always the kFive line and the hostile mark is object 1.
  auto after = [&](const W& w) { return Cat(lead, AnnotBytes(w.bytes.begin() + 8, w.bytes.end())); };
  struct Case {
    const char* name;
    AnnotBytes bytes;
    int32_t marks;
    std::function<void(const TQVImagingAnnot&)> check;
    bool warns = true;
  };
  auto dibMark = [&](const DIBSpec& d) { return after(W().Mark(Attrib(1)).MarkBlock("OiDIB", MakeDIB(d))); };
  // Each spec breaks one thing: width INT32_MAX, height INT32_MIN, 3 bits per pixel, a colour
  // count of 2^20, rows one byte short, and, below, compression 1.
  DIBSpec wide{INT32_MAX, 1, 24}, tall{1, INT32_MIN, 24}, bits3{4, 4, 3}, colours{4, 4, 8}, shortRows{64, 64, 24};
  colours.colours = 1u << 20;
  colours.table.resize(1024);
  colours.rows.resize(16 * 4);
  // A 64 x 64 24-bit DIB needs 192-byte rows, 12288 bytes in all; the rows given are one byte
  // fewer.
  shortRows.rows.resize(64 * 64 * 3 - 1);
  DIBSpec rle{4, 4, 8};
  rle.compression = 1;
  rle.table.resize(1024);
  rle.rows = {0, 1};
  auto noImage = [](const TQVImagingAnnot& a) { EXPECT_EQ(a.GetObject(1)->image, nullptr); };
  std::vector<Case> cases;
  // Each size makes the point block unreadable, so the mark keeps no points and a warning is
  // expected. The parse ends there and the trailing type-3 mark is never read, which leaves two
  // objects.
  for (int64_t size : {int64_t{-1}, int64_t{-8}, int64_t{-20}, int64_t{INT32_MAX}})
    cases.push_back({"data size", after(W().Mark(Attrib(3)).Block(6, "OiAnoDat", W::Points(kFive), size).Mark(Attrib(3))),
                     2, [](const TQVImagingAnnot& a) { EXPECT_TRUE(a.GetObject(1)->points.empty()); }});
  // A point count of -1 leaves the mark without points, and without any warning.
  cases.push_back({"point count -1", after(W().Mark(Attrib(3)).MarkBlock("OiAnoDat", W::Points(kFive, -1))), 2,
                   [](const TQVImagingAnnot& a) { EXPECT_TRUE(a.GetObject(1)->points.empty()); }, false});
  // The second field claims INT32_MAX points, yet the five points counted by the first field are
  // read.
  cases.push_back({"point count 0x7FFFFFFF", after(W().Mark(Attrib(4)).MarkBlock("OiAnoDat", W::Points(kFive, INT32_MAX))),
                   2, [](const TQVImagingAnnot& a) { EXPECT_EQ(a.GetObject(1)->points, kFive); }, false});
  // Three bytes cannot hold the 8 bytes of counts, so there are no points and no warning.
  cases.push_back({"point block shorter than its counts", after(W().Mark(Attrib(4)).MarkBlock("OiAnoDat", {5, 0, 0})), 2,
                   [](const TQVImagingAnnot& a) { EXPECT_TRUE(a.GetObject(1)->points.empty()); }, false});
  // A text that ends at the block's end without a NUL is still read whole.
  cases.push_back({"a text without its NUL", after(W().Mark(Attrib(7)).MarkBlock("OiAnText", W::Text(7500, "abc", false))),
                   2, [](const TQVImagingAnnot& a) { EXPECT_EQ(a.GetObject(1)->text, "abc"); }, false});
  AnnotBytes lyingLength = Cat(W::Text(7500, "ab"), {'c', 'd'});
  // Byte 12 is the low byte of the stored text length, now 0xFF; the text still stops at the NUL,
  // giving "ab".
  lyingLength[12] = 0xFF;  // the stored text length is not what ends the text
  cases.push_back({"bytes after the text's NUL, a lying text length",
                   after(W().Mark(Attrib(7)).MarkBlock("OiAnText", lyingLength)), 2,
                   [](const TQVImagingAnnot& a) { EXPECT_EQ(a.GetObject(1)->text, "ab"); }, false});
  // 15 bytes are one short of the 16-byte text head, so the mark has no text.
  cases.push_back({"a text block of 15 bytes", after(W().Mark(Attrib(7)).MarkBlock("OiAnText", AnnotBytes(15, 'x'))), 2,
                   [](const TQVImagingAnnot& a) { EXPECT_FALSE(a.GetObject(1)->text); }, false});
  cases.push_back({"a DIB 2^31 - 1 wide", dibMark(wide), 2, noImage});
  cases.push_back({"a DIB -2^31 high", dibMark(tall), 2, noImage});
  cases.push_back({"a DIB of 3 bits", dibMark(bits3), 2, noImage});
  cases.push_back({"a DIB of 2^20 colours", dibMark(colours), 2, noImage});
  cases.push_back({"a DIB whose rows run past the block", dibMark(shortRows), 2, noImage});
  cases.push_back({"a run-length DIB", dibMark(rle), 2, noImage});
  // 39 bytes, each 40: the first field announces a 40-byte header, but the block ends one byte
  // early.
  cases.push_back({"a DIB header past the block", after(W().Mark(Attrib(1)).MarkBlock("OiDIB", AnnotBytes(39, 40))), 2,
                   noImage});
  // A type-5 head announcing 164 bytes is followed by only 3, so that mark is dropped and only the
  // line survives.
  cases.push_back({"attributes cut short", Cat(lead, {5, 0, 0, 0, 164, 0, 0, 0, 1, 2, 3}), 1, {}});
  cases.push_back({"a record head cut short", Cat(lead, {6, 0, 0}), 1, {}});
  cases.push_back({"a block head cut short", Cat(lead, {6, 0, 0, 0, 12, 0, 0, 0, 'O', 'i'}), 1, {}});
  // Five bytes is shorter than the 8-byte head: no marks, and still a warning.
  cases.push_back({"a length below 8", {0, 0, 0, 0, 1}, 0, {}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TQVFailure warnings;
    const auto a = LoadAnnot(c.bytes, &warnings);
    ASSERT_EQ(a->GetObjectsCount(), c.marks);
    if (c.marks > 0) {
      EXPECT_EQ(a->GetObject(0)->points, kFive);
    }
    if (c.check) c.check(*a);
    // warns says whether at least one warning is expected; every warning must begin with the tag
    // prefix.
    EXPECT_EQ(!warnings.Warnings().empty(), c.warns);
    for (const std::string& w : warnings.Warnings()) EXPECT_EQ(w.rfind("TIFF: annotation tag 32932: ", 0), 0u) << w;
    const AnnotBytes s1 = SaveToStandardBuffer(*a);
    EXPECT_EQ(Resave(s1), s1);
  }
}

TEST(WangAnnot, AWarningNamesTheNumbers) {
  TQVFailure warnings;
  // A DIB block whose size field says -8 follows a valid line mark. Exactly one warning is
  // expected, and it names both the block and the size.
  const AnnotBytes bad = W().Block(6, "OiDIB", {1, 2, 3}, -8).bytes;
  LoadAnnot(Cat(LineMark(1), AnnotBytes(bad.begin() + 8, bad.end())), &warnings);
  ASSERT_EQ(warnings.Warnings().size(), 1u);
  EXPECT_NE(warnings.Warnings()[0].find("block \"OiDIB\" claims -8 data bytes at byte"), std::string::npos)
      << warnings.Warnings()[0];
}

}  // namespace
}  // namespace quarvel::test
