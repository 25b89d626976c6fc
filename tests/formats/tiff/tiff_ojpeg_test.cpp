// Old-style JPEG pages (compression 6). Reading: hand-built files that wrap cjpeg streams
// (one strip, bands with a short last strip, one stream without byte counts, a stray
// JPEGInterchangeFormat on an uncompressed page) decode to djpeg's pixels; hostile offsets,
// lengths and frames end promptly; a strip that fails late still counts, a cancel never.
// Writing: the tags point into one complete stream and libtiff reads the page.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "formats/jpeg/jpegfilt.h"
#include "formats/tiff/tiffilt_ojpeg.h"
#include "support/tempdir.h"
#include "tiff_test_util.h"

namespace quarvel::test {
namespace {

using qvtest::TiffTag;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// libtiff's old-style reader upsamples chroma by repeating samples (its pixels equal
// djpeg -nosmooth's exactly), the codec as djpeg does by default: on smooth pictures the
// two differ by up to 6 levels.
constexpr int kUpsamplingSlack = 8;

// RGB bytes, row after row.
struct Rgb {
  int w = 0, h = 0;
  std::vector<uint8_t> px;
};

Rgb Picture(int w, int h) {
  Rgb p{w, h, {}};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      p.px.insert(p.px.end(), {static_cast<uint8_t>(x * 255 / (w - 1)), static_cast<uint8_t>(y * 255 / (h - 1)),
                               static_cast<uint8_t>((x + y) * 255 / (w + h - 2))});
  return p;
}

Rgb Band(const Rgb& p, int y0, int rows) {
  Rgb b{p.w, rows, {}};
  b.px.assign(p.px.begin() + 3 * p.w * y0, p.px.begin() + 3 * p.w * (y0 + rows));
  return b;
}

// Tool runs through files in one folder.
class Tools {
 public:
  static bool Present() { return HaveProgram("cjpeg") && HaveProgram("djpeg"); }

  Bytes Cjpeg(const Rgb& p, const std::string& args) const {
    Bytes ppm;
    const std::string head = "P6\n" + std::to_string(p.w) + " " + std::to_string(p.h) + "\n255\n";
    ppm.assign(head.begin(), head.end());
    ppm.insert(ppm.end(), p.px.begin(), p.px.end());
    WriteFileBytes(fDir.file("in.ppm"), ppm);
    EXPECT_EQ(RunCommand("cjpeg " + args + " -outfile " + fDir.file("out.jpg") + " " + fDir.file("in.ppm")), 0);
    return ReadFileBytes(fDir.file("out.jpg"));
  }

  Rgb Djpeg(const Bytes& jpeg) const {
    WriteFileBytes(fDir.file("d.jpg"), jpeg);
    EXPECT_EQ(RunCommand("djpeg -ppm -outfile " + fDir.file("d.ppm") + " " + fDir.file("d.jpg")), 0);
    return ReadPpm(ReadFileBytes(fDir.file("d.ppm")));
  }

  static Rgb ReadPpm(const Bytes& b) {
    Rgb r;
    int maxval = 0, consumed = 0;
    const std::string text(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(b.size(), 64)));
    if (std::sscanf(text.c_str(), "P6 %d %d %d%n", &r.w, &r.h, &maxval, &consumed) != 3) return {};
    r.px.assign(b.begin() + consumed + 1, b.end());
    return r;
  }

  const TempDir& Dir() const { return fDir; }

 private:
  TempDir fDir;
};

Rgb Stack(const std::vector<Rgb>& bands) {
  Rgb r{bands[0].w, 0, {}};
  for (const Rgb& b : bands) {
    r.h += b.h;
    r.px.insert(r.px.end(), b.px.begin(), b.px.end());
  }
  return r;
}

size_t ScanAt(const Bytes& jpeg) { return static_cast<size_t>(QVJpegScanOffset(jpeg.data(), static_cast<int64_t>(jpeg.size()))); }
// The end of the start-of-scan segment: where the entropy-coded data begins.
size_t ScanDataAt(const Bytes& jpeg) {
  const size_t k = ScanAt(jpeg);
  return k + 2 + ((size_t{jpeg[k + 2]} << 8) | jpeg[k + 3]);
}
Bytes Slice(const Bytes& b, size_t from, size_t to = SIZE_MAX) {
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(std::min(to, b.size())));
}

