// Proof by libtiff and ImageMagick: a table of files written at test time by convert and
// tiffcp, decoded by us and compared exactly with libtiff's own decoding (tiffcp to one
// uncompressed strip, then the raw samples); page counts against tiffinfo; the IFD builder
// against tiffinfo; page deletion against tiffinfo, tiffsplit, tiffcmp and exiftool; the
// orientation against convert -auto-orient.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "image/color_space.h"
#include "image/conversions.h"
#include "io/registry.h"
#include "support/tempdir.h"
#include "tiff_test_util.h"

namespace quarvel::test {
namespace {

// Checks that tiffcp, tiffinfo, convert and python3 can be found; every test skips without them.
// The pixel tests write noise or plasma sources and turn each into many TIFF layouts. libtiff
// flattens each layout into one uncompressed little-endian strip, and kRawDump dumps that strip's
// samples. Ref reads those samples back, and Expect turns them into the colour and alpha that the
// decoder must give. CompareWithLibtiff decodes each file twice, once in native and once in
// converted pixel format, and compares every pixel. The later tests check page counts, a
// hand-built IFD, in-place page deletion and orientation against the command-line tools.
bool HaveTools() {
  return HaveProgram("tiffcp") && HaveProgram("tiffinfo") && HaveProgram("/usr/bin/convert") &&
         HaveProgram("/usr/bin/python3");
}

// Writes the raw samples of the first strip chain of each classic file given (as made by
// tiffcp -c none -s -r huge) to <file>.raw and its layout to <file>.meta.
constexpr const char* kRawDump = R"PY(
import struct, sys
size = {1: 1, 2: 1, 3: 2, 4: 4, 5: 8, 6: 1, 7: 1, 8: 2, 9: 4, 10: 8, 11: 4, 12: 8, 13: 4, 16: 8}
code = {1: 'B', 2: 'B', 3: 'H', 4: 'I', 6: 'b', 7: 'B', 8: 'h', 9: 'i', 13: 'I', 16: 'Q'}
for path in sys.argv[1:]:
    d = open(path, 'rb').read()
    E = '<' if d[:2] == b'II' else '>'
    off = struct.unpack(E + 'I', d[4:8])[0]
    tags = {}
    for i in range(struct.unpack(E + 'H', d[off:off + 2])[0]):
        e = off + 2 + 12 * i
        t, ty, c = struct.unpack(E + 'HHI', d[e:e + 8])
        ln = size.get(ty, 1) * c
        p = e + 8 if ln <= 4 else struct.unpack(E + 'I', d[e + 8:e + 12])[0]
        if ty in code:
            tags[t] = list(struct.unpack(E + code[ty] * c, d[p:p + ln]))
    open(path + '.raw', 'wb').write(b''.join(d[o:o + c] for o, c in zip(tags[273], tags[279])))
    cm = tags.get(320, [])
    meta = [tags[256][0], tags[257][0], tags.get(277, [1])[0], tags.get(258, [1])[0], tags.get(262, [0])[0],
            tags.get(338, [0])[0], len(cm)] + cm
    open(path + '.meta', 'w').write(' '.join(map(str, meta)))
)PY";

// Layout and samples of one reference file, read from the .meta and .raw that kRawDump wrote. The
// fields follow the .meta order: width, height, samples per pixel, bits per sample, photometric,
// first extra sample, then the colormap length and its entries.
struct Ref {
  int w = 0, h = 0, spp = 0, bps = 0, photometric = 0, extra = 0;
  // The three ColorMap planes (tag 320) in a row, red then green then blue, with n entries each.
  std::vector<uint32_t> colormap;
  // The strips joined in StripOffsets order; with one strip this is the whole chunky image.
  Bytes raw;

