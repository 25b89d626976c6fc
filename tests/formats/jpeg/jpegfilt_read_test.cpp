// Reading: where the stream starts, cut streams, row limits, resolution, reductions, marker
// segments, table streams, the thumbnail mode, raw and native output, and the registry entry.
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <tuple>
#include <utility>
#include <vector>

#include "formats/jpeg/jpeg_lib_fixtures.h"
#include "formats/jpeg/jpeg_test_util.h"
#include "image/conversions.h"
#include "io/registry.h"
#include "platform/settings.h"

using namespace quarvel;
using namespace quarvel::test;

namespace {

// Our own encoding of a photo-like image.
Bytes PhotoJpeg(int32_t w, int32_t h, uint8_t colorSpace = ioJPEG_YCbCr, bool progressive = false) {
  TQVBitmap bitmap(w, h, qv24RGB);
  FillPhoto(bitmap, static_cast<uint32_t>(w + h));
  TIOParams params;
  params.SetJPEG_ColorSpace(colorSpace);
  params.SetJPEG_Progressive(progressive);
  return Encode(bitmap, params);
}

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Pixels of two qv24RGB bitmaps that differ.
int64_t Differences(TQVBitmap& a, TQVBitmap& b) {
  if (a.Width() != b.Width() || a.Height() != b.Height()) return -1;
  // A file-backed row is valid only until the next ScanLine of the same bitmap.
  int64_t n = 0;
  std::vector<uint8_t> row(3 * static_cast<size_t>(a.Width()));
  for (int32_t y = 0; y < a.Height(); ++y) {
    std::copy_n(a.ScanLine(y), row.size(), row.begin());
    n += !std::equal(row.begin(), row.end(), b.ScanLine(y));
  }
  return n;
}

TEST(JpegRead, StartsAtTheFirstSOIWithin150Bytes) {
  const Bytes jpeg = PhotoJpeg(31, 17);
  for (const auto& [junk, decodes] : {std::pair{0, true}, std::pair{149, true}, std::pair{150, false}}) {
    SCOPED_TRACE(junk);
    TQVBitmap bitmap;
    TIOParams params;
    const DecodeResult r = Decoder().Run(Concat(Bytes(static_cast<size_t>(junk), 0x5A), jpeg), bitmap, params);
    EXPECT_EQ(r.aborted, !decodes);
    EXPECT_EQ(r.rows, decodes ? 17 : 0);
  }
  // The search starts where the stream stands, not at 0.
  TQVBitmap bitmap;
  TIOParams params;
  const DecodeResult r = Decoder().Run(Concat(Bytes(400, 0x5A), jpeg), bitmap, params, 300);
  EXPECT_FALSE(r.aborted);
  EXPECT_EQ(r.rows, 17);
}

TEST(JpegRead, EmptyStreamAborts) {
  TQVBitmap bitmap;
  TIOParams params;
  const DecodeResult r = Decoder().Run(Bytes{}, bitmap, params);
  EXPECT_TRUE(r.aborted);
  EXPECT_EQ(r.rows, 0);
}

// A cut stream gets an EOI: full size, the library's fill, warnings and no abort.
TEST(JpegRead, TruncatedStreamDecodesWithWarnings) {
  for (bool progressive : {false, true}) {
    SCOPED_TRACE(progressive);
    Bytes jpeg = PhotoJpeg(120, 90, ioJPEG_YCbCr, progressive);
    jpeg.resize(jpeg.size() * 2 / 3);
    TQVBitmap bitmap;
    TIOParams params;
    const DecodeResult r = Decoder().Run(jpeg, bitmap, params);
    EXPECT_FALSE(r.aborted);
    EXPECT_EQ(r.rows, 90);
    EXPECT_EQ(bitmap.Width(), 120);
    EXPECT_GE(params.JPEG_WarningTot(), 1);
    EXPECT_NE(params.JPEG_WarningCode(), 0);
  }
}

TEST(JpegRead, MaxRowsStopsEarlyWithoutAbort) {
  const Bytes jpeg = PhotoJpeg(64, 100);
  TQVBitmap full, part;
  TIOParams params;
  Decoder().Run(jpeg, full, params);
  Decoder dec;
  dec.maxRows = 16;
  const DecodeResult r = dec.Run(jpeg, part, params);
  EXPECT_FALSE(r.aborted);
  EXPECT_EQ(r.rows, 16);
  for (int32_t y = 0; y < 16; ++y) EXPECT_TRUE(std::equal(full.ScanLine(y), full.ScanLine(y) + 3 * 64, part.ScanLine(y)));
}

// JFIF density by unit; no JFIF segment gives the library's 1 x 1.
TEST(JpegRead, ResolutionFromJfif) {
  const Bytes jpeg = PhotoJpeg(16, 16);
  ASSERT_EQ(std::string(jpeg.begin() + 6, jpeg.begin() + 10), "JFIF");
  struct Case {
    uint8_t unit;
    uint16_t x, y;
    int32_t dpiX, dpiY;
  };
  const Case cases[] = {{0, 1, 1, 1, 1},     {1, 72, 96, 72, 96},   {2, 100, 100, 254, 254},
                        {2, 118, 40, 299, 101}, {3, 300, 300, 55, 55}};  // unknown unit: left alone
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unit * 1000 + c.x);
    Bytes patched = jpeg;
    patched[13] = c.unit;
    patched[14] = static_cast<uint8_t>(c.x >> 8), patched[15] = static_cast<uint8_t>(c.x);
    patched[16] = static_cast<uint8_t>(c.y >> 8), patched[17] = static_cast<uint8_t>(c.y);
    TQVBitmap bitmap;
    TIOParams params;
    params.SetDpi(55);
    EXPECT_FALSE(Decoder().Run(patched, bitmap, params).aborted);
    EXPECT_EQ(params.DpiX(), c.dpiX);
    EXPECT_EQ(params.DpiY(), c.dpiY);
  }
  TQVBitmap bitmap;
  TIOParams params;
  params.SetDpi(55);
  EXPECT_FALSE(Decoder().Run(PhotoJpeg(16, 16, ioJPEG_RGB), bitmap, params).aborted);  // Adobe, no JFIF
  EXPECT_EQ(params.DpiX(), 1);
  EXPECT_EQ(params.DpiY(), 1);
}