// An old-style page: the interchange bytes (513 points at them, 514 is their length unless
// a tweak says otherwise) and strips with their byte counts.
struct OldPage {
  int w = 0, h = 0, rowsPerStrip = 0;
  Bytes interchange;
  std::vector<Bytes> strips;
  uint16_t compression = 6, photometric = 6;
  bool byteCounts = true;
  // Replaces or adds entries after the layout is known.
  std::function<void(std::vector<TiffTag>&, TiffBuilder&)> tweak;
};

void SetTag(std::vector<TiffTag>& tags, const TiffTag& t) {
  tags.erase(std::remove_if(tags.begin(), tags.end(), [&](const TiffTag& x) { return x.tag == t.tag; }), tags.end());
  tags.push_back(t);
}

Bytes Build(const OldPage& p) {
  TiffBuilder b;
  const uint64_t interchange = p.interchange.empty() ? 0 : b.Append(p.interchange);
  std::vector<uint64_t> offsets, counts;
  for (const Bytes& s : p.strips) {
    offsets.push_back(b.Append(s));
    counts.push_back(s.size());
  }
  std::vector<TiffTag> tags = {b.Long(256, {uint64_t(p.w)}), b.Long(257, {uint64_t(p.h)}), b.Shorts(258, {8, 8, 8}),
                               b.Short(259, {p.compression}), b.Short(262, {p.photometric}), b.Short(277, {3}),
                               b.Long(278, {uint64_t(p.rowsPerStrip ? p.rowsPerStrip : p.h)}), b.Short(512, {1})};
  if (!offsets.empty()) tags.push_back(b.Longs(273, offsets));
  if (p.byteCounts && !counts.empty()) tags.push_back(b.Longs(279, counts));
  if (!p.interchange.empty()) {
    tags.push_back(b.Long(513, {interchange}));
    tags.push_back(b.Long(514, {p.interchange.size()}));
  }
  if (p.tweak) p.tweak(tags, b);
  std::sort(tags.begin(), tags.end(), [](const TiffTag& x, const TiffTag& y) { return x.tag < y.tag; });
  b.AddIFD(tags);
  return b.bytes;
}

// Largest channel difference over the first `rows` rows (all when < 0).
int MaxDiff(const TQVBitmap& bitmap, const Rgb& ref, int rows = -1) {
  if (rows < 0) rows = ref.h;
  int m = 0;
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < ref.w; ++x) {
      const TRGB p = const_cast<TQVBitmap&>(bitmap).Pixels(x, y);
      const uint8_t* r = &ref.px[3 * static_cast<size_t>(y * ref.w + x)];
      m = std::max({m, std::abs(p.r - r[0]), std::abs(p.g - r[1]), std::abs(p.b - r[2])});
    }
  return m;
}

bool RowsBlack(const TQVBitmap& bitmap, int from, int to) {
  for (int y = from; y < to; ++y)
    for (int x = 0; x < bitmap.Width(); ++x)
      if (!(const_cast<TQVBitmap&>(bitmap).Pixels(x, y) == TRGB{0, 0, 0})) return false;
  return true;
}

// A band layout: strip 0 is band 0 from its start-of-scan segment on, later strips are only
// entropy-coded data (they get strip 0's segment in front); the header is band 0 up to its
// scan. Bands are encoded alike, so every table and scan header is the same.
OldPage Bands(const std::vector<Bytes>& bands, int w, int h, int rowsPerStrip) {
  OldPage p;
  p.w = w;
  p.h = h;
  p.rowsPerStrip = rowsPerStrip;
  p.interchange = Slice(bands[0], 0, ScanAt(bands[0]));
  p.strips.push_back(Slice(bands[0], ScanAt(bands[0])));
  for (size_t i = 1; i < bands.size(); ++i) p.strips.push_back(Slice(bands[i], ScanDataAt(bands[i])));
  return p;
}