  // Returns false if .meta is short. It returns true only if raw holds h padded rows, so Sample
  // stays in range. Example: gray1 at 37 wide gives (37*1*1+7)/8 = 5 bytes a row, so 115 bytes for
  // 23 rows.
  bool Load(const std::string& file) {
    std::ifstream meta(file + ".meta");
    int n = 0;
    // n, the colormap length, follows the six layout values.
    if (!(meta >> w >> h >> spp >> bps >> photometric >> extra >> n)) return false;
    colormap.resize(static_cast<size_t>(n));
    for (auto& v : colormap) meta >> v;
    raw = ReadFileBytes(file + ".raw");
    return static_cast<int64_t>(raw.size()) >= (static_cast<int64_t>(w) * spp * bps + 7) / 8 * h;
  }
  // Sample s of pixel (x, y); 16-bit samples are little-endian (tiffcp -L).
  uint32_t Sample(int x, int y, int s) const {
    // Each row is padded to a whole byte, as libtiff writes strips.
    const int64_t rowBytes = (static_cast<int64_t>(w) * spp * bps + 7) / 8;
    const int64_t index = static_cast<int64_t>(x) * spp + s;
    const uint8_t* row = raw.data() + y * rowBytes;
    // 16-bit: two bytes per sample, low byte first, as tiffcp -L writes them.
    if (bps == 16) return row[2 * index] | (row[2 * index + 1] << 8);
    const int64_t bit = index * bps;
    // Below 16 bits, samples are packed from the most significant bit (-f msb2lsb) and shifted
    // down and masked. Example: bps 2, index 5 gives bit 10, so byte 1, a shift of 8-2-2 = 4 and
    // the mask 3.
    return (row[bit >> 3] >> (8 - bps - (bit & 7))) & ((1u << bps) - 1);
  }
  // Colour of palette index i. It is passed blue, green, red, the order that every TRGB in this
  // file is built in.
  TRGB MapEntry(uint32_t i) const {
    const size_t n = colormap.size() / 3;
    // The largest entry picks the scale. Under 256 the entries are used as they are; otherwise
    // each is cut to its high byte, so 0xFFFF gives 255.
    const uint32_t top = *std::max_element(colormap.begin(), colormap.end());
    auto c = [&](size_t k) { return static_cast<uint8_t>(top < 256 ? colormap[k] : colormap[k] >> 8); };
    return TRGB{c(2 * n + i), c(n + i), c(i)};
  }
};

// What our decoder must give for pixel (x, y), worked out from libtiff's samples.
struct Expected {
  TRGB rgb{};
  int alpha = 255;
};

// Picks the expected colour by photometric value: 0 and 1 gray, 2 RGB, 3 palette, 5 CMYK. Any
// other value leaves a zeroed colour with opaque alpha.
Expected Expect(const Ref& r, int x, int y, bool planar) {
  Expected e;
  auto s = [&](int k) { return r.Sample(x, y, k); };
  // 16-bit keeps the high byte; smaller depths are stretched to 0..255. Example: a 2-bit 2 gives
  // 2*255/3 = 170, and a 4-bit 7 gives 7*255/15 = 119.
  auto to8 = [&](uint32_t v) { return static_cast<uint8_t>(r.bps == 16 ? v >> 8 : v * 255 / ((1u << r.bps) - 1)); };
  switch (r.photometric) {
    case 0:
    case 1: {
      uint8_t v = to8(s(0));
      // Min-is-white is inverted after scaling, so the white 0 of gray8w becomes 255.
      if (r.photometric == 0) v = static_cast<uint8_t>(255 - v);
      e.rgb = TRGB{v, v, v};
      // Gray alpha is taken unscaled, as an 8-bit value, which is what graya8 stores.
      if (r.spp == 2) e.alpha = static_cast<int>(s(1));
      break;
    }
    case 2:
      // Samples are stored red, green, blue; TRGB is filled blue first.
      e.rgb = TRGB{to8(s(2)), to8(s(1)), to8(s(0))};
      // Alpha is decoded for chunky 8-bit RGBA only (colours as stored, also associated).
      if (r.spp == 4 && r.bps == 8 && !planar) e.alpha = static_cast<int>(s(3));
      break;
    case 3:
      e.rgb = r.MapEntry(s(0));
      break;
    case 5: {
      // Each ink is scaled to 8 bits and then inverted. The result goes through the library's own
      // conversion to BGR, one pixel, so the expected colour uses the decoder's colour arithmetic.
      const TCMYK ink{static_cast<uint8_t>(255 - to8(s(0))), static_cast<uint8_t>(255 - to8(s(1))),
                      static_cast<uint8_t>(255 - to8(s(2))), static_cast<uint8_t>(255 - to8(s(3)))};
      QVDefaultConvertColorFunction(&ink, qvcmsCMYK, &e.rgb, qvcmsBGR, 1, nullptr);
      break;
    }
  }
  return e;
}

// One convert call. The name also names the .tif, and a "16" in it marks the sources that variants
// with sixteenBitToo false skip.
struct Source {
  const char* name;
  // Relative to the temporary directory, because convert runs after cd into it.
  const char* input;
  const char* args;
};

// The gray depths with both polarities, palettes, RGB, CMYK and both alpha kinds; the .pam rows
// supply the alpha channel.
const Source kSources[] = {
    {"gray1", "src.ppm", "-type Grayscale -depth 1"},
    {"gray1w", "src.ppm", "-type Grayscale -depth 1 -define quantum:polarity=min-is-white"},
    {"gray2", "src.ppm", "-type Grayscale -depth 2"},
    {"gray4", "src.ppm", "-type Grayscale -depth 4"},
    {"gray8", "src.ppm", "-type Grayscale -depth 8"},
    {"gray8w", "src.ppm", "-type Grayscale -depth 8 -define quantum:polarity=min-is-white"},
    {"gray16", "src.ppm", "-type Grayscale -depth 16"},
    {"graya8", "src.pam", "-type GrayscaleAlpha -depth 8"},
    {"pal1", "src.ppm", "-colors 2 -type Palette"},
    {"pal4", "src.ppm", "-colors 16 -type Palette"},
    {"pal8", "src.ppm", "-colors 200 -type Palette"},
    {"rgb8", "src.ppm", "-type TrueColor -depth 8"},
    {"rgb16", "src.ppm", "-type TrueColor -depth 16"},
    {"cmyk8", "src.ppm", "-colorspace CMYK -depth 8"},
    {"cmyk16", "src.ppm", "-colorspace CMYK -depth 16"},
    {"rgba", "src.pam", "-type TrueColorAlpha -depth 8 -define tiff:alpha=unassociated"},
    {"rgbaA", "src.pam", "-type TrueColorAlpha -depth 8 -define tiff:alpha=associated"},
};

struct Variant {
  const char* name;
  const char* tiffcp;  // nullptr: the file as convert wrote it
  // When false, every source whose name contains "16" is skipped for this variant.
  bool sixteenBitToo = true;
};

// tiffcp options that cover compression, predictor, strip height, planes, tiles, byte order,
// BigTIFF and fill order.
const Variant kVariants[] = {
    {"convert", nullptr},
    {"none", "-c none"},
    {"packbits", "-c packbits"},
    {"zip", "-c zip"},
    {"zip predictor rows 7", "-c zip:2 -r 7"},
    {"separate", "-p separate -c zip"},
    {"tiles", "-t -w 16 -l 16"},
    {"tiles predictor", "-t -w 16 -l 16 -c zip:2"},
    {"big-endian", "-B -c none"},
    {"big-endian predictor", "-B -c zip:2"},
    {"BigTIFF", "-8 -c zip"},
    {"BigTIFF big-endian packbits", "-8 -B -c packbits"},
    {"lsb2msb", "-f lsb2msb -c none", false},
    {"lsb2msb packbits", "-f lsb2msb -c packbits", false},
    {"lsb2msb zip", "-f lsb2msb -c zip", false},
};

// Deterministic noise, so a failure can be reproduced.
void WriteSources(const TempDir& dir) {
  uint32_t state = 12345;
  auto next = [&] {
    // Linear congruential step. Bits 16..23 of the state become the byte, because the low bits of
    // such a generator repeat with short periods.
    state = state * 1103515245u + 12345u;
    return static_cast<uint8_t>(state >> 16);
  };
  Bytes ppm;
  // 37x23 is not a multiple of 8 or 16. Rows of 1-, 2- and 4-bit samples therefore end mid-byte,
  // and 16x16 tiles leave partial edge tiles.
  const std::string head = "P6 37 23 255\n";
  ppm.assign(head.begin(), head.end());
  for (int i = 0; i < 37 * 23 * 3; ++i) ppm.push_back(next());
  WriteFileBytes(dir.file("src.ppm"), ppm);
  // Four channels with an alpha, taken from the same stream after the PPM bytes.
  const std::string pamHead = "P7\nWIDTH 37\nHEIGHT 23\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
  Bytes pam(pamHead.begin(), pamHead.end());
  for (int i = 0; i < 37 * 23 * 4; ++i) pam.push_back(next());
  WriteFileBytes(dir.file("src.pam"), pam);
}

// Every source through every variant, decoded by us and compared with libtiff's samples.
void CompareWithLibtiff(const TempDir& dir, const std::vector<Source>& sources, const std::vector<Variant>& variants,
                        size_t minRows, int minCompared) {
  // The script is written once and run over all references after the loop.
  WriteFileBytes(dir.file("rawdump.py"), Bytes(kRawDump, kRawDump + std::strlen(kRawDump)));
  // file is what our decoder reads; ref is libtiff's flattened copy of it.
  struct Row {
    std::string source, variant, file, ref;
    bool lsb2msbZip;
  };
  std::vector<Row> rows;
  std::string refs;
  for (const Source& s : sources) {
    const std::string src = dir.file(std::string(s.name) + ".tif");
    // Failure of any source stops the test, since every variant of it depends on that file.
    ASSERT_EQ(RunCommand("cd " + dir.path() + " && /usr/bin/convert " + s.input + " " + s.args + " " + src), 0) << s.name;
    for (const Variant& v : variants) {
      const bool sixteen = std::strstr(s.name, "16") != nullptr;
      if (sixteen && !v.sixteenBitToo) continue;
      std::string file = src;
      if (v.tiffcp) {
        // rows.size() in the name keeps each variant's file distinct.
        file = dir.file(std::string(s.name) + "-" + std::to_string(rows.size()) + ".tif");
        // Predictors on samples under 8 bits are refused by libtiff itself: no such file.
        if (RunCommand(std::string("tiffcp ") + v.tiffcp + " " + src + " " + file + " 2>/dev/null") != 0) continue;
      }
      // libtiff decompresses first, then interleaves the planes into one strip.
      const std::string ref = file + ".ref.tif";
      // The second pass makes one strip (100000 rows is more than any source height), chunky,
      // little-endian words (-L) and MSB-first bits. That is exactly the layout Ref::Sample reads.
      ASSERT_EQ(RunCommand("tiffcp -c none " + file + " " + ref + ".mid && tiffcp -c none -p contig -s -r 100000 -L "
                           "-f msb2lsb " + ref + ".mid " + ref),
                0);
      // The references are collected into one argument list for a single python3 run.
      refs += " " + ref;
      rows.push_back({s.name, v.name, file, ref, std::strstr(v.name, "lsb2msb zip") != nullptr});
    }
  }
  ASSERT_EQ(RunCommand("/usr/bin/python3 " + dir.file("rawdump.py") + refs), 0);
  // The lower bound fails the test if refused tiffcp calls drop too many rows.
  ASSERT_GT(rows.size(), minRows);

  int compared = 0;
  for (const Row& row : rows) {
    Ref ref;
    ASSERT_TRUE(ref.Load(row.ref)) << row.ref;
    const Bytes file = ReadFileBytes(row.file);
    // A separate-planes file with one sample is the same as a chunky one, so it counts as planar
    // only above one sample.
    const bool planar = std::strstr(row.variant.c_str(), "separate") != nullptr && ref.spp > 1;
    const bool tiled = std::strstr(row.variant.c_str(), "tiles") != nullptr;
    // The same bytes are decoded with the native pixel format kept, and then converted.
    for (bool native : {false, true}) {
      SCOPED_TRACE(testing::Message() << row.source << " / " << row.variant << (native ? " / native" : ""));
      auto d = DecodeTiff(file, [native](TIOParams& p) { p.SetIsNativePixelFormat(native); });
      // Deflate with fill order 2 is bit-reversed by libtiff before compression; the fill
      // order applies to uncompressed and PackBits data only, so such pages end cleanly.
      if (row.lsb2msbZip) {
        EXPECT_TRUE(d->aborted);
        continue;
      }
      const TQVPixelFormat f = d->bitmap.PixelFormat();
      if (native && tiled && (ref.photometric == 5 || (ref.bps == 16 && ref.spp == 3))) {
        EXPECT_TRUE(d->aborted);  // tiles decode into 24-bit, 1-, 8- and 16-bit gray bitmaps only
        continue;
      }
      if (planar && ref.photometric <= 1) {
        EXPECT_TRUE(d->aborted);  // gray with alpha in planes has no conversion
        continue;
      }
      // Every case not excused above must decode; the reason is printed on failure.
      ASSERT_FALSE(d->aborted) << d->reason;
      ASSERT_EQ(d->bitmap.Width(), ref.w);
      ASSERT_EQ(d->bitmap.Height(), ref.h);
      EXPECT_EQ(d->params.BitsPerSample(), ref.bps);
      EXPECT_EQ(d->params.SamplesPerPixel(), ref.spp);
      // A mask is expected for gray with alpha and for RGBA. Four samples with photometric 5 are
      // CMYK and have none.
      const bool hasMask = ref.spp == 2 || (ref.spp == 4 && ref.photometric == 2);
      ASSERT_EQ(d->mask != nullptr, hasMask);
      int bad = 0;
      // Failures are counted across rows; at most five pixels are reported per decode.
      for (int y = 0; y < ref.h && bad < 5; ++y)
        for (int x = 0; x < ref.w && bad < 5; ++x) {
          const Expected e = Expect(ref, x, y, planar);
          bool ok;
          // Bilevel gray must decode to qv1g. The bit is compared with whether the expected gray
          // is white, so min-is-white files, inverted in Expect, match too.
          if (ref.bps == 1 && ref.spp == 1 && ref.photometric <= 1) {
            ASSERT_EQ(f, qv1g);
            ok = d->bitmap.Pixels_qv1g(x, y) == (e.rgb.r == 255);
          } else if (f == qv8g) {
            ok = d->bitmap.Pixels_qv8(x, y) == e.rgb.r;
          } else if (f == qv16g) {
            // 16-bit gray keeps full precision, so the raw sample is used, inverted against 0xFFFF
            // for min-is-white.
            const uint32_t s = ref.Sample(x, y, 0);
            ok = d->bitmap.Pixels_qv16g(x, y) == (ref.photometric == 0 ? 0xFFFF - s : s);
          } else if (f == qv8p) {
            // The index must equal the stored sample, and the mapped colour must equal the
            // colormap entry.
            ok = d->bitmap.Pixels_qv8(x, y) == ref.Sample(x, y, 0) && d->bitmap.Pixels(x, y) == e.rgb;
          } else if (f == qv48RGB) {
            // 48-bit RGB is compared with the untouched 16-bit samples in stored order.
            const TRGB48 p = d->bitmap.Pixels_qv48RGB(x, y);
            ok = p.r == ref.Sample(x, y, 0) && p.g == ref.Sample(x, y, 1) && p.b == ref.Sample(x, y, 2);
          } else if (f == qvCMYK) {
            const TCMYK c = d->bitmap.Pixels_qvCMYK(x, y);
            // qvCMYK holds 255 minus each ink, using the high byte of 16-bit inks.
            auto ink = [&](int k) { return static_cast<uint8_t>(255 - (ref.bps == 16 ? ref.Sample(x, y, k) >> 8 : ref.Sample(x, y, k))); };
            ok = c == TCMYK{ink(0), ink(1), ink(2), ink(3)};
          } else {
            // Any format not listed above must be 24-bit RGB.
            ASSERT_EQ(f, qv24RGB);
            ok = *d->bitmap.PPixels_qv24RGB(x, y) == e.rgb;
          }
          // Alpha is checked only where a mask exists, which was already asserted to match
          // hasMask.
          if (d->mask) ok = ok && d->mask->GetPixel(x, y) == e.alpha;
          if (!ok) {
            ++bad;
            ADD_FAILURE() << "pixel " << x << "," << y;
          }
        }
      // Decodes that were excused by an abort are not counted.
      ++compared;
    }
  }
  EXPECT_GT(compared, minCompared);
}

TEST(TiffInterop, DecodedPixelsEqualLibtiffs) {
  if (!HaveTools()) GTEST_SKIP() << "tiffcp, tiffinfo, convert or python3 missing";
  TempDir dir;
  WriteSources(dir);
  // 200 rows and 350 compared decodes are lower bounds, so tool refusals or excused aborts cannot
  // empty the comparison unnoticed.
  CompareWithLibtiff(dir, std::vector<Source>(std::begin(kSources), std::end(kSources)),
                     std::vector<Variant>(std::begin(kVariants), std::end(kVariants)), 200, 350);
}

// LZW strips as libtiff writes them, with and without the predictor, in every layout the
// predictor has to handle (16-bit samples, alpha, planes, tiles, big-endian words, fill
// order 2); noise makes the encoder clear, a flat page and a plasma make long strings.
// (16-bit gray with alpha is a layout the reader refuses whatever the compression.)
TEST(TiffInterop, LZWPixelsEqualLibtiffs) {
  if (!HaveTools()) GTEST_SKIP() << "tiffcp, tiffinfo, convert or python3 missing";
  TempDir dir;
  WriteSources(dir);
  // plasma gives smooth gradients. -fx 'i/w' sets alpha to the column over the width, a
  // left-to-right ramp. The noise image is 300x200 rather than the usual 37x23.
  ASSERT_EQ(RunCommand("cd " + dir.path() + " && /usr/bin/convert -size 37x23 -seed 4 plasma:fractal plasma.ppm && "
                       "/usr/bin/convert -size 37x23 -seed 4 plasma:fractal -alpha set -channel A -fx 'i/w' plasma.pam && "
                       "/usr/bin/convert -size 37x23 xc:'#3366cc' flat.ppm && "
                       "/usr/bin/convert -size 300x200 xc:gray +noise Random noise.ppm"),
            0);
  const std::vector<Source> sources = {
      {"rgb8", "plasma.ppm", "-type TrueColor -depth 8"},
      {"rgb16", "plasma.ppm", "-type TrueColor -depth 16"},
      {"gray8", "plasma.ppm", "-colorspace gray -type Grayscale -depth 8"},
      {"gray16", "plasma.ppm", "-colorspace gray -type Grayscale -depth 16"},
      {"pal8", "plasma.ppm", "-colors 200 -type Palette"},
      {"rgba8", "plasma.pam", "-type TrueColorAlpha -depth 8 -define tiff:alpha=unassociated"},
      {"rgba16", "plasma.pam", "-type TrueColorAlpha -depth 16 -define tiff:alpha=unassociated"},
      {"graya8", "plasma.pam", "-colorspace gray -type GrayscaleAlpha -depth 8"},
      {"cmyk16", "src.ppm", "-colorspace CMYK -depth 16"},
      {"noise8", "noise.ppm", "-type TrueColor -depth 8"},
      {"flat8", "flat.ppm", "-type TrueColor -depth 8"},
      {"flat16", "flat.ppm", "-type TrueColor -depth 16"},
  };
  // No variant here clears sixteenBitToo, so the 16-bit sources also take the lsb2msb rows. No
  // variant name contains "lsb2msb zip", so fill order 2 with LZW must decode.
  const std::vector<Variant> variants = {
      {"lzw", "-c lzw"},
      {"lzw predictor", "-c lzw:2"},
      {"lzw rows 3", "-c lzw -r 3"},
      {"lzw predictor rows 3", "-c lzw:2 -r 3"},
      {"separate lzw predictor", "-p separate -c lzw:2"},
      {"lsb2msb lzw", "-f lsb2msb -c lzw"},
      {"lsb2msb lzw predictor", "-f lsb2msb -c lzw:2"},
      {"big-endian lzw predictor", "-B -c lzw:2"},
      {"big-endian lzw", "-B -c lzw"},
      {"tiles lzw", "-t -w 16 -l 16 -c lzw"},
      {"tiles lzw predictor", "-t -w 16 -l 16 -c lzw:2"},
      {"tiles big-endian lzw predictor", "-B -t -w 16 -l 16 -c lzw:2"},
  };
  CompareWithLibtiff(dir, sources, variants, 130, 200);
}

// stderr is merged, so callers can search it for errors and warnings.
std::string Tool(const std::string& command) { return CaptureOutput(command + " 2>&1"); }

// Directories of the main chain: tiffinfo | grep -c 'TIFF Directory' for files without
// EXIF (tiffinfo also lists EXIF directories), tiffdump's "Directory N" lines otherwise.
int DirectoryCount(const std::string& file, bool withExif = false) {
  const std::string info = withExif ? CaptureOutput("tiffdump " + file + " 2>/dev/null") : CaptureOutput("tiffinfo " + file + " 2>/dev/null");
  const std::string key = withExif ? "\nDirectory " : "TIFF Directory";
  // The leading newline lets the "\nDirectory " key match a first line at the very start of the
  // output.
  const std::string text = "\n" + info;
  int n = 0;
  // Searching again from at+1 counts every occurrence once.
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) ++n;
  return n;
}