// A header claiming 4000 x 3000 (only the header is read, in preview).
TEST(JpegRead, AutocalcPicksTheSmallestCoveringReduction) {
  Bytes jpeg = PhotoJpeg(16, 16);
  const size_t sof = FindMarker(jpeg, 0xC0);
  ASSERT_NE(sof, std::string::npos);
  jpeg[sof + 5] = 3000 >> 8, jpeg[sof + 6] = 3000 & 255;
  jpeg[sof + 7] = 4000 >> 8, jpeg[sof + 8] = 4000 & 255;
  struct Case {
    uint8_t scale;
    int32_t width, height, used;
  };
  const Case cases[] = {{ioJPEG_AUTOCALC, 450, 300, 8}, {ioJPEG_AUTOCALC, 600, 400, 4}, {ioJPEG_AUTOCALC, 5000, 10, 1},
                        {ioJPEG_AUTOCALC, 0, 0, 1},     {ioJPEG_FULLSIZE, 450, 300, 1}, {ioJPEG_HALF, 0, 0, 2},
                        {ioJPEG_QUARTER, 0, 0, 4},      {ioJPEG_EIGHTH, 0, 0, 8},       {9, 0, 0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scale * 100000 + c.width);
    TQVBitmap bitmap;
    TIOParams params;
    params.SetJPEG_Scale(c.scale);
    params.SetWidth(c.width);
    params.SetHeight(c.height);
    Decoder dec;
    dec.preview = true;
    const DecodeResult r = dec.Run(jpeg, bitmap, params);
    EXPECT_FALSE(r.aborted);
    EXPECT_EQ(r.rows, 0);
    EXPECT_EQ(params.JPEG_Scale_Used(), c.used);
    EXPECT_EQ(params.Width(), 4000);  // a preview reports the stream's size
    EXPECT_EQ(params.OriginalHeight(), 3000);
    EXPECT_TRUE(bitmap.IsEmpty());
  }
}