TEST(TiffOldJpegRead, WrappedCjpegStreamsMatchDjpeg) {
  if (!Tools::Present()) GTEST_SKIP() << "cjpeg or djpeg missing";
  Tools tools;
  const int w = 40, h = 50, rps = 16;
  const Rgb picture = Picture(w, h);
  // One stream with the default 2 x 2 sampling.
  const Bytes whole = tools.Cjpeg(picture, "-quality 85");
  const Rgb wholeRef = tools.Djpeg(whole);
  // Bands of 16 rows and a last one of 2 (no more than half a strip); 1 x 1 sampling keeps
  // each band's decode independent of the rows below it.
  std::vector<Bytes> bands;
  std::vector<Rgb> bandRefs;
  for (int y = 0; y < h; y += rps) {
    bands.push_back(tools.Cjpeg(Band(picture, y, std::min(rps, h - y)), "-quality 85 -sample 1x1"));
    bandRefs.push_back(tools.Djpeg(bands.back()));
  }
  const Rgb bandRef = Stack(bandRefs);
  ASSERT_EQ(wholeRef.h, h);
  ASSERT_EQ(bandRef.h, h);

  OldPage oneStrip;
  oneStrip.w = w;
  oneStrip.h = h;
  oneStrip.interchange = whole;
  oneStrip.strips = {Slice(whole, ScanAt(whole))};

  OldPage bare = Bands(bands, w, h, rps);
  // Strip 0 without a marker segment of its own: the header carries the scan header.
  bare.interchange = Slice(bands[0], 0, ScanDataAt(bands[0]));
  bare.strips[0] = Slice(bands[0], ScanDataAt(bands[0]));

  OldPage surplus = Bands(bands, w, h, rps);
  for (int i = 0; i < 6; ++i) surplus.strips.push_back(surplus.strips[1]);

  // Every strip a complete stream of its own and no interchange header; the file runs on
  // far enough that strip 0's SOI, read as a segment, would seem to fit.
  OldPage complete = Bands(bands, w, h, rps);
  complete.interchange.clear();
  complete.strips.assign(bands.begin(), bands.end());
  complete.tweak = [](std::vector<TiffTag>&, TiffBuilder& b) { b.Append(Bytes(70000, 0x55)); };

  OldPage single = oneStrip;
  single.strips.clear();
  single.byteCounts = false;

  OldPage viaStrip = oneStrip;
  viaStrip.interchange.clear();
  viaStrip.strips = {whole};
  viaStrip.byteCounts = false;

  OldPage stray = oneStrip;
  stray.compression = 1;
  stray.photometric = 2;

  OldPage hugeLength = oneStrip;
  hugeLength.tweak = [](std::vector<TiffTag>& t, TiffBuilder& b) { SetTag(t, b.Long(514, {0xFFFFFFFFu})); };

  struct Case {
    const char* name;
    OldPage page;
    const Rgb& ref;
    uint8_t compression;
  };
  const Case cases[] = {
      {"one strip", oneStrip, wholeRef, ioTIFF_OLDJPEG},
      {"bands, short last strip", Bands(bands, w, h, rps), bandRef, ioTIFF_OLDJPEG},
      {"strip 0 without a marker", bare, bandRef, ioTIFF_OLDJPEG},
      {"surplus strips", surplus, bandRef, ioTIFF_OLDJPEG},
      {"complete streams as strips", complete, bandRef, ioTIFF_OLDJPEG},
      {"one stream, no byte counts", single, wholeRef, ioTIFF_OLDJPEG},
      {"one stream at the first strip", viaStrip, wholeRef, ioTIFF_OLDJPEG},
      {"stray 513 on compression 1", stray, wholeRef, ioTIFF_UNCOMPRESSED},
      {"514 far past the end", hugeLength, wholeRef, ioTIFF_OLDJPEG},
  };
  const bool libtiff = HaveProgram("tiff2rgba");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes file = Build(c.page);
    auto d = DecodeTiff(file);
    ASSERT_FALSE(d->aborted);
    ASSERT_EQ(d->bitmap.Width(), w);
    ASSERT_EQ(d->bitmap.Height(), h);
    EXPECT_EQ(d->params.TIFF_Compression(), c.compression);
    EXPECT_EQ(MaxDiff(d->bitmap, c.ref), 0);
    if (libtiff && c.compression == ioTIFF_OLDJPEG) {
      // libtiff's old-style reader, where it accepts the layout.
      const std::string path = tools.Dir().file("page.tif"), out = tools.Dir().file("page.rgba");
      WriteFileBytes(path, file);
      if (RunCommand("tiff2rgba -c none " + path + " " + out + " 2>/dev/null") == 0) {
        const std::string pill = "/usr/bin/python3 -c \"from PIL import Image; im=Image.open('" + out +
                                 "'); open('" + out + ".rgb','wb').write(im.convert('RGB').tobytes())\"";
        if (RunCommand(pill) == 0) {
          const Bytes rgb = ReadFileBytes(out + ".rgb");
          if (rgb.size() == static_cast<size_t>(3 * w * h)) {
            const int diff = MaxDiff(d->bitmap, Rgb{w, h, rgb});
            std::printf("[ %s ] max difference to libtiff %d\n", c.name, diff);
            EXPECT_LE(diff, kUpsamplingSlack);
          }
        }
      } else {
        std::printf("[ %s ] libtiff does not read this layout\n", c.name);
      }
    }
  }
}

