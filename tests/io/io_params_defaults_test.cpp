// Defaults of a new parameter record, written out by hand from the field tables (not from
// the code's own field table), for a free-standing record and for records attached to a
// controller and to a bitmap.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "image/bitmap.h"
#include "image/icc.h"
#include "io/io_params.h"
#include "io_params_fixtures.h"

namespace quarvel {
namespace {

using test::FakeController;
using test::ScopedFixedClock;

// One row of the defaults table: a property name and the exact text GetProperty must return for it
// on a new record.
struct NameValue {
  const char* name;
  const char* value;
};

// Every name GetProperty knows, in the documented order, with its default text.
const NameValue kDefaults[] = {
    {"FILENAME", ""}, {"FILETYPESTR", ""}, {"FILETYPE", "0"}, {"BITSPERSAMPLE", "8"}, {"SAMPLESPERPIXEL", "3"},
    {"WIDTH", "0"}, {"HEIGHT", "0"}, {"DPIX", "0"}, {"DPIY", "0"}, {"COLORMAPITEM", ""}, {"COLORMAPCOUNT", "0"},
    {"ISNATIVEPIXELFORMAT", "0"}, {"ENABLEADJUSTORIENTATION", "0"}, {"ABORTING", ""},
    {"TIFF_COMPRESSIONSTR", "UNCOMPRESSED"}, {"TIFF_COMPRESSION", "0"}, {"TIFF_IMAGEINDEX", "0"},
    {"TIFF_SUBINDEX", "-1"}, {"TIFF_IMAGECOUNT", "0"}, {"TIFF_JPEGQUALITY", "80"}, {"TIFF_ZIPCOMPRESSION", "1"},
    {"TIFF_STRIPCOUNT", "0"}, {"TIFF_PHOTOMETINTEPRETSTR", "RGB"}, {"TIFF_PHOTOMETINTEPRET", "2"},
    {"TIFF_PLANARCONF", "1"}, {"TIFF_NEWSUBFILETYPE", "0"}, {"TIFF_XPOS", "0"}, {"TIFF_YPOS", "0"},
    {"TIFF_GETTILE", "-1"}, {"TIFF_DOCUMENTNAME", ""}, {"TIFF_IMAGEDESCRIPTION", ""}, {"TIFF_PAGENAME", ""},
    {"TIFF_PAGENUMBER", "-1"}, {"TIFF_PAGECOUNT", "-1"}, {"TIFF_JPEGCOLORSPACE", "2"}, {"TIFF_FILLORDER", "1"},
    {"TIFF_ORIENTATION", "1"}, {"TIFF_ENABLEADJUSTORIENTATION", "0"}, {"TIFF_BYTEORDER", "1"},
    {"DCX_IMAGEINDEX", "0"}, {"AVI_FRAMECOUNT", "0"}, {"AVI_FRAMEDELAYTIME", "0"}, {"GIF_VERSION", "GIF89a"},
    {"GIF_IMAGEINDEX", "0"}, {"GIF_IMAGECOUNT", "0"}, {"GIF_XPOS", "0"}, {"GIF_YPOS", "0"},
    {"GIF_DELAYTIME", "0"}, {"GIF_TRANSPARENT", "0"}, {"GIF_TRANSPCOLOR", "0, 0, 0"}, {"GIF_INTERLACED", "0"},
    {"GIF_WINWIDTH", "0"}, {"GIF_WINHEIGHT", "0"}, {"GIF_BACKGROUND", "0, 0, 0"}, {"GIF_RATIO", "0"},
    {"JPEG_COLORSPACE", "2"}, {"JPEG_QUALITY", "80"}, {"JPEG_DCTMETHOD", "0"}, {"JPEG_OPTIMALHUFFMAN", "0"},
    {"JPEG_SMOOTH", "0"}, {"JPEG_PROGRESSIVE", "0"}, {"JPEG_SCALE_USED", "1"}, {"JPEG_SCALE", "1"},
    {"JPEG_ENABLEADJUSTORIENTATION", "0"}, {"JPEG_GETEXIFTHUMBNAIL", "0"}, {"JPEG_WARNINGTOT", "0"},
    {"JPEG_WARNINGCODE", "0"}, {"JPEG_ORIGINALWIDTH", "0"}, {"JPEG_ORIGINALHEIGHT", "0"},
    {"ORIGINALWIDTH", "0"}, {"ORIGINALHEIGHT", "0"}, {"JPEG_CROMASUBSAMPLING", "1"}, {"PCX_VERSION", "5"},
    {"PCX_COMPRESSION", "1"}, {"BMP_VERSION", "1"}, {"BMP_COMPRESSION", "0"}, {"BMP_HANDLETRANSPARENCY", "0"},
    {"BMPRAW_CHANNELORDER", "0"}, {"BMPRAW_PLANES", "0"}, {"BMPRAW_ROWALIGN", "8"}, {"BMPRAW_HEADERSIZE", "0"},
    {"BMPRAW_DATAFORMAT", "0"}, {"ICO_IMAGEINDEX", "0"}, {"ICO_BACKGROUND", "255, 255, 255"},
    {"CUR_IMAGEINDEX", "0"}, {"CUR_XHOTSPOT", "0"}, {"CUR_YHOTSPOT", "0"}, {"CUR_BACKGROUND", "255, 255, 255"},
    {"PNG_INTERLACED", "0"}, {"PNG_BACKGROUND", "0, 0, 0"}, {"PNG_FILTER", "0"}, {"PNG_COMPRESSION", "5"},
    {"PSD_LOADLAYERS", "0"}, {"PSD_REPLACELAYERS", "1"}, {"PSD_HASPREMULTIPLIEDALPHA", "0"},
    {"HDP_IMAGEQUALITY", "0.9"}, {"HDP_LOSSLESS", "0"}, {"TGA_XPOS", "0"}, {"TGA_YPOS", "0"},
    {"TGA_COMPRESSED", "1"}, {"TGA_DESCRIPTOR", ""}, {"TGA_AUTHOR", ""}, {"TGA_DATE", "45123"},
    {"TGA_IMAGENAME", ""}, {"TGA_BACKGROUND", "0, 0, 0"}, {"TGA_ASPECTRATIO", "1"}, {"TGA_GAMMA", "2.2"},
    {"TGA_GRAYLEVEL", "0"}, {"J2000_COLORSPACE", "1"}, {"J2000_RATE", "0.07"}, {"J2000_SCALABLEBY", "0"},
    {"PS_PAPERWIDTH", "595"}, {"PS_PAPERHEIGHT", "842"}, {"PS_COMPRESSION", "1"}, {"PS_TITLE", "No Title"},
    {"PDF_PAPERWIDTH", "595"}, {"PDF_PAPERHEIGHT", "842"}, {"PDF_COMPRESSION", "2"}, {"PDF_TITLE", ""},
    {"PDF_AUTHOR", ""}, {"PDF_SUBJECT", ""}, {"PDF_KEYWORDS", ""}, {"PDF_CREATOR", ""}, {"PDF_PRODUCER", ""},
    {"EXIF_HASEXIF", "0"}, {"EXIF_IMAGEDESCRIPTION", ""}, {"EXIF_MAKE", ""}, {"EXIF_MODEL", ""},
    {"EXIF_ORIENTATION", "0"}, {"EXIF_XRESOLUTION", "0"}, {"EXIF_YRESOLUTION", "0"},
    {"EXIF_RESOLUTIONUNIT", "0"}, {"EXIF_SOFTWARE", ""}, {"EXIF_DATETIME", ""}, {"EXIF_COPYRIGHT", ""},
    {"EXIF_EXPOSURETIME", "-1"}, {"EXIF_FNUMBER", "-1"}, {"EXIF_EXPOSUREPROGRAM", "-1"},
    {"EXIF_EXIFVERSION", ""}, {"EXIF_DATETIMEORIGINAL", ""}, {"EXIF_DATETIMEDIGITIZED", ""},
    {"EXIF_COMPRESSEDBITSPERPIXEL", "0"}, {"EXIF_SHUTTERSPEEDVALUE", "-1"}, {"EXIF_APERTUREVALUE", "-1"},
    {"EXIF_BRIGHTNESSVALUE", "-1000"}, {"EXIF_EXPOSUREBIASVALUE", "-1000"}, {"EXIF_MAXAPERTUREVALUE", "-1000"},
    {"EXIF_SUBJECTDISTANCE", "-1"}, {"EXIF_METERINGMODE", "-1"}, {"EXIF_LIGHTSOURCE", "-1"},
    {"EXIF_FLASH", "-1"}, {"EXIF_FOCALLENGTH", "-1"}, {"EXIF_SUBSECTIME", ""}, {"EXIF_SUBSECTIMEORIGINAL", ""},
    {"EXIF_SUBSECTIMEDIGITIZED", ""}, {"EXIF_FLASHPIXVERSION", ""}, {"EXIF_COLORSPACE", "-1"},
    {"EXIF_EXIFIMAGEWIDTH", "0"}, {"EXIF_EXIFIMAGEHEIGHT", "0"}, {"EXIF_RELATEDSOUNDFILE", ""},
    {"EXIF_FOCALPLANEXRESOLUTION", "-1"}, {"EXIF_FOCALPLANEYRESOLUTION", "-1"},
    {"EXIF_FOCALPLANERESOLUTIONUNIT", "-1"}, {"EXIF_EXPOSUREINDEX", "-1"}, {"EXIF_SENSINGMETHOD", "-1"},
    {"EXIF_FILESOURCE", "-1"}, {"EXIF_SCENETYPE", "-1"}, {"EXIF_USERCOMMENT", ""}, {"EXIF_USERCOMMENTCODE", ""},
    {"EXIF_EXPOSUREMODE", "-1"}, {"EXIF_WHITEBALANCE", "-1"}, {"EXIF_DIGITALZOOMRATIO", "-1"},
    {"EXIF_FOCALLENGTHIN35MMFILM", "-1"}, {"EXIF_SCENECAPTURETYPE", "-1"}, {"EXIF_GAINCONTROL", "-1"},
    {"EXIF_CONTRAST", "-1"}, {"EXIF_SATURATION", "-1"}, {"EXIF_SHARPNESS", "-1"},
    {"EXIF_SUBJECTDISTANCERANGE", "-1"}, {"EXIF_IMAGEUNIQUEID", ""}, {"EXIF_ARTIST", ""},
    {"EXIF_ISOSPEEDRATINGS0", "0"}, {"EXIF_ISOSPEEDRATINGS1", "0"}, {"EXIF_XPRATING", "-1"},
    {"EXIF_XPTITLE", ""}, {"EXIF_XPCOMMENT", ""}, {"EXIF_XPAUTHOR", ""}, {"EXIF_XPKEYWORDS", ""},
    {"EXIF_XPSUBJECT", ""}, {"EXIF_WHITEPOINT0", "-1"}, {"EXIF_WHITEPOINT1", "-1"},
    {"EXIF_YCBCRCOEFFICIENTS0", "-1"}, {"EXIF_YCBCRCOEFFICIENTS1", "-1"}, {"EXIF_YCBCRCOEFFICIENTS2", "-1"},
    {"EXIF_YCBCRPOSITIONING", "-1"}, {"EXIF_GPSVERSIONID", ""}, {"EXIF_GPSLATITUDE", "0"},
    {"EXIF_GPSLATITUDEREF", ""}, {"EXIF_GPSLATITUDEDEGREES", "0"}, {"EXIF_GPSLATITUDEMINUTES", "0"},
    {"EXIF_GPSLATITUDESECONDS", "0"}, {"EXIF_GPSLONGITUDE", "0"}, {"EXIF_GPSLONGITUDEREF", ""},
    {"EXIF_GPSLONGITUDEDEGREES", "0"}, {"EXIF_GPSLONGITUDEMINUTES", "0"}, {"EXIF_GPSLONGITUDESECONDS", "0"},
    {"EXIF_GPSALTITUDEREF", ""}, {"EXIF_GPSALTITUDE", "0"}, {"EXIF_GPSTIMESTAMPHOUR", "0"},
    {"EXIF_GPSTIMESTAMPMINUTE", "0"}, {"EXIF_GPSTIMESTAMPSECOND", "0"}, {"EXIF_GPSSATELLITES", ""},
    {"EXIF_GPSSTATUS", ""}, {"EXIF_GPSMEASUREMODE", ""}, {"EXIF_GPSDOP", "0"}, {"EXIF_GPSSPEEDREF", ""},
    {"EXIF_GPSSPEED", "0"}, {"EXIF_GPSTRACKREF", ""}, {"EXIF_GPSTRACK", "0"}, {"EXIF_GPSIMGDIRECTIONREF", ""},
    {"EXIF_GPSIMGDIRECTION", "0"}, {"EXIF_GPSMAPDATUM", ""}, {"EXIF_GPSDESTLATITUDEREF", ""},
    {"EXIF_GPSDESTLATITUDEDEGREES", "0"}, {"EXIF_GPSDESTLATITUDEMINUTES", "0"},
    {"EXIF_GPSDESTLATITUDESECONDS", "0"}, {"EXIF_GPSDESTLONGITUDEREF", ""},
    {"EXIF_GPSDESTLONGITUDEDEGREES", "0"}, {"EXIF_GPSDESTLONGITUDEMINUTES", "0"},
    {"EXIF_GPSDESTLONGITUDESECONDS", "0"}, {"EXIF_GPSDESTBEARINGREF", ""}, {"EXIF_GPSDESTBEARING", "0"},
    {"EXIF_GPSDESTDISTANCEREF", ""}, {"EXIF_GPSDESTDISTANCE", "0"}, {"EXIF_GPSDATESTAMP", ""},
    {"EXIF_CAMERAOWNERNAME", ""}, {"EXIF_BODYSERIALNUMBER", ""}, {"EXIF_LENSMAKE", ""}, {"EXIF_LENSMODEL", ""},
    {"EXIF_LENSSERIALNUMBER", ""}, {"EXIF_GAMMA", "-1"}, {"EXIF_SUBJECTLOCATIONX", "-1"},
    {"EXIF_SUBJECTLOCATIONY", "-1"}, {"RAW_HALFSIZE", "0"}, {"RAW_GAMMA", "0.6"}, {"RAW_BRIGHT", "1"},
    {"RAW_REDSCALE", "1"}, {"RAW_BLUESCALE", "1"}, {"RAW_QUICKINTERPOLATE", "1"}, {"RAW_USEAUTOWB", "0"},
    {"RAW_USECAMERAWB", "0"}, {"RAW_FOURCOLORRGB", "0"}, {"RAW_CAMERA", ""}, {"RAW_GETEXIFTHUMBNAIL", "0"},
    {"RAW_AUTOADJUSTCOLORS", "0"}, {"RAW_EXTRAPARAMS", ""}, {"MEDIAFILE_FRAMECOUNT", "0"},
    {"MEDIAFILE_FRAMEDELAYTIME", "0"}, {"IMAGEINDEX", "0"}, {"IMAGECOUNT", "0"}, {"GETTHUMBNAIL", "0"},
    {"ISRESOURCE", "0"}, {"XMP_INFO", ""},
};

// Checks every name in kDefaults, taking the expected text from overrides when the name is listed
// there. Each attached-record test therefore spells out only the fields its owner changes. The
// name is streamed into the expectation so a failure shows which field broke.
void ExpectDefaults(const TIOParams& p, const std::map<std::string, std::string>& overrides) {
  for (const NameValue& nv : kDefaults) {
    auto it = overrides.find(nv.name);
    EXPECT_EQ(p.GetProperty(nv.name), it != overrides.end() ? it->second : std::string(nv.value)) << nv.name;
  }
}

// What has no property name: arrays, hooks, containers and the fields of formats without one.
void ExpectDefaultsWithoutNames(TIOParams& p) {
  // The four LZW hooks have no fixed default; they must equal whatever the global settings hold
  // when the record is built.
  const TQVQuarvelGlobalSettings& g = QVGlobalSettings();
  // Only the first of the 16 icon slots has a default, 64 by 64 at 8 bits; slots 1 to 15 must read
  // as size 0 by 0 with bit count 0.
  EXPECT_EQ(p.ICO_Sizes(0), (TQVIconSize{64, 64}));
  EXPECT_EQ(p.ICO_BitCount(0), 8);
  for (int32_t i = 1; i < 16; ++i) {
    EXPECT_EQ(p.ICO_Sizes(i), (TQVIconSize{0, 0})) << i;
    EXPECT_EQ(p.ICO_BitCount(i), 0) << i;
  }
  EXPECT_EQ(p.TIFF_LZWDecompFunc(), g.DefTIFF_LZWDECOMPFUNC);
  EXPECT_EQ(p.TIFF_LZWCompFunc(), g.DefTIFF_LZWCOMPFUNC);
  EXPECT_EQ(p.GIF_LZWDecompFunc(), g.DefGIF_LZWDECOMPFUNC);
  EXPECT_EQ(p.GIF_LZWCompFunc(), g.DefGIF_LZWCOMPFUNC);
  EXPECT_FALSE(p.TIFF_BigTIFF());
  EXPECT_EQ(p.GIF_Action(), ioGIF_DrawBackground);
  EXPECT_FALSE(p.GIF_RAWLoad());
  EXPECT_EQ(p.DICOM_WindowCenterOffset(), 0.0);
  EXPECT_EQ(p.DICOM_Range(), qvdrAdjust);
  EXPECT_EQ(p.DICOM_Compression(), qvdcUncompressed);
  EXPECT_EQ(p.DICOM_JPEGQuality(), 80);
  EXPECT_EQ(p.DICOM_J2000Rate(), 0.07);
  EXPECT_EQ(p.DICOM_RescaleIntercept(), 0.0);
  EXPECT_EQ(p.DICOM_RescaleSlope(), 1.0);
  EXPECT_FALSE(p.PSD_LargeDocumentFormat());
  EXPECT_EQ(p.PSD_SelectLayer(), "");
  EXPECT_EQ(p.EXIF_InteropIndex(), "");
  EXPECT_EQ(p.EXIF_InteropVersion(), "");
  // Four subject-area entries, then six chromaticity and six black/white entries, each starting at
  // -1, the value these fields use to mean absent.
  for (int32_t i = 0; i < 4; ++i) EXPECT_EQ(p.EXIF_SubjectArea(i), -1);
  for (int32_t i = 0; i < 6; ++i) {
    EXPECT_EQ(p.EXIF_PrimaryChromaticities(i), -1.0);
    EXPECT_EQ(p.EXIF_ReferenceBlackWhite(i), -1.0);
  }
  // Both paper sizes start as A4, which agrees with the 595 by 842 width and height in kDefaults.
  EXPECT_EQ(p.PS_PaperSize(), qvpA4);
  EXPECT_EQ(p.PDF_PaperSize(), qvpA4);
  // Every container starts empty, and IPTC must not report a user change because nothing was added
  // through its API.
  EXPECT_TRUE(p.Dict().IsEmpty());
  EXPECT_TRUE(p.ColorMap().empty());
  EXPECT_EQ(p.JPEG_MarkerList().Count(), 0);
  EXPECT_EQ(p.IPTC_Info().Count(), 0);
  EXPECT_FALSE(p.IPTC_Info().UserChanged());
  EXPECT_EQ(p.DICOM_Tags().Count(), 0);
  EXPECT_TRUE(p.QuarvelAnnot().IsEmpty());
  EXPECT_TRUE(p.EXIF_MakerNote().IsEmpty());
  EXPECT_TRUE(p.EXIF_Tags().empty());
  EXPECT_TRUE(p.GIF_Comments().empty());
  EXPECT_TRUE(p.PNG_TextKeys().empty());
  EXPECT_TRUE(p.PNG_TextValues().empty());
  EXPECT_TRUE(p.PXM_Comments().empty());
  EXPECT_TRUE(p.TIFF_PhotoshopImageResources().empty());
  EXPECT_TRUE(p.TIFF_PhotoshopImageSourceData().empty());
  // The optional objects are read through a const reference because the non-const accessors create
  // them on first use (see OwnedObjectsAreCreatedOnFirstUse). A const read is the only way to see
  // that none exist yet.
  const TIOParams& c = p;
  EXPECT_EQ(c.ImagingAnnot(), nullptr);
  EXPECT_EQ(c.InputICCProfile(), nullptr);
  EXPECT_EQ(c.OutputICCProfile(), nullptr);
  EXPECT_EQ(c.DefaultICCProfile(), nullptr);
  EXPECT_EQ(c.EXIF_Bitmap(), nullptr);
}

// A record with no owner: no attachment, no controller, and every name at its table default.
TEST(IOParamsDefaults, FreeStandingRecord) {
  // Pins the clock at day 45123.75 so TGA_Date is predictable; the table's 45123 is that day with
  // the time of day dropped.
  ScopedFixedClock clock;
  TIOParams p;
  EXPECT_EQ(p.AttachedTo(), nullptr);
  EXPECT_EQ(p.QuarvelIO(), nullptr);
  ExpectDefaults(p, {});
  ExpectDefaultsWithoutNames(p);
  EXPECT_EQ(p.TGA_Date(), 45123.0);  // today, without the time of day
}

// A 640 by 480 controller owner fills WIDTH and HEIGHT from its image size and gives DPIX and DPIY
// the settings' default resolution, 300 here. ABORTING reads 0 instead of the empty text of a
// free-standing record, because the controller supplies an abort flag.
TEST(IOParamsDefaults, ControllerAttachedRecord) {
  ScopedFixedClock clock;
  FakeController owner(640, 480);
  auto p = std::make_unique<TIOParams>(&owner);
  EXPECT_EQ(p->AttachedTo(), &owner);
  // The default resolution is set while EXIF_XResolution stays 0.
  ExpectDefaults(*p, {{"WIDTH", "640"}, {"HEIGHT", "480"}, {"DPIX", "300"}, {"DPIY", "300"}, {"ABORTING", "0"}});
  ExpectDefaultsWithoutNames(*p);
}

TEST(IOParamsDefaults, ControllerDefaultResolutionFollowsSettings) {
  TQVQuarvelGlobalSettings& g = QVGlobalSettings();
  // The settings are saved and put back right after the record is built, so later tests see the
  // usual defaults again.
  const int32_t x = g.DefaultDPIX, y = g.DefaultDPIY;
  g.DefaultDPIX = 72;
  g.DefaultDPIY = 96;
  FakeController owner;
  TIOParams p(&owner);
  // The settings are restored before the checks, so the 72 and 96 must have been copied into the
  // record at construction and not read later.
  g.DefaultDPIX = x;
  g.DefaultDPIY = y;
  EXPECT_EQ(p.DpiX(), 72);
  EXPECT_EQ(p.DpiY(), 96);
  // The EXIF resolution stays 0 although DpiX is 72, so construction sets the integer resolution
  // alone.
  EXPECT_EQ(p.EXIF_XResolution(), 0.0);
}

// If the owner throws while reporting its image size, construction does not fail: the size falls
// back to 0 by 0.
TEST(IOParamsDefaults, OwnerThatCannotGiveItsSizeGivesZero) {
  FakeController owner(10, 10);
  owner.fThrows = true;
  TIOParams p(&owner);
  EXPECT_EQ(p.Width(), 0);
  EXPECT_EQ(p.Height(), 0);
  // The resolution still gets its default of 300, so the failed size call does not stop the rest
  // of the setup.
  EXPECT_EQ(p.DpiX(), 300);
}

// A bitmap owner supplies the 33 by 17 size of the bitmap. Unlike a controller, it leaves DPIX,
// DPIY and ABORTING at the free-standing defaults and reports no controller.
TEST(IOParamsDefaults, BitmapAttachedRecord) {
  ScopedFixedClock clock;
  TQVBitmap bitmap(33, 17, qv24RGB);
  auto p = std::make_unique<TIOParams>(&bitmap);
  EXPECT_EQ(p->AttachedBitmap(), &bitmap);
  EXPECT_EQ(p->QuarvelIO(), nullptr);
  ExpectDefaults(*p, {{"WIDTH", "33"}, {"HEIGHT", "17"}});
  ExpectDefaultsWithoutNames(*p);
}

// The first non-const call creates each owned object, and later calls, const or not, must return
// that same pointer.
TEST(IOParamsDefaults, OwnedObjectsAreCreatedOnFirstUse) {
  TIOParams p;
  const TIOParams& c = p;
  TQVICC* out = p.OutputICCProfile();
  ASSERT_NE(out, nullptr);
  // The output profile starts as sRGB, while the input profile is created empty and so is not
  // valid.
  EXPECT_TRUE(out->IsSRGB());
  EXPECT_EQ(p.OutputICCProfile(), out);
  EXPECT_EQ(c.OutputICCProfile(), out);
  ASSERT_NE(p.InputICCProfile(), nullptr);
  EXPECT_FALSE(c.InputICCProfile()->IsValid());
  TQVImagingAnnot* annot = p.ImagingAnnot();
  ASSERT_NE(annot, nullptr);
  // The annotation object points back to the record that created it.
  EXPECT_EQ(annot->Parent(), &p);
  EXPECT_EQ(c.ImagingAnnot(), annot);
}

// Guards the table against drift. The two sets must match, and the size check also catches
// duplicate entries in PropertyNames, which building a set would hide.
TEST(IOParamsDefaults, NamesAreExactlyTheDocumentedOnes) {
  std::set<std::string> documented;
  for (const NameValue& nv : kDefaults) documented.insert(nv.name);
  const std::vector<std::string> known = TIOParams::PropertyNames();
  EXPECT_EQ(std::set<std::string>(known.begin(), known.end()), documented);
  EXPECT_EQ(known.size(), documented.size());
}

// Every name is set to 7 and the containers and owned objects are filled. The owner's size then
// changes to 50 by 60, so the check after the reset shows the size being read again from the owner
// rather than kept.
TEST(IOParamsDefaults, SetDefaultParamsRestoresEverythingButTheKeptFields) {
  ScopedFixedClock clock;
  FakeController owner(5, 6);
  TIOParams p(&owner);
  // A name that does not accept 7 simply keeps its default, which is also what the check after the
  // reset expects for it.
  for (const NameValue& nv : kDefaults) p.SetProperty(nv.name, "7");
  p.SetXMP_Info("<a>t</a>");
  p.SetColorMap({TRGB{1, 2, 3}});
  p.JPEG_MarkerList().AddMarker(0xE0, reinterpret_cast<const uint8_t*>("JFIF"), 4);
  p.IPTC_Info().AddStringItem(2, 5, "title");
  p.GIF_Comments().push_back("c");
  p.SetICO_Sizes(0, {1, 1});
  p.ImagingAnnot()->AddObject();
  p.InputICCProfile();
  p.SetTIFF_PhotoshopImageResources(QVShareBytes({1, 2}));
  p.SetFileName("x.tif");
  owner.fW = 50;
  owner.fH = 60;

  // The reset happens in place: the owner link stays, so the size is read again and DPIX returns
  // from 7 to the default 300.
  p.SetDefaultParams();
  // Kept, and not reset: the decoder warnings and the media frame delay.
  ExpectDefaults(p, {{"WIDTH", "50"},
                     {"HEIGHT", "60"},
                     {"DPIX", "300"},
                     {"DPIY", "300"},
                     {"ABORTING", "0"},
                     {"JPEG_WARNINGTOT", "7"},
                     {"JPEG_WARNINGCODE", "7"},
                     {"MEDIAFILE_FRAMEDELAYTIME", "7"}});
  // The arrays, hooks and containers set above must also be back at their defaults, and the
  // optional objects (annotation, input profile) must be freed again.
  ExpectDefaultsWithoutNames(p);
}

// Without an owner, SetDefaultParams keeps the hand-set size 12 by 13 and DpiX 150. It still sets
// the EXIF resolution back to 0, although SetDpiX on its own would have written 150 into it.
TEST(IOParamsDefaults, FreeStandingSizeAndResolutionSurviveSetDefaultParams) {
  TIOParams p;
  p.SetWidth(12);
  p.SetHeight(13);
  p.SetDpiX(150);
  p.SetDefaultParams();
  EXPECT_EQ(p.Width(), 12);
  EXPECT_EQ(p.Height(), 13);
  EXPECT_EQ(p.DpiX(), 150);
  EXPECT_EQ(p.EXIF_XResolution(), 0.0);
}

}  // namespace
}  // namespace quarvel
