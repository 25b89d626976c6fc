// Reading PNM: hand-made files whose pixels are known, as tables: the header forms (comments,
// blanks, line ends, no separators), the scaling by the maximum, and the pixel formats each
// magic gives with and without native pixel formats.
#include <gmock/gmock.h>

#include "formats/pnm/pnm_test_util.h"

using namespace quarvel;
using namespace quarvel::test;

namespace {

// Gray levels of a qv24RGB image, checking the three channels agree.
std::vector<int> Grays(TQVBitmap& b) {
  std::vector<int> out;
  for (int32_t y = 0; y < b.Height(); ++y)
    for (int32_t x = 0; x < b.Width(); ++x) {
      const TRGB p = b.Pixels_qv24RGB(x, y);
      EXPECT_TRUE(p.r == p.g && p.g == p.b) << x << "," << y;
      out.push_back(p.r);
    }
  return out;
}

std::vector<int> Bits(TQVBitmap& b) {
  std::vector<int> out;
  for (int32_t y = 0; y < b.Height(); ++y)
    for (int32_t x = 0; x < b.Width(); ++x) out.push_back(b.Pixels_qv1g(x, y) ? 1 : 0);
  return out;
}

struct GrayCase {
  const char* name;
  std::string file;
  std::vector<int> grays;  // 1-bit files: 1 = white
};

TEST(PnmRead, HeaderFormsAndScaling) {
  const GrayCase cases[] = {
      // PBM '1' is black; separators may be missing, CR LF and tabs are blanks.
      {"P1 no separators", "P1\n# c\n3 2\n010\r\n1 1\t0", {1, 0, 1, 0, 0, 1}},
      {"P1 one run", "P1 3 2 010110", {1, 0, 1, 0, 0, 1}},
      {"P4 pad bits", std::string("P4 10 1\n") + '\x5A' + '\xC0', {1, 0, 1, 0, 0, 1, 0, 1, 0, 0}},
      {"P2 tabs and line ends", "P2\t3\n2 100\n0\n50\t100\n\n150 7 1", {0, 127, 255, 255, 17, 2}},
      {"P2 no-number token is 0", "P2 2 1 255 x7 9", {0, 9}},
      {"P5 maximum 100", std::string("P5 3 1 100\n") + '\x00' + '\x32' + '\x64', {0, 127, 255}},
      {"P5 sample above maximum", std::string("P5 2 1 100\n") + '\xC8' + '\x64', {255, 255}},
      {"P5 maximum 255 as it stands", std::string("P5 2 1 255\n") + '\x01' + '\xFE', {1, 254}},
      // Exactly one byte follows the maximum: the LF of CR LF is the first sample.
      {"P5 CR LF after maximum", std::string("P5 2 1 255\r\n") + '\x05', {10, 5}},
      {"P5 16-bit maximum 1000", std::string("P5 2 1 1000\n") + '\x01' + '\xF4' + '\x03' + '\xE8', {127, 255}},
      // "-5" is 5 (the sign is a blank); "#" ends a token and starts nothing.
      {"sign and hash", "P2 2 1 -5 3#x", {153, 0}},
  };
  for (const GrayCase& c : cases) {
    SCOPED_TRACE(c.name);
    TQVBitmap bitmap;
    TIOParams params;
    const ReadResult r = ReadPnm(B(c.file), bitmap, params);
    ASSERT_FALSE(r.aborted) << r.reason;
    if (bitmap.PixelFormat() == qv1g) {
      EXPECT_EQ(Bits(bitmap), c.grays);
    } else {
      EXPECT_EQ(Grays(bitmap), c.grays);
    }
  }
}

TEST(PnmRead, ColourSamplesByMagicAndMaximum) {
  TQVBitmap bitmap;
  TIOParams params;
  // P3 scales; P6 never does, whatever the maximum.
  ASSERT_FALSE(ReadPnm(B("P3 1 1 100 50 100 0"), bitmap, params).aborted);
  EXPECT_EQ(bitmap.Pixels_qv24RGB(0, 0), (TRGB{0, 255, 127}));
  EXPECT_EQ(params.BitsPerSample(), 8);
  EXPECT_EQ(params.SamplesPerPixel(), 3);
  ASSERT_FALSE(ReadPnm(B(std::string("P6 1 1 100\n") + "\x50\x64\x07"), bitmap, params).aborted);
  EXPECT_EQ(bitmap.Pixels_qv24RGB(0, 0), (TRGB{7, 100, 80}));
  EXPECT_EQ(bitmap.PixelFormat(), qv24RGB);
}

TEST(PnmRead, SixteenBitNativeAndNot) {
  const Bytes p6 = B(std::string("P6 1 1 65535\n") + "\x12\x34\x56\x78\x9A\xBC");
  const Bytes p5 = B(std::string("P5 2 1 1000\n") + std::string("\x01\xF4\x04\x00", 4));
  for (bool native : {false, true}) {
    SCOPED_TRACE(native);
    TQVBitmap bitmap;
    TIOParams params;
    params.SetIsNativePixelFormat(native);
    ASSERT_FALSE(ReadPnm(p6, bitmap, params).aborted);
    EXPECT_EQ(params.BitsPerSample(), 16);
    if (native) {
      ASSERT_EQ(bitmap.PixelFormat(), qv48RGB);
      EXPECT_EQ(bitmap.Pixels_qv48RGB(0, 0), (TRGB48{0x1234, 0x5678, 0x9ABC}));
    } else {
      ASSERT_EQ(bitmap.PixelFormat(), qv24RGB);
      EXPECT_EQ(bitmap.Pixels_qv24RGB(0, 0), (TRGB{0x9A, 0x56, 0x12}));  // high bytes
    }
    ASSERT_FALSE(ReadPnm(p5, bitmap, params).aborted);
    EXPECT_EQ(params.SamplesPerPixel(), 1);
    if (native) {
      ASSERT_EQ(bitmap.PixelFormat(), qv16g);
      EXPECT_EQ(bitmap.Pixels_qv16g(0, 0), 500 * 65535 / 1000);
      EXPECT_EQ(bitmap.Pixels_qv16g(1, 0), 65535);  // 1024 above the maximum of 1000: clamped
    } else {
      EXPECT_EQ(Grays(bitmap), (std::vector<int>{127, 255}));
    }
  }
}

TEST(PnmRead, CommentsAndParametersOnlyRead) {
  TQVBitmap bitmap;
  TIOParams params;
  params.PXM_Comments().push_back("stale");
  const Bytes file = B("P5\n#  made by hand \t\n# second\r7 3\n# after size\n255\n" + std::string(21, '\x10'));
  ASSERT_FALSE(ReadPnm(file, bitmap, params, true).aborted);
  EXPECT_THAT(params.PXM_Comments(), ::testing::ElementsAre("made by hand", "second", "after size"));
  EXPECT_EQ(params.Width(), 7);
  EXPECT_EQ(params.Height(), 3);
  EXPECT_EQ(params.BitsPerSample(), 8);
  EXPECT_EQ(params.SamplesPerPixel(), 1);
  EXPECT_EQ(params.ImageCount(), 1);
  EXPECT_TRUE(bitmap.IsEmpty());
}

TEST(PnmRead, ContentTest) {
  struct Case {
    std::string head;
    bool pnm;
  };
  const Case cases[] = {
      {"P6 3 2 255\n", true},         {"P1\n# x\n3 2", true},    {"P4 3 2", true},
      {"P5 0 2 255\n", false},        {"P7 3 2 255\n", false},   {"P5 3\n", false},
      {"P5 99999999999 2 255", false}, {"# only a comment\n", false}, {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    TQVMemoryStream s;
    s.Write(c.head.data(), static_cast<int64_t>(c.head.size()));
    s.Seek(1, soBeginning);
    s.Seek(0, soBeginning);
    EXPECT_EQ(TryPXM(s, 0), c.pnm);
    EXPECT_EQ(s.Position(), 0);
  }
}

}  // namespace