// A frame of `frameRows` rows wrapped as one strip of a page of `pageRows` rows.
OldPage ShortFrame(const Tools& tools, const Rgb& picture, int frameRows, int pageRows, Bytes& jpeg) {
  jpeg = tools.Cjpeg(Band(picture, 0, frameRows), "-quality 85 -sample 1x1");
  OldPage p;
  p.w = picture.w;
  p.h = pageRows;
  p.interchange = jpeg;
  p.strips = {Slice(jpeg, ScanAt(jpeg))};
  return p;
}

TEST(TiffOldJpegRead, LateStripFailureCountsCancelNever) {
  if (!Tools::Present()) GTEST_SKIP() << "cjpeg or djpeg missing";
  Tools tools;
  const Rgb picture = Picture(24, 16);
  Bytes jpeg;
  {
    // 10 of 16 rows: the strip ends early but after more than half; its rows count.
    auto d = DecodeTiff(Build(ShortFrame(tools, picture, 10, 16, jpeg)));
    EXPECT_FALSE(d->aborted);
    EXPECT_THAT(d->warnings, Contains(HasSubstr("old-style JPEG strip 0 kept with 10 of 16 rows")));
    ASSERT_EQ(d->bitmap.Height(), 16);
    EXPECT_EQ(MaxDiff(d->bitmap, tools.Djpeg(jpeg)), 0);
    EXPECT_TRUE(RowsBlack(d->bitmap, 10, 16));
  }
  {
    // 6 of 16 rows: the page fails, and nothing of it stays.
    auto d = DecodeTiff(Build(ShortFrame(tools, picture, 6, 16, jpeg)));
    EXPECT_TRUE(d->aborted);
    EXPECT_THAT(d->reason, StartsWith("TIFF: old-style JPEG strip 0: JPEG: "));
    EXPECT_TRUE(d->bitmap.IsEmpty());
  }
  {
    // A cancel while more than half of the only strip is decoded is never undone.
    const Bytes file = Build(ShortFrame(tools, picture, 16, 16, jpeg));
    QVInitEngine();
    TiffDecoded d;
    TQVMemStream s(file.data(), static_cast<int64_t>(file.size()));
    std::atomic<bool> aborting{false};
    TProgressRec progress = NullProgressRec(aborting, true);
    std::vector<int32_t> seen;
    progress.fOnProgress = [&](void*, int32_t per) {
      seen.push_back(per);
      if (per >= 75) aborting.store(true);
    };
    TIFFReadStream(&d.bitmap, s, d.numi, d.params, progress, false, d.mask, true, false, false, false, nullptr);
    EXPECT_TRUE(aborting.load());
    ASSERT_FALSE(seen.empty());
    EXPECT_LT(seen.back(), 100);
  }
}


// Our own codec's stream of a w x h picture (YCbCr, 2 x 2), for tests that need no tools.
Bytes OwnJpeg(int w, int h, bool progressive = false) {
  QVInitEngine();
  TQVBitmap b(w, h, qv24RGB);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      b.SetPixels(x, y, TRGB{static_cast<uint8_t>(x * 9), static_cast<uint8_t>(y * 13), 200});
  TQVMemoryStream out;
  std::atomic<bool> aborting{false};
  TProgressRec progress = NullProgressRec(aborting, true);
  TIOParams params;
  params.SetJPEG_Progressive(progressive);
  WriteJpegStream(out, b, params, progress);
  return Bytes(out.Memory(), out.Memory() + out.Size());
}