// The writer emits the list sorted by code (equal codes in list order) and never copies APP14
// from it; the reader gives the segments back in stream order without the first APP0, and
// the library's own Adobe segment is read back like any other.
TEST(JpegRead, MarkerListComesBackInWriterOrder) {
  TQVBitmap bitmap(24, 16, qv24RGB);
  FillPhoto(bitmap);
  const std::vector<std::pair<uint8_t, std::string>> segments = {
      {0xE0, std::string("JFXX\0\x10", 6)}, {0xFE, "a comment"}, {0xE1, "not exif"},
      {0xEE, "Adobe from the list"},       {0xED, "Photoshop"},  {0xE0, "third APP0"}};
  for (uint8_t cs : {ioJPEG_YCbCr, ioJPEG_RGB}) {
    SCOPED_TRACE(static_cast<int>(cs));
    TIOParams params;
    params.SetJPEG_ColorSpace(cs);
    for (const auto& [code, payload] : segments)
      params.JPEG_MarkerList().AddMarker(code, reinterpret_cast<const uint8_t*>(payload.data()),
                                         static_cast<uint16_t>(payload.size()));
    const Bytes jpeg = Encode(bitmap, params);
    TQVBitmap back;
    TIOParams read;
    EXPECT_FALSE(Decoder().Run(jpeg, back, read).aborted);
    std::vector<std::pair<uint8_t, std::string>> got;
    const TQVMarkerList& list = read.JPEG_MarkerList();
    for (int32_t i = 0; i < list.Count(); ++i)
      got.emplace_back(list.MarkerType(i),
                       std::string(reinterpret_cast<const char*>(list.MarkerData(i)), list.MarkerLength(i)));
    std::vector<std::pair<uint8_t, std::string>> expected;
    if (cs == ioJPEG_RGB) {
      // Adobe (the library's) comes first; our JFXX is now the first APP0 and is dropped.
      ASSERT_FALSE(got.empty());
      EXPECT_EQ(got[0].first, 0xEE);
      EXPECT_EQ(got[0].second.substr(0, 5), "Adobe");
      EXPECT_NE(got[0].second, "Adobe from the list");
      expected = {segments[5], segments[2], segments[4], segments[1]};
      got.erase(got.begin());
    } else {
      expected = {segments[0], segments[5], segments[2], segments[4], segments[1]};
    }
    EXPECT_EQ(got, expected);
  }
}

// JPEG inside TIFF: tables in one stream, the image in another.
TEST(JpegRead, TableStreamSuppliesTheTables) {
  const AbbreviatedJpeg a = MakeAbbreviatedJpeg(40, 24);
  TQVBitmap expected, bitmap;
  TIOParams params;
  ASSERT_FALSE(Decoder().Run(a.complete, expected, params).aborted);

  TQVMemStream tables(a.tables.data(), static_cast<int64_t>(a.tables.size()));
  Decoder dec;
  dec.tableStream = &tables;
  const DecodeResult r = dec.Run(a.image, bitmap, params);
  EXPECT_FALSE(r.aborted);
  EXPECT_EQ(r.rows, 24);
  EXPECT_EQ(Differences(bitmap, expected), 0);

  // Without the tables the image cannot be decoded; a preview needs none.
  EXPECT_TRUE(Decoder().Run(a.image, bitmap, params).aborted);
  tables.Seek(0, soBeginning);
  dec.preview = true;
  EXPECT_FALSE(dec.Run(a.image, bitmap, params).aborted);

  // A table stream the library rejects raises after clean-up, with the abort flag set.
  const Bytes garbage(64, 0x11);
  TQVMemStream bad(garbage.data(), static_cast<int64_t>(garbage.size()));
  std::atomic<bool> aborting{false};
  TProgressRec progress = NullProgressRec(aborting, true);
  TQVMemStream image(a.image.data(), static_cast<int64_t>(a.image.size()));
  EXPECT_THROW(ReadJpegStream(image, &bad, bitmap, params, progress, false, false, false, false, true, false, -1, false),
               EQVJpegException);
  EXPECT_TRUE(aborting.load());
}

