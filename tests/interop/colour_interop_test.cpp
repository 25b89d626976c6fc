// ImageMagick and exiftool check our colour arithmetic and our profiles: CIELab and YCbCr on
// random colours, the CMYK profile path against ImageMagick's conversion with the same
// profile bytes, and the profile texts and colour spaces ExtractInfo reads.
#include <lcms2.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "image/conversions.h"
#include "image/icc.h"
#include "platform/settings.h"
#include "support/colour_support.h"
#include "support/tempdir.h"

using namespace quarvel;

namespace {

bool HaveConvert() { return test::HaveProgram("/usr/bin/convert"); }

// Writes the bytes verbatim in binary mode, replacing any file of that name.
void WriteFile(const std::string& name, const std::vector<uint8_t>& bytes) {
  std::ofstream f(name, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Returns the whole file as bytes; a file that cannot be opened gives an empty vector, which the
// callers' size asserts then catch.
std::vector<uint8_t> ReadFile(const std::string& name) {
  std::ifstream f(name, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::string ReadText(const std::string& name) {
  const std::vector<uint8_t> b = ReadFile(name);
  return std::string(b.begin(), b.end());
}

// n random colours as a binary PPM of n x 1 pixels.
std::vector<TRGB> RandomColours(const std::string& ppm, int n) {
  // A fixed seed gives the same colours on every run, so a reported mismatch can be reproduced.
  std::mt19937 rng(2024);
  std::vector<TRGB> colours(static_cast<size_t>(n));
  std::vector<uint8_t> file;
  // For n = 1000 the header is P6, then 1000 1, then 255: one row of n pixels with 8-bit samples.
  const std::string header = "P6\n" + std::to_string(n) + " 1\n255\n";
  file.assign(header.begin(), header.end());
  for (TRGB& c : colours) {
    // Each channel keeps only the low byte of a 32-bit draw; the file bytes are pushed by field
    // name in r, g, b order.
    c = TRGB{static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng())};
    file.push_back(c.r);
    file.push_back(c.g);
    file.push_back(c.b);
  }
  WriteFile(ppm, file);
  return colours;
}

// The values inside "name(...)" of each pixel line of ImageMagick's txt: output.
std::vector<std::vector<double>> TxtValues(const std::string& text, const std::string& name) {
  std::vector<std::vector<double>> rows;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<double> v;
    const size_t open = line.find(name + "(");
    const size_t paren = line.find('(');
    // The first parenthesis holds the quantum values, name(...) the colour-space values.
    for (size_t start : {paren, open + name.size()}) {
      // A line lacking name( yields an empty row, which the callers' six-value and three-value
      // asserts then reject.
      if (start == std::string::npos || open == std::string::npos) break;
      // Takes the text between this parenthesis and the next closing one; commas become spaces so
      // each number is read by >>, and reading stops at the first token that is not a number.
      std::string inner = line.substr(start + 1, line.find(')', start) - start - 1);
      for (char& ch : inner)
        if (ch == ',') ch = ' ';
      std::istringstream parts(inner);
      double d;
      while (parts >> d) v.push_back(d);
    }
    rows.push_back(v);
  }
  return rows;
}

TEST(ColourInterop, CIELabAndYCbCrAgainstImageMagick) {
  if (!HaveConvert()) GTEST_SKIP() << "ImageMagick is not installed";
  test::TempDir dir;
  const int n = 1000;
  const std::vector<TRGB> colours = RandomColours(dir.file("in.ppm"), n);
  ASSERT_EQ(test::RunCommand("/usr/bin/convert " + dir.file("in.ppm") + " -colorspace Lab -depth 8 txt:" +
                             dir.file("lab.txt")),
            0);
  ASSERT_EQ(test::RunCommand("/usr/bin/convert " + dir.file("in.ppm") + " -colorspace YCbCr -depth 8 txt:" +
                             dir.file("ycc.txt")),
            0);
  const auto lab = TxtValues(ReadText(dir.file("lab.txt")), "cielab");
  const auto ycc = TxtValues(ReadText(dir.file("ycc.txt")), "ycbcr");
  ASSERT_EQ(lab.size(), static_cast<size_t>(n));
  ASSERT_EQ(ycc.size(), static_cast<size_t>(n));
  int bad = 0;
  // bad counts Lab and YCbCr mismatches together, and the loop stops after ten so a wide
  // disagreement does not flood the log.
  for (int i = 0; i < n && bad < 10; ++i) {
    const TRGB c = colours[static_cast<size_t>(i)];
    ASSERT_EQ(lab[static_cast<size_t>(i)].size(), 6u);
    const TCIELab ours = QVRGB2CIELAB(c);
    const auto& im = lab[static_cast<size_t>(i)];  // L byte, a', b' quanta, then L%, a, b
    // L is checked within 1 against the byte in im[0]; a and b within 2 against the colour-space
    // values in im[4] and im[5].
    if (std::abs(ours.l - im[0]) > 1 || std::abs(ours.a - im[4]) > 2 || std::abs(ours.b - im[5]) > 2) {
      ++bad;
      ADD_FAILURE() << "Lab of (" << int(c.r) << "," << int(c.g) << "," << int(c.b) << "): ours " << int(ours.l) << ","
                    << int(ours.a) << "," << int(ours.b) << " ImageMagick " << im[0] << "," << im[4] << "," << im[5];
    }
    int32_t y, cb, cr;
    QVRGB2YCbCr(c, y, cb, cr);
    const auto& iy = ycc[static_cast<size_t>(i)];
    // Only the first three values, the YCbCr quanta, are compared, each within 1.
    ASSERT_GE(iy.size(), 3u);
    if (std::abs(y - iy[0]) > 1 || std::abs(cb - iy[1]) > 1 || std::abs(cr - iy[2]) > 1) {
      ++bad;
      ADD_FAILURE() << "YCbCr of (" << int(c.r) << "," << int(c.g) << "," << int(c.b) << "): ours " << y << "," << cb
                    << "," << cr << " ImageMagick " << iy[0] << "," << iy[1] << "," << iy[2];
    }
  }
}

using test::SaveProfile;

// Runs ImageMagick from one raw file to another with the given options between them.
std::vector<uint8_t> Convert(const test::TempDir& dir, const std::string& in, const std::vector<uint8_t>& bytes,
                             const std::string& options, const std::string& out) {
  WriteFile(dir.file("in.raw"), bytes);
  // The input side reads like -size 81x81 -depth 8 cmyk:in.raw, since raw data needs its size and
  // depth before the prefix; a failing command returns an empty vector.
  if (test::RunCommand("/usr/bin/convert " + in + ":" + dir.file("in.raw") + " " + options + " -depth 8 " + out + ":" +
                       dir.file("out.raw")) != 0)
    return {};
  return ReadFile(dir.file("out.raw"));
}

TEST(ColourInterop, CMYKProfilePathAgainstImageMagick) {
  if (!HaveConvert()) GTEST_SKIP() << "ImageMagick is not installed";
  test::ScopedColourSettings keep;
  QVGlobalSettings().UseCMYKProfile = true;
  ASSERT_TRUE(InitCMYKConversion());
  test::TempDir dir;
  TQVICC cmyk;
  ASSERT_TRUE(cmyk.Assign_CMYKProfile());
  // ImageMagick gets the bytes of the profile Assign_CMYKProfile loads, and an sRGB profile saved
  // as version 2.1, as its source and target.
  WriteFile(dir.file("cmyk.icc"), cmyk.Raw());
  WriteFile(dir.file("srgb.icc"), SaveProfile(cmsCreate_sRGBProfile(), 2.1));

  // CMYK to RGB on a 9^4 chart; ImageMagick's raw CMYK is ink (255 - our stored byte).
  const uint8_t levels[9] = {0, 32, 64, 96, 128, 160, 192, 224, 255};
  // 9^4 = 6561 entries fill exactly 81 x 81 pixels, hence the -size given to ImageMagick.
  std::vector<TCMYK> chart;
  std::vector<uint8_t> ink;
  for (uint8_t c : levels)
    for (uint8_t m : levels)
      for (uint8_t y : levels)
        for (uint8_t k : levels) {
          chart.push_back(TCMYK{c, m, y, k});
          // Ink is written in c, m, y, k order; a stored 32 becomes ink 223 and a stored 0 full
          // ink 255.
          for (uint8_t v : {c, m, y, k}) ink.push_back(static_cast<uint8_t>(255 - v));
        }
  const std::string cmykToRGB = "-intent Perceptual -profile " + dir.file("cmyk.icc") + " -profile " + dir.file("srgb.icc");
  const std::vector<uint8_t> im = Convert(dir, "-size 81x81 -depth 8 cmyk", ink, cmykToRGB, "rgb");
  ASSERT_EQ(im.size(), chart.size() * 3);
  std::vector<TRGB> ours(chart.size());
  QVCMYK2RGBROW(chart.data(), ours.data(), static_cast<int32_t>(chart.size()));
  int worst = 0;
  for (size_t i = 0; i < chart.size(); ++i) {
    // worst is the largest absolute channel difference over the whole chart; up to 2 levels are
    // allowed.
    worst = std::max({worst, std::abs(ours[i].r - im[3 * i]), std::abs(ours[i].g - im[3 * i + 1]),
                      std::abs(ours[i].b - im[3 * i + 2])});
  }
  EXPECT_LE(worst, 2) << "CMYK to RGB";

  // RGB to CMYK on a 9^3 grid.
  std::vector<TRGB> grid;
  // 9^3 = 729 entries fill exactly 27 x 27 pixels.
  std::vector<uint8_t> rgbBytes;
  for (uint8_t r : levels)
    for (uint8_t g : levels)
      for (uint8_t b : levels) {
        // With the blue, green, red initialiser order this entry holds red r, matching the r, g, b
        // bytes written for ImageMagick.
        grid.push_back(TRGB{b, g, r});
        rgbBytes.insert(rgbBytes.end(), {r, g, b});
      }
  const std::string rgbToCMYK = "-intent Perceptual -profile " + dir.file("srgb.icc") + " -profile " + dir.file("cmyk.icc");
  const std::vector<uint8_t> imInk = Convert(dir, "-size 27x27 -depth 8 rgb", rgbBytes, rgbToCMYK, "cmyk");
  ASSERT_EQ(imInk.size(), grid.size() * 4);
  std::vector<TCMYK> oursCMYK(grid.size());
  QVRGB2CMYKROW(grid.data(), oursCMYK.data(), static_cast<int32_t>(grid.size()));
  worst = 0;
  for (size_t i = 0; i < grid.size(); ++i) {
    // The four channels are read as consecutive bytes from c, in the c, m, y, k order of the TCMYK
    // initialiser, and each becomes ink as 255 minus the byte before comparing.
    const uint8_t* o = &oursCMYK[i].c;
    for (int ch = 0; ch < 4; ++ch) worst = std::max(worst, std::abs((255 - o[ch]) - imInk[4 * i + static_cast<size_t>(ch)]));
  }
  EXPECT_LE(worst, 2) << "RGB to CMYK";
}

// Strips trailing spaces, carriage returns and newlines only; leading blanks stay.
std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

TEST(ColourInterop, ProfileTextsAgainstExiftool) {
  if (!test::HaveProgram("exiftool")) GTEST_SKIP() << "exiftool is not installed";
  test::TempDir dir;
  std::map<std::string, std::vector<uint8_t>> profiles;
  {
    TQVICC p;
    p.Assign_AdobeRGB1998();
    // The map gets a copy of the bytes after each Assign, so reusing p for the CMYK profile leaves
    // the RGB entry intact.
    profiles["builtin-rgb.icc"] = p.Raw();
    p.Assign_CMYKProfile();
    profiles["builtin-cmyk.icc"] = p.Raw();
  }
  profiles["lcms-srgb-v2.icc"] = SaveProfile(cmsCreate_sRGBProfile(), 2.1);
  profiles["lcms-lab-v2.icc"] = SaveProfile(cmsCreateLab2Profile(nullptr), 2.1);
  cmsToneCurve* gamma = cmsBuildGamma(nullptr, 2.2);
  profiles["lcms-gray-v2.icc"] = SaveProfile(cmsCreateGrayProfile(cmsD50_xyY(), gamma), 2.1);
  cmsFreeToneCurve(gamma);
  // The map runs in name order, and SCOPED_TRACE tags each failure with the profile's file name.
  for (const auto& [name, bytes] : profiles) {
    SCOPED_TRACE(name);
    const std::string file = dir.file(name);
    WriteFile(file, bytes);
    // -s prints tag names instead of descriptions, so each line reads as a tag name, padding, a
    // colon and the value.
    ASSERT_EQ(test::RunCommand("exiftool -s -ProfileDescription -ProfileCopyright -ColorSpaceData "
                               "-ProfileConnectionSpace " +
                               file + " > " + file + ".txt"),
              0);
    std::map<std::string, std::string> tags;
    std::istringstream in(ReadText(file + ".txt"));
    std::string line;
    while (std::getline(in, line)) {
      // The split is at the first colon-space; a key padded with spaces after the tag name is
      // trimmed to the bare name.
      const size_t colon = line.find(": ");
      if (colon == std::string::npos) continue;
      tags[Trim(line.substr(0, colon))] = Trim(line.substr(colon + 2));
    }
    TQVICC p;
    p.LoadFromBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    EXPECT_TRUE(p.IsValid());
    EXPECT_FALSE(p.Description().empty());
    // operator[] yields an empty string for a tag exiftool did not print, so a missing tag fails
    // against any non-empty text of ours.
    EXPECT_EQ(Trim(p.Description()), tags["ProfileDescription"]);
    EXPECT_EQ(Trim(p.Copyright()), tags["ProfileCopyright"]);
    EXPECT_EQ(Trim(p.InputColorSpace()), tags["ColorSpaceData"]);
    EXPECT_EQ(Trim(p.OutputColorSpace()), tags["ProfileConnectionSpace"]);
  }
}

}  // namespace
