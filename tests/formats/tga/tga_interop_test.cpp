// TGA against programs written elsewhere: files ImageMagick, Pillow and netpbm make (8, 24
// and 32 bits, run-length encoded, colour-mapped with 24- and 16-bit entries, both origins)
// decode to the pixels Pillow sees, and what we write Pillow, ImageMagick and tgatoppm read
// with our pixels.
#include <gmock/gmock.h>

#include "formats/tga/tga_test_util.h"
#include "support/file_bytes.h"
#include "support/tempdir.h"

using namespace quarvel;
using namespace quarvel::test;

namespace {

// The tests skip unless ImageMagick's convert is at its fixed path, tgatoppm and pamtotga are
// found, and python3 can import PIL.
bool HaveTools() {
  return HaveProgram("/usr/bin/convert") && HaveProgram("tgatoppm") && HaveProgram("pamtotga") &&
         RunCommand("/usr/bin/python3 -c 'import PIL' 2>/dev/null") == 0;
}

// Callers append a script wrapped in double quotes, so the Python inside quotes its strings with
// single quotes.
const char* kPython = "/usr/bin/python3 -c ";

// R, G, B, A bytes, top row first, as Pillow reads the file.
Bytes PillowRGBA(const std::string& file) {
  // The decoded bytes go to a file named after the input plus ".rgba", so each decoded file gets
  // its own output beside it. Converting to RGBA gives opaque files an alpha of 255, which matches
  // what RGBAOf gives without a mask. The command's exit status is not checked.
  const std::string out = file + ".rgba";
  RunCommand(std::string(kPython) + "\"from PIL import Image; open('" + out + "','wb').write(Image.open('" + file +
             "').convert('RGBA').tobytes())\"");
  return ReadFileBytes(out);
}

// The layout matches Pillow's tobytes(): rows top first, four bytes per pixel. Without a mask,
// every alpha byte is 255.
Bytes RGBAOf(TQVBitmap& bitmap, TQVMask* alpha) {
  Bytes out;
  for (int32_t y = 0; y < bitmap.Height(); ++y)
    for (int32_t x = 0; x < bitmap.Width(); ++x) {
      const TRGB p = bitmap.Pixels(x, y);
      out.insert(out.end(), {p.r, p.g, p.b, alpha ? alpha->ScanLine(y)[x] : uint8_t{255}});
    }
  return out;
}

// Keeps R, G and B of each complete 4-byte group and drops the fourth byte. For example, 8 input
// bytes give 6 bytes, and a trailing group shorter than 4 bytes is ignored.
Bytes RGBOnly(const Bytes& rgba) {
  Bytes out;
  for (size_t i = 0; i + 3 < rgba.size(); i += 4) out.insert(out.end(), {rgba[i], rgba[i + 1], rgba[i + 2]});
  return out;
}

class TgaInterop : public ::testing::Test {
 protected:
  // Builds a 23×9 image from seed 3, so every run makes the same pixels. Red and green come from
  // {0, 51, …, 255}, blue is 13 times the pixel index mod 256, and alpha is random. The PNG keeps
  // the alpha, and the PPM is its RGB conversion.
  void SetUp() override {
    if (!HaveTools()) GTEST_SKIP() << "ImageMagick, netpbm or Pillow is not installed";
    src = dir.file("src.ppm");
    srcAlpha = dir.file("src.png");
    RunCommand(std::string(kPython) + "\"from PIL import Image; import random; random.seed(3); "
               "im=Image.new('RGBA',(23,9)); "
               "im.putdata([(random.randrange(0,256,51),random.randrange(0,256,51),(x*13)%256,random.randrange(256)) "
               "for x in range(23*9)]); im.save('" + srcAlpha + "'); im.convert('RGB').save('" + src + "')\"");
  }
  // Each placeholder is replaced at every occurrence, in the order IN, ALPHA, OUT, and the search
  // restarts at the front after each replacement. A failing command is only a non-fatal
  // expectation, so the path is still returned and the other files are still checked.
  std::string Make(const std::string& command, const std::string& name) {
    const std::string path = dir.file(name);
    std::string c = command;
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"IN", src}, {"ALPHA", srcAlpha}, {"OUT", path}})
      for (size_t at; (at = c.find(from)) != std::string::npos;) c.replace(at, from.size(), to);
    EXPECT_EQ(RunCommand(c + " 2>/dev/null"), 0) << c;
    return path;
  }
  // Holds every generated file; src and srcAlpha are filled in by SetUp.
  TempDir dir;
  std::string src, srcAlpha;
};