// Without a thumbnail in the file, the mode decodes a reduction covering 300 x 300 and keeps
// the caller's Width and Height; it works where the JPEG does not start at 0.
TEST(JpegRead, ExifThumbnailModeWithoutThumbnail) {
  const Bytes jpeg = PhotoJpeg(1300, 700);
  const Bytes stream = Concat(Bytes(1000, 0x33), jpeg);
  {
    TQVBitmap bitmap;
    TIOParams params;
    params.SetJPEG_GetExifThumbnail(true);
    params.SetWidth(11);
    params.SetHeight(22);
    const DecodeResult r = Decoder().Run(stream, bitmap, params, 1000);
    EXPECT_FALSE(r.aborted);
    EXPECT_EQ(r.rows, 0);
    EXPECT_EQ(bitmap.Width(), 650);  // 1/2: 1/4 would be 175 high
    EXPECT_EQ(bitmap.Height(), 350);
    EXPECT_EQ(params.Width(), 11);
    EXPECT_EQ(params.Height(), 22);
    EXPECT_EQ(params.JPEG_Scale(), ioJPEG_FULLSIZE);
    EXPECT_TRUE(params.JPEG_GetExifThumbnail());
  }
  {
    // Another reduction requested: the normal decode at that scale.
    TQVBitmap bitmap;
    TIOParams params;
    params.SetJPEG_GetExifThumbnail(true);
    params.SetJPEG_Scale(ioJPEG_QUARTER);
    const DecodeResult r = Decoder().Run(stream, bitmap, params, 1000);
    EXPECT_FALSE(r.aborted);
    EXPECT_EQ(r.rows, 175);
    EXPECT_EQ(bitmap.Width(), 325);
    EXPECT_TRUE(params.JPEG_GetExifThumbnail());
  }
}

// Raw YCbCr samples, and RGB streams without the red/blue swap.
TEST(JpegRead, RawDeliversSamplesAsStored) {
  TQVBitmap flat(16, 16, qv24RGB);
  flat.Fill(TRGBA{50, 100, 200, 255});  // blue, green, red
  TIOParams write;
  write.SetJPEG_Quality(100);
  write.SetJPEG_CromaSubsampling(ioJPEG_NONE);
  TQVBitmap bitmap;
  TIOParams params;
  Decoder raw;
  raw.raw = true;
  EXPECT_FALSE(raw.Run(Encode(flat, write), bitmap, params).aborted);
  const uint8_t* p = bitmap.ScanLine(5) + 3 * 7;
  EXPECT_NEAR(p[0], 124, 2);  // Y
  EXPECT_NEAR(p[1], 86, 2);   // Cb
  EXPECT_NEAR(p[2], 182, 2);  // Cr

  write.SetJPEG_ColorSpace(ioJPEG_RGB);
  const Bytes rgb = Encode(flat, write);
  EXPECT_FALSE(raw.Run(rgb, bitmap, params).aborted);
  EXPECT_NEAR(bitmap.ScanLine(3)[0], 200, 1);  // red first
  EXPECT_NEAR(bitmap.ScanLine(3)[2], 50, 1);
  EXPECT_FALSE(Decoder().Run(rgb, bitmap, params).aborted);
  EXPECT_NEAR(bitmap.ScanLine(3)[0], 50, 1);  // blue first in a qv24RGB row
  EXPECT_NEAR(bitmap.ScanLine(3)[2], 200, 1);
}

// invertCMYK inverts every sample of every pixel, last pixel included, whether the target is
// qvCMYK or qv24RGB, so a page decodes the same way into either.
TEST(JpegRead, InvertCMYKOnBothPaths) {
  const int32_t w = 13, h = 9;
  const Bytes jpeg = PhotoJpeg(w, h, ioJPEG_CMYK);
  TIOParams params;
  TQVBitmap plain, inverted, rgb;
  Decoder dec;
  dec.nativeFormat = true;
  dec.Run(jpeg, plain, params);
  dec.invertCMYK = true;
  dec.Run(jpeg, inverted, params);
  ASSERT_EQ(inverted.PixelFormat(), qvCMYK);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t i = 0; i < 4 * w; ++i) ASSERT_EQ(inverted.ScanLine(y)[i], 255 - plain.ScanLine(y)[i]) << y << " " << i;
  dec.nativeFormat = false;
  dec.Run(jpeg, rgb, params);
  ASSERT_EQ(rgb.PixelFormat(), qv24RGB);
  std::vector<uint8_t> row(3 * w);
  for (int32_t y = 0; y < h; ++y) {
    QVConvertColorFunction()(inverted.ScanLine(y), qvcmsCMYK, row.data(), qvcmsBGR, w, &params);
    EXPECT_TRUE(std::equal(row.begin(), row.end(), rgb.ScanLine(y))) << y;
  }
}

