// Annotations against programs we did not write. No outside tool parses the annotation
// block itself, so the embedded images are proved as BMPs (the packed DIB behind a 14-byte
// "BM" header) with Pillow both ways, and the block inside a TIFF we write with exiftool
// (which hands tag 32932 back as bytes) and libtiff's tiffinfo. Then the page decoder: each
// page's marks land in that page's record only.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "image/conversions.h"
#include "io/quarvel_mio.h"
#include "support/file_bytes.h"
#include "support/tempdir.h"
#include "tiff_annot_test_util.h"
#include "tiff_test_util.h"

namespace quarvel::test {
namespace {

bool HavePillow() {
  return HaveProgram("/usr/bin/python3") && RunCommand("/usr/bin/python3 -c 'import PIL' 2>/dev/null") == 0;
}

// A packed DIB as a BMP file: the file header points past the header and colour table.
AnnotBytes AsBMP(const AnnotBytes& dib) {
  const int32_t headerSize = GetI32(dib, 0);
  const int32_t bits = dib[14];
  int64_t colours = GetI32(dib, 32);
  if (colours == 0 && bits <= 8) colours = int64_t{1} << bits;
  AnnotBytes b = {'B', 'M'};
  PutI32(b, static_cast<int64_t>(14 + dib.size()));
  PutI32(b, 0);
  PutI32(b, 14 + headerSize + 4 * colours);
  return Cat(b, dib);
}

AnnotBytes OiDIBOf(const AnnotBytes& block) {
  for (const WangRecord& r : WangRecords(block))
    if (r.name == "OiDIB") return r.data;
  return {};
}

// Deterministic noise.
uint8_t Noise(uint32_t& s) {
  s = s * 1103515245u + 12345u;
  return static_cast<uint8_t>(s >> 16);
}

std::unique_ptr<TQVBitmap> Picture(TQVPixelFormat format, int32_t w, int32_t h, int32_t paletteEntries = 256) {
  auto b = std::make_unique<TQVBitmap>(w, h, format);
  uint32_t s = 7u + static_cast<uint32_t>(format);
  if (format == qv8p) {
    for (int32_t i = 0; i < 256; ++i) b->SetPalette(i, TRGB{Noise(s), Noise(s), Noise(s)});
    b->SetPaletteUsed(paletteEntries);
  }
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) switch (format) {
        case qv1g: b->SetPixels_qv1g(x, y, (Noise(s) & 1) != 0); break;
        case qv8g: b->SetPixels_qv8(x, y, Noise(s)); break;
        case qv8p: b->SetPixels_qv8(x, y, static_cast<uint8_t>(Noise(s) % paletteEntries)); break;
        case qv48RGB:
          b->SetPixels_qv48RGB(x, y, TRGB48{static_cast<uint16_t>(Noise(s) * 257 + 3), static_cast<uint16_t>(Noise(s) << 8),
                                            static_cast<uint16_t>(Noise(s) * 200)});
          break;
        default: b->SetPixels(x, y, TRGB{Noise(s), Noise(s), Noise(s)}); break;
      }
  return b;
}

// What a mark's image should show: its pixels as 24-bit colour (a converted copy for the
// formats the block writes as 24 bits).
AnnotBytes ShownRGB(TQVBitmap& image) {
  if (image.PixelFormat() != qv48RGB) return RGBOf(image);
  TQVBitmap copy(image.Width(), image.Height(), qv24RGB);
  copy.CopyAndConvertFormat(image);
  return RGBOf(copy);
}

TEST(WangAnnotInterop, WrittenImagesOpenInPillowWithTheSamePixels) {
  if (!HavePillow()) GTEST_SKIP() << "Pillow is missing";
  TempDir dir;
  struct Case {
    const char* name;
    std::unique_ptr<TQVBitmap> image;
    int32_t bits;
  };
  Case cases[] = {{"qv1g", Picture(qv1g, 21, 5), 1},
                  {"qv8g", Picture(qv8g, 11, 4), 8},
                  {"qv8p 256 entries", Picture(qv8p, 10, 3), 8},
                  {"qv8p 16 entries", Picture(qv8p, 13, 3, 16), 8},
                  {"qv24RGB", Picture(qv24RGB, 7, 5), 24},
                  {"qv48RGB", Picture(qv48RGB, 6, 4), 24}};
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    TQVImagingAnnot a;
    TQVImagingObject& o = a.AddObject();
    o.attrib = Attrib(qvAnnotImageEmbedded);
    o.image = std::move(c.image);
    const AnnotBytes before = RGBOf(*o.image);
    const AnnotBytes dib = OiDIBOf(SaveToStandardBuffer(a));
    ASSERT_GE(dib.size(), 40u);
    EXPECT_EQ(dib[14], c.bits);
    const std::string file = dir.file("mark.bmp");
    WriteFileBytes(file, AsBMP(dib));
    EXPECT_EQ(PillowRGB(file, dir.file("mark.rgb")), ShownRGB(*o.image));
    EXPECT_EQ(RGBOf(*o.image), before);  // the mark keeps its image as it was
  }
}

