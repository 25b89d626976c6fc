// Writing PNM and WBMP: which output each pair of parameters and pixel format gets (exact
// header bytes), the sample encodings, comments that cannot break the header, 16-bit images
// that keep every word, WBMP's sizes and shrink, and short writes that fail the save.
#include <gmock/gmock.h>

#include "formats/pnm/pnm_test_util.h"
#include "io/probe_stream.h"

using namespace quarvel;
using namespace quarvel::test;

namespace {

std::string Head(const Bytes& b, size_t n) {
  // Clamped to the output's size, so a short output gives a mismatch instead of reading past its
  // end.
  return std::string(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(std::min(n, b.size())));
}

struct OutputCase {
  int32_t bps, spp;
  TQVPixelFormat format;
  std::string header;
  // For 3 x 2: P4 packs 3 bits into 1 byte per row, so 2; P5 8-bit 6, 16-bit 12; P6 8-bit 18,
  // 16-bit 36.
  size_t rasterBytes;  // of a 3 x 2 image
};

TEST(PnmWrite, OutputByParametersAndPixelFormat) {
  // 1 bit per sample or qv1g gives P4; one sample gives P5; 16-bit formats force maximum 65535,
  // and qv16g forces P5 even with 3 samples.
  const OutputCase cases[] = {
      {1, 1, qv24RGB, "P4 3 2\n", 2},     {8, 3, qv1g, "P4 3 2\n", 2},
      {8, 1, qv24RGB, "P5 3 2 255\n", 6}, {8, 1, qv48RGB, "P5 3 2 255\n", 6},
      {8, 1, qv8g, "P5 3 2 255\n", 6},    {16, 3, qv24RGB, "P6 3 2 65535\n", 36},
      {8, 3, qv48RGB, "P6 3 2 65535\n", 36}, {8, 3, qv16g, "P5 3 2 65535\n", 12},
      {16, 1, qv16g, "P5 3 2 65535\n", 12},  {8, 3, qv24RGB, "P6 3 2 255\n", 18},
      {8, 3, qv8g, "P6 3 2 255\n", 18},   {8, 3, qvCMYK, "P6 3 2 255\n", 18},
      {16, 3, qv8p, "P6 3 2 65535\n", 36},  {1, 1, qv32RGB, "P4 3 2\n", 2},
  };
  for (const OutputCase& c : cases) {
    SCOPED_TRACE(c.header + " from " + std::to_string(c.bps) + "," + std::to_string(c.spp) + " format " +
                 std::to_string(c.format));
    TQVBitmap bitmap(3, 2, c.format);
    FillRamp(bitmap);
    TIOParams params;
    params.SetBitsPerSample(c.bps);
    params.SetSamplesPerPixel(c.spp);
    // Starts true so the check proves the writer left the flag false.
    bool aborted = true;
    const Bytes out = WriteWith(PXMWriteStream, bitmap, params, &aborted);
    EXPECT_FALSE(aborted);
    EXPECT_EQ(Head(out, c.header.size()), c.header);
    // No bytes may follow the raster.
    EXPECT_EQ(out.size(), c.header.size() + c.rasterBytes);
  }
}

TEST(PnmWrite, SampleEncodings) {
  TQVBitmap rgb(2, 1, qv24RGB);
  rgb.SetPixels_qv24RGB(0, 0, TRGB{0x03, 0x02, 0x01});
  rgb.SetPixels_qv24RGB(1, 0, TRGB{0xFF, 0x80, 0x00});
  TIOParams params;
  // TRGB lists blue first, so {0x03, 0x02, 0x01} goes out as R, G, B = 01 02 03.
  EXPECT_EQ(WriteWith(PXMWriteStream, rgb, params), B("P6 2 1 255\n\x01\x02\x03" + std::string("\x00\x80\xFF", 3)));
  params.SetBitsPerSample(16);
  // At 16 bits each 8-bit sample v becomes the word v * 257, so 0x80 becomes 80 80.
  EXPECT_EQ(WriteWith(PXMWriteStream, rgb, params),
            B("P6 2 1 65535\n\x01\x01\x02\x02\x03\x03" + std::string("\x00\x00\x80\x80\xFF\xFF", 6)));
  // P4: 1 is black, so qv1g's white bits come out as 0, pad bits as 1.
  TQVBitmap bits(10, 1, qv1g);
  for (int x = 0; x < 10; ++x) bits.SetPixels_qv1g(x, 0, x % 3 == 0);
  // White at x = 0, 3, 6, 9 is written as 0: bits 01101101 = 0x6D, then 10 with six pad ones =
  // 0xBF.
  EXPECT_EQ(WriteWith(PXMWriteStream, bits, params), B("P4 10 1\n\x6D\xBF"));
}

TEST(PnmWrite, CommentsOnTheirOwnLines) {
  TQVBitmap bitmap(3, 2, qv8g);
  TIOParams params;
  params.SetBitsPerSample(8);
  params.SetSamplesPerPixel(1);
  // The LF and CR in the second comment become blanks, so the embedded P6 9 9 255 stays inside its
  // comment line.
  params.PXM_Comments() = {"a", "b\nP6 9 9 255\rc"};
  const Bytes out = WriteWith(PXMWriteStream, bitmap, params);
  const std::string header = "P5 \n# a\n\n# b P6 9 9 255 c\n3 2 255\n";
  EXPECT_EQ(Head(out, header.size()), header);
  TQVBitmap back;
  TIOParams read;
  ASSERT_FALSE(ReadPnm(out, back, read).aborted);
  EXPECT_THAT(read.PXM_Comments(), ::testing::ElementsAre("a", "b P6 9 9 255 c"));
  // The width is 3, not 9, so the embedded header was not parsed.
  EXPECT_EQ(back.Width(), 3);
}

// Natively loaded 16-bit images go out and come back word for word.
TEST(PnmWrite, SixteenBitRoundTripsKeepEveryWord) {
  for (TQVPixelFormat format : {qv48RGB, qv16g}) {
    SCOPED_TRACE(format);
    TQVBitmap original(19, 5, format);
    FillRamp(original);
    TIOParams params;
    const Bytes out = WriteWith(PXMWriteStream, original, params);
    TQVBitmap back;
    TIOParams read;
    read.SetIsNativePixelFormat(true);
    ASSERT_FALSE(ReadPnm(out, back, read).aborted);
    ASSERT_EQ(back.PixelFormat(), format);
    for (int32_t y = 0; y < 5; ++y)
      EXPECT_EQ(std::memcmp(back.ScanLine(y), original.ScanLine(y), static_cast<size_t>(19 * original.BitCount() / 8)),
                0);
  }
}

TEST(PnmWrite, ShortWriteFailsTheSave) {
  for (bool wbmp : {false, true}) {
    TQVBitmap bitmap(40, 40, qv24RGB);
    TIOParams params;
    ProbeStream stream;
    stream.failAfter = 30;
    std::atomic<bool> aborting{false};
    TQVFailure failure;
    TProgressRec progress = NullProgressRec(aborting, true, &failure);
    (wbmp ? WBMPWriteStream : PXMWriteStream)(stream, bitmap, params, progress);
    EXPECT_TRUE(aborting.load());
    // Both writers report the short write through the abort flag and a reason naming the bytes.
    EXPECT_THAT(failure.Reason(), ::testing::HasSubstr("bytes at byte"));
  }
}

TEST(PnmWrite, EmptyBitmapFails) {
  TQVBitmap empty;
  TIOParams params;
  for (TWriteFn write : {PXMWriteStream, WBMPWriteStream}) {
    bool aborted = false;
    // Neither writer emits any byte for an empty bitmap.
    EXPECT_TRUE(WriteWith(write, empty, params, &aborted).empty());
    EXPECT_TRUE(aborted);
  }
}

struct WbmpSize {
  int32_t width, height;
  Bytes header;
};

TEST(WbmpWrite, SizesAndShrink) {
  const WbmpSize cases[] = {
      {200, 3, {0, 0, 0x81, 0x48, 3}},
      {127, 128, {0, 0, 0x7F, 0x81, 0x00}},
      {300, 150, {0, 0, 0x81, 0x7F, 0x7F}},  // 255 x 127
      {300, 1, {0, 0, 0x81, 0x7F, 1}},       // 255 x 1, never 0
      {2, 1000, {0, 0, 1, 0x81, 0x7F}},      // 1 x 255
  };
  for (const WbmpSize& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
    TQVBitmap bitmap(c.width, c.height, qv1g);
    TIOParams params;
    const Bytes out = WriteWith(WBMPWriteStream, bitmap, params);
    ASSERT_GE(out.size(), c.header.size());
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(c.header.size())), c.header);
    TQVBitmap back;
    TIOParams read;
    ASSERT_FALSE(ReadWith(WBMPReadStream, out, back, read).aborted);
    // The raster is ceil(width / 8) bytes per row at the read-back size, e.g. 255 x 127 gives 32 *
    // 127 = 4064.
    EXPECT_EQ(out.size(), c.header.size() + static_cast<size_t>((back.Width() + 7) / 8 * back.Height()));
  }
}