TEST(JpegRead, NativeFormatFollowsTheColorSpace) {
  const std::tuple<uint8_t, TQVPixelFormat, int32_t> cases[] = {{ioJPEG_GRAYLEV, qv8g, 1},
                                                                {ioJPEG_YCbCr, qv24RGB, 3},
                                                                {ioJPEG_RGB, qv24RGB, 3},
                                                                {ioJPEG_CMYK, qvCMYK, 4},
                                                                {ioJPEG_YCbCrK, qvCMYK, 4}};
  for (const auto& [cs, format, samples] : cases) {
    SCOPED_TRACE(static_cast<int>(cs));
    const Bytes jpeg = PhotoJpeg(20, 10, cs);
    for (bool native : {false, true}) {
      TQVBitmap bitmap;
      TIOParams params;
      Decoder dec;
      dec.nativeFormat = native;
      EXPECT_FALSE(dec.Run(jpeg, bitmap, params).aborted);
      EXPECT_EQ(bitmap.PixelFormat(), native ? format : qv24RGB);
      EXPECT_EQ(params.SamplesPerPixel(), samples);
      EXPECT_EQ(params.BitsPerSample(), 8);
      EXPECT_EQ(params.ImageCount(), 1);
      EXPECT_EQ(params.JPEG_ColorSpace(), cs);
    }
  }
}

TEST(JpegRead, ProgressReportsEachPercentOnce) {
  const Bytes jpeg = PhotoJpeg(8, 300);
  std::vector<int32_t> seen;
  std::atomic<bool> aborting{false};
  TProgressRec progress = ProgressRec(nullptr, [&](void*, int32_t per) { seen.push_back(per); }, aborting);
  TQVMemStream stream(jpeg.data(), static_cast<int64_t>(jpeg.size()));
  TQVBitmap bitmap;
  TIOParams params;
  EXPECT_EQ(ReadJpegStream(stream, nullptr, bitmap, params, progress, false, false, true, false, true, true, -1, false),
            300);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), 100);
  EXPECT_TRUE(std::adjacent_find(seen.begin(), seen.end(), std::greater_equal<int32_t>()) == seen.end());
}

// File-backed rows are valid only until the next ScanLine: the decoder fills one at a time.
TEST(JpegRead, FileBackedBitmapGetsTheSameRows) {
  const Bytes jpeg = PhotoJpeg(70, 45);
  TQVBitmap inMemory;
  TIOParams params;
  ASSERT_FALSE(Decoder().Run(jpeg, inMemory, params).aborted);
  TempDir dir;
  ScopedStorageSettings keep;
  QVGlobalSettings().DefTempPath = dir.path();
  QVGlobalSettings().DefMinFileSize = 0;
  TQVBitmap onDisk;
  ASSERT_FALSE(Decoder().Run(jpeg, onDisk, params).aborted);
  EXPECT_TRUE(onDisk.FileBuffer().IsAllocated());
  EXPECT_EQ(Differences(onDisk, inMemory), 0);
}

class ScopedCMS {
 public:
  ScopedCMS() : fOld(QVGlobalSettings().EnableCMS) { QVGlobalSettings().EnableCMS = true; }
  ~ScopedCMS() { QVGlobalSettings().EnableCMS = fOld; }

 private:
  bool fOld;
};

// Through the profile, RGB streams hand the converter red first and YCbCr streams blue
// first; sRGB to sRGB must give the plain decode back. freeICC then releases the transform
// and drops the profile's APP2 segments.
TEST(JpegRead, ColorManagedRowsKeepTheirOrder) {
  ScopedCMS cms;
  TQVBitmap source(40, 24, qv24RGB);
  FillPhoto(source, 4);
  for (uint8_t cs : {ioJPEG_YCbCr, ioJPEG_RGB}) {
    SCOPED_TRACE(static_cast<int>(cs));
    TIOParams write;
    write.SetJPEG_ColorSpace(cs);
    const uint8_t chunk[] = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0, 1, 1};
    write.JPEG_MarkerList().AddMarker(0xE2, chunk, sizeof(chunk));
    const Bytes jpeg = Encode(source, write);
    TQVBitmap plain, managed;
    TIOParams params;
    {
      QVGlobalSettings().EnableCMS = false;
      ASSERT_FALSE(Decoder().Run(jpeg, plain, params).aborted);
      QVGlobalSettings().EnableCMS = true;
    }
    TIOParams withProfile;
    withProfile.InputICCProfile()->Assign_sRGBProfile();
    ASSERT_TRUE(withProfile.InputICCProfile()->IsValid());
    ASSERT_FALSE(Decoder().Run(jpeg, managed, withProfile).aborted);
    int32_t worst = 0;
    for (int32_t y = 0; y < 24; ++y)
      for (int32_t x = 0; x < 3 * 40; ++x)
        worst = std::max(worst, std::abs(managed.ScanLine(y)[x] - plain.ScanLine(y)[x]));
    EXPECT_LE(worst, 2);
    EXPECT_FALSE(withProfile.InputICCProfile()->IsTransforming());
    EXPECT_EQ(withProfile.JPEG_MarkerList().IndexOf(0xE2), -1);
    EXPECT_GE(params.JPEG_MarkerList().IndexOf(0xE2), 0);  // kept without colour management
  }
}

