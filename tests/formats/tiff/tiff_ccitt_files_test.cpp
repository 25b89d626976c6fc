// Facsimile pages through whole TIFF files: libtiff's, Pillow's and fax2tiff's files read by
// us equal libtiff's own decoding; our files are read by libtiff (tiffcp, tiffinfo -D),
// ImageMagick and Pillow with the pixels we wrote.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "formats/tiff/tiff_test_util.h"
#include "support/small_fs.h"

namespace quarvel::test {
namespace {

bool HaveTools() {
  return HaveProgram("tiffcp") && HaveProgram("tiffinfo") && HaveProgram("/usr/bin/convert") &&
         HaveProgram("/usr/bin/python3");
}

Bytes ReadAll(const std::string& file) {
  Bytes b;
  FILE* f = std::fopen(file.c_str(), "rb");
  if (!f) return b;
  uint8_t buf[65536];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) b.insert(b.end(), buf, buf + n);
  std::fclose(f);
  return b;
}
// Writes the bytes as a binary file; mode "wb" replaces whatever the file held before.
void WriteAll(const std::string& file, const Bytes& b) {
  FILE* f = std::fopen(file.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(b.data(), 1, b.size(), f);
  std::fclose(f);
}

// A page as qv1g rows (1 = white), width + 7 / 8 bytes a row, padding bits cleared.
struct Rows {
  int32_t width = 0, height = 0;
  std::vector<uint8_t> bits;
  // Rounds the width up to whole bytes: width 9 needs 2 bytes, width 8 needs 1.
  int32_t RowBytes() const { return (width + 7) / 8; }
  // Pixels are packed most significant bit first: x = 9 reads byte 1 of the row, shifted right by
  // 7 - 1 = 6.
  bool White(int32_t x, int32_t y) const { return (bits[y * RowBytes() + x / 8] >> (7 - x % 8)) & 1; }
};
// Returns an empty string when the pages match, so tests compare the result with "". A size
// mismatch is reported before any pixel. Pixels are scanned row by row, and only x below the width
// is compared, so padding bits never count.
std::string FirstDifference(const Rows& a, const Rows& b) {
  if (a.width != b.width || a.height != b.height)
    return "size " + std::to_string(a.width) + " x " + std::to_string(a.height) + " against " +
           std::to_string(b.width) + " x " + std::to_string(b.height);
  for (int32_t y = 0; y < a.height; ++y)
    for (int32_t x = 0; x < a.width; ++x)
      if (a.White(x, y) != b.White(x, y)) return "pixel (" + std::to_string(x) + ", " + std::to_string(y) + ")";
  return {};
}

// libtiff's full decode, as displayed (1 = white), whatever the photometric.
bool LibtiffRows(const std::string& file, Rows& out) {
  // With both handlers cleared libtiff prints nothing, and failures show only in the return values
  // checked below.
  TIFFSetErrorHandler(nullptr);
  TIFFSetWarningHandler(nullptr);
  TIFF* t = TIFFOpen(file.c_str(), "r");
  if (!t) return false;
  uint32_t w = 0, h = 0;
  // Stays 1 (min-is-black) when the tag is absent, so the bytes are then kept as libtiff returns
  // them.
  uint16_t photometric = 1;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
  TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric);
  out.width = static_cast<int32_t>(w);
  out.height = static_cast<int32_t>(h);
  out.bits.assign(static_cast<size_t>(out.RowBytes()) * h, 0);
  bool ok = true;
  // Stops at the first scanline that libtiff fails to read and reports false; the rows after it
  // stay zero.
  for (uint32_t y = 0; y < h && ok; ++y) ok = TIFFReadScanline(t, out.bits.data() + y * out.RowBytes(), y, 0) >= 0;
  TIFFClose(t);
  // In min-is-white 1 means black. Inverting every byte, padding bits too, turns the rows into 1 =
  // white like qv1g.
  if (photometric == PHOTOMETRIC_MINISWHITE)
    for (auto& b : out.bits) b = static_cast<uint8_t>(~b);
  return ok;
}

// Copies exactly RowBytes bytes of each scan line into packed rows, so the result can be compared
// bit by bit with libtiff's rows.
Rows FromBitmap(TQVBitmap& b) {
  Rows r;
  r.width = b.Width();
  r.height = b.Height();
  r.bits.assign(static_cast<size_t>(r.RowBytes()) * r.height, 0);
  for (int32_t y = 0; y < r.height; ++y) std::memcpy(r.bits.data() + y * r.RowBytes(), b.ScanLine(y), r.RowBytes());
  return r;
}

// Our reader's decode of a file, as qv1g rows.
std::string OurRows(const std::string& file, Rows& out) {
  // Goes through the whole-file reader. Success is the empty string, and any other result names
  // the reason.
  auto d = DecodeTiff(ReadAll(file));
  if (d->aborted) return "aborted: " + d->reason;
  if (d->bitmap.PixelFormat() != qv1g) return "not a bilevel bitmap";
  out = FromBitmap(d->bitmap);
  return {};
}

// Each width gets its own two 23-row, 1-bit sources because the file names carry the width.
void MakeSources(const TempDir& dir, int32_t w, std::vector<std::string>& files) {
  const std::string s = std::to_string(w);
  const std::string noise = dir.file("noise" + s + ".tif"), marks = dir.file("marks" + s + ".tif");
  // Mid-gray with random noise, made monochrome, gives a dense, irregular page of short runs.
  ASSERT_EQ(RunCommand("/usr/bin/convert -size " + s + "x23 xc:gray50 +noise Random -monochrome -depth 1 " + noise), 0);
  // A mostly white page with a few marks and an all-black row.
  ASSERT_EQ(RunCommand("/usr/bin/convert -size " + s + "x23 xc:white -fill black -draw 'line 0,0 " + s +
                       ",22' -draw 'line 0,6 " + s + ",6' -draw 'rectangle " + std::to_string(w / 3) + ",12 " +
                       std::to_string(w / 2) + ",15' -monochrome -depth 1 " + marks),
            0);
  files.push_back(noise);
  files.push_back(marks);
}

TEST(TiffCcittFiles, OtherWritersFilesDecodeToLibtiffsPixels) {
  if (!HaveTools()) GTEST_SKIP() << "tiffcp, tiffinfo, convert or python3 missing";
  TempDir dir;
  // There are 14 tiffcp recodings: G3 1-D and 2-D with and without fill bits, G4, each also in
  // LSB-first fill order, and some with 7 rows per strip.
  const char* variants[] = {"-c g3",     "-c g3:1d:fill",      "-c g3:2d",           "-c g3:2d:fill",
                            "-c g4",     "-c g3 -f lsb2msb",   "-c g3:1d:fill -f lsb2msb",
                            "-c g3:2d -f lsb2msb", "-c g3:2d:fill -f lsb2msb", "-c g4 -f lsb2msb",
                            "-c g3 -r 7", "-c g3:2d:fill -r 7", "-c g4 -r 7",  "-c g4 -f lsb2msb -r 7"};
  // Counts every file compared, so a loop that silently does nothing shows up in the final check.
  int32_t checked = 0;
  // Widths sit around byte edges (1, 7, 8, 9), plus an odd width, the standard fax width, and
  // 2600, which is past the largest 2560 make-up code.
  for (int32_t w : {1, 7, 8, 9, 37, 1728, 2600}) {
    std::vector<std::string> sources;
    MakeSources(dir, w, sources);
    for (const std::string& src : sources) {
      std::vector<std::string> files;
      for (const char* v : variants) {
        // The names v0 to v13 are reused for each source and overwrite the previous files.
        const std::string f = dir.file("v" + std::to_string(files.size()) + ".tif");
        ASSERT_EQ(RunCommand(std::string("tiffcp ") + v + " " + src + " " + f), 0) << v;
        files.push_back(f);
      }
      // Compression 2, and Pillow's own G3 and G4, from Pillow (through its libtiff).
      const std::string mh = dir.file("pil-mh.tif"), p3 = dir.file("pil-g3.tif"), p4 = dir.file("pil-g4.tif");
      ASSERT_EQ(RunCommand("/usr/bin/python3 -c \"from PIL import Image; im = Image.open('" + src +
                           "').convert('1'); im.save('" + mh + "', compression='tiff_ccitt'); im.save('" + p3 +
                           "', compression='group3'); im.save('" + p4 + "', compression='group4')\""),
                0);
      files.insert(files.end(), {mh, p3, p4});
      for (const std::string& f : files) {
        SCOPED_TRACE(f + " from " + src);
        Rows theirs, ours;
        // libtiff's own decode is the reference, and our reader must match it pixel for pixel.
        ASSERT_TRUE(LibtiffRows(f, theirs));
        ASSERT_EQ(OurRows(f, ours), "");
        EXPECT_EQ(FirstDifference(ours, theirs), "");
        ++checked;
      }
    }
  }
  // 7 widths times 2 sources times (14 tiffcp variants + 3 Pillow files) = 238.
  EXPECT_EQ(checked, 7 * 2 * 17);
  // Pillow's compression 2 really is 2.
  ASSERT_NE(CaptureOutput("tiffinfo " + dir.file("pil-mh.tif") + " 2>&1").find("Compression Scheme: CCITT RLE"),
            std::string::npos);
}

// Our strips through fax2tiff into its own files, read back by us.
TEST(TiffCcittFiles, Fax2tiffFilesDecodeToLibtiffsPixels) {
  if (!HaveTools() || !HaveProgram("fax2tiff")) GTEST_SKIP();
  TempDir dir;
  std::mt19937 rng(5);
  for (const char* mode : {"-1", "-2", "-4"})
    for (int32_t w : {37, 1728}) {
      SCOPED_TRACE(std::string(mode) + " width " + std::to_string(w));
      TQVBitmap b(w, 19, qv1g);
      for (int32_t y = 0; y < 19; ++y)
        for (int32_t i = 0; i < (w + 7) / 8; ++i) b.ScanLine(y)[i] = static_cast<uint8_t>(rng() | rng());
      TIOParams params;
      params.SetBitsPerSample(1);
      params.SetSamplesPerPixel(1);
      // The mode's second character picks the coding: '4' gives G4, '2' gives 2-D G3, anything
      // else 1-D G3.
      params.SetTIFF_Compression(mode[1] == '4' ? ioTIFF_G4FAX : mode[1] == '2' ? ioTIFF_G3FAX2D : ioTIFF_G3FAX1D);
      const Saved s = Save(b, params);
      ASSERT_FALSE(s.aborted) << s.reason;
      // The one strip's bytes, as libtiff reads them raw.
      const std::string ours = dir.file("ours.tif"), raw = dir.file("strip.raw"), fax = dir.file("fax.tif");
      WriteAll(ours, s.bytes);
      TIFF* t = TIFFOpen(ours.c_str(), "r");
      ASSERT_NE(t, nullptr);
      ASSERT_EQ(TIFFNumberOfStrips(t), 1u);
      // Takes the strip's coded bytes undecoded, so fax2tiff sees only the code stream and none of
      // our tags.
      Bytes strip(static_cast<size_t>(TIFFRawStripSize(t, 0)));
      TIFFReadRawStrip(t, 0, strip.data(), static_cast<tmsize_t>(strip.size()));
      TIFFClose(t);
      WriteAll(raw, strip);
      // -M declares the input most-significant-bit first and -X gives the row width; fax2tiff must
      // work out the row count itself.
      ASSERT_EQ(RunCommand(std::string("fax2tiff ") + mode + " -M -X " + std::to_string(w) + " -o " + fax + " " + raw +
                           " 2>/dev/null"),
                0);
      Rows theirs, mine;
      ASSERT_TRUE(LibtiffRows(fax, theirs));
      ASSERT_EQ(OurRows(fax, mine), "");
      EXPECT_EQ(FirstDifference(mine, theirs), "");
      // fax2tiff's first 19 rows are the page we wrote.
      Rows src = FromBitmap(b);
      // Cutting fax2tiff's page to 19 rows drops any extra rows it counts past the data we wrote.
      theirs.height = 19;
      theirs.bits.resize(static_cast<size_t>(theirs.RowBytes()) * 19);
      for (int32_t y = 0; y < 19; ++y)
        if (w & 7) {
          // Sets the padding bits of each row's last byte white in both pages: for w = 37, 0xFF >>
          // 5 = 0x07 sets its low 3 bits.
          theirs.bits[y * theirs.RowBytes() + theirs.RowBytes() - 1] |= static_cast<uint8_t>(0xFF >> (w & 7));
          src.bits[y * src.RowBytes() + src.RowBytes() - 1] |= static_cast<uint8_t>(0xFF >> (w & 7));
        }
      EXPECT_EQ(FirstDifference(theirs, src), "");
    }
}

// Every compression and fill order at widths around byte and run-code limits: tiffcp -c none takes our file,
// tiffinfo -D has nothing to say, libtiff, ImageMagick and Pillow see our pixels.
TEST(TiffCcittFiles, OurFilesReadElsewhere) {
  if (!HaveTools()) GTEST_SKIP();
  TempDir dir;
  std::mt19937 rng(9);
  // Holds the compression passed to the writer, the expected Compression tag value, and the
  // expected T4Options value, or -1 where T4Options is not expected.
  struct Comp {
    uint8_t params;
    int tag;
    int t4;
  };
  const Comp comps[] = {{ioTIFF_CCITT1D, 2, -1}, {ioTIFF_G3FAX1D, 3, 0}, {ioTIFF_G3FAX2D, 3, 1}, {ioTIFF_G4FAX, 4, -1}};
  for (int32_t w : {1, 7, 8, 9, 37, 1728, 2600})
    for (const Comp& c : comps)
      for (int32_t fill : {1, 2}) {
        SCOPED_TRACE("compression " + std::to_string(c.tag) + " t4 " + std::to_string(c.t4) + " fill order " +
                     std::to_string(fill) + " width " + std::to_string(w));
        const int32_t h = 21;
        TQVBitmap b(w, h, qv1g);
        for (int32_t y = 0; y < h; ++y)
          for (int32_t i = 0; i < (w + 7) / 8; ++i) {
            uint8_t v = static_cast<uint8_t>(rng());
            // Rows cycle through five kinds by y % 5: random, all black, all white, alternating,
            // and random with the low nibble forced white.
            if (y % 5 == 1) v = 0;           // all black
            if (y % 5 == 2) v = 0xFF;        // all white
            // Alternating, starting white: libtiff 4.5 cannot read its own 1-D coding of a
            // 1728-pixel row alternating from black (a run array one entry short).
            if (y % 5 == 3) v = 0xAA;
            if (y % 5 == 4) v |= 0x0F;       // long white runs
            b.ScanLine(y)[i] = v;
          }
        // Clears the bits past the width so the source matches decoded rows: for w = 37, 0xFF << 3
        // keeps 0xF8, the 5 real pixels.
        if (w & 7)
          for (int32_t y = 0; y < h; ++y) b.ScanLine(y)[(w + 7) / 8 - 1] &= static_cast<uint8_t>(0xFF << (8 - (w & 7)));
        TIOParams params;
        params.SetBitsPerSample(1);
        params.SetSamplesPerPixel(1);
        params.SetTIFF_Compression(c.params);
        params.SetTIFF_FillOrder(fill);
        // Only width 1728 asks for several strips, so strip boundaries are covered at least once
        // per coding and fill order.
        if (w == 1728) params.SetTIFF_StripCount(3);  // several strips
        const Saved s = Save(b, params);
        ASSERT_FALSE(s.aborted) << s.reason;
        // Tag numbers: 259 Compression, 262 Photometric (0 = min-is-white), 266 FillOrder, 284
        // PlanarConfiguration, 327 CleanFaxData, 292 T4Options and 293 T6Options.
        Tags tags(s.bytes);
        EXPECT_EQ(tags.Int(259), c.tag);
        EXPECT_EQ(tags.Int(262), 0);
        EXPECT_EQ(tags.Int(266), fill);
        EXPECT_EQ(tags.Int(284), 1);
        EXPECT_EQ(tags.Int(327), 0);
        if (c.t4 >= 0) {
          EXPECT_EQ(tags.Int(292), c.t4);
        } else {
          // Without a T4 option value, the test expects a count of -1 for tag 292.
          EXPECT_EQ(tags.Count(292), -1);
        }
        if (c.tag == 4) {
          EXPECT_EQ(tags.Int(293), 0);
        } else {
          EXPECT_EQ(tags.Count(293), -1);
        }
        const std::string file = dir.file("ours.tif");
        WriteAll(file, s.bytes);
        const Rows src = FromBitmap(b);
        Rows libtiff, back;
        // When tiffcp fails, it is rerun with its errors captured, together with tiffinfo's view
        // of the file.
        ASSERT_EQ(RunCommand("tiffcp -c none " + file + " " + dir.file("plain.tif") + " 2>/dev/null"), 0)
            << CaptureOutput("tiffcp -c none " + file + " " + dir.file("plain.tif") + " 2>&1; tiffinfo " + file);
        // Only stderr reaches the capture ("2>&1 >/dev/null" sends stdout away), so any warning or
        // error from tiffinfo -D fails the test.
        const std::string info = CaptureOutput("tiffinfo -D " + file + " 2>&1 >/dev/null");
        EXPECT_EQ(info, "") << info;
        ASSERT_TRUE(LibtiffRows(file, libtiff));
        EXPECT_EQ(FirstDifference(libtiff, src), "");
        ASSERT_EQ(OurRows(file, back), "");
        EXPECT_EQ(FirstDifference(back, src), "");
        // ImageMagick and Pillow run only for widths 37 and 1728, which keeps the external reader
        // calls few.
        if (w != 37 && w != 1728) continue;
        // ImageMagick: PBM rows, 1 = black.
        Rows im = src;
        const std::string pbm = dir.file("im.pbm");
        ASSERT_EQ(RunCommand("/usr/bin/convert " + file + " " + pbm), 0);
        const Bytes p = ReadAll(pbm);
        // A binary PBM starts with "P4" and a newline, then "w h" and a newline, then packed rows.
        // The pixel data is the last bits.size() bytes, so the header text lies between offset 3
        // and that start: for 37 x 21, "37 21\n" before 105 pixel bytes.
        const std::string head = std::to_string(w) + " " + std::to_string(h) + "\n";
        ASSERT_GT(p.size(), im.bits.size());
        const size_t at = p.size() - im.bits.size();
        EXPECT_EQ(std::string(p.begin() + 3, p.begin() + static_cast<std::ptrdiff_t>(at)), head);
        // PBM stores 1 = black, so every byte is inverted to get 1 = white.
        for (size_t i = 0; i < im.bits.size(); ++i) im.bits[i] = static_cast<uint8_t>(~p[at + i]);
        EXPECT_EQ(FirstDifference(im, src), "") << "ImageMagick";
        // Pillow: mode 1 bytes, 1 = white.
        const std::string raw = dir.file("pil.raw");
        ASSERT_EQ(RunCommand("/usr/bin/python3 -c \"from PIL import Image; open('" + raw + "', 'wb').write(Image.open('" +
                             file + "').convert('1').tobytes())\""),
                  0);
        Rows pil = src;
        // Pillow's mode "1" bytes pack each row to a byte boundary, most significant bit first
        // with 1 = white, which is the same layout as Rows.
        pil.bits = ReadAll(raw);
        ASSERT_EQ(pil.bits.size(), src.bits.size());
        EXPECT_EQ(FirstDifference(pil, src), "") << "Pillow";
      }
}

}  // namespace
}  // namespace quarvel::test
