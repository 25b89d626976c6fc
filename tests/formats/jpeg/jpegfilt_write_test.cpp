// Writing: alpha, source formats, CMYK ink conventions, resolution fields, progress, and
// round trips through our reader.
#include <algorithm>
#include <cstdlib>
#include <utility>
#include <vector>

#include "formats/jpeg/jpeg_test_util.h"
#include "platform/settings.h"

using namespace quarvel;
using namespace quarvel::test;

namespace {

// Alpha is composed over white for the file; the caller's bitmap keeps its alpha and pixels.
TEST(JpegWrite, AlphaOverWhiteAndKept) {
  // The bitmap is 32x16; the loop below makes only the left 16 columns transparent, so (3,3) and
  // (4,8) are transparent and (20,3) and (27,8) stay opaque.
  TQVBitmap bitmap(32, 16, qv24RGB);
  bitmap.Fill(TRGBA{0, 0, 255, 255});  // red
  for (int32_t y = 0; y < 16; ++y)
    for (int32_t x = 0; x < 16; ++x) bitmap.SetAlpha(x, y, 0);
  TIOParams params;
  params.SetJPEG_Quality(100);
  // Quality 100 with no chroma subsampling keeps colour close enough for the 250 and 5 thresholds;
  // the sample columns 4 and 27 are also kept away from the edge at x = 16.
  params.SetJPEG_CromaSubsampling(ioJPEG_NONE);
  const Bytes jpeg = Encode(bitmap, params);
  // Checked after Encode: the caller's alpha and red pixels must be left as they were.
  ASSERT_TRUE(bitmap.HasAlphaChannel());
  EXPECT_EQ(bitmap.Alpha(3, 3), 0);
  EXPECT_EQ(bitmap.Alpha(20, 3), 255);
  EXPECT_EQ(bitmap.Pixels_qv24RGB(3, 3).r, 255);
  EXPECT_EQ(bitmap.Pixels_qv24RGB(3, 3).g, 0);

  TQVBitmap back;
  TIOParams read;
  ASSERT_FALSE(Decoder().Run(jpeg, back, read).aborted);
  // Column 4 was fully transparent, so over white it should read near 255 in every channel; column
  // 27 was opaque red and should stay red.
  const TRGB left = back.Pixels_qv24RGB(4, 8), right = back.Pixels_qv24RGB(27, 8);
  EXPECT_GE(left.r, 250);
  EXPECT_GE(left.g, 250);
  EXPECT_GE(left.b, 250);
  EXPECT_GE(right.r, 250);
  EXPECT_LE(right.g, 5);
  EXPECT_LE(right.b, 5);
}

TEST(JpegWrite, EmptyBitmapAbortsAndWritesNothing) {
  TQVBitmap empty;
  TIOParams params;
  // Starts false so that a true value afterwards can only come from Encode.
  bool aborted = false;
  EXPECT_TRUE(Encode(empty, params, &aborted).empty());
  EXPECT_TRUE(aborted);
}

// Other pixel formats are written from a qv24RGB copy; the caller's bitmap is unchanged.
TEST(JpegWrite, GraySourceStaysGray) {
  TQVBitmap gray(40, 20, qv8g);
  for (int32_t y = 0; y < 20; ++y)
    for (int32_t x = 0; x < 40; ++x) gray.SetPixels_qv8(x, y, static_cast<uint8_t>(x * 6));
  TIOParams params;
  params.SetJPEG_ColorSpace(ioJPEG_GRAYLEV);
  params.SetJPEG_Quality(100);
  // Starts true so that the false checked below must have been set by Encode.
  bool aborted = true;
  const Bytes jpeg = Encode(gray, params, &aborted);
  EXPECT_FALSE(aborted);
  EXPECT_EQ(gray.PixelFormat(), qv8g);
  TQVBitmap back;
  TIOParams read;
  Decoder dec;
  // nativeFormat keeps the stream's own format, so the result can be checked as qv8g rather than a
  // converted copy.
  dec.nativeFormat = true;
  ASSERT_FALSE(dec.Run(jpeg, back, read).aborted);
  ASSERT_EQ(back.PixelFormat(), qv8g);
  for (int32_t x = 0; x < 40; ++x) EXPECT_NEAR(back.Pixels_qv8(x, 10), x * 6, 2) << x;
}

// Standalone files store CMYK Adobe-style (255 = no ink); JPEG inside TIFF asks for 0 = no ink.
TEST(JpegWrite, CMYKInkConvention) {
  TQVBitmap white(16, 8, qv24RGB);
  white.Fill(TRGBA{255, 255, 255, 255});
  for (bool zeroIsNoInk : {false, true}) {
    SCOPED_TRACE(zeroIsNoInk);
    TIOParams params;
    params.SetJPEG_ColorSpace(ioJPEG_CMYK);
    params.SetJPEG_Quality(100);
    TQVMemoryStream out;
    std::atomic<bool> aborting{false};
    // Write failures show up through the aborting flag, which is checked after the write.
    TProgressRec progress = NullProgressRec(aborting, true);
    TQVJpegWriteOptions options;
    options.CMYKZeroIsNoInk = zeroIsNoInk;
    WriteJpegStreamWith(out, white, params, progress, options);
    ASSERT_FALSE(aborting.load());
    const Bytes jpeg(out.Memory(), out.Memory() + out.Size());
    TQVBitmap back;
    TIOParams read;
    Decoder dec;
    dec.nativeFormat = true;
    ASSERT_FALSE(dec.Run(jpeg, back, read).aborted);
    ASSERT_EQ(back.PixelFormat(), qvCMYK);
    // Pixel 7 of row 4, at four bytes per CMYK pixel; a white source means no ink, so every
    // channel is 255 in the Adobe style and 0 when zero means no ink.
    for (int32_t i = 0; i < 4; ++i) EXPECT_NEAR(back.ScanLine(4)[4 * 7 + i], zeroIsNoInk ? 0 : 255, 1) << i;
  }
}

// The JFIF density holds 1..65535: 0 dpi takes the default, others are clamped, not wrapped.
TEST(JpegWrite, DensityFields) {
  TQVBitmap bitmap(8, 8, qv24RGB);
  FillPhoto(bitmap);
  // Pairs of requested dpi and stored value: 150 is kept as is, 0 becomes the default 300, 70000
  // is clamped to 65535 and -5 is clamped to 1.
  const std::pair<int32_t, int32_t> cases[] = {{150, 150}, {0, 300}, {70000, 65535}, {-5, 1}};
  for (const auto& [dpi, stored] : cases) {
    SCOPED_TRACE(dpi);
    TIOParams params;
    params.SetDpiX(dpi);
    // Only the 150 case gives Y a different value (72), which shows that X and Y are stored
    // separately.
    params.SetDpiY(dpi == 150 ? 72 : dpi);
    const Bytes jpeg = Encode(bitmap, params);
    TQVBitmap back;
    TIOParams read;
    ASSERT_FALSE(Decoder().Run(jpeg, back, read).aborted);
    EXPECT_EQ(read.DpiX(), stored);
    EXPECT_EQ(read.DpiY(), dpi == 150 ? 72 : stored);
  }
}

// RGB streams store red, green, blue and read back to the same qv24RGB pixels.
TEST(JpegWrite, RGBRoundTrip) {
  TQVBitmap bitmap(48, 32, qv24RGB);
  FillPhoto(bitmap, 9);
  TIOParams params;
  params.SetJPEG_ColorSpace(ioJPEG_RGB);
  params.SetJPEG_Quality(100);
  const Bytes jpeg = Encode(bitmap, params);
  TQVBitmap back;
  TIOParams read;
  ASSERT_FALSE(Decoder().Run(jpeg, back, read).aborted);
  EXPECT_EQ(read.JPEG_ColorSpace(), ioJPEG_RGB);
  int32_t worst = 0;
  for (int32_t y = 0; y < 32; ++y)
    for (int32_t x = 0; x < 3 * 48; ++x) worst = std::max(worst, std::abs(back.ScanLine(y)[x] - bitmap.ScanLine(y)[x]));
  EXPECT_LE(worst, 8);
}

// A file-backed bitmap (rows valid until the next ScanLine) encodes to the same bytes.
TEST(JpegWrite, FileBackedBitmapEncodesTheSame) {
  TQVBitmap inMemory(70, 45, qv24RGB);
  FillPhoto(inMemory, 2);
  TIOParams params;
  const Bytes expected = Encode(inMemory, params);
  TempDir dir;
  ScopedStorageSettings keep;
  QVGlobalSettings().DefTempPath = dir.path();
  QVGlobalSettings().DefMinFileSize = 0;
  TQVBitmap onDisk(70, 45, qv24RGB);
  ASSERT_TRUE(onDisk.FileBuffer().IsAllocated());
  // Each row is copied right after its ScanLine call, because a file-backed row pointer is only
  // valid until the next call.
  for (int32_t y = 0; y < 45; ++y) std::copy_n(inMemory.ScanLine(y), 3 * 70, onDisk.ScanLine(y));
  EXPECT_EQ(Encode(onDisk, params), expected);
}

TEST(JpegWrite, ProgressAndQualityFields) {
  // 250 rows give the progress callback many steps to report.
  TQVBitmap bitmap(8, 250, qv24RGB);
  FillPhoto(bitmap);
  std::vector<int32_t> seen;
  std::atomic<bool> aborting{false};
  // Every percentage reported is recorded; the same record is reused for both writes, so seen
  // builds up across them.
  TProgressRec progress = ProgressRec(nullptr, [&](void*, int32_t per) { seen.push_back(per); }, aborting);
  TQVMemoryStream small, large;
  TIOParams params;
  params.SetJPEG_Quality(10);
  WriteJpegStream(small, bitmap, params, progress);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), 100);
  params.SetJPEG_Quality(100);
  params.SetJPEG_Smooth(50);
  params.SetJPEG_OptimalHuffman(true);
  WriteJpegStream(large, bitmap, params, progress);
  EXPECT_FALSE(aborting.load());
  // Quality 100 with smoothing and optimal Huffman tables must give at least twice the size of the
  // quality 10 stream.
  EXPECT_LT(small.Size() * 2, large.Size());
}

}  // namespace