// The ioJPEG entry reads and writes through this codec once the engine has started.
TEST(JpegRead, RegistryEntryUsesTheCodec) {
  QVInitEngine();
  const TQVFileFormatInfo* info = QVFileFormatGetInfo(ioJPEG);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->ReadFunction, &QVJpegReadFunction);
  EXPECT_EQ(info->WriteFunction, &WriteJpegStream);
  TQVBitmap source(30, 20, qv24RGB);
  FillPhoto(source);
  TIOParams params;
  TQVMemoryStream stream;
  std::atomic<bool> aborting{false};
  TProgressRec progress = NullProgressRec(aborting, true);
  info->WriteFunction(stream, source, params, progress);
  stream.Seek(0, soBeginning);
  EXPECT_EQ(FindStreamFormat(stream), ioJPEG);
  TQVBitmap back;
  TIOParams read;
  info->ReadFunction(stream, back, read, progress, false);
  EXPECT_FALSE(aborting.load());
  EXPECT_EQ(back.Width(), 30);
  EXPECT_EQ(read.Height(), 20);
}

TEST(JpegRead, MessageTexts) {
  const std::pair<int32_t, const char*> cases[] = {
      {0, "Bogus message code ?"},
      {12, "Wrong JPEG library version: library is ?, caller expects ?"},
      {29, "Bogus DAC value 0x?"},
      {41, "Maximum supported image dimension is ? pixels"},
      {50, "Huffman table was not defined"},
      {53, "Not a JPEG file: starts with ?"},
      {60, "Unsupported JPEG process: SOF type ?"},
      {67, "Application transferred too few scanlines"},
      {68, "Unsupported marker type ?"},
      {73, ""},
      {74, ""},
      {85, "End Of Image"},
      {123, "Application transferred too many scanlines"},
      {124, "Corrupted"},
      {-1, "Corrupted"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(QVJpegMessageText(code), text) << code;
}

// The length scanner: where the first EOI ends, or where the scan had to stop.
TEST(JpegRead, GetJpegLength) {
  const Bytes jpeg = PhotoJpeg(40, 30);
  const int64_t n = static_cast<int64_t>(jpeg.size());
  struct Case {
    const char* name;
    Bytes bytes;
    int64_t start, expected;
  };
  const Case cases[] = {
      {"trailing data", Concat(jpeg, Bytes(500, 0xAB)), 0, n},
      {"second stream after it", Concat(jpeg, jpeg), 0, n},
      {"starting inside the stream", Concat(Bytes(7, 0), jpeg), 7, n},
      {"fill bytes before EOI", Bytes{0xFF, 0xD8, 0x12, 0xFF, 0xFF, 0xFF, 0xD9, 0x00}, 0, 7},
      {"cut inside a segment", Bytes(jpeg.begin(), jpeg.begin() + 30), 0, 30},
      {"length 0", Bytes{0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x00, 1, 2, 3}, 0, 6},
      {"length 1", Bytes{0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x01, 1, 2, 3}, 0, 6},
      {"length cut", Bytes{0xFF, 0xD8, 0xFF, 0xE1, 0x00}, 0, 5},
      {"segment past the end", Bytes{0xFF, 0xD8, 0xFF, 0xE1, 0x7F, 0xFF, 1}, 0, 7},
      {"empty", Bytes{}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TQVMemStream stream(c.bytes.data(), static_cast<int64_t>(c.bytes.size()));
    stream.Seek(c.start, soBeginning);
    EXPECT_EQ(QVGetJpegLength(stream), c.expected);
    EXPECT_EQ(stream.Position(), c.start);
  }
}

}  // namespace
