// String access by property name: names, synonyms, read-only names and malformed values.
#include <gtest/gtest.h>

#include <limits>

#include "io/io_params.h"
#include "io_params_fixtures.h"

namespace quarvel {
namespace {

using test::FakeController;
using test::ScopedFakeRegistry;

// Each row writes one property as text and reads back a name that may differ from the written one,
// so one row can check name matching, value parsing, synonyms or a derived value. A null name
// skips the write, so the row reads the default.
struct TextCase {
  const char* name;
  const char* value;  // set; nullptr: only read
  const char* readName;
  const char* expected;
};

TEST(IOParamsText, SetAndGetTable) {
  // Worked rows for derived values: an x resolution of 299.7 reads back through DPIX as 299, so it
  // is truncated toward zero. 1e300 reads as 2147483647 and -inf as -2147483648, so it saturates,
  // and nan reads as 0. A latitude of -33.5 gives the reference "S". A longitude of 151.25 gives
  // 15 minutes, since 0.25 degrees times 60 is 15.
  const TextCase cases[] = {
      // names are matched after removing control characters and upper-casing
      {nullptr, nullptr, "tiff_compressionstr", "UNCOMPRESSED"},
      {"\tjpeg_quality", "55", "JPEG_QUALITY", "55"},
      {"JPEG_\x7FQUALITY\n", "56", "jpeg_quality", "56"},
      {" JPEG_QUALITY", "57", "JPEG_QUALITY", "80"},  // a space is part of the name: unknown
      {"JPEG_QUALITY ", "58", " JPEG_QUALITY", ""},
      {"NO_SUCH_NAME", "1", "NO_SUCH_NAME", ""},
      // integers: sign and digits after trimming; anything else, or more than 32 bits, is 0
      {"JPEG_QUALITY", "abc", "JPEG_QUALITY", "0"},
      {"JPEG_QUALITY", "  42 ", "JPEG_QUALITY", "42"},
      {"JPEG_QUALITY", "+7", "JPEG_QUALITY", "7"},
      {"JPEG_QUALITY", "-2147483648", "JPEG_QUALITY", "-2147483648"},
      {"JPEG_QUALITY", "2147483648", "JPEG_QUALITY", "0"},
      {"JPEG_QUALITY", "99999999999999999999", "JPEG_QUALITY", "0"},
      {"JPEG_QUALITY", "12.5", "JPEG_QUALITY", "0"},
      {"JPEG_QUALITY", "0x10", "JPEG_QUALITY", "0"},
      {"JPEG_QUALITY", "", "JPEG_QUALITY", "0"},
      {"JPEG_QUALITY", "- 5", "JPEG_QUALITY", "0"},
      // enumeration bytes: 0..255 accepted, anything beyond changes nothing
      {"TIFF_COMPRESSION", "200", "TIFF_COMPRESSIONSTR", "UNKNOWN"},
      {"TIFF_COMPRESSION", "300", "TIFF_COMPRESSION", "0"},
      {"TIFF_COMPRESSION", "-1", "TIFF_COMPRESSION", "0"},
      {"TIFF_COMPRESSION", "7", "TIFF_COMPRESSIONSTR", "JPEG"},
      {"TIFF_PHOTOMETINTEPRET", "5", "TIFF_PHOTOMETINTEPRETSTR", "CMYK"},
      {"TIFF_PHOTOMETINTEPRET", "8", "TIFF_PHOTOMETINTEPRETSTR", "UNKNOWN"},
      {"BMP_VERSION", "9", "BMP_VERSION", "9"},
      // booleans
      {"GIF_INTERLACED", "true", "GIF_INTERLACED", "1"},
      {"GIF_INTERLACED", "t", "GIF_INTERLACED", "1"},
      {"GIF_INTERLACED", "yes", "GIF_INTERLACED", "0"},
      {"GIF_INTERLACED", " 1", "GIF_INTERLACED", "0"},
      {"GIF_TRANSPARENT", "1", "GIF_TRANSPARENT", "1"},
      // doubles: shortest text with '.', parsed whatever the locale
      {"TGA_GAMMA", "1.8", "TGA_GAMMA", "1.8"},
      {"TGA_GAMMA", " 0.1 ", "TGA_GAMMA", "0.1"},
      {"TGA_GAMMA", "1,5", "TGA_GAMMA", "0"},
      {"TGA_GAMMA", "2e3", "TGA_GAMMA", "2000"},
      {"TGA_GAMMA", "+0.5", "TGA_GAMMA", "0.5"},
      {"TGA_GAMMA", "1e999", "TGA_GAMMA", "0"},
      {"TGA_GAMMA", "x", "TGA_GAMMA", "0"},
      // colours: "R, G, B", stored blue-green-red
      {"GIF_BACKGROUND", "255,0,0", "GIF_BACKGROUND", "255, 0, 0"},
      {"GIF_BACKGROUND", " 1 , 2 ", "GIF_BACKGROUND", "1, 2, 0"},
      {"GIF_BACKGROUND", "9", "GIF_BACKGROUND", "9, 0, 0"},
      {"GIF_BACKGROUND", "1,2,3,4", "GIF_BACKGROUND", "0, 0, 0"},
      {"GIF_BACKGROUND", "1,x,3", "GIF_BACKGROUND", "0, 0, 0"},
      {"GIF_BACKGROUND", "256,0,0", "GIF_BACKGROUND", "0, 0, 0"},
      {"ICO_BACKGROUND", "", "ICO_BACKGROUND", "0, 0, 0"},
      // strings as they are
      {"PS_TITLE", "  spaced  ", "PS_TITLE", "  spaced  "},
      // synonyms
      {"JPEG_ORIGINALWIDTH", "640", "ORIGINALWIDTH", "640"},
      {"ORIGINALHEIGHT", "480", "JPEG_ORIGINALHEIGHT", "480"},
      {"EXIF_HASEXIF", "1", "EXIF_HASEXIF", "1"},
      // read-only names change nothing
      {"FILENAME", "x.tif", "FILENAME", ""},
      {"FILETYPE", "1", "FILETYPE", "0"},
      {"COLORMAPCOUNT", "5", "COLORMAPCOUNT", "0"},
      {"TIFF_COMPRESSIONSTR", "JPEG", "TIFF_COMPRESSION", "0"},
      {"TIFF_IMAGECOUNT", "4", "IMAGECOUNT", "0"},
      {"GIF_IMAGECOUNT", "4", "GIF_IMAGECOUNT", "0"},
      {"PSD_HASPREMULTIPLIEDALPHA", "1", "PSD_HASPREMULTIPLIEDALPHA", "0"},
      {"RAW_QUICKINTERPOLATE", "0", "RAW_QUICKINTERPOLATE", "1"},
      {"RAW_HALFSIZE", "1", "RAW_HALFSIZE", "0"},
      {"RAW_AUTOADJUSTCOLORS", "1", "RAW_AUTOADJUSTCOLORS", "0"},
      // array entries and derived values
      {"EXIF_ISOSPEEDRATINGS1", "400", "EXIF_ISOSPEEDRATINGS1", "400"},
      {"EXIF_WHITEPOINT0", "0.3127", "EXIF_WHITEPOINT0", "0.3127"},
      {"EXIF_YCBCRCOEFFICIENTS2", "0.114", "EXIF_YCBCRCOEFFICIENTS2", "0.114"},
      {"EXIF_GPSLATITUDE", "-33.5", "EXIF_GPSLATITUDEREF", "S"},
      {"EXIF_GPSLONGITUDE", "151.25", "EXIF_GPSLONGITUDEMINUTES", "15"},
      {"EXIF_XRESOLUTION", "299.7", "DPIX", "299"},
      {"DPIY", "72", "EXIF_YRESOLUTION", "72"},
      {"EXIF_XRESOLUTION", "1e300", "DPIX", "2147483647"},
      {"EXIF_XRESOLUTION", "nan", "DPIX", "0"},
      {"EXIF_XRESOLUTION", "-inf", "DPIX", "-2147483648"},
      {"EXIF_FNUMBER", "2.8", "EXIF_FNUMBER", "2.8"},
      {"TIFF_ORIENTATION", "6", "EXIF_ORIENTATION", "6"},
      {"GETTHUMBNAIL", "1", "JPEG_GETEXIFTHUMBNAIL", "1"},
      {"XMP_INFO", "<a>1</a>", "XMP_INFO", "<a>1</a>"},
      {"ABORTING", "1", "ABORTING", ""},  // not attached to a controller
  };
  // A fresh object per row keeps rows independent. Rejected writes such as "300" for
  // TIFF_COMPRESSION are expected to read the default 0, which holds only because no earlier row's
  // value survives.
  for (const TextCase& c : cases) {
    TIOParams p;
    if (c.name) p.SetProperty(c.name, c.value);
    // Null name or value pointers are printed as empty text, because streaming a null char pointer
    // is undefined behaviour.
    EXPECT_EQ(p.GetProperty(c.readName), c.expected) << (c.name ? c.name : "") << " = " << (c.value ? c.value : "");
  }
}

// Colour map entries are addressed by a decimal index after the name. Any malformed or
// out-of-range index must read as empty, and a write to it must leave the map untouched.
TEST(IOParamsText, ColorMapItemChecksItsIndex) {
  TIOParams p;
  // Entries are stored blue, green, red, while the text form is red, green, blue. So {0, 0, 255}
  // reads as "255, 0, 0".
  p.SetColorMap({TRGB{0, 0, 255}, TRGB{10, 20, 30}});
  EXPECT_EQ(p.GetProperty("COLORMAPITEM0"), "255, 0, 0");  // pure red
  EXPECT_EQ(p.GetProperty("colormapitem1"), "30, 20, 10");
  // Leading zeros in the index are accepted: "001" selects entry 1.
  EXPECT_EQ(p.GetProperty("COLORMAPITEM001"), "30, 20, 10");
  EXPECT_EQ(p.GetProperty("COLORMAPCOUNT"), "2");
  // The bad names cover a missing index, a sign, index 2 in a two-entry map, values beyond 32
  // bits, trailing characters, a leading plus, an embedded space and a non-digit suffix.
  for (const char* bad : {"COLORMAPITEM", "COLORMAPITEM-1", "COLORMAPITEM2", "COLORMAPITEM99999999999",
                          "COLORMAPITEM99999999999999999999999", "COLORMAPITEM1x", "COLORMAPITEM+1",
                          "COLORMAPITEM 1", "COLORMAPITEMS"}) {
    EXPECT_EQ(p.GetProperty(bad), "") << bad;
    // These writes must be silently ignored. The checks after the loop prove that neither the
    // count nor any entry changed.
    p.SetProperty(bad, "1, 2, 3");
  }
  EXPECT_EQ(p.ColorMapCount(), 2);
  EXPECT_EQ(p.ColorMap()[0], (TRGB{0, 0, 255}));
  EXPECT_EQ(p.ColorMap()[1], (TRGB{10, 20, 30}));
  // The text "1, 2, 3" is red 1, green 2, blue 3, so it is stored as TRGB{3, 2, 1}.
  p.SetProperty("COLORMAPITEM1", "1, 2, 3");
  EXPECT_EQ(p.ColorMap()[1], (TRGB{3, 2, 1}));
  // With an empty map, index 0 is already out of range. Reading it gives empty text, and writing
  // it must not grow the map.
  TIOParams empty;
  EXPECT_EQ(empty.GetProperty("COLORMAPITEM0"), "");
  empty.SetProperty("COLORMAPITEM0", "1");
  EXPECT_EQ(empty.ColorMapCount(), 0);
}

// ABORTING is forwarded to the owning controller in both directions. Without an owner, it reads as
// empty text, as in the table's last row.
TEST(IOParamsText, AbortingReachesTheController) {
  FakeController owner;
  TIOParams p(&owner);
  EXPECT_EQ(p.GetProperty("ABORTING"), "0");
  // A lower-case name and the value "TRUE" are both accepted here.
  p.SetProperty("aborting", "TRUE");
  EXPECT_TRUE(owner.fAborting.load());
  EXPECT_EQ(p.GetProperty("ABORTING"), "1");
  p.SetProperty("ABORTING", "0");
  EXPECT_FALSE(owner.fAborting.load());
}

// Each of the 256 byte values is tried for TIFF_COMPRESSION. FILETYPESTR must always start with
// the TIFF description. For values above 10 it must equal that description exactly, so nothing is
// appended for them.
TEST(IOParamsText, FileTypeStrStaysSafeForAnyCompression) {
  ScopedFakeRegistry registry;
  TIOParams p;
  p.SetFileType(ioTIFF);
  for (int32_t v = 0; v < 256; ++v) {
    p.SetProperty("TIFF_COMPRESSION", std::to_string(v));
    const std::string s = p.GetProperty("FILETYPESTR");
    // Calling rfind with start position 0 returns 0 only when the string begins with the prefix,
    // so this is a starts-with test.
    EXPECT_EQ(s.rfind("TIFF Image (TIFF)", 0), 0u) << v;
    if (v > 10) {
      EXPECT_EQ(s, "TIFF Image (TIFF)") << v;
    }
  }
}

// Every name checked in the first loop must be read-only. Writable names such as AVI_FRAMECOUNT,
// and unknown names, must both report false.
TEST(IOParamsText, ReadOnlyNamesAreKnown) {
  for (const char* n : {"FILENAME", "FILETYPESTR", "FILETYPE", "COLORMAPCOUNT", "TIFF_COMPRESSIONSTR",
                        "TIFF_IMAGECOUNT", "TIFF_PHOTOMETINTEPRETSTR", "GIF_IMAGECOUNT", "PSD_HASPREMULTIPLIEDALPHA",
                        "RAW_HALFSIZE", "RAW_QUICKINTERPOLATE", "RAW_USEAUTOWB", "RAW_USECAMERAWB",
                        "RAW_FOURCOLORRGB", "RAW_AUTOADJUSTCOLORS"})
    EXPECT_TRUE(TIOParams::IsReadOnlyProperty(n)) << n;
  int32_t readOnly = 0;
  // The boolean result is added as 0 or 1, which counts the read-only entries in the full name
  // list.
  for (const std::string& n : TIOParams::PropertyNames()) readOnly += TIOParams::IsReadOnlyProperty(n);
  // The count of 15 matches the 15 names checked above. Any read-only name added to the list must
  // therefore also be added to this test.
  EXPECT_EQ(readOnly, 15);
  EXPECT_FALSE(TIOParams::IsReadOnlyProperty("AVI_FRAMECOUNT"));
  EXPECT_FALSE(TIOParams::IsReadOnlyProperty("NO_SUCH_NAME"));
}

// A double written as text and parsed back must compare exactly equal. The values include 0.1, a
// repeating fraction, a tiny negative, the smallest subnormal and the largest finite value.
TEST(IOParamsText, DoublesRoundTripExactly) {
  TIOParams p, q;
  for (double v : {0.1, 1.0 / 3, -1e-300, 123456789.125, 5e-324, std::numeric_limits<double>::max()}) {
    p.SetTGA_AspectRatio(v);
    // The text leaves one object through GetProperty and enters another through SetProperty. Any
    // formatting that drops precision would therefore make the comparison fail.
    q.SetProperty("TGA_ASPECTRATIO", p.GetProperty("TGA_ASPECTRATIO"));
    EXPECT_EQ(q.TGA_AspectRatio(), v);
  }
}

}  // namespace
}  // namespace quarvel