// The same stream claiming another frame size in its SOF.
Bytes WithFrame(Bytes jpeg, uint16_t w, uint16_t h) {
  for (size_t i = 2; i + 8 < jpeg.size();) {
    if (jpeg[i + 1] == 0xC0) {
      jpeg[i + 5] = static_cast<uint8_t>(h >> 8);
      jpeg[i + 6] = static_cast<uint8_t>(h);
      jpeg[i + 7] = static_cast<uint8_t>(w >> 8);
      jpeg[i + 8] = static_cast<uint8_t>(w);
      break;
    }
    i += 2 + ((size_t{jpeg[i + 2]} << 8) | jpeg[i + 3]);
  }
  return jpeg;
}

OldPage Wrapped(const Bytes& jpeg, int w, int h, bool strips) {
  OldPage p;
  p.w = w;
  p.h = h;
  p.interchange = jpeg;
  if (strips) p.strips = {Slice(jpeg, ScanAt(jpeg))};
  p.byteCounts = strips;
  return p;
}

TEST(TiffOldJpegRead, HostileFilesEndPromptly) {
  const Bytes jpeg = OwnJpeg(16, 16);
  const auto set = [](uint16_t tag, uint32_t value) {
    return [tag, value](std::vector<TiffTag>& t, TiffBuilder& b) { SetTag(t, b.Long(tag, {value})); };
  };
  // Two strips of 8 rows whose strip 0 begins with a scan header of the given length.
  const auto segment = [&](uint8_t hi, uint8_t lo) {
    OldPage p = Wrapped(jpeg, 16, 16, true);
    p.interchange = Slice(jpeg, 0, ScanAt(jpeg));
    p.rowsPerStrip = 8;
    p.strips = {Bytes{0xFF, 0xDA, hi, lo, 1, 2, 3, 4}, Slice(jpeg, ScanDataAt(jpeg))};
    return p;
  };
  struct Case {
    const char* name;
    OldPage page;
    const char* says;  // part of the reason when the page aborts
    int aborted;       // -1: either
    int width = 0;     // 0: nothing stays
  };
  OldPage interchangeGone = Wrapped(jpeg, 16, 16, true);
  interchangeGone.tweak = set(513, 0xFFFFFF00u);
  OldPage streamGone = Wrapped(jpeg, 16, 16, false);
  streamGone.tweak = set(513, 0xFFFFFF00u);
  OldPage stripGone = Wrapped(jpeg, 16, 16, true);
  stripGone.interchange = Slice(jpeg, 0, ScanAt(jpeg));
  stripGone.tweak = set(273, 0xFFFFFF00u);
  OldPage lossless = Wrapped(jpeg, 16, 16, true);
  lossless.tweak = [](std::vector<TiffTag>& t, TiffBuilder& b) { SetTag(t, b.Short(512, {14})); };
  const Case cases[] = {
      {"513 past the end, strips", interchangeGone, "no start-of-image marker", 1},
      {"513 past the end, one stream", streamGone, "", 0, 16},
      {"strip offset past the end", stripGone, "missing SOS marker", 1},
      {"scan header length 0", segment(0, 0), "Bogus marker length", 1},
      {"scan header length 1", segment(0, 1), "Bogus marker length", 1},
      {"scan header longer than the file", segment(0xFF, 0xFF), "Bogus marker length", 1},
      {"no EOI, one stream", Wrapped(Slice(jpeg, 0, jpeg.size() - 2), 16, 16, false), "", -1, -1},
      {"65500 x 65500 frame, one stream", Wrapped(WithFrame(jpeg, 65500, 65500), 16, 16, false), "its 65500 x 65500 frame does not fit the 16 x 16 page", 1},
      {"30000 x 30000 frame, one stream", Wrapped(WithFrame(jpeg, 30000, 30000), 16, 16, false), "its 30000 x 30000 frame does not fit", 1},
      {"30000 x 30000 frame, strips", Wrapped(WithFrame(jpeg, 30000, 30000), 16, 16, true), "strip 0 (713 bytes with its header): its 30000 x 30000 frame", 1},
      {"one row taller than the page", Wrapped(WithFrame(jpeg, 16, 17), 16, 16, true), "its 16 x 17 frame does not fit the 16 x 16 page", 1},
      {"frame smaller than the page", Wrapped(jpeg, 32, 24, false), "", 0, 32},
      {"lossless process", lossless, "compression 6 with 8 bits x 3 samples", 1},
  };
  const auto start = std::chrono::steady_clock::now();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = DecodeTiff(Build(c.page));
    if (c.aborted >= 0) {
      EXPECT_EQ(d->aborted, c.aborted == 1);
    }
    if (d->aborted) {
      EXPECT_THAT(d->reason, StartsWith("TIFF: "));
      EXPECT_THAT(d->reason, HasSubstr(c.says));
    }
    if (c.width == 0) {
      EXPECT_TRUE(d->bitmap.IsEmpty());
    }
    if (c.width > 0) {
      // The page keeps its own size; a frame never resizes it.
      EXPECT_EQ(d->bitmap.Width(), c.page.w);
      EXPECT_EQ(d->bitmap.Height(), c.page.h);
    }
  }
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 20.0);
  // The smaller frame lands at the top left of a black page.
  auto d = DecodeTiff(Build(Wrapped(jpeg, 32, 24, false)));
  ASSERT_EQ(d->bitmap.Width(), 32);
  EXPECT_GT(d->bitmap.Pixels(5, 5).r, 150);
  EXPECT_TRUE(RowsBlack(d->bitmap, 16, 24));
}