TEST_F(TgaInterop, OutsideFilesDecodeToTheirPixels) {
  // Each Make call below closes the script with its own '"'.
  const std::string pil = std::string(kPython) + "\"from PIL import Image; im=Image.open('IN')";
  const std::string pilA = std::string(kPython) + "\"from PIL import Image; im=Image.open('ALPHA')";
  // The files cover Pillow's orientation=1 for a top-left origin, pamtotga's default run-length
  // coding and its -norle, and pnmquant to reduce colours before a colour-mapped write.
  const std::vector<std::string> files = {
      Make("/usr/bin/convert IN -type TrueColor OUT", "im24.tga"),
      Make("/usr/bin/convert IN -type TrueColor -compress RLE OUT", "im24rle.tga"),
      Make("/usr/bin/convert IN -type Palette -colors 40 OUT", "im8map.tga"),
      Make("/usr/bin/convert IN -type Palette -colors 40 -compress RLE OUT", "im8maprle.tga"),
      Make("/usr/bin/convert IN -colorspace Gray OUT", "im8gray.tga"),
      Make("/usr/bin/convert ALPHA -type TrueColorAlpha OUT", "im32.tga"),
      Make("/usr/bin/convert ALPHA -type TrueColorAlpha -compress RLE OUT", "im32rle.tga"),
      Make(pil + "; im.save('OUT')\"", "pil24.tga"),
      Make(pil + "; im.save('OUT', rle=True, orientation=1)\"", "pil24rletop.tga"),
      Make(pilA + "; im.save('OUT', rle=True)\"", "pil32rle.tga"),
      Make(pilA + "; im.save('OUT', orientation=1)\"", "pil32top.tga"),
      Make(pil + "; im.convert('L').save('OUT', rle=True)\"", "pil8gray.tga"),
      Make(pil + "; im.quantize(50).save('OUT', rle=True)\"", "pil8map.tga"),
      Make("pamtotga IN > OUT", "pam24rle.tga"),
      Make("pamtotga -norle IN > OUT", "pam24.tga"),
      Make("pnmquant 30 IN | pamtotga -cmap > OUT", "pammap.tga"),
      Make("pnmquant 30 IN | pamtotga -cmap16 > OUT", "pammap16.tga"),
      Make("ppmtopgm IN | pamtotga > OUT", "pamgray.tga"),
  };
  for (const std::string& f : files) {
    SCOPED_TRACE(f);
    TQVBitmap bitmap;
    TIOParams params;
    const TgaRead r = ReadTga(ReadFileBytes(f), bitmap, params);
    ASSERT_FALSE(r.aborted) << r.reason;
    if (f.ends_with("pammap16.tga")) {
      // Pillow does not read 16-bit map entries: netpbm is the reference. It scales the
      // 5-bit components by 255 / 31 where this codec takes them times 8.
      RunCommand("tgatoppm " + f + " > " + f + ".ppm 2>/dev/null");
      Bytes netpbm = RGBOnly(PillowRGBA(f + ".ppm"));
      ASSERT_FALSE(netpbm.empty());
      // This turns netpbm's rescaled value back into the 5-bit component and multiplies it by 8 as
      // this codec does. For example, 255 gives (7905 + 127) / 255 = 31, then 31 × 8 = 248; 0
      // stays 0.
      for (uint8_t& v : netpbm) v = static_cast<uint8_t>((v * 31 + 127) / 255 * 8);
      // No mask is passed, and the alpha bytes are dropped on both sides anyway.
      EXPECT_EQ(RGBOnly(RGBAOf(bitmap, nullptr)), netpbm);
    } else {
      // Files with alpha are compared with their mask. Opaque files use 255 on both sides.
      EXPECT_EQ(RGBAOf(bitmap, r.alpha.get()), PillowRGBA(f));
    }
  }
}

TEST_F(TgaInterop, WhatWeWriteOthersRead) {
  struct Case {
    const char* name;
    int32_t bps, spp;
    bool gray, rle, alpha;
  };
  const Case cases[] = {
      {"8 mapped", 8, 1, false, false, false}, {"8 mapped RLE", 8, 1, false, true, false},
      {"8 gray", 8, 1, true, false, false},    {"8 gray RLE", 8, 1, true, true, false},
      {"24", 8, 3, false, false, false},       {"24 RLE", 8, 3, false, true, false},
      {"32 alpha", 8, 3, false, false, true},  {"1-bit request", 1, 1, false, true, false},
      {"4-bit request", 4, 1, false, true, false},
  };
  TQVBitmap source;
  TIOParams sourceParams;
  // A 32-bit ImageMagick file of the alpha source, so the mask that loaded.alpha holds exists for
  // the alpha case.
  const TgaRead loaded = ReadTga(ReadFileBytes(Make("/usr/bin/convert ALPHA -type TrueColorAlpha OUT", "a.tga")),
                                 source, sourceParams);
  ASSERT_FALSE(loaded.aborted);
  ASSERT_NE(loaded.alpha, nullptr);
  // Numbers the output files so each case writes to its own path.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TIOParams params;
    params.SetBitsPerSample(c.bps);
    params.SetSamplesPerPixel(c.spp);
    params.SetTGA_GrayLevel(c.gray);
    params.SetTGA_Compressed(c.rle);
    // A 255-character descriptor exercises the ID field's length limit on every layout.
    params.SetTGA_Descriptor(std::string(255, 'd'));
    const std::string path = dir.file("ours" + std::to_string(n++) + ".tga");
    WriteFileBytes(path, WriteTga(source, params, c.alpha ? loaded.alpha.get() : nullptr));
    // What we read back is what the others must see.
    TQVBitmap back;
    TIOParams read;
    const TgaRead r = ReadTga(ReadFileBytes(path), back, read);
    ASSERT_FALSE(r.aborted) << r.reason;
    // The expectation is our own read-back rather than the source, because mapped, gray and 1-bit
    // requests change the pixels when writing.
    const Bytes expected = RGBAOf(back, r.alpha.get());
    EXPECT_EQ(PillowRGBA(path), expected) << "Pillow";
    // ImageMagick dumps raw 8-bit RGBA in the same order as RGBAOf, so the bytes can be compared
    // directly.
    RunCommand("/usr/bin/convert " + path + " -depth 8 rgba:" + path + ".im");
    EXPECT_EQ(ReadFileBytes(path + ".im"), expected) << "ImageMagick";
    // tgatoppm drops alpha, so only R, G and B are compared.
    RunCommand("tgatoppm " + path + " > " + path + ".ppm 2>/dev/null");
    EXPECT_EQ(RGBOnly(PillowRGBA(path + ".ppm")), RGBOnly(expected)) << "tgatoppm";
    // A 1-bit request must leave only two levels: every R, G and B byte is 0 or 255, and alpha
    // stays 255 because no mask is given.
    if (c.bps == 1) {
      for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_TRUE(expected[i] == 0 || expected[i] == 255) << i;
      }
    }
  }
}

}  // namespace