// Bits go out as they are (1 is white in both), and a shrink samples the nearest pixel.
TEST(WbmpWrite, PixelsRoundTripAndShrinkByNearestPixel) {
  TQVBitmap bitmap(37, 21, qv1g);
  FillRamp(bitmap);
  TIOParams params;
  TQVBitmap back;
  TIOParams read;
  ASSERT_FALSE(ReadWith(WBMPReadStream, WriteWith(WBMPWriteStream, bitmap, params), back, read).aborted);
  for (int32_t y = 0; y < 21; ++y)
    for (int32_t x = 0; x < 37; ++x) ASSERT_EQ(back.Pixels_qv1g(x, y), bitmap.Pixels_qv1g(x, y)) << x << "," << y;

  TQVBitmap wide(510, 4, qv1g);  // columns alternate white and black
  for (int32_t y = 0; y < 4; ++y)
    for (int32_t x = 0; x < 510; x += 2) wide.SetPixels_qv1g(x, y, true);
  ASSERT_FALSE(ReadWith(WBMPReadStream, WriteWith(WBMPWriteStream, wide, params), back, read).aborted);
  // 510 x 4 shrinks to 255 x 2, by 4 * 255 / 510 = 2.
  ASSERT_EQ(back.Width(), 255);
  ASSERT_EQ(back.Height(), 2);
  for (int32_t x = 0; x < 255; ++x) EXPECT_TRUE(back.Pixels_qv1g(x, 1)) << x;  // every source column 2x
}

TEST(WbmpRead, FullSidesBeyondOneByte) {
  // 300 = 0x82 0x2C (2 * 128 + 44); each row is ceil(300 / 8) = 38 bytes.
  Bytes file = {0, 0, 0x82, 0x2C, 2};  // 300 x 2
  Bytes rows(38 * 2, 0);
  // Byte 37 holds pixels 296..303; 0xF0 sets 296..299 and leaves the pad bits clear.
  rows[37] = 0xF0;  // the last pixels of row 0: 296..299
  file.insert(file.end(), rows.begin(), rows.end());
  TQVBitmap bitmap;
  TIOParams params;
  ASSERT_FALSE(ReadWith(WBMPReadStream, file, bitmap, params).aborted);
  EXPECT_EQ(bitmap.Width(), 300);
  EXPECT_EQ(bitmap.Height(), 2);
  EXPECT_TRUE(bitmap.Pixels_qv1g(299, 0));
  // Pixel 295 is in byte 36, which is zero.
  EXPECT_FALSE(bitmap.Pixels_qv1g(295, 0));
  EXPECT_EQ(params.BitsPerSample(), 1);
}

}  // namespace
