// Writing TGA: the packets of TGACompress as a table, the header each request gets, the
// extension area's round trip (with an injected clock), the ID field that neither grows nor
// overflows, and writes that fail.
#include <gmock/gmock.h>

#include <cmath>

#include "formats/tga/tga_test_util.h"
#include "io/probe_stream.h"

using namespace quarvel;
using namespace quarvel::test;

namespace {

// A header byte with the high bit set is a run, and one without it is a raw packet; the low 7 bits
// hold the count minus 1. So 0xFF is a run of 128 and 0xC7 a run of 72, making 200. Raw packets
// stop at 127 pixels (header 126), and the other 73 go in header 72. Two equal pixels already form
// a run ("ends raw"). Pixels are compared as whole bpp-byte groups.
TEST(TgaWrite, CompressPackets) {
  struct Case {
    const char* name;
    Bytes row;
    int32_t bpp;
    Bytes packets;
  };
  Bytes alternating, alternatingPackets;
  for (int i = 0; i < 200; ++i) alternating.push_back(static_cast<uint8_t>(i % 2));
  alternatingPackets.push_back(126);
  alternatingPackets.insert(alternatingPackets.end(), alternating.begin(), alternating.begin() + 127);
  alternatingPackets.push_back(72);
  alternatingPackets.insert(alternatingPackets.end(), alternating.begin() + 127, alternating.end());
  const Case cases[] = {
      {"200 equal", Bytes(200, 7), 1, {0xFF, 7, 0xC7, 7}},
      {"alternating", alternating, 1, alternatingPackets},
      {"A B C C C", {1, 2, 3, 3, 3}, 1, {0x01, 1, 2, 0x82, 3}},
      {"one pixel", {9}, 1, {0x00, 9}},
      {"ends raw", {5, 5, 6}, 1, {0x81, 5, 0x00, 6}},
      {"24-bit triples", {1, 2, 3, 1, 2, 3, 1, 2, 4}, 3, {0x81, 1, 2, 3, 0x00, 1, 2, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TGACompress(c.row.data(), static_cast<int32_t>(c.row.size()) / c.bpp, c.bpp), c.packets);
  }
}

// Checks header offsets 1, 2, 5–6, 7, 16 and 17. With alpha, the writer goes raw (type 2) even
// when compression is requested, and it writes descriptor 0x28, which is the top origin plus 8
// alpha bits. 1-bit and 4-bit requests also come out uncompressed. compressedAfter shows that the
// writer updates TGA_Compressed in the params.
TEST(TgaWrite, HeaderByRequest) {
  struct Case {
    const char* name;
    TQVPixelFormat format;
    int32_t bps, spp;
    bool gray, compressed, alpha;
    // map type, image type, map length (low, high), map entry bits, depth, descriptor
    Bytes fields;
    bool compressedAfter;
  };
  const Case cases[] = {
      {"24 raw", qv24RGB, 8, 3, false, false, false, {0, 2, 0, 0, 0, 24, 0x20}, false},
      {"24 RLE", qv24RGB, 8, 3, false, true, false, {0, 10, 0, 0, 0, 24, 0x20}, true},
      {"32 with alpha", qv24RGB, 8, 3, false, true, true, {0, 2, 0, 0, 0, 32, 0x28}, false},
      {"8 mapped RLE", qv24RGB, 8, 1, false, true, false, {1, 9, 0, 1, 24, 8, 0x20}, true},
      {"8 gray RLE", qv24RGB, 8, 1, true, true, false, {0, 11, 0, 1, 24, 8, 0x20}, true},
      {"1 bit as 8-bit gray", qv1g, 1, 1, false, true, false, {0, 3, 0, 1, 24, 8, 0x20}, false},
      {"4 bits as 16 colours", qv24RGB, 4, 1, false, true, false, {1, 1, 16, 0, 24, 8, 0x20}, false},
      {"1-bit bitmap as 24", qv1g, 8, 3, false, false, false, {0, 2, 0, 0, 0, 24, 0x20}, false},
      {"48-bit bitmap", qv48RGB, 8, 3, false, false, false, {0, 2, 0, 0, 0, 24, 0x20}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TQVBitmap bitmap(5, 3, c.format);
    TIOParams params;
    params.SetBitsPerSample(c.bps);
    params.SetSamplesPerPixel(c.spp);
    params.SetTGA_GrayLevel(c.gray);
    params.SetTGA_Compressed(c.compressed);
    TQVMask mask(5, 3, 8);
    // Starts as true, so the check proves WriteTga stored the flag.
    bool aborted = true;
    const Bytes out = WriteTga(bitmap, params, c.alpha ? &mask : nullptr, &aborted);
    EXPECT_FALSE(aborted);
    // At least the 18-byte header and the 26-byte footer.
    ASSERT_GT(out.size(), 18u + 26u);
    EXPECT_EQ((Bytes{out[1], out[2], out[5], out[6], out[7], out[16], out[17]}), c.fields);
    EXPECT_EQ(params.TGA_Compressed(), c.compressedAfter);
    // The footer ends with the 17-character signature and one final byte.
    EXPECT_EQ(std::string(out.end() - 18, out.end() - 1), "TRUEVISION-XFILE.");
    // Every output reads back at its size.
    TQVBitmap back;
    TIOParams read;
    ASSERT_FALSE(ReadTga(out, back, read).aborted);
    EXPECT_EQ(back.Width(), 5);
  }
}

// Day 46000 at 18:00 (0.75 of a day).
double FixedNow() { return 46000.75; }

TEST(TgaWrite, ExtensionRoundTrip) {
  // Replaces the params clock and keeps the old one, which the last line puts back.
  const TQVNowFunction old = QVSetParamsClock(FixedNow);
  TQVBitmap bitmap(4, 2, qv24RGB);
  TIOParams params;
  params.SetTGA_Author("An Author");
  params.SetTGA_ImageName(std::string(60, 'j'));  // cut to 40
  // Day 45678 at 13:14:15. It has to read back within half a second.
  params.SetTGA_Date(45678.0 + (13 * 3600 + 14 * 60 + 15) / 86400.0);
  params.SetTGA_Background(TRGB{3, 2, 1});
  // Comes back as 1.2345, because the fifth decimal is lost.
  params.SetTGA_AspectRatio(1.23456);
  params.SetTGA_Gamma(10.0);
  // Positions are clamped to 16-bit unsigned values: 70000 becomes 65535 and −4 becomes 0.
  params.SetTGA_XPos(70000);
  params.SetTGA_YPos(-4);
  TQVBitmap back;
  TIOParams read;
  ASSERT_FALSE(ReadTga(WriteTga(bitmap, params), back, read).aborted);
  EXPECT_EQ(read.TGA_Author(), "An Author");
  EXPECT_EQ(read.TGA_ImageName(), std::string(40, 'j'));
  EXPECT_NEAR(read.TGA_Date(), params.TGA_Date(), 0.5 / 86400);
  EXPECT_EQ(read.TGA_Background(), (TRGB{3, 2, 1}));
  EXPECT_NEAR(read.TGA_AspectRatio(), 1.2345, 1e-9);
  EXPECT_DOUBLE_EQ(read.TGA_Gamma(), 10.0);
  EXPECT_EQ(read.TGA_XPos(), 65535);
  EXPECT_EQ(read.TGA_YPos(), 0);

  // Values a 16-bit ratio cannot hold, and dates outside the calendar, fall back to defaults.
  params.SetTGA_AspectRatio(-1);
  params.SetTGA_Gamma(std::nan(""));
  params.SetTGA_Date(-800000.0);  // before year 1
  ASSERT_FALSE(ReadTga(WriteTga(bitmap, params), back, read).aborted);
  EXPECT_EQ(read.TGA_AspectRatio(), 1.0);
  EXPECT_EQ(read.TGA_Gamma(), 2.2);
  // The time of day is dropped from the clock's value: 46000.75 becomes 46000.0.
  EXPECT_EQ(read.TGA_Date(), 46000.0);  // the injected today
  QVSetParamsClock(old);
}

// The ID field holds at most 254 characters plus a terminating zero, so lengths 0, 3 and 255 give
// ID sizes 1, 4 and 255. Two read-and-rewrite rounds prove that the zero is not added again on
// each save.
TEST(TgaWrite, DescriptorNeitherGrowsNorOverflows) {
  TQVBitmap bitmap(2, 2, qv24RGB);
  for (size_t length : {size_t{0}, size_t{3}, size_t{255}}) {
    SCOPED_TRACE(length);
    TIOParams params;
    params.SetTGA_Descriptor(std::string(length, 'd'));
    Bytes out = WriteTga(bitmap, params);
    const size_t idLength = out[0];
    for (int round = 0; round < 2; ++round) {
      TQVBitmap back;
      TIOParams read;
      ASSERT_FALSE(ReadTga(out, back, read).aborted);
      out = WriteTga(back, read);
      EXPECT_EQ(out[0], idLength);
      // Offset 18 + idLength − 1 is the ID field's last byte.
      EXPECT_EQ(out[18 + idLength - 1], 0);  // the ID field ends in its zero
    }
    EXPECT_EQ(idLength, std::min<size_t>(length, 254) + 1);
  }
}

// A 40-pixel 24-bit row is 120 bytes, and the first row starts at byte 19, after the 18-byte
// header and a 1-byte ID. The stream fails after byte 100, so 100 − 19 = 81 bytes of that row get
// written, which is what the reason reports.
TEST(TgaWrite, ShortWriteAndEmptyBitmapFail) {
  TQVBitmap bitmap(40, 40, qv24RGB);
  TIOParams params;
  params.SetTGA_Compressed(false);
  ProbeStream stream;
  stream.failAfter = 100;
  std::atomic<bool> aborting{false};
  TQVFailure failure;
  TProgressRec progress = NullProgressRec(aborting, true, &failure);
  WriteTGAStream(stream, bitmap, params, progress, nullptr);
  EXPECT_TRUE(aborting.load());
  EXPECT_THAT(failure.Reason(), ::testing::HasSubstr("81 of 120 bytes at byte 19"));

  TQVBitmap empty;
  bool aborted = false;
  // An empty bitmap gives no bytes at all and sets the abort flag.
  EXPECT_TRUE(WriteTga(empty, params, nullptr, &aborted).empty());
  EXPECT_TRUE(aborted);
}

}  // namespace