// Counts pages with TIFFEnumImages over an in-memory stream of the whole file.
int32_t CountPagesOfFile(const std::string& file) {
  const Bytes b = ReadFileBytes(file);
  TQVMemStream s(b.data(), static_cast<int64_t>(b.size()));
  return TIFFEnumImages(s);
}

TEST(TiffInterop, PageCountsEqualTiffinfo) {
  if (!HaveTools()) GTEST_SKIP();
  TempDir dir;
  WriteSources(dir);
  const std::string cd = "cd " + dir.path() + " && ";
  ASSERT_EQ(RunCommand(cd + "/usr/bin/convert src.ppm -type TrueColor a.tif && /usr/bin/convert src.ppm -type Grayscale b.tif"),
            0);
  // Classic and BigTIFF, each in both byte orders.
  for (const char* args : {"", "-B", "-8", "-8 -B"}) {
    SCOPED_TRACE(args);
    // Five pages that alternate RGB and gray.
    ASSERT_EQ(RunCommand(cd + "tiffcp " + args + " a.tif b.tif a.tif b.tif a.tif m.tif"), 0);
    EXPECT_EQ(DirectoryCount(dir.file("m.tif")), 5);
    EXPECT_EQ(CountPagesOfFile(dir.file("m.tif")), 5);
    EXPECT_EQ(QVGetFileFramesCount(dir.file("m.tif")), 5);
    // Index 4 is the last page, counting from zero; numi must report all five.
    auto last = DecodeTiff(ReadFileBytes(dir.file("m.tif")), [](TIOParams& p) { p.SetImageIndex(4); });
    EXPECT_FALSE(last->aborted);
    EXPECT_EQ(last->numi, 5);
  }
}