// A header of 64 KB repeated for 100000 one-row strips would hand the codec 6 GB; the page
// stops once the bytes handed over pass 16 times the file (64 MB at least).
TEST(TiffOldJpegRead, LargeHeaderTimesManyStripsIsBounded) {
  const Bytes jpeg = OwnJpeg(16, 16);
  Bytes header = {0xFF, 0xD8, 0xFF, 0xFE, 0xFF, 0xFF};
  header.resize(header.size() + 0xFFFD, 'c');
  header.insert(header.end(), jpeg.begin() + 2, jpeg.begin() + static_cast<std::ptrdiff_t>(ScanAt(jpeg)));
  const uint32_t strips = 100000;
  OldPage p = Wrapped(jpeg, 16, static_cast<int>(strips), true);
  p.interchange = header;
  p.rowsPerStrip = 1;
  p.tweak = [&](std::vector<TiffTag>& t, TiffBuilder& b) {
    const uint64_t at = b.Append(Slice(jpeg, ScanAt(jpeg)));
    SetTag(t, b.Longs(273, std::vector<uint64_t>(strips, at)));
    SetTag(t, b.Longs(279, std::vector<uint64_t>(strips, jpeg.size() - ScanAt(jpeg))));
  };
  const auto start = std::chrono::steady_clock::now();
  auto d = DecodeTiff(Build(p));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("[ many strips ] stopped after %.2f s\n", seconds);
  EXPECT_TRUE(d->aborted);
  EXPECT_THAT(d->reason, HasSubstr("with their headers go past"));
  EXPECT_LT(seconds, 10.0);
}

// A progressive frame is decoded whole for every strip however few rows the strip takes:
// such strips may cost twice the page's pixels in all, then the page stops.
TEST(TiffOldJpegRead, ProgressiveFramePerStripIsBounded) {
  const int w = 64, h = 4000;
  const Bytes jpeg = OwnJpeg(w, h, true);
  OldPage p = Wrapped(jpeg, w, h, true);
  p.interchange.clear();
  p.rowsPerStrip = 1;
  p.tweak = [&](std::vector<TiffTag>& t, TiffBuilder& b) {
    const uint64_t at = b.Append(jpeg);
    SetTag(t, b.Longs(273, std::vector<uint64_t>(static_cast<size_t>(h), at)));
    SetTag(t, b.Longs(279, std::vector<uint64_t>(static_cast<size_t>(h), jpeg.size())));
  };
  const auto start = std::chrono::steady_clock::now();
  auto d = DecodeTiff(Build(p));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("[ progressive strips ] stopped after %.2f s\n", seconds);
  EXPECT_TRUE(d->aborted);
  EXPECT_THAT(d->reason, HasSubstr("decode more than 512000 pixels, twice the 64 x 4000 page"));
  // The strips decoded before the stop are in the page, and they are only a few.
  ASSERT_EQ(d->bitmap.Height(), h);
  EXPECT_GT(d->bitmap.Pixels(1, 0).r, 150);
  EXPECT_TRUE(RowsBlack(d->bitmap, 4, 8));
  EXPECT_LT(seconds, 10.0);
}

