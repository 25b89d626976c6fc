// Every registry entry that can both read and write, through the single-image controller: a
// synthetic image of each pixel format the writer accepts goes out to a stream and comes back
// the same, exactly for lossless formats and within a tolerance for lossy ones. A codec is
// covered the day it registers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "image/bitmap.h"
#include "io/quarvel_io.h"
#include "io/registry.h"
#include "io/streams.h"
#include "platform/settings.h"

namespace quarvel {
namespace {

// Formats whose writer gives back an approximation (for every pixel format, or for one),
// and how far a sample may move.
struct Lossy {
  TQVFileType type;
  TQVPixelFormat format;  // qvnull: every one
  int32_t tolerance;
};
const Lossy kLossy[] = {
    {ioJPEG, qvnull, 12},
    // 16-bit PGM loads as 8 bits scaled by 255 / 65535; the comparison's conversion takes
    // the high byte.
    {ioPXM, qv16g, 1},
};

int32_t ToleranceOf(TQVFileType type, TQVPixelFormat format) {
  for (const Lossy& l : kLossy)
    if (l.type == type && (l.format == qvnull || l.format == format)) return l.tolerance;
  return 0;
}

// Formats that keep fewer pixel formats: what comes back is compared with the original
// converted to the one they keep.
struct Reduction {
  TQVFileType type;
  TQVPixelFormat keeps;
};
const Reduction kReductions[] = {{ioWBMP, qv1g}};

TQVPixelFormat KeptFormat(TQVFileType type, TQVPixelFormat format) {
  for (const Reduction& r : kReductions)
    if (r.type == type) return r.keeps;
  return format;
}

const TQVPixelFormat kPixelFormats[] = {qv1g, qv8p, qv8g, qv16g, qv24RGB, qvCMYK, qv48RGB, qvCIELab, qv32RGB};

// Smooth ramps (a lossy coder keeps them well), distinct in every row and channel; below
// 128 in a 37 x 21 image, so signed samples (CIELab's a and b) have no jump either. One-bit
// images get 8 x 8 blocks.
void Fill(TQVBitmap& b) {
  const int32_t w = b.Width(), h = b.Height();
  if (b.PixelFormat() == qv1g) {
    for (int32_t y = 0; y < h; ++y)
      for (int32_t x = 0; x < w; ++x) b.SetPixels_qv1g(x, y, ((x / 8) + (y / 8)) % 2 == 0);
    return;
  }
  if (b.PixelFormat() == qv8p) {
    for (int32_t i = 0; i < 256; ++i) b.SetPalette(i, TRGB{90, static_cast<uint8_t>(255 - i), static_cast<uint8_t>(i)});
  }
  const int32_t bytesPerPixel = b.BitCount() / 8;
  for (int32_t y = 0; y < h; ++y) {
    uint8_t* row = b.ScanLine(y);
    for (int32_t x = 0; x < w; ++x)
      for (int32_t c = 0; c < bytesPerPixel; ++c)
        row[x * bytesPerPixel + c] = static_cast<uint8_t>(20 + x + y + c * 12);
  }
}

// The image as 24-bit colour, for comparing whatever pixel format came back.
void AsRGB(TQVBitmap& source, TQVBitmap& rgb) {
  rgb.Allocate(source.Width(), source.Height(), qv24RGB);
  rgb.CopyAndConvertFormat(source);
}

// The largest difference of one sample, or -1 when the sizes differ.
int32_t MaxDifference(TQVBitmap& expected, TQVBitmap& actual) {
  if (expected.Width() != actual.Width() || expected.Height() != actual.Height()) return -1;
  TQVBitmap a, b;
  AsRGB(expected, a);
  AsRGB(actual, b);
  int32_t worst = 0;
  for (int32_t y = 0; y < a.Height(); ++y)
    for (int64_t i = 0; i < int64_t{a.Width()} * 3; ++i)
      worst = std::max(worst, std::abs(a.ScanLine(y)[i] - b.ScanLine(y)[i]));
  return worst;
}

// Formats whose writer changes the image unless told otherwise: icons are written at the
// sizes and in the layouts of ICO_Sizes and ICO_BitCount (64 x 64 at 8 bits by default).
void PrepareWriter(TQVFileType type, TIOParams& params, int32_t width, int32_t height) {
  if (type == ioICO) {
    params.SetICO_Sizes(0, TQVIconSize{width, height});
    params.SetICO_BitCount(0, 24);
  }
}

bool HasCodec(const TQVFileFormatInfo& e) {
  return e.HasReader && e.HasWriter && e.ReadFunction && e.WriteFunction && e.ReadFunction != QVPlaceholderRead &&
         e.WriteFunction != QVPlaceholderWrite;
}

TEST(RegistryRoundTrip, EveryReadableWritableFormatGivesBackItsImage) {
  QVInitEngine();
  int32_t formatsWalked = 0;
  for (const auto& entry : QVFileFormats()) {
    if (!HasCodec(*entry)) continue;
    ++formatsWalked;
    const TQVFileType type = entry->FileType;
    int32_t accepted = 0;
    for (const TQVPixelFormat pf : kPixelFormats) {
      const std::string what = entry->FullName + ", pixel format " + std::to_string(pf);
      const int32_t tolerance = ToleranceOf(type, pf);
      TQVBitmap original;
      ASSERT_TRUE(original.Allocate(37, 21, pf)) << what;
      Fill(original);
      TQVMemoryStream stream;
      TQuarvelIO writer(&original);
      PrepareWriter(type, writer.IOParams(), original.Width(), original.Height());
      if (!writer.SaveToStream(stream, type)) continue;  // a pixel format this writer refuses
      ++accepted;
      stream.Seek(0, soBeginning);
      TQVBitmap back;
      TQuarvelIO reader(&back);
      ASSERT_TRUE(reader.LoadFromStream(stream, type)) << what << ": " << stream.Size() << " bytes written";
      TQVBitmap reduced;
      TQVBitmap* expected = &original;
      if (KeptFormat(type, pf) != pf) {
        ASSERT_TRUE(reduced.Allocate(original.Width(), original.Height(), KeptFormat(type, pf))) << what;
        reduced.CopyAndConvertFormat(original);
        expected = &reduced;
      }
      const int32_t difference = MaxDifference(*expected, back);
      ASSERT_GE(difference, 0) << what << ": came back " << back.Width() << " x " << back.Height();
      EXPECT_LE(difference, tolerance) << what << ": a sample moved by " << difference << ", back as pixel format "
                                       << static_cast<int>(back.PixelFormat());
      if (tolerance == 0 && back.PixelFormat() == pf && pf != qv1g) {
        for (int32_t y = 0; y < original.Height(); ++y)
          ASSERT_EQ(std::memcmp(original.ScanLine(y), back.ScanLine(y),
                                static_cast<size_t>(original.Width()) * static_cast<size_t>(original.BitCount() / 8)),
                    0)
              << what << ": row " << y << " differs";
      }
    }
    EXPECT_GT(accepted, 0) << entry->FullName << " accepted none of the pixel formats";
  }
  // TIFF and JPEG are always built in.
  EXPECT_GE(formatsWalked, 2);
}

}  // namespace
}  // namespace quarvel