TEST(TiffInterop, BuiltIFDReadsInLibtiff) {
  if (!HaveTools()) GTEST_SKIP();
  TempDir dir;
  TQVMemoryStream out;
  std::atomic<bool> aborting{false};
  // Little-endian classic header whose first-IFD offset at byte 4 is still zero; that position, 4,
  // is passed to WriteIFD below.
  out.Write("II*\0\0\0\0\0", 8);
  // A 3x2 gray image, one strip of 2 rows placed right after the 8-byte header.
  const uint8_t pixels[6] = {0, 50, 100, 150, 200, 250};
  const int64_t strip = out.Position();
  out.Write(pixels, 6);
  TQVTIFFIFDWriter w;
  w.WriteSingleLong(256, 3);
  w.WriteSingleLong(257, 2);
  w.WriteSingleShort(258, 8);
  w.WriteSingleShort(259, 1);
  w.WriteSingleShort(262, 1);
  // StripOffsets is given as a one-element array holding the strip position, 8.
  w.WriteMultiLongEx(out, 273, aborting, 1, std::vector<uint32_t>{static_cast<uint32_t>(strip)}.data());
  w.WriteSingleShort(277, 1);
  w.WriteSingleLong(278, 2);
  w.WriteMultiLongEx(out, 279, aborting, 1, std::vector<uint32_t>{6}.data());
  w.WriteString(out, 270, aborting, "made by the IFD builder");
  w.WriteString(out, 305, aborting, "Quarvel");
  w.WriteString(out, 315, aborting, "four");  // four characters: in place, no terminator
  // Both resolutions are written as rationals, and tiffinfo must print 72 and 299.5.
  w.WriteSingleRational(out, 282, nullptr, aborting, 72);
  w.WriteSingleRational(out, 283, nullptr, aborting, 299.5);
  w.WriteSingleShort(296, 2);
  w.WriteMultiShort(out, 297, aborting, {0, 1});
  // Stored as UTF-16 bytes with a terminator. tiffinfo prints it as bytes: 'T' gives 84,0 and the
  // end gives 0,0.
  w.WriteWideString(out, 40091, aborting, u"Title");
  int64_t next;
  w.WriteIFD(out, aborting, 4, next);
  ASSERT_FALSE(aborting.load());
  const std::string file = dir.file("built.tif");
  WriteFileBytes(file, Bytes(out.Memory(), out.Memory() + out.Size()));
  const std::string info = Tool("tiffinfo -D " + file);
  EXPECT_EQ(info.find("Error"), std::string::npos) << info;
  EXPECT_NE(info.find("ImageDescription: made by the IFD builder"), std::string::npos) << info;
  EXPECT_NE(info.find("Software: Quarvel"), std::string::npos) << info;
  EXPECT_NE(info.find("Artist: four"), std::string::npos) << info;
  EXPECT_NE(info.find("Tag 40091: 84,0,105,0,116,0,108,0,101,0,0,0"), std::string::npos) << info;
  EXPECT_NE(info.find("Resolution: 72, 299.5 pixels/inch"), std::string::npos) << info;
  EXPECT_NE(info.find("Page Number: 0-1"), std::string::npos) << info;
  // PIL decodes the strip on its own, and the six values must come back in order.
  const std::string gray = CaptureOutput("/usr/bin/python3 -c \"from PIL import Image; print(list(Image.open('" + file +
                                   "').getdata()))\"");
  EXPECT_EQ(gray, "[0, 50, 100, 150, 200, 250]\n");
}

