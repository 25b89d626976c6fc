// Linked fields, EXIF presence, copies, resets and derived values of the parameter record.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>

#include "image/bitmap.h"
#include "image/icc.h"
#include "io/io_params.h"
#include "io_params_fixtures.h"

namespace quarvel {
namespace {

using test::FakeController;
using test::ScopedFakeRegistry;

// ---------------------------------------------------------------------------------------
// Linked groups

TEST(IOParamsGroups, SettingAnyMemberSetsTheWholeGroup) {
  // A linked group: writing any writable member through SetProperty must make every member, and
  // every read-only follower, read back the same text.
  struct Group {
    std::vector<const char*> members;  // writable names
    std::vector<const char*> readOnly;
    const char* value;
  };
  const Group groups[] = {
      {{"IMAGEINDEX", "TIFF_IMAGEINDEX", "DCX_IMAGEINDEX", "GIF_IMAGEINDEX", "ICO_IMAGEINDEX", "CUR_IMAGEINDEX"},
       {},
       "3"},
      {{"IMAGECOUNT", "AVI_FRAMECOUNT", "MEDIAFILE_FRAMECOUNT"}, {"TIFF_IMAGECOUNT", "GIF_IMAGECOUNT"}, "12"},
      {{"ENABLEADJUSTORIENTATION", "TIFF_ENABLEADJUSTORIENTATION", "JPEG_ENABLEADJUSTORIENTATION"}, {}, "1"},
  };
  // Each writable member gets its own fresh record, so a pass proves that this one write alone
  // spread to the whole group.
  for (const Group& g : groups) {
    for (const char* writer : g.members) {
      TIOParams p;
      p.SetProperty(writer, g.value);
      for (const char* m : g.members) EXPECT_EQ(p.GetProperty(m), g.value) << writer << " -> " << m;
      for (const char* m : g.readOnly) EXPECT_EQ(p.GetProperty(m), g.value) << writer << " -> " << m;
    }
  }
  // The two read-only counts have typed setters of their own, and the last call wins: the GIF
  // count 8 also overwrites the TIFF count 9 set just before.
  TIOParams p;
  p.SetTIFF_ImageCount(9);
  p.SetGIF_ImageCount(8);
  EXPECT_EQ(p.ImageCount(), 8);
  EXPECT_EQ(p.TIFF_ImageCount(), 8);
}

// The thumbnail flags are linked one way only. Setting the general flag sets both format flags.
// Clearing the JPEG flag clears the general flag but leaves RAW set. Setting RAW again turns
// neither of the others back on.
TEST(IOParamsGroups, ThumbnailFlagsAreAsymmetric) {
  TIOParams p;
  p.SetGetThumbnail(true);
  EXPECT_TRUE(p.JPEG_GetExifThumbnail());
  EXPECT_TRUE(p.RAW_GetExifThumbnail());
  p.SetJPEG_GetExifThumbnail(false);
  EXPECT_FALSE(p.GetThumbnail());
  EXPECT_TRUE(p.RAW_GetExifThumbnail());
  p.SetRAW_GetExifThumbnail(false);
  p.SetRAW_GetExifThumbnail(true);
  EXPECT_FALSE(p.GetThumbnail());
  EXPECT_FALSE(p.JPEG_GetExifThumbnail());
}

// The TIFF and EXIF orientation fields mirror each other in both directions.
TEST(IOParamsGroups, OrientationPair) {
  TIOParams p;
  p.SetTIFF_Orientation(6);
  EXPECT_EQ(p.EXIF_Orientation(), 6);
  p.SetEXIF_Orientation(3);
  EXPECT_EQ(p.TIFF_Orientation(), 3);
}

// EXIF resolutions are doubles and DpiX/DpiY are integers. Writing the double truncates toward
// zero (299.7 gives 299, -3.9 gives -3). Writing the integer sets the double exactly, and SetDpi
// sets both axes at once.
TEST(IOParamsGroups, Resolution) {
  FakeController owner;
  TIOParams p(&owner);
  // The count is taken after construction, so only notes sent by the setters below are counted.
  const int32_t notes = owner.fDpiNotes;
  p.SetEXIF_XResolution(299.7);
  EXPECT_EQ(p.DpiX(), 299);
  EXPECT_EQ(p.EXIF_XResolution(), 299.7);
  p.SetDpiX(72);
  EXPECT_EQ(p.EXIF_XResolution(), 72.0);
  p.SetEXIF_YResolution(-3.9);
  EXPECT_EQ(p.DpiY(), -3);
  p.SetDpi(200);
  EXPECT_EQ(p.DpiX(), 200);
  EXPECT_EQ(p.DpiY(), 200);
  EXPECT_EQ(p.EXIF_YResolution(), 200.0);
  // The controller passes every change on to its view.
  EXPECT_GT(owner.fDpiNotes, notes);
  EXPECT_EQ(owner.fLastDpiX, 200);
  EXPECT_EQ(owner.fLastDpiY, 200);
}

// Doubles outside the int32 range clamp to its limits instead of overflowing: infinity goes to the
// maximum and NaN to 0. 2147483647.9 truncates to exactly the maximum.
TEST(IOParamsGroups, ResolutionFromHostileRationalsSaturates) {
  const struct {
    double x;
    int32_t dpi;
  } cases[] = {
      {1e12, std::numeric_limits<int32_t>::max()},
      {-1e300, std::numeric_limits<int32_t>::min()},
      {std::numeric_limits<double>::infinity(), std::numeric_limits<int32_t>::max()},
      {std::numeric_limits<double>::quiet_NaN(), 0},
      {2147483647.9, std::numeric_limits<int32_t>::max()},
  };
  for (const auto& c : cases) {
    TIOParams p;
    p.SetEXIF_XResolution(c.x);
    EXPECT_EQ(p.DpiX(), c.dpi) << c.x;
  }
}

// ---------------------------------------------------------------------------------------
// EXIF presence

struct PresenceCase {
  // One presence-tracked EXIF field: its property name, the tag number listed in EXIF_Tags while a
  // real value is stored, and the text that marks the field absent.
  const char* name;
  int32_t tag;
  const char* absent;
};
// The 24 fields with their tag and absent marker, as documented.
const PresenceCase kPresence[] = {
    {"EXIF_EXPOSURETIME", 33434, "-1"},          {"EXIF_FNUMBER", 33437, "-1"},
    {"EXIF_EXPOSUREPROGRAM", 34850, "-1"},       {"EXIF_COMPRESSEDBITSPERPIXEL", 37122, "0"},
    {"EXIF_SHUTTERSPEEDVALUE", 37377, "-1"},     {"EXIF_APERTUREVALUE", 37378, "-1"},
    {"EXIF_BRIGHTNESSVALUE", 37379, "-1000"},    {"EXIF_EXPOSUREBIASVALUE", 37380, "-1000"},
    {"EXIF_MAXAPERTUREVALUE", 37381, "-1000"},   {"EXIF_SUBJECTDISTANCE", 37382, "-1"},
    {"EXIF_METERINGMODE", 37383, "-1"},          {"EXIF_LIGHTSOURCE", 37384, "-1"},
    {"EXIF_FLASH", 37385, "-1"},                 {"EXIF_FOCALLENGTH", 37386, "-1"},
    {"EXIF_COLORSPACE", 40961, "-1"},            {"EXIF_EXIFIMAGEWIDTH", 40962, "0"},
    {"EXIF_EXIFIMAGEHEIGHT", 40963, "0"},        {"EXIF_FOCALPLANEXRESOLUTION", 41486, "-1"},
    {"EXIF_FOCALPLANEYRESOLUTION", 41487, "-1"}, {"EXIF_FOCALPLANERESOLUTIONUNIT", 41488, "-1"},
    {"EXIF_EXPOSUREINDEX", 41493, "-1"},         {"EXIF_SENSINGMETHOD", 41495, "-1"},
    {"EXIF_FILESOURCE", 41728, "-1"},            {"EXIF_SCENETYPE", 41729, "-1"},
};

// Storing two different real values must list the tag once, not twice. Storing the absent marker
// must remove it; with one field per fresh record, the list is then empty.
TEST(IOParamsEXIF, PresenceFollowsTheAbsentMarker) {
  for (const PresenceCase& c : kPresence) {
    TIOParams p;
    p.SetProperty(c.name, "2");
    p.SetProperty(c.name, "3");
    EXPECT_EQ(std::count(p.EXIF_Tags().begin(), p.EXIF_Tags().end(), c.tag), 1) << c.name;
    p.SetProperty(c.name, c.absent);
    EXPECT_TRUE(p.EXIF_Tags().empty()) << c.name;
  }
}

// The same rule through the typed setter: 2.8 adds the f-number tag, and -1, its absent marker,
// removes it again.
TEST(IOParamsEXIF, FNumberExample) {
  TIOParams p;
  p.SetEXIF_FNumber(2.8);
  EXPECT_EQ(p.EXIF_Tags(), std::vector<int32_t>{kQVEXIFTagFNumber});
  p.SetEXIF_FNumber(-1);
  EXPECT_TRUE(p.EXIF_Tags().empty());
}

// Fields outside the presence table, including the resolution and orientation that have links of
// their own, never add tags.
TEST(IOParamsEXIF, OtherFieldsDoNotTouchTheTagList) {
  TIOParams p;
  p.SetEXIF_Gamma(2.2);
  p.SetEXIF_Make("Cam");
  p.SetEXIF_XResolution(72);
  p.SetEXIF_Orientation(6);
  EXPECT_TRUE(p.EXIF_Tags().empty());
}

// ---------------------------------------------------------------------------------------
// Assign

// The kind of value a name holds, found by what it accepts.
enum class Kind { Bool, Byte, Int, Double, Colour, Text };
// Finds a name's kind by trying values on fresh records in a fixed order: a colour triple, a
// fractional number, 300, 7, then a word. The first value that reads back unchanged decides:
// accepting 300 but not 2.5 means Int, and accepting 7 but not 300 means Byte. A name that keeps
// none of them is treated as Bool.
Kind KindOf(const std::string& name) {
  auto takes = [&](const char* v) {
    TIOParams p;
    p.SetProperty(name, v);
    return p.GetProperty(name) == v;
  };
  if (takes("1, 2, 3")) return Kind::Colour;
  if (takes("2.5")) return Kind::Double;
  if (takes("300")) return Kind::Int;
  if (takes("7")) return Kind::Byte;
  if (takes("w")) return Kind::Text;
  return Kind::Bool;
}

// A random value of the name's kind, different from the default where the kind allows.
std::string RandomValue(const std::string& name, std::mt19937& rng) {
  // Built once and used only to look up a boolean name's default text, so the random value can be
  // its opposite.
  static const TIOParams defaults;
  std::uniform_int_distribution<int32_t> byte(1, 255), big(1, 100000);
  switch (KindOf(name)) {
    // A boolean gets the other value: 0 when its default is 1, otherwise the text TRUE.
    case Kind::Bool: return defaults.GetProperty(name) == "1" ? "0" : "TRUE";
    case Kind::Byte: return std::to_string(byte(rng));
    // big draws 1 to 100000, so integers range from -49999 to 50000 and can be negative.
    case Kind::Int: return std::to_string(big(rng) - 50000);
    // Doubles are written as whole part, dot, fraction digits; draws of 4711 and 25 give 4711.25.
    case Kind::Double: return std::to_string(big(rng)) + "." + std::to_string(byte(rng));
    // Only red and green are random; blue is always 7.
    case Kind::Colour: return std::to_string(byte(rng)) + ", " + std::to_string(byte(rng)) + ", 7";
    case Kind::Text: return "w" + std::to_string(big(rng));
  }
  // Reached only for a value outside the enum.
  return {};
}

// Fills a record reproducibly from a seed. The names are sorted before the shuffle, so their order
// depends on the seed alone and not on the order PropertyNames returns. Everything without a
// property name, or needing an index, is then set by hand.
void Randomize(TIOParams& p, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::string> names = TIOParams::PropertyNames();
  std::sort(names.begin(), names.end());
  std::shuffle(names.begin(), names.end(), rng);
  // COLORMAPITEM needs an index and ABORTING is skipped, as are all read-only names.
  for (const std::string& n : names)
    if (n != "COLORMAPITEM" && n != "ABORTING" && !TIOParams::IsReadOnlyProperty(n))
      p.SetProperty(n, RandomValue(n, rng));
  // Two colour-map entries, so COLORMAPITEM1 addresses the second one.
  p.SetColorMap({TRGB{1, 2, 3}, TRGB{4, 5, 6}});
  p.SetProperty("COLORMAPITEM1", "10, 20, 30");
  p.SetXMP_Info("<x:xmpmeta xmlns:x='adobe:ns:meta/'><t a='1'>v</t></x:xmpmeta>");
  p.SetICO_Sizes(3, {32, 32});
  p.SetICO_BitCount(3, 24);
  p.SetEXIF_SubjectArea(2, 17);
  p.SetEXIF_PrimaryChromaticities(5, 0.3);
  p.SetEXIF_ReferenceBlackWhite(0, 16);
  p.SetEXIF_InteropIndex("R98");
  p.SetTIFF_BigTIFF(true);
  p.SetGIF_Action(ioGIF_RestorePrev);
  p.SetDICOM_RescaleSlope(2.5);
  p.SetPSD_SelectLayer("L");
  p.GIF_Comments() = {"a", "b"};
  p.PNG_TextKeys() = {"k"};
  p.PNG_TextValues() = {"v"};
  p.PXM_Comments() = {"p"};
  p.JPEG_MarkerList().AddMarker(0xE1, reinterpret_cast<const uint8_t*>("Exif\0\0MM"), 8);
  p.IPTC_Info().AddStringItem(2, 120, "caption");
  p.DICOM_Tags().Add({0x0018, 0x1063, "DS", QVShareBytes({'4', '0'})});
  p.ImagingAnnot()->AddObject().text = "note";
  const uint8_t annot[] = "QUARVELANNOTdata";
  // The length excludes the string literal's terminating zero.
  p.QuarvelAnnot().LoadFromBuffer(annot, sizeof annot - 1);
  p.EXIF_MakerNote().SetUnparsedData(QVShareBytes({'N', 'i', 'k'}));
  p.InputICCProfile()->LoadFromBuffer(reinterpret_cast<const uint8_t*>("icc-in"), 6);
  p.DefaultICCProfile()->LoadFromBuffer(reinterpret_cast<const uint8_t*>("icc-def"), 7);
  p.SetTIFF_PhotoshopImageResources(QVShareBytes({'8', 'B', 'I', 'M'}));
  p.SetTIFF_PhotoshopImageSourceData(QVShareBytes({9}));
  p.SetEXIF_Bitmap(std::make_shared<const TQVBitmap>(4, 3, qv24RGB));
  p.SetFileName("name.tif");
  p.SetFileType(ioTIFF);
  // Clearing and then setting the f-number moves its tag to the end of the list, whatever the
  // random names added before it.
  p.SetEXIF_FNumber(-1);
  p.SetEXIF_FNumber(2.8);  // ends the tag list with a known entry
}

// Names Assign leaves as they were in the destination, so the comparisons skip them.
const std::set<std::string> kNotCopied = {"JPEG_WARNINGTOT", "JPEG_WARNINGCODE", "MEDIAFILE_FRAMEDELAYTIME",
                                          "ABORTING"};

// Compares every property text, then each colour-map entry up to the longer of the two maps, so an
// entry missing on either side shows as a mismatch.
void ExpectSameText(const TIOParams& a, const TIOParams& b, const std::set<std::string>& skip) {
  for (const std::string& n : TIOParams::PropertyNames())
    if (!skip.count(n)) {
      EXPECT_EQ(a.GetProperty(n), b.GetProperty(n)) << n;
    }
  for (int32_t i = 0; i < std::max(a.ColorMapCount(), b.ColorMapCount()); ++i) {
    const std::string n = "COLORMAPITEM" + std::to_string(i);
    EXPECT_EQ(a.GetProperty(n), b.GetProperty(n)) << n;
  }
}

// Across 20 seeds, Assign must make every copied name match the source, while the destination
// keeps its own owner and its warning count of 5.
TEST(IOParamsAssign, EveryNameEndsEqualToTheSource) {
  ScopedFakeRegistry registry;
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    FakeController srcOwner(10, 20), dstOwner(30, 40);
    TIOParams src(&srcOwner), dst(&dstOwner);
    Randomize(src, seed);
    dst.SetJPEG_WarningTot(5);
    dst.Assign(src);
    EXPECT_EQ(dst.AttachedTo(), &dstOwner);
    ExpectSameText(dst, src, kNotCopied);
    EXPECT_EQ(dst.GetProperty("JPEG_WARNINGTOT"), "5");
    EXPECT_EQ(dst.EXIF_Tags(), src.EXIF_Tags()) << seed;
    // The dictionary, which holds the XMP, must compare equal as a whole.
    EXPECT_TRUE(dst.Dict() == src.Dict());
    // The tag order is copied as well: the f-number tag that Randomize added last stays last.
    EXPECT_EQ(dst.EXIF_Tags().back(), kQVEXIFTagFNumber);
  }
}

TEST(IOParamsAssign, RandomSourceIsFarFromTheDefaults) {
  // Guards the test above against values that never take.
  TIOParams def, src;
  Randomize(src, 7);
  int32_t same = 0;
  const std::vector<std::string> names = TIOParams::PropertyNames();
  for (const std::string& n : names) same += def.GetProperty(n) == src.GetProperty(n);
  // At most 29 names may still read their default text after randomizing.
  EXPECT_LT(same, 30);
}

TEST(IOParamsAssign, ResolutionCopiesExactly) {
  // A controller record (DpiX 300, EXIF_XResolution 0) and a rounded 118.11 px/cm page.
  FakeController owner;
  TIOParams controller(&owner);
  TIOParams copy;
  // The integer and the double resolution are copied separately, so the 0 EXIF resolution is not
  // recomputed from DpiX 300.
  copy.Assign(controller);
  EXPECT_EQ(copy.DpiX(), 300);
  EXPECT_EQ(copy.EXIF_XResolution(), 0.0);

  TIOParams page;
  page.SetEXIF_XResolution(299.9994);
  // Setting DpiX after the EXIF value rounds EXIF_XResolution to exactly 300.0. Below, the TIFF
  // orientation 3 overwrites the EXIF 8 through the pair link.
  page.SetDpiX(300);
  page.SetEXIF_YResolution(123.5);
  page.SetEXIF_Orientation(8);
  page.SetTIFF_Orientation(3);
  // The copy must reproduce each pair as it stands: 300 and 300.0, 123 and 123.5, and orientation
  // 3 on both sides.
  copy.Assign(page);
  EXPECT_EQ(copy.DpiX(), 300);
  EXPECT_EQ(copy.EXIF_XResolution(), 300.0);
  EXPECT_EQ(copy.DpiY(), 123);
  EXPECT_EQ(copy.EXIF_YResolution(), 123.5);
  EXPECT_EQ(copy.TIFF_Orientation(), 3);
  EXPECT_EQ(copy.EXIF_Orientation(), 3);
}

// After Assign, no change made to the source's containers, profiles or shared blocks may reach the
// destination, which must keep the values Randomize gave it.
TEST(IOParamsAssign, ContainersAreCopiesTheSourceCannotMove) {
  TIOParams src, dst;
  Randomize(src, 3);
  dst.Assign(src);
  const TIOParams& c = dst;

  src.ColorMap()[0] = TRGB{9, 9, 9};
  src.Dict().Insert("k", TQVDictValue("v"));
  src.GIF_Comments().push_back("z");
  src.JPEG_MarkerList().Clear();
  src.IPTC_Info().SetStrings(0, "changed");
  src.DICOM_Tags().Clear();
  src.ImagingAnnot()->GetObject(0)->text = "moved";
  src.QuarvelAnnot().Clear();
  src.EXIF_MakerNote().Clear();
  src.EXIF_Tags().clear();
  src.InputICCProfile()->LoadFromBuffer(reinterpret_cast<const uint8_t*>("new"), 3);
  src.FreeDefaultICCProfile();
  src.SetTIFF_PhotoshopImageResources(nullptr);
  src.SetEXIF_Bitmap(nullptr);

  EXPECT_EQ(c.ColorMap()[0], (TRGB{1, 2, 3}));
  EXPECT_FALSE(c.Dict().Contains("k"));
  ASSERT_TRUE(c.Dict().Get("XMP"));
  EXPECT_EQ(c.GIF_Comments(), (TQVStringList{"a", "b"}));
  EXPECT_EQ(c.JPEG_MarkerList().Count(), 1);
  EXPECT_EQ(c.IPTC_Info().Strings(0), "caption");
  EXPECT_EQ(c.DICOM_Tags().Count(), 1);
  ASSERT_NE(c.ImagingAnnot(), nullptr);
  EXPECT_EQ(c.ImagingAnnot()->GetObject(0)->text, "note");
  // The copied annotation belongs to the destination record, not to the source.
  EXPECT_EQ(c.ImagingAnnot()->Parent(), &dst);
  // Randomize loaded QUARVELANNOTdata; the stored data is the four bytes after the 12-byte
  // QUARVELANNOT prefix.
  EXPECT_EQ(c.QuarvelAnnot().Data(), (TQVBytes{'d', 'a', 't', 'a'}));
  EXPECT_EQ(c.EXIF_MakerNote().UnparsedData().size(), 3u);
  EXPECT_FALSE(c.EXIF_Tags().empty());
  ASSERT_NE(c.InputICCProfile(), nullptr);
  EXPECT_EQ(c.InputICCProfile()->RawLength(), 6);
  ASSERT_NE(c.DefaultICCProfile(), nullptr);
  EXPECT_EQ(c.TIFF_PhotoshopImageResources().size(), 4u);
  ASSERT_NE(c.EXIF_Bitmap(), nullptr);
  EXPECT_EQ(c.EXIF_Bitmap()->Width(), 4);
}

// Large blocks must be shared after Assign: the 1 MiB profile, a 60000-byte marker, the Photoshop
// resources, the EXIF thumbnail and the parsed XMP must sit at the same address in both records.
// They are read through const references so that reading them makes no copy.
TEST(IOParamsAssign, LargeBlocksAreSharedNotDuplicated) {
  TIOParams src;
  std::vector<uint8_t> big(1 << 20, 0xAB);
  src.InputICCProfile()->LoadFromBuffer(big.data(), static_cast<int64_t>(big.size()));
  src.JPEG_MarkerList().AddMarker(0xE2, big.data(), 60000);
  src.SetTIFF_PhotoshopImageResources(QVShareBytes(big));
  src.SetEXIF_Bitmap(std::make_shared<const TQVBitmap>(160, 120, qv24RGB));
  src.SetXMP_Info("<r><a>1</a><a>2</a></r>");
  TIOParams dst;
  dst.Assign(src);
  const TIOParams& s = src;
  const TIOParams& d = dst;
  EXPECT_EQ(d.InputICCProfile(), s.InputICCProfile());
  EXPECT_EQ(d.JPEG_MarkerList().MarkerData(0), s.JPEG_MarkerList().MarkerData(0));
  EXPECT_EQ(d.TIFF_PhotoshopImageResources().data(), s.TIFF_PhotoshopImageResources().data());
  EXPECT_EQ(d.EXIF_Bitmap(), s.EXIF_Bitmap());
  EXPECT_EQ(d.Dict().Get("XMP")->AsDictionary(), s.Dict().Get("XMP")->AsDictionary());

  // Writing through one record's profile gives that record its own copy.
  TQVICC* own = dst.InputICCProfile();
  EXPECT_NE(own, s.InputICCProfile());
  own->LoadFromBuffer(big.data(), 10);
  EXPECT_EQ(s.InputICCProfile()->RawLength(), 1 << 20);
  EXPECT_EQ(src.InputICCProfile(), s.InputICCProfile());  // sole owner again: no copy
}

// Assign must match a source whose optional objects were never created, so the annotation, input
// profile and thumbnail the destination had are freed.
TEST(IOParamsAssign, SourceWithoutOptionalObjectsFreesThem) {
  TIOParams src, dst;
  dst.ImagingAnnot();
  dst.InputICCProfile();
  dst.SetEXIF_Bitmap(std::make_shared<const TQVBitmap>(2, 2, qv8g));
  dst.Assign(src);
  const TIOParams& d = dst;
  EXPECT_EQ(d.ImagingAnnot(), nullptr);
  EXPECT_EQ(d.InputICCProfile(), nullptr);
  EXPECT_EQ(d.EXIF_Bitmap(), nullptr);
}

// Assigning a record to itself, in full or only the compression fields, must leave its values and
// its two-entry colour map intact.
TEST(IOParamsAssign, SelfAssignChangesNothing) {
  TIOParams p;
  Randomize(p, 11);
  const std::string before = p.GetProperty("EXIF_FNUMBER");
  p.Assign(p);
  p.AssignCompressionInfo(p);
  EXPECT_EQ(p.GetProperty("EXIF_FNUMBER"), before);
  EXPECT_EQ(p.ColorMapCount(), 2);
}

// ---------------------------------------------------------------------------------------
// AssignCompressionInfo

void OtherTIFFLZWEncoder(const uint8_t*, int32_t, TQVStream*, TLZWCompRecord*&) {}

// For ten seed pairs, AssignCompressionInfo must take exactly the listed names from the source.
// Every other name must equal a snapshot of the destination taken before the call.
TEST(IOParamsAssign, CompressionInfoTouchesExactlyItsFields) {
  // The documented list, by property name where there is one.
  const std::set<std::string> copied = {
      "BITSPERSAMPLE",       "SAMPLESPERPIXEL",       "TIFF_COMPRESSION",        "TIFF_PHOTOMETINTEPRET",
      "TIFF_PLANARCONF",     "TIFF_ORIENTATION",      "TIFF_ENABLEADJUSTORIENTATION", "TIFF_JPEGQUALITY",
      "TIFF_JPEGCOLORSPACE", "TIFF_FILLORDER",        "TIFF_ZIPCOMPRESSION",     "TIFF_STRIPCOUNT",
      "GIF_INTERLACED",      "JPEG_COLORSPACE",       "JPEG_QUALITY",            "JPEG_DCTMETHOD",
      "JPEG_CROMASUBSAMPLING", "JPEG_OPTIMALHUFFMAN", "JPEG_SMOOTH",             "JPEG_PROGRESSIVE",
      "J2000_COLORSPACE",    "J2000_RATE",            "J2000_SCALABLEBY",        "PCX_VERSION",
      "PCX_COMPRESSION",     "BMP_VERSION",           "BMP_COMPRESSION",         "BMP_HANDLETRANSPARENCY",
      "PNG_INTERLACED",      "PNG_FILTER",            "PNG_COMPRESSION",         "TGA_COMPRESSED",
      "TGA_GRAYLEVEL",       "PS_COMPRESSION",        "PDF_COMPRESSION",
      // followers: the orientation pair, the orientation-adjust group and the derived names
      "EXIF_ORIENTATION", "ENABLEADJUSTORIENTATION", "JPEG_ENABLEADJUSTORIENTATION", "TIFF_COMPRESSIONSTR",
      "TIFF_PHOTOMETINTEPRETSTR", "FILETYPESTR"};
  for (uint32_t seed = 1; seed <= 10; ++seed) {
    TIOParams src, dst, before;
    Randomize(src, seed);
    Randomize(dst, seed + 100);
    // A full copy of the destination before the call, used as the reference for names that must
    // not change.
    before.Assign(dst);
    dst.AssignCompressionInfo(src);
    for (const std::string& n : TIOParams::PropertyNames()) {
      // FILETYPESTR is skipped: it is derived from the destination's file type, which is not
      // copied, and from copied compression fields, so it need match neither record.
      if (kNotCopied.count(n) || n == "FILETYPESTR") continue;
      EXPECT_EQ(dst.GetProperty(n), (copied.count(n) ? src : before).GetProperty(n)) << n;
    }
    // The LZW hooks and the DICOM range travel with the compression info; the DICOM slope and the
    // EXIF tag list stay as they were.
    EXPECT_EQ(dst.TIFF_LZWDecompFunc(), src.TIFF_LZWDecompFunc());
    EXPECT_EQ(dst.DICOM_Range(), src.DICOM_Range());
    EXPECT_EQ(dst.DICOM_RescaleSlope(), before.DICOM_RescaleSlope());
    EXPECT_EQ(dst.EXIF_Tags(), before.EXIF_Tags());
  }
  // Hooks and the fields without names, set apart from their defaults.
  TIOParams src, dst;
  // Each hook and unnamed field is set away from its default so its copy is visible, including a
  // null GIF decoder hook.
  src.SetTIFF_LZWCompFunc(&OtherTIFFLZWEncoder);
  src.SetGIF_LZWDecompFunc(nullptr);
  src.SetDICOM_Range(qvdrSetBlackWhite);
  src.SetDICOM_Compression(qvdcJPEG);
  src.SetDICOM_JPEGQuality(12);
  src.SetDICOM_J2000Rate(0.5);
  src.SetTIFF_BigTIFF(true);
  src.SetDICOM_WindowCenterOffset(3);
  dst.AssignCompressionInfo(src);
  EXPECT_EQ(dst.TIFF_LZWCompFunc(), src.TIFF_LZWCompFunc());
  EXPECT_EQ(dst.GIF_LZWDecompFunc(), nullptr);
  EXPECT_EQ(dst.DICOM_Range(), qvdrSetBlackWhite);
  EXPECT_EQ(dst.DICOM_Compression(), qvdcJPEG);
  EXPECT_EQ(dst.DICOM_JPEGQuality(), 12);
  EXPECT_EQ(dst.DICOM_J2000Rate(), 0.5);
  // BigTIFF and the window-center offset are not part of the compression info and stay at their
  // defaults.
  EXPECT_FALSE(dst.TIFF_BigTIFF());
  EXPECT_EQ(dst.DICOM_WindowCenterOffset(), 0.0);
}

// ---------------------------------------------------------------------------------------
// Resets

TEST(IOParamsReset, ResetInfoKeepsWriteSettingsAndForgetsTheFile) {
  // ResetInfo keeps the writer settings: compression, page number, position, quality and
  // resolution. It clears what describes a read file: texts, comments, DICOM values, XMP, IPTC,
  // markers, EXIF values, Photoshop blocks and the read-side objects.
  TIOParams p;
  p.SetTIFF_Compression(ioTIFF_JPEG);
  p.SetTIFF_PageNumber(2);
  p.SetTIFF_XPos(5);
  p.SetJPEG_Quality(42);
  p.SetDpiX(96);
  p.SetTIFF_DocumentName("doc");
  p.SetTGA_Author("me");
  p.GIF_Comments().push_back("c");
  p.PNG_TextKeys().push_back("k");
  p.PXM_Comments().push_back("x");
  p.SetDICOM_RescaleSlope(4);
  p.DICOM_Tags().Add({1, 2, "US", nullptr});
  p.SetXMP_Info("<a/>");
  p.IPTC_Info().AddStringItem(2, 5, "t");
  p.JPEG_MarkerList().AddMarker(0xE0, reinterpret_cast<const uint8_t*>("JFIF"), 4);
  p.SetEXIF_FNumber(4);
  p.SetEXIF_Make("Cam");
  p.InputICCProfile();
  p.OutputICCProfile();
  p.SetTIFF_PhotoshopImageResources(QVShareBytes({1, 2, 3}));
  p.SetTIFF_PhotoshopImageSourceData(QVShareBytes({4}));
  p.ImagingAnnot();

  p.ResetInfo();
  EXPECT_EQ(p.TIFF_Compression(), ioTIFF_JPEG);
  EXPECT_EQ(p.TIFF_PageNumber(), 2);
  EXPECT_EQ(p.TIFF_XPos(), 5);
  EXPECT_EQ(p.JPEG_Quality(), 42);
  EXPECT_EQ(p.DpiX(), 96);
  EXPECT_EQ(p.TIFF_DocumentName(), "");
  EXPECT_EQ(p.TGA_Author(), "");
  EXPECT_TRUE(p.GIF_Comments().empty());
  EXPECT_TRUE(p.PNG_TextKeys().empty());
  EXPECT_TRUE(p.PXM_Comments().empty());
  EXPECT_EQ(p.DICOM_RescaleSlope(), 1.0);
  EXPECT_EQ(p.DICOM_Tags().Count(), 0);
  EXPECT_EQ(p.XMP_Info(), "");
  EXPECT_FALSE(p.Dict().Contains("XMP"));
  EXPECT_EQ(p.IPTC_Info().Count(), 0);
  EXPECT_EQ(p.JPEG_MarkerList().Count(), 0);
  EXPECT_EQ(p.EXIF_FNumber(), -1.0);
  EXPECT_EQ(p.EXIF_Make(), "");
  EXPECT_TRUE(p.EXIF_Tags().empty());
  const TIOParams& c = p;
  // The input profile and the annotation are freed, while the output profile survives.
  EXPECT_EQ(c.InputICCProfile(), nullptr);
  EXPECT_NE(c.OutputICCProfile(), nullptr);
  EXPECT_EQ(c.ImagingAnnot(), nullptr);
  EXPECT_TRUE(p.TIFF_PhotoshopImageResources().empty());
  EXPECT_TRUE(p.TIFF_PhotoshopImageSourceData().empty());
}

// ResetEXIF removes only the first APP1 segment that starts with the EXIF signature. The APP0
// segment with EXIF bytes and the XMP APP1 stay, and of the two EXIF segments only A goes, leaving
// B as the third entry.
TEST(IOParamsReset, ResetEXIFDeletesOnlyTheFirstEXIFSegment) {
  const uint8_t exifA[] = {'E', 'x', 'i', 'f', 0, 0, 'A'};
  const uint8_t exifB[] = {'E', 'x', 'i', 'f', 0, 0, 'B'};
  const uint8_t xmp[] = "http://ns.adobe.com/xap/1.0/";
  TIOParams p;
  TQVMarkerList& m = p.JPEG_MarkerList();
  m.AddMarker(0xE0, exifA, sizeof exifA);  // APP0 with EXIF-like bytes is not an EXIF segment
  m.AddMarker(0xE1, xmp, sizeof xmp);
  m.AddMarker(0xE1, exifA, sizeof exifA);
  m.AddMarker(0xE1, exifB, sizeof exifB);
  p.SetEXIF_Flash(1);
  p.SetEXIF_HasEXIFData(true);
  p.SetEXIF_XResolution(72);
  p.SetEXIF_Orientation(6);
  p.EXIF_MakerNote().SetData(QVShareBytes({1}));
  p.SetEXIF_Bitmap(std::make_shared<const TQVBitmap>(2, 2, qv8g));

  p.ResetEXIF();
  ASSERT_EQ(m.Count(), 3);
  EXPECT_EQ(m.MarkerType(0), 0xE0);
  EXPECT_EQ(m.MarkerLength(1), static_cast<uint16_t>(sizeof xmp));
  // Byte 6 is the first one after the six-byte signature, so B shows that the second EXIF segment
  // survived.
  EXPECT_EQ(m.MarkerData(2)[6], 'B');
  EXPECT_EQ(p.EXIF_Flash(), -1);
  EXPECT_FALSE(p.EXIF_HasEXIFData());
  // Written directly: the resolution and orientation partners keep their values.
  EXPECT_EQ(p.EXIF_XResolution(), 0.0);
  EXPECT_EQ(p.DpiX(), 72);
  EXPECT_EQ(p.EXIF_Orientation(), 0);
  EXPECT_EQ(p.TIFF_Orientation(), 6);
  EXPECT_TRUE(p.EXIF_MakerNote().IsEmpty());
  EXPECT_EQ(std::as_const(p).EXIF_Bitmap(), nullptr);
}

TEST(IOParamsReset, ShortEXIFSignatureIsReadWithoutOverrun) {
  // Exactly "Exif": four bytes, no terminating zero; the test must not look at a fifth.
  TIOParams p;
  p.JPEG_MarkerList().AddMarker(0xE1, reinterpret_cast<const uint8_t*>("Exif"), 4);
  p.JPEG_MarkerList().AddMarker(0xE1, reinterpret_cast<const uint8_t*>("Exi"), 3);
  // Four bytes fail the check and five (Exif plus one zero) pass it, so neither short segment is
  // removed.
  p.ResetEXIF();
  EXPECT_EQ(p.JPEG_MarkerList().Count(), 2);
  EXPECT_FALSE(CheckEXIFFromStandardBuffer(reinterpret_cast<const uint8_t*>("Exif"), 4));
  EXPECT_TRUE(CheckEXIFFromStandardBuffer(reinterpret_cast<const uint8_t*>("Exif\0"), 5));
  // A null buffer fails whatever length is given.
  EXPECT_FALSE(CheckEXIFFromStandardBuffer(nullptr, 10));
}

// ---------------------------------------------------------------------------------------
// Derived values

TEST(IOParamsGPS, DecimalDegreesBothWays) {
  // Decimal degrees are split into a reference, degrees and minutes (-33.5 gives S, 33 and 30),
  // and the split must read back as the original value.
  const struct {
    double v;
    const char* ref;
    double deg, min;
  } cases[] = {{-33.5, "S", 33, 30}, {12.25, "N", 12, 15}, {0, "N", 0, 0}};
  for (const auto& c : cases) {
    TIOParams p;
    p.SetEXIF_GPSLatitude(c.v);
    EXPECT_EQ(p.EXIF_GPSLatitudeRef(), c.ref);
    EXPECT_EQ(p.EXIF_GPSLatitudeDegrees(), c.deg);
    EXPECT_EQ(p.EXIF_GPSLatitudeMinutes(), c.min);
    EXPECT_NEAR(p.EXIF_GPSLatitudeSeconds(), 0, 1e-9);
    EXPECT_NEAR(p.EXIF_GPSLatitude(), c.v, 1e-12);
    p.SetEXIF_GPSLongitude(-c.v);
    EXPECT_EQ(p.EXIF_GPSLongitudeRef(), c.v > 0 ? "W" : "E");
    EXPECT_NEAR(p.EXIF_GPSLongitude(), -c.v, 1e-12);
  }
  // -122.4194 is 122 degrees, 25 minutes and 9.84 seconds west (0.4194 × 60 = 25.164, and 0.164 ×
  // 60 = 9.84); the text form uses a UTF-8 degree sign.
  TIOParams p;
  p.SetEXIF_GPSLongitude(-122.4194);
  EXPECT_NEAR(std::stod(p.GetProperty("EXIF_GPSLONGITUDE")), -122.4194, 1e-9);
  EXPECT_EQ(p.EXIF_GPSLongitude_Str(), "122\xC2\xB0 25' 9.84\" W");
}

// AdjustGPSCoordinates normalizes a degree/minute/second triple so minutes and seconds stay below
// 60, carrying overflow upward and fractions downward. A coordinate with an empty reference is
// left as it is.
TEST(IOParamsGPS, AdjustLeavesNormalValuesAndFixesTheRest) {
  const struct {
    double deg, min, sec;
    const char* ref;
    double wantDeg, wantMin, wantSec;
  } cases[] = {
      {33, 30, 15.5, "N", 33, 30, 15.5},  // already normal: no drift
      {33.5, 0, 0, "S", 33, 30, 0},       // decimal degrees in the degrees field
      {10, 90, 0, "E", 11, 30, 0},        // minutes past 60
      {10, 0, 3600, "W", 11, 0, 0},       // seconds past 60
      {10, 12.5, 0, "N", 10, 12, 30},     // fractional minutes
      {33.5, 0, 0, "", 33.5, 0, 0},       // no reference: no coordinate
  };
  // For example, 10, 90, 0 becomes 11, 30, 0, and 10, 12.5, 0 becomes 10, 12, 30.
  for (const auto& c : cases) {
    TIOParams p;
    p.SetEXIF_GPSDestLongitudeDegrees(c.deg);
    p.SetEXIF_GPSDestLongitudeMinutes(c.min);
    p.SetEXIF_GPSDestLongitudeSeconds(c.sec);
    p.SetEXIF_GPSDestLongitudeRef(c.ref);
    p.AdjustGPSCoordinates();
    EXPECT_NEAR(p.EXIF_GPSDestLongitudeDegrees(), c.wantDeg, 1e-9) << c.deg << " " << c.min << " " << c.sec;
    EXPECT_NEAR(p.EXIF_GPSDestLongitudeMinutes(), c.wantMin, 1e-9);
    EXPECT_NEAR(p.EXIF_GPSDestLongitudeSeconds(), c.wantSec, 1e-6);
    EXPECT_EQ(p.EXIF_GPSDestLongitudeRef(), c.ref);
  }
  // One call adjusts every coordinate: latitude 45.75 gives 45 minutes, destination latitude 1.5
  // gives 30, and the longitude without a reference stays 2.5.
  TIOParams p;
  p.SetEXIF_GPSLatitudeDegrees(45.75);
  p.SetEXIF_GPSLatitudeRef("N");
  p.SetEXIF_GPSDestLatitudeDegrees(1.5);
  p.SetEXIF_GPSDestLatitudeRef("S");
  p.SetEXIF_GPSLongitudeDegrees(2.5);  // no reference
  p.AdjustGPSCoordinates();
  EXPECT_EQ(p.EXIF_GPSLatitudeMinutes(), 45);
  EXPECT_EQ(p.EXIF_GPSDestLatitudeMinutes(), 30);
  EXPECT_EQ(p.EXIF_GPSLongitudeDegrees(), 2.5);
}

// EXIF date texts convert to day numbers counted from 1899-12-30, so 1900:01:01 12:00:00 is 2.5.
// Empty, all-zero, month 13, 29 February in a non-leap year, non-digit and epoch texts all give 0,
// and 0 or NaN convert back to empty text.
TEST(IOParamsDates, EXIFDateTexts) {
  EXPECT_EQ(EXIFDateToDateTime(""), 0);
  EXPECT_EQ(EXIFDateToDateTime("0000:00:00 00:00:00"), 0);
  EXPECT_EQ(EXIFDateToDateTime("2021:13:01 00:00:00"), 0);
  EXPECT_EQ(EXIFDateToDateTime("2021:02:29 00:00:00"), 0);
  EXPECT_EQ(EXIFDateToDateTime("2021:0x:01 00:00:00"), 0);
  EXPECT_EQ(EXIFDateToDateTime("1899:12:30 00:00:00"), 0);
  EXPECT_EQ(EXIFDateToDateTime("1900:01:01 12:00:00"), 2.5);
  EXPECT_EQ(DateTimeToEXIFDate(0), "");
  EXPECT_EQ(DateTimeToEXIFDate(2.5), "1900:01:01 12:00:00");
  EXPECT_EQ(DateTimeToEXIFDate(std::numeric_limits<double>::quiet_NaN()), "");
  // Round trips must come back unchanged, including a leap day.
  for (const char* t : {"2024:02:29 23:59:59", "1970:01:01 00:00:01", "2000:12:31 10:20:30"})
    EXPECT_EQ(DateTimeToEXIFDate(EXIFDateToDateTime(t)), t);
  TIOParams p;
  // The 2 setter takes a day number and stores it as EXIF text.
  p.SetEXIF_DateTimeOriginal2(EXIFDateToDateTime("2010:05:06 07:08:09"));
  EXPECT_EQ(p.EXIF_DateTimeOriginal(), "2010:05:06 07:08:09");
  EXPECT_EQ(p.EXIF_DateTimeOriginal2(), EXIFDateToDateTime("2010:05:06 07:08:09"));
}

// Named paper sizes set width and height in points, Letter being 612 by 792. After Auto, Unknown
// and the out-of-range 200 the size still reads Letter, and a width that matches no named size
// reads as Unknown.
TEST(IOParamsPaper, NamedSizes) {
  TIOParams p;
  EXPECT_EQ(p.PS_PaperSize(), qvpA4);
  p.SetPS_PaperSize(qvpLetter);
  EXPECT_EQ(p.PS_PaperWidth(), 612);
  EXPECT_EQ(p.PS_PaperHeight(), 792);
  p.SetPS_PaperSize(qvpAuto);
  p.SetPS_PaperSize(qvpUnknown);
  p.SetPS_PaperSize(static_cast<TQVPaperSize>(200));
  EXPECT_EQ(p.PS_PaperSize(), qvpLetter);
  p.SetPDF_PaperWidth(600);
  EXPECT_EQ(p.PDF_PaperSize(), qvpUnknown);
  p.SetPDF_PaperSize(qvpA0);
  // A0 is 3370 points high.
  EXPECT_EQ(p.PDF_PaperHeight(), 3370);
}

// FileTypeStr is the registered name, the upper-cased extension in parentheses, then a suffix
// chosen from the format's own field. Unknown field values give no suffix, a type the fake
// registry lacks gives the suffix alone, and ioUSER gives nothing.
TEST(IOParamsFileTypeStr, NameExtensionAndSuffix) {
  ScopedFakeRegistry registry;
  const struct {
    TQVFileType type;
    const char* prop;
    const char* value;
    const char* text;
  } cases[] = {
      {ioTIFF, "TIFF_COMPRESSION", "7", "TIFF Image (TIFF) Jpeg"},
      {ioTIFF, "TIFF_COMPRESSION", "10", "TIFF Image (TIFF) Deflate"},
      {ioTIFF, "TIFF_COMPRESSION", "11", "TIFF Image (TIFF)"},
      {ioTIFF, "TIFF_COMPRESSION", "200", "TIFF Image (TIFF)"},
      {ioBMP, "BMP_VERSION", "3", "Windows Bitmap (BMP) OS/2 v.2"},
      {ioBMP, "BMP_VERSION", "9", "Windows Bitmap (BMP)"},
      {ioJPEG, "JPEG_COLORSPACE", "0", "JPEG Image (JPEG)"},
      {ioJPEG, "JPEG_COLORSPACE", "4", "JPEG Image (JPEG) YCbCrK"},
      {ioJPEG, "JPEG_COLORSPACE", "255", "JPEG Image (JPEG)"},
      {ioGIF, "GIF_INTERLACED", "1", " Interlaced"},  // not registered: the suffix alone
      {ioPCX, "PCX_COMPRESSION", "0", " Uncompressed"},
      {ioPCX, "PCX_COMPRESSION", "1", ""},
      {ioPNG, "PNG_INTERLACED", "0", ""},
      {ioTGA, "TGA_COMPRESSED", "0", " Uncompressed"},
      {ioJ2K, "J2000_COLORSPACE", "2", " YCbCr"},
      {ioJP2, "J2000_COLORSPACE", "3", ""},
      {ioRAW, "RAW_CAMERA", "Cam X", " (Cam X)"},
      {ioUSER, "TIFF_COMPRESSION", "7", ""},
  };
  for (const auto& c : cases) {
    TIOParams p;
    p.SetFileType(c.type);
    p.SetProperty(c.prop, c.value);
    EXPECT_EQ(p.FileTypeStr(), c.text) << c.prop << "=" << c.value;
    EXPECT_EQ(p.GetProperty("FILETYPESTR"), c.text);
  }
}

// ImageDelayTime is in milliseconds. The GIF delay is multiplied by 10 (7 gives 70) and clamped to
// the int32 limits. AVI and media delays round halves to even (33.5 gives 34, 32.5 gives 32) and
// clamp, with NaN giving 0. DICOM parses the tag 0018,1063 text, where 33.3 with a trailing space
// gives 33.
TEST(IOParamsDelay, ImageDelayTime) {
  TIOParams p;
  EXPECT_EQ(p.ImageDelayTime(), 0);
  p.SetFileType(ioGIF);
  p.SetGIF_DelayTime(7);
  EXPECT_EQ(p.ImageDelayTime(), 70);
  p.SetGIF_DelayTime(std::numeric_limits<int32_t>::max());
  EXPECT_EQ(p.ImageDelayTime(), std::numeric_limits<int32_t>::max());
  p.SetGIF_DelayTime(std::numeric_limits<int32_t>::min());
  EXPECT_EQ(p.ImageDelayTime(), std::numeric_limits<int32_t>::min());
  p.SetFileType(ioAVI);
  p.SetAVI_FrameDelayTime(33.5);
  EXPECT_EQ(p.ImageDelayTime(), 34);
  p.SetAVI_FrameDelayTime(32.5);
  EXPECT_EQ(p.ImageDelayTime(), 32);
  p.SetAVI_FrameDelayTime(1e300);
  EXPECT_EQ(p.ImageDelayTime(), std::numeric_limits<int32_t>::max());
  p.SetFileType(ioMPEG);
  p.SetMEDIAFILE_FrameDelayTime(std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(p.ImageDelayTime(), 0);
  p.SetFileType(ioWMV);
  p.SetMEDIAFILE_FrameDelayTime(40.2);
  EXPECT_EQ(p.ImageDelayTime(), 40);
  p.SetFileType(ioDICOM);
  EXPECT_EQ(p.ImageDelayTime(), 0);
  p.DICOM_Tags().Add({0x0018, 0x1063, "DS", QVShareBytes({'3', '3', '.', '3', ' '})});
  EXPECT_EQ(p.ImageDelayTime(), 33);
}

// Writes outside the arrays are ignored and reads outside them give zero: icons have slots 0 to
// 15, and the ISO speed ratings only 0 and 1.
TEST(IOParamsArrays, AccessOutsideTheArraysIsIgnored) {
  TIOParams p;
  p.SetICO_Sizes(16, {1, 1});
  p.SetICO_Sizes(-1, {1, 1});
  p.SetICO_BitCount(1000, 4);
  p.SetEXIF_ISOSpeedRatings(2, 100);
  EXPECT_EQ(p.ICO_Sizes(16), (TQVIconSize{0, 0}));
  EXPECT_EQ(p.ICO_BitCount(-5), 0);
  EXPECT_EQ(p.EXIF_ISOSpeedRatings(2), 0);
  p.SetICO_Sizes(15, {16, 16});
  // Slot 15, the last valid one, is also visible through the whole-array accessor.
  EXPECT_EQ(p.ICO_Sizes()[15], (TQVIconSize{16, 16}));
}

// Every Read overload fails until a reader is installed with QVSetIOParamsReader. The test
// installs one that stores the source's type and name and succeeds when the extension is to be
// used or a buffer is given, then puts back the previous reader.
TEST(IOParamsSeams, ReadFailsUntilTheControllerIsThere) {
  TIOParams p;
  TQVMemoryStream s;
  const uint8_t b[] = {1};
  EXPECT_FALSE(p.Read(std::string("a.tif"), ioTIFF));
  EXPECT_FALSE(p.Read(std::string("a.tif"), true));
  EXPECT_FALSE(p.Read(s, ioTIFF));
  EXPECT_FALSE(p.Read(b, 1, ioTIFF));
  auto previous = QVSetIOParamsReader([](TIOParams& into, const TIOParamsReadSource& src) {
    into.SetFileType(src.FileType);
    into.SetFileName(src.FileName ? *src.FileName : "");
    return src.UseExtension || src.Buffer != nullptr;
  });
  EXPECT_TRUE(p.Read(std::string("b.gif"), true));
  EXPECT_EQ(p.FileName(), "b.gif");
  // The buffer overload hands over a non-null buffer, so the installed reader succeeds and stores
  // the given type.
  EXPECT_TRUE(p.Read(b, 1, ioGIF));
  EXPECT_EQ(p.FileType(), ioGIF);
  QVSetIOParamsReader(previous);
}

}  // namespace
}  // namespace quarvel