// DIBs made by ImageMagick (with their file header cut off) and by the builder read back with
// the pixels Pillow decodes from the same bytes.
TEST(WangAnnotInterop, OutsideDIBsReadWithPillowsPixels) {
  if (!HavePillow() || !HaveProgram("/usr/bin/convert")) GTEST_SKIP() << "Pillow or ImageMagick is missing";
  TempDir dir;
  struct Case {
    std::string name;
    AnnotBytes dib;
    TQVPixelFormat expected;
    uint8_t mask = 0xFF;  // the bits of Pillow's values ours must match
  };
  std::vector<Case> cases;
  const std::string source = dir.file("src.ppm");
  ASSERT_EQ(RunCommand("/usr/bin/convert -size 23x13 -seed 5 plasma:fractal '" + source + "'"), 0);
  const struct {
    int bits;
    const char* options;
  } magick[] = {{1, "-monochrome -type bilevel"}, {4, "-colors 16 -type palette"}, {8, "-colors 200 -type palette"},
                {24, "-type truecolor"}};
  for (const auto& m : magick) {
    const std::string bmp = dir.file("m" + std::to_string(m.bits) + ".bmp");
    ASSERT_EQ(RunCommand("/usr/bin/convert '" + source + "' " + m.options + " -compress none BMP3:'" + bmp + "'"), 0);
    const AnnotBytes file = ReadFileBytes(bmp);
    ASSERT_GT(file.size(), 54u);
    ASSERT_EQ(file[28], m.bits) << "ImageMagick wrote another depth";
    cases.push_back({"ImageMagick " + std::to_string(m.bits) + " bits", AnnotBytes(file.begin() + 14, file.end()),
                     m.bits == 1 ? qv1g : qv24RGB});
  }
  DIBSpec whiteBlack{10, 3, 1};
  whiteBlack.table = {255, 255, 255, 0, 0, 0, 0, 0};
  whiteBlack.rows = {0xF0, 0x40, 0, 0, 0x0F, 0x80, 0, 0, 0x33, 0xC0, 0, 0};
  DIBSpec topDown{3, -2, 24};
  topDown.rows = {1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 0, 10, 11, 12, 13, 14, 15, 16, 17, 18, 0, 0, 0};
  DIBSpec rgb555{3, 2, 16};
  rgb555.rows = {0x1F, 0x00, 0xE0, 0x03, 0x00, 0x7C, 0, 0, 0xFF, 0x7F, 0x21, 0x04, 0x10, 0x42, 0, 0};
  DIBSpec rgb32{2, 2, 32};
  rgb32.rows = {1, 2, 3, 0, 40, 50, 60, 128, 200, 210, 220, 255, 7, 8, 9, 10};
  cases.push_back({"builder 1 bit, white then black", MakeDIB(whiteBlack), qv1g});
  cases.push_back({"builder top-down", MakeDIB(topDown), qv24RGB});
  // Five-bit channels go to the high bits; Pillow also repeats them in the low three.
  cases.push_back({"builder 16 bits", MakeDIB(rgb555), qv24RGB, 0xF8});
  cases.push_back({"builder 32 bits", MakeDIB(rgb32), qv24RGB});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir.file("dib.bmp");
    WriteFileBytes(file, AsBMP(c.dib));
    AnnotBytes pillow = PillowRGB(file, dir.file("dib.rgb"));
    for (uint8_t& v : pillow) v &= c.mask;
    ASSERT_FALSE(pillow.empty());
    TQVFailure warnings;
    const auto a = LoadAnnot(WangBuilder().Mark(Attrib(qvAnnotImageEmbedded)).MarkBlock("OiDIB", c.dib).bytes, &warnings);
    ASSERT_EQ(a->GetObjectsCount(), 1);
    ASSERT_NE(a->GetObject(0)->image, nullptr) << (warnings.Warnings().empty() ? "" : warnings.Warnings()[0]);
    EXPECT_EQ(a->GetObject(0)->image->PixelFormat(), c.expected);
    EXPECT_FALSE(a->GetObject(0)->image->HasAlphaChannel());
    EXPECT_EQ(RGBOf(*a->GetObject(0)->image), pillow);
  }
}

// ---------------------------------------------------------------------------------------
// Inside a TIFF.

void AddMarks(TQVImagingAnnot& a, int32_t seed) {
  TQVImagingObject& line = a.AddObject();
  line.attrib = Attrib(qvAnnotFreehandLine, -15, static_cast<uint8_t>(seed));
  line.points = {{seed, 2}, {3, seed}, {-4, 5}};
  TQVImagingObject& text = a.AddObject();
  text.attrib = Attrib(7, -30, static_cast<uint8_t>(seed + 1));
  text.text = "page " + std::to_string(seed);
  TQVImagingObject& image = a.AddObject();
  image.attrib = Attrib(qvAnnotImageEmbedded, -15, static_cast<uint8_t>(seed + 2));
  image.image = Picture(qv24RGB, 5, 3);
}