TEST(TiffInterop, DeletedPagesEqualTiffsplitPages) {
  if (!HaveTools() || !HaveProgram("tiffsplit") || !HaveProgram("tiffcmp")) GTEST_SKIP();
  TempDir dir;
  WriteSources(dir);
  const std::string cd = "cd " + dir.path() + " && ";
  ASSERT_EQ(RunCommand(cd + "/usr/bin/convert src.ppm -type TrueColor a.tif && "
                            "/usr/bin/convert src.ppm -type Grayscale b.tif && "
                            "/usr/bin/convert src.ppm -colors 50 -type Palette c.tif"),
            0);
  // exiftool is optional; without it the metadata checks are skipped.
  const bool exif = HaveProgram("exiftool");
  for (const char* args : {"-c zip", "-r 3", "-t -w 16 -l 16", "-B -c packbits"}) {
    SCOPED_TRACE(args);
    // rm clears m.tif and the split pages of the previous pass.
    ASSERT_EQ(RunCommand(cd + "rm -f m.tif x* y* && tiffcp " + args + " a.tif b.tif c.tif m.tif"), 0);
    std::string before;
    if (exif) {
      // Metadata is added so that deleting a page must keep the tags of the remaining chain.
      ASSERT_EQ(RunCommand(cd + "exiftool -q -overwrite_original -ExposureTime=1/100 -Artist=x m.tif"), 0);
      before = CaptureOutput(cd + "exiftool -s -ExposureTime -Artist m.tif");
      ASSERT_NE(before.find("1/100"), std::string::npos);
    }
    // Splits before deletion: xaaa, xaab and xaac hold pages 0, 1 and 2.
    ASSERT_EQ(RunCommand(cd + "tiffsplit m.tif x"), 0);
    {
      // The stream is scoped so it is closed before the tools read the file. The middle page is
      // deleted in place, and the call must return 2, the pages left.
      TQVWideFileStream f(dir.file("m.tif"), fmOpenReadWrite);
      EXPECT_EQ(TIFFDeleteImStream(f, 1), 2);
    }
    const std::string info = Tool("tiffinfo -D " + dir.file("m.tif"));
    EXPECT_EQ(info.find("Error"), std::string::npos) << info;
    EXPECT_EQ(info.find("Warning"), std::string::npos) << info;
    EXPECT_EQ(DirectoryCount(dir.file("m.tif"), true), 2);
    ASSERT_EQ(RunCommand(cd + "tiffsplit m.tif y"), 0);
    // tiffcmp reads scanlines: tiled pages are compared as strips.
    const bool tiled = std::strstr(args, "-t") != nullptr;
    // Old page 0 must equal new page 0, and old page 2 must equal new page 1.
    for (auto [kept, left] : {std::pair{"xaaa", "yaaa"}, std::pair{"xaac", "yaab"}}) {
      std::string a = std::string(kept) + ".tif", b = std::string(left) + ".tif";
      if (tiled) {
        ASSERT_EQ(RunCommand(cd + "tiffcp -s " + a + " s" + a + " && tiffcp -s " + b + " s" + b), 0);
        a = "s" + a;
        b = "s" + b;
      }
      EXPECT_EQ(RunCommand(cd + "tiffcmp " + a + " " + b), 0) << a << " " << b;
    }
    if (exif) {
      // The metadata read after deletion must match what was captured before it.
      EXPECT_EQ(CaptureOutput(cd + "exiftool -s -ExposureTime -Artist m.tif"), before);
    }
  }
}