// Several strips: the codec reports nothing, the page once per strip; one strip: the
// codec's own per-row progress reaches the caller.
TEST(TiffOldJpegRead, ProgressPerStripOrFromTheCodec) {
  const Bytes band = OwnJpeg(16, 8);
  for (const int strips : {4, 1}) {
    SCOPED_TRACE(strips);
    OldPage p = Wrapped(band, 16, 8 * strips, true);
    p.interchange.clear();
    p.rowsPerStrip = 8;
    p.strips.assign(static_cast<size_t>(strips), band);
    const Bytes file = Build(p);
    QVInitEngine();
    TiffDecoded d;
    TQVMemStream s(file.data(), static_cast<int64_t>(file.size()));
    std::atomic<bool> aborting{false};
    TProgressRec progress = NullProgressRec(aborting, true);
    std::vector<int32_t> seen;
    progress.fOnProgress = [&](void*, int32_t per) { seen.push_back(per); };
    TIFFReadStream(&d.bitmap, s, d.numi, d.params, progress, false, d.mask, true, false, false, false, nullptr);
    EXPECT_FALSE(aborting.load());
    if (strips == 4) {
      EXPECT_EQ(seen, (std::vector<int32_t>{25, 50, 75, 100}));
    } else {
      EXPECT_EQ(seen.size(), 8u);
    }
    EXPECT_GT(d.bitmap.Pixels(1, 8 * strips - 1).r, 150);
  }
}

TEST(TiffOldJpegWrite, ScanOffsetWalksSegments) {
  // A comment holding FF DA comes before the real scan; fill bytes stand before it.
  const Bytes j = {0xFF, 0xD8, 0xFF, 0xFE, 0x00, 0x06, 0xFF, 0xDA, 0x00, 0x08,
                   0xFF, 0xFF, 0xDA, 0x00, 0x02, 0x00, 0xFF, 0xD9};
  EXPECT_EQ(QVJpegScanOffset(j.data(), static_cast<int64_t>(j.size())), 11);
  const Bytes noScan = {0xFF, 0xD8, 0xFF, 0xFE, 0x00, 0x04, 0xFF, 0xDA, 0xFF, 0xD9};
  EXPECT_EQ(QVJpegScanOffset(noScan.data(), static_cast<int64_t>(noScan.size())), -1);
  const Bytes badLength = {0xFF, 0xD8, 0xFF, 0xFE, 0x00, 0x01, 0xFF, 0xDA};
  EXPECT_EQ(QVJpegScanOffset(badLength.data(), static_cast<int64_t>(badLength.size())), -1);
  const Bytes notJpeg = {0x00, 0xD8, 0xFF, 0xDA};
  EXPECT_EQ(QVJpegScanOffset(notJpeg.data(), static_cast<int64_t>(notJpeg.size())), -1);
}

uint64_t TagValue(const Bytes& file, uint16_t tag, int32_t index = 0) {
  TQVMemStream s(file.data(), static_cast<int64_t>(file.size()));
  TQVTIFTagsReader r(s, 0);
  return static_cast<uint64_t>(r.GetIntegerIndexed(tag, index));
}