void ExpectSameMarks(const TQVImagingAnnot* got, const TQVImagingAnnot& want) {
  ASSERT_NE(got, nullptr);
  ASSERT_EQ(got->GetObjectsCount(), want.GetObjectsCount());
  for (int32_t i = 0; i < want.GetObjectsCount(); ++i) {
    SCOPED_TRACE("mark " + std::to_string(i));
    const TQVImagingObject &g = *got->GetObject(i), &w = *want.GetObject(i);
    EXPECT_EQ(g.attrib, w.attrib);
    EXPECT_EQ(g.points, w.points);
    EXPECT_EQ(g.text, w.text);
    ASSERT_EQ(g.image != nullptr, w.image != nullptr);
    if (w.image) {
      EXPECT_EQ(RGBOf(*g.image), RGBOf(*w.image));
    }
  }
}

TEST(WangAnnotInterop, TheTagOfATiffWeWriteHoldsExactlyOurBlock) {
  if (!HaveProgram("exiftool") || !HaveProgram("tiffinfo")) GTEST_SKIP() << "exiftool or tiffinfo is missing";
  TempDir dir;
  for (const uint8_t order : {ioLittleEndian, ioBigEndian}) {
    SCOPED_TRACE(order == ioLittleEndian ? "little-endian TIFF" : "big-endian TIFF");
    TQVBitmap page(40, 30, qv24RGB);
    TIOParams params;
    params.SetTIFF_ByteOrder(order);
    AddMarks(*params.ImagingAnnot(), 3);
    const AnnotBytes block = SaveToStandardBuffer(*params.ImagingAnnot());
    const Saved saved = Save(page, params);
    ASSERT_FALSE(saved.aborted) << saved.reason;
    const std::string tif = dir.file("out.tif"), bin = dir.file("buf.bin");
    WriteFileBytes(tif, saved.bytes);
    WriteFileBytes(bin, block);
    // exiftool gives a BYTE array as its values in decimal, separated by spaces.
    EXPECT_EQ(RunCommand("exiftool -b -WangAnnotation '" + tif +
                         "' | /usr/bin/python3 -c 'import sys; sys.stdout.buffer.write(bytes(int(v) for v in "
                         "sys.stdin.read().split()))' | cmp - '" + bin + "'"),
              0);
    // libtiff reads every strip and names nothing but the tag it does not know.
    EXPECT_EQ(CaptureOutput("tiffinfo -D '" + tif + "' 2>&1 >/dev/null"),
              "TIFFReadDirectory: Warning, Unknown field with tag 32932 (0x80a4) encountered.\n");
    EXPECT_EQ(Tags(saved.bytes).Count(QVTIFFTAG_WANGIMAGING), static_cast<int64_t>(block.size()));

    const auto decoded = DecodeTiff(saved.bytes);
    ASSERT_FALSE(decoded->aborted) << decoded->reason;
    ExpectSameMarks(decoded->params.ImagingAnnot(), *params.ImagingAnnot());
  }
}

TEST(WangAnnotInterop, APageWithoutMarksHasNoTag) {
  TQVBitmap page(8, 8, qv24RGB);
  TIOParams params;
  params.ImagingAnnot();  // an object without marks
  const Saved saved = Save(page, params);
  ASSERT_FALSE(saved.aborted) << saved.reason;
  EXPECT_EQ(Tags(saved.bytes).Count(QVTIFFTAG_WANGIMAGING), -1);
  const auto decoded = DecodeTiff(saved.bytes);
  const TIOParams& read = decoded->params;
  EXPECT_EQ(read.ImagingAnnot(), nullptr);
}

// Two pages with marks of their own: every record the controllers fill holds its page's
// marks and no others.
TEST(WangAnnotInterop, EachPagesRecordHoldsOnlyItsOwnMarks) {
  TQVImagingAnnot marks[2];
  Bytes file;
  for (int32_t i = 0; i < 2; ++i) {
    AddMarks(marks[i], 10 * (i + 1));
    TQVBitmap page(16, 9, qv24RGB);
    TIOParams params;
    params.ImagingAnnot()->Assign(&marks[i]);
    params.SetTIFF_ImageIndex(i);
    const Saved saved = Save(&page, params, i > 0, file);
    ASSERT_FALSE(saved.aborted) << saved.reason;
    file = saved.bytes;
  }
  TIOMultiParams list;
  ASSERT_TRUE(list.Read(file.data(), static_cast<int64_t>(file.size()), ioTIFF));
  ASSERT_EQ(list.Count(), 2);
  TQuarvelMIO mio;
  ASSERT_TRUE(mio.LoadFromBuffer(file.data(), static_cast<int64_t>(file.size()), ioTIFF));
  ASSERT_EQ(mio.ParamsCount(), 2);
  for (int32_t i = 0; i < 2; ++i) {
    SCOPED_TRACE("page " + std::to_string(i));
    ExpectSameMarks(list.Params(i)->ImagingAnnot(), marks[i]);
    ExpectSameMarks(mio.Params(i)->ImagingAnnot(), marks[i]);
  }
}

}  // namespace
}  // namespace quarvel::test