TEST(TiffInterop, OrientationMatchesAutoOrient) {
  if (!HaveTools() || !HaveProgram("tiffset")) GTEST_SKIP();
  TempDir dir;
  WriteSources(dir);
  const std::string cd = "cd " + dir.path() + " && ";
  // All eight orientation values, each written by tiffset into tag 274 before convert -auto-orient
  // makes the reference PPM.
  for (int o = 1; o <= 8; ++o) {
    SCOPED_TRACE(o);
    const std::string n = std::to_string(o);
    ASSERT_EQ(RunCommand(cd + "/usr/bin/convert src.ppm -type TrueColor o" + n + ".tif && tiffset -s 274 " + n + " o" + n +
                         ".tif && /usr/bin/convert o" + n + ".tif -auto-orient o" + n + ".ppm"),
              0);
    auto d = DecodeTiff(ReadFileBytes(dir.file("o" + n + ".tif")),
                        [](TIOParams& p) { p.SetTIFF_EnableAdjustOrientation(true); });
    ASSERT_FALSE(d->aborted);
    const Bytes ppm = ReadFileBytes(dir.file("o" + n + ".ppm"));
    // The header fits in 20 bytes for these sizes. Pixels are taken as the last w*h*3 bytes, so
    // the whitespace after the header needs no parsing.
    std::istringstream head(std::string(ppm.begin(), ppm.begin() + 20));
    std::string magic;
    int w, h, max;
    head >> magic >> w >> h >> max;
    // Orientations 5 to 8 swap the axes, so the size is checked before the pixels.
    ASSERT_EQ(d->bitmap.Width(), w);
    ASSERT_EQ(d->bitmap.Height(), h);
    const uint8_t* p = ppm.data() + ppm.size() - static_cast<size_t>(w) * h * 3;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x, p += 3) ASSERT_EQ(d->bitmap.Pixels(x, y), (TRGB{p[2], p[1], p[0]})) << x << "," << y;
  }
}

}  // namespace
}  // namespace quarvel::test