TEST(TiffOldJpegWrite, TagsPointIntoOneStreamThatLibtiffReads) {
  const int w = 67, h = 45;  // partial MCUs on both axes
  struct Case {
    const char* name;
    uint8_t space;
    uint64_t photometric, samples;
  };
  const Case cases[] = {{"YCbCr", ioJPEG_YCbCr, 6, 3}, {"gray", ioJPEG_GRAYLEV, 1, 1}, {"RGB", ioJPEG_RGB, 2, 3}};
  const bool libtiff = HaveProgram("tiffinfo") && HaveProgram("tiff2rgba") && HaveProgram("/usr/bin/python3");
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QVInitEngine();
    const bool gray = c.space == ioJPEG_GRAYLEV;
    TQVBitmap b(w, h, qv24RGB);
    Rgb source{w, h, {}};
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const auto r = static_cast<uint8_t>(x * 255 / (w - 1)), g = gray ? r : static_cast<uint8_t>(y * 255 / (h - 1));
        const auto bl = gray ? r : static_cast<uint8_t>(128);
        b.SetPixels(x, y, TRGB{bl, g, r});
        source.px.insert(source.px.end(), {r, g, bl});
      }
    TIOParams params;
    params.SetTIFF_Compression(ioTIFF_OLDJPEG);
    params.SetTIFF_JPEGColorSpace(c.space);
    TQVMemoryStream out;
    std::atomic<bool> aborting{false};
    TProgressRec progress = NullProgressRec(aborting, true);
    ASSERT_EQ(TIFFWriteStream(out, false, &b, params, progress), 1);
    ASSERT_FALSE(aborting.load());
    const Bytes file(out.Memory(), out.Memory() + out.Size());

    const uint64_t p = TagValue(file, 513), size = TagValue(file, 514), strip = TagValue(file, 273);
    ASSERT_LE(p + size, file.size());
    EXPECT_EQ(file[p], 0xFF);
    EXPECT_EQ(file[p + 1], 0xD8);
    EXPECT_EQ(file[p + size - 2], 0xFF);
    EXPECT_EQ(file[p + size - 1], 0xD9);
    ASSERT_GT(strip, p);
    EXPECT_EQ(file[strip], 0xFF);
    EXPECT_EQ(file[strip + 1], 0xDA);
    EXPECT_EQ(strip - p, static_cast<uint64_t>(QVJpegScanOffset(file.data() + p, static_cast<int64_t>(size))));
    EXPECT_EQ(TagValue(file, 279), p + size - strip);
    EXPECT_EQ(TagValue(file, 259), 6u);
    EXPECT_EQ(TagValue(file, 262), c.photometric);
    EXPECT_EQ(TagValue(file, 277), c.samples);
    EXPECT_EQ(TagValue(file, 258, static_cast<int32_t>(c.samples) - 1), 8u);
    EXPECT_EQ(TagValue(file, 278), static_cast<uint64_t>(h));
    EXPECT_EQ(TagValue(file, 512), 1u);
    EXPECT_EQ(TagValue(file, 530, 0), 2u);
    EXPECT_EQ(TagValue(file, 530, 1), 2u);

    auto d = DecodeTiff(file);
    ASSERT_FALSE(d->aborted);
    ASSERT_EQ(d->bitmap.Width(), w);
    ASSERT_EQ(d->bitmap.Height(), h);
    const int ours = MaxDiff(d->bitmap, source);
    std::printf("[ %s ] max difference to the source %d\n", c.name, ours);
    EXPECT_LE(ours, 24);
    if (!libtiff) continue;
    const std::string path = dir.file("old.tif"), rgba = dir.file("old.rgba");
    WriteFileBytes(path, file);
    const std::string info = CaptureOutput("tiffinfo -D " + path + " 2>&1");
    EXPECT_EQ(info.find("rror"), std::string::npos) << info;
    // libtiff takes an old-style page of three samples as YCbCr whatever its photometric
    // ("assuming data is YCbCr instead of RGB"), so RGB streams come out false there.
    if (c.space == ioJPEG_RGB) continue;
    ASSERT_EQ(RunCommand("tiff2rgba -c none " + path + " " + rgba), 0);
    ASSERT_EQ(RunCommand("/usr/bin/python3 -c \"from PIL import Image; im=Image.open('" + rgba + "'); open('" + rgba +
                         ".rgb','wb').write(im.convert('RGB').tobytes())\""),
              0);
    const Bytes ref = ReadFileBytes(rgba + ".rgb");
    ASSERT_EQ(ref.size(), static_cast<size_t>(3 * w * h));
    const int diff = MaxDiff(d->bitmap, Rgb{w, h, ref});
    std::printf("[ %s ] max difference to libtiff %d\n", c.name, diff);
    EXPECT_LE(diff, kUpsamplingSlack);
  }
}

}  // namespace
}  // namespace quarvel::test
