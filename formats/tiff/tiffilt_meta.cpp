/*
 * Moves a page's EXIF, GPS, Interop and embedded metadata blocks between TIFF directories and the
 * parameter record, in both directions. Static tables pair each tag with a getter and setter built
 * by the QV_ macros, so QVTIFFReadEXIF and WriteExifBlock walk the same rows. On writing, each
 * sub-directory and its out-of-line values are built in a memory stream. EmitSubIFD then places
 * that directory in the file, appends its data behind it and returns its position, which the main
 * directory stores as a LONG. Every position written into an entry is checked against the 32-bit
 * limit, and a failure sets the shared abort flag instead of returning an error.
 */
#include "formats/tiff/tiffilt_meta.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "formats/tiff/tiffilt.h"
#include "formats/tiff/tiffilt_internal.h"
#include "formats/tiff/tiffilt_makernote.h"
#include "image/icc.h"
#include "io/annotations.h"
#include "io/exif_makernote.h"
#include "io/io_params.h"
#include "io/iptc_list.h"
#include "io/streams.h"
#include "io/text_utf.h"
#include "platform/settings.h"

namespace quarvel {

namespace {

// Classic TIFF entries hold 32-bit offsets, so any position past this cannot be stored and aborts
// the write.
constexpr uint32_t kMaxOffset = std::numeric_limits<uint32_t>::max();
// The 8-byte character-code prefixes of UserComment; the ASCII one is padded with zeros to its 8
// bytes.
constexpr char kUnicodeCode[8] = {'U', 'N', 'I', 'C', 'O', 'D', 'E', 0};
constexpr char kASCIICode[8] = {'A', 'S', 'C', 'I', 'I', 0, 0, 0};

// How a value is stored and when it is written: "listed" rows need their tag in EXIF_Tags
// (which the setters keep), the others a value other than -1 (or any text).
enum TKind : uint8_t { kRational, kSRational, kShort, kLong, kUndefined };
enum TRule : uint8_t { kListed, kNotMinusOne };

// One row per tag: the writer's kind and rule, the default that reading uses when the tag is
// absent, and the parameter record's getter and setter.
struct TRealRow {
  uint16_t tag;
  TKind kind;
  TRule rule;
  double def;
  double (*get)(const TIOParams&);
  void (*set)(TIOParams&, double);
};
struct TIntRow {
  uint16_t tag;
  TKind kind;
  TRule rule;
  int32_t def;
  int32_t (*get)(const TIOParams&);
  void (*set)(TIOParams&, int32_t);
};
// Text rows carry no kind or default: reading hands over whatever ReadString returns, and writing
// skips only empty text.
struct TTextRow {
  uint16_t tag;
  std::string (*get)(const TIOParams&);
  void (*set)(TIOParams&, std::string);
};
// count is the array's fixed length; get and set take the element index 0..count-1.
struct TArrayRow {
  uint16_t tag;
  int32_t count;
  double (*get)(const TIOParams&, int32_t);
  void (*set)(TIOParams&, int32_t, double);
};

// Example: QV_REAL(33437, kRational, kListed, -1.0, EXIF_FNumber) makes a row whose get calls
// p.EXIF_FNumber() and whose set calls p.SetEXIF_FNumber(v); the lambdas capture nothing, so they
// convert to the row's plain function pointers.
#define QV_REAL(tag, kind, rule, def, Name) \
  TRealRow { tag, kind, rule, def, [](const TIOParams& p) -> double { return p.Name(); }, [](TIOParams& p, double v) { p.Set##Name(v); } }
#define QV_INT(tag, kind, rule, def, Name)                                                           \
  TIntRow {                                                                                          \
    tag, kind, rule, def, [](const TIOParams& p) -> int32_t { return p.Name(); },                    \
        [](TIOParams& p, int32_t v) { p.Set##Name(v); }                                              \
  }
#define QV_TEXT(tag, Name) \
  TTextRow { tag, [](const TIOParams& p) -> std::string { return p.Name(); }, [](TIOParams& p, std::string v) { p.Set##Name(std::move(v)); } }
#define QV_ARRAY(tag, count, Name)                                                                   \
  TArrayRow {                                                                                        \
    tag, count, [](const TIOParams& p, int32_t i) -> double { return p.Name(i); },                   \
        [](TIOParams& p, int32_t i, double v) { p.Set##Name(i, v); }                                 \
  }

// Main-IFD texts (8-bit, no code page).
const TTextRow kMainText[] = {
    QV_TEXT(270, EXIF_ImageDescription), QV_TEXT(271, EXIF_Make),     QV_TEXT(272, EXIF_Model),
    QV_TEXT(305, EXIF_Software),         QV_TEXT(306, EXIF_DateTime), QV_TEXT(315, EXIF_Artist),
    QV_TEXT(33432, EXIF_Copyright),
};
// Each element is read on its own with -1 for a missing value, and the writer emits an array only
// when at least one element differs from -1.
const TArrayRow kMainArrays[] = {
    QV_ARRAY(318, 2, EXIF_WhitePoint),
    QV_ARRAY(319, 6, EXIF_PrimaryChromaticities),
    QV_ARRAY(529, 3, EXIF_YCbCrCoefficients),
    QV_ARRAY(532, 6, EXIF_ReferenceBlackWhite),
};
// The Windows "XP" tags: UTF-16LE in BYTE arrays.
const TTextRow kMainWide[] = {
    QV_TEXT(40091, EXIF_XPTitle),    QV_TEXT(40092, EXIF_XPComment), QV_TEXT(40093, EXIF_XPAuthor),
    QV_TEXT(40094, EXIF_XPKeywords), QV_TEXT(40095, EXIF_XPSubject),
};

// EXIF-IFD values. Signed quantities are SRATIONAL: read as RATIONAL, readers show their
// negative values as huge positive ones.
const TRealRow kExifReal[] = {
    QV_REAL(33434, kRational, kListed, -1.0, EXIF_ExposureTime),
    QV_REAL(33437, kRational, kListed, -1.0, EXIF_FNumber),
    QV_REAL(37122, kRational, kListed, 0.0, EXIF_CompressedBitsPerPixel),
    QV_REAL(37377, kSRational, kListed, -1.0, EXIF_ShutterSpeedValue),
    QV_REAL(37378, kRational, kListed, -1.0, EXIF_ApertureValue),
    QV_REAL(37379, kSRational, kListed, -1000.0, EXIF_BrightnessValue),
    QV_REAL(37380, kSRational, kListed, -1000.0, EXIF_ExposureBiasValue),
    QV_REAL(37381, kRational, kListed, -1000.0, EXIF_MaxApertureValue),
    QV_REAL(37382, kRational, kListed, -1.0, EXIF_SubjectDistance),
    QV_REAL(37386, kRational, kListed, -1.0, EXIF_FocalLength),
    QV_REAL(41486, kRational, kListed, -1.0, EXIF_FocalPlaneXResolution),
    QV_REAL(41487, kRational, kListed, -1.0, EXIF_FocalPlaneYResolution),
    QV_REAL(41493, kRational, kListed, -1.0, EXIF_ExposureIndex),
    QV_REAL(41988, kRational, kNotMinusOne, -1.0, EXIF_DigitalZoomRatio),
    QV_REAL(42240, kRational, kNotMinusOne, -1.0, EXIF_Gamma),
};
// The default -1 read for an absent kNotMinusOne tag is exactly the value the writer skips, so
// absent tags are not written back.
const TIntRow kExifInt[] = {
    QV_INT(34850, kShort, kListed, -1, EXIF_ExposureProgram),
    QV_INT(37383, kShort, kListed, -1, EXIF_MeteringMode),
    QV_INT(37384, kShort, kListed, -1, EXIF_LightSource),
    QV_INT(37385, kShort, kListed, -1, EXIF_Flash),
    QV_INT(40961, kShort, kListed, -1, EXIF_ColorSpace),
    // LONG: a SHORT would wrap sizes above 65535.
    QV_INT(40962, kLong, kListed, 0, EXIF_ExifImageWidth),
    QV_INT(40963, kLong, kListed, 0, EXIF_ExifImageHeight),
    QV_INT(41488, kShort, kListed, -1, EXIF_FocalPlaneResolutionUnit),
    QV_INT(41495, kShort, kListed, -1, EXIF_SensingMethod),
    QV_INT(41728, kUndefined, kListed, -1, EXIF_FileSource),
    QV_INT(41729, kUndefined, kListed, -1, EXIF_SceneType),
    QV_INT(41986, kShort, kNotMinusOne, -1, EXIF_ExposureMode),
    QV_INT(41987, kShort, kNotMinusOne, -1, EXIF_WhiteBalance),
    QV_INT(41989, kShort, kNotMinusOne, -1, EXIF_FocalLengthIn35mmFilm),
    QV_INT(41990, kShort, kNotMinusOne, -1, EXIF_SceneCaptureType),
    QV_INT(41991, kShort, kNotMinusOne, -1, EXIF_GainControl),
    QV_INT(41992, kShort, kNotMinusOne, -1, EXIF_Contrast),
    QV_INT(41993, kShort, kNotMinusOne, -1, EXIF_Saturation),
    QV_INT(41994, kShort, kNotMinusOne, -1, EXIF_Sharpness),
    QV_INT(41996, kShort, kNotMinusOne, -1, EXIF_SubjectDistanceRange),
};
// Texts of the EXIF IFD; the versions are kept as the ASCII their bytes spell.
const TTextRow kExifText[] = {
    QV_TEXT(36864, EXIF_ExifVersion),       QV_TEXT(36867, EXIF_DateTimeOriginal),
    QV_TEXT(36868, EXIF_DateTimeDigitized), QV_TEXT(37520, EXIF_SubsecTime),
    QV_TEXT(37521, EXIF_SubsecTimeOriginal), QV_TEXT(37522, EXIF_SubsecTimeDigitized),
    QV_TEXT(40960, EXIF_FlashPixVersion),   QV_TEXT(40964, EXIF_RelatedSoundFile),
    QV_TEXT(42016, EXIF_ImageUniqueID),     QV_TEXT(42032, EXIF_CameraOwnerName),
    QV_TEXT(42033, EXIF_BodySerialNumber),  QV_TEXT(42035, EXIF_LensMake),
    QV_TEXT(42036, EXIF_LensModel),         QV_TEXT(42037, EXIF_LensSerialNumber),
};

// GPS: a reference text and its rationals (1 or 3).
struct TGPSPair {
  // The values live at refTag + 1: latitude reference 1, degrees, minutes and seconds at 2. Slots
  // past count stay null and are never called, because the read and write loops both stop at
  // count.
  uint16_t refTag;
  int32_t count;
  std::string (*ref)(const TIOParams&);
  void (*setRef)(TIOParams&, std::string);
  std::array<double (*)(const TIOParams&), 3> get;
  std::array<void (*)(TIOParams&, double), 3> set;
};
// Helpers for the GPS rows: one value getter and one setter per parameter name, as in the other
// row macros.
#define QV_G(Name) [](const TIOParams& p) -> double { return p.Name(); }
#define QV_GS(Name) [](TIOParams& p, double v) { p.Set##Name(v); }
#define QV_GPS3(tag, Ref, D, M, S)                                                                                  \
  TGPSPair {                                                                                                      \
    tag, 3, [](const TIOParams& p) -> std::string { return p.Ref(); }, [](TIOParams& p, std::string v) { p.Set##Ref(std::move(v)); }, \
        {QV_G(D), QV_G(M), QV_G(S)}, { QV_GS(D), QV_GS(M), QV_GS(S) }                                            \
  }
#define QV_GPS1(tag, Ref, V)                                                                                        \
  TGPSPair {                                                                                                      \
    tag, 1, [](const TIOParams& p) -> std::string { return p.Ref(); }, [](TIOParams& p, std::string v) { p.Set##Ref(std::move(v)); }, \
        {QV_G(V), nullptr, nullptr}, { QV_GS(V), nullptr, nullptr }                                              \
  }
const TGPSPair kGPSPairs[] = {
    QV_GPS3(1, EXIF_GPSLatitudeRef, EXIF_GPSLatitudeDegrees, EXIF_GPSLatitudeMinutes, EXIF_GPSLatitudeSeconds),
    QV_GPS3(3, EXIF_GPSLongitudeRef, EXIF_GPSLongitudeDegrees, EXIF_GPSLongitudeMinutes, EXIF_GPSLongitudeSeconds),
    QV_GPS1(12, EXIF_GPSSpeedRef, EXIF_GPSSpeed),
    QV_GPS1(14, EXIF_GPSTrackRef, EXIF_GPSTrack),
    QV_GPS1(16, EXIF_GPSImgDirectionRef, EXIF_GPSImgDirection),
    QV_GPS3(19, EXIF_GPSDestLatitudeRef, EXIF_GPSDestLatitudeDegrees, EXIF_GPSDestLatitudeMinutes,
            EXIF_GPSDestLatitudeSeconds),
    QV_GPS3(21, EXIF_GPSDestLongitudeRef, EXIF_GPSDestLongitudeDegrees, EXIF_GPSDestLongitudeMinutes,
            EXIF_GPSDestLongitudeSeconds),
    QV_GPS1(23, EXIF_GPSDestBearingRef, EXIF_GPSDestBearing),
    QV_GPS1(25, EXIF_GPSDestDistanceRef, EXIF_GPSDestDistance),
};
// GPS texts have no reference pairing; reading sets each from ReadString and writing skips empty
// ones.
const TTextRow kGPSText[] = {
    QV_TEXT(8, EXIF_GPSSatellites), QV_TEXT(9, EXIF_GPSStatus), QV_TEXT(10, EXIF_GPSMeasureMode),
    QV_TEXT(18, EXIF_GPSMapDatum),  QV_TEXT(29, EXIF_GPSDateStamp),
};

// A decimal 0..255 and nothing else.
bool ParseByte(std::string_view text, uint8_t& value) {
  // Example: "7" and "007" give 7; "256", "1234", an empty text and any sign or space are refused
  // and leave value untouched.
  if (text.empty() || text.size() > 3) return false;
  int32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v > 255) return false;
  value = static_cast<uint8_t>(v);
  return true;
}

// Linear search of EXIF_Tags: a kListed row is written only when its tag appears there, whatever
// its value.
bool IsListed(const TIOParams& p, uint16_t tag) {
  const auto& tags = p.EXIF_Tags();
  return std::find(tags.begin(), tags.end(), static_cast<int32_t>(tag)) != tags.end();
}

// ASCII with its terminating zero wherever it fits: up to 3 characters in the entry, then
// out of line. Four characters stay in the entry without one (the versions, "0230").
void WriteText(TQVStream& s, TQVTIFFIFDWriter& ifd, std::atomic<bool>& aborting, uint16_t tag, const std::string& text) {
  if (text.empty()) return;
  // Example: "AB" copies 'A' and 'B' into the value field with the remaining bytes zero and
  // declares count 3, so the terminator is counted; 4 or more characters go through WriteString.
  if (text.size() < 4) {
    uint32_t packed = 0;
    std::memcpy(&packed, text.data(), text.size());
    ifd.AddTag(tag, QVTIFFTYPE_ASCII, packed, static_cast<uint32_t>(text.size() + 1));
    return;
  }
  ifd.WriteString(s, tag, aborting, text);
}

// Low byte first, whatever the host's order; no terminator is added here.
void PutUTF16LE(std::vector<uint8_t>& out, const std::u16string& units) {
  for (char16_t u : units) {
    out.push_back(static_cast<uint8_t>(u));
    out.push_back(static_cast<uint8_t>(u >> 8));
  }
}

// A block written at a word-aligned position whatever its size (the IPTC LONGs, the
// comment), or in the entry when it fits there.
void WriteBlock(TQVStream& stream, TQVTIFFIFDWriter& ifd, std::atomic<bool>& aborting, uint16_t tag, uint16_t type,
                const std::vector<uint8_t>& bytes, uint32_t count) {
  // An empty block adds no entry. count is passed through unchanged because for LONG data it
  // counts values, not bytes.
  if (bytes.empty()) return;
  if (bytes.size() <= 4) {
    uint32_t packed = 0;
    std::memcpy(&packed, bytes.data(), bytes.size());
    ifd.AddTag(tag, type, packed, count);
    return;
  }
  // A position the 32-bit field cannot hold sets the abort flag and adds no entry.
  const int64_t pos = QVStreamWordAlign(stream, aborting);
  if (pos < 0 || pos > static_cast<int64_t>(kMaxOffset)) {
    aborting.store(true);
    return;
  }
  SafeStreamWrite(stream, aborting, bytes.data(), static_cast<int64_t>(bytes.size()));
  ifd.AddTag(tag, type, static_cast<uint32_t>(pos), count);
}

// kListed rows consult EXIF_Tags, kNotMinusOne rows skip the value -1. Example: a DigitalZoomRatio
// of 2.0 is written, -1.0 is not.
void WriteReal(TQVStream& s, TQVTIFFIFDWriter& ifd, std::atomic<bool>& aborting, const TIOParams& p, const TRealRow& r) {
  const double v = r.get(p);
  if (r.rule == kListed ? !IsListed(p, r.tag) : v == -1.0) return;
  if (r.kind == kSRational) ifd.WriteSingleSRational(s, r.tag, nullptr, aborting, v);
  else ifd.WriteSingleRational(s, r.tag, nullptr, aborting, v);
}

// kUndefined keeps only the value's low byte and kShort its low 16 bits; kLong writes the value's
// bits as unsigned, so -1 would become 4294967295.
void WriteInt(TQVTIFFIFDWriter& ifd, const TIOParams& p, const TIntRow& r) {
  const int32_t v = r.get(p);
  if (r.rule == kListed ? !IsListed(p, r.tag) : v == -1) return;
  if (r.kind == kLong) ifd.WriteSingleLong(r.tag, static_cast<uint32_t>(v));
  else if (r.kind == kUndefined) ifd.WriteSingleUndefined(r.tag, static_cast<uint8_t>(v));
  else ifd.WriteSingleShort(r.tag, static_cast<uint16_t>(v));
}

// Emits the directory built in `ifd` (whose out-of-line data lies in `data`, offsets counted
// from its start) at an even position of `stream`, moves those offsets past the directory and
// appends the data. Returns the directory's position, or -1 when it has no entries.
int64_t EmitSubIFD(TQVStream& stream, TQVTIFFIFDWriter& ifd, TQVMemoryStream& data, std::atomic<bool>& aborting) {
  // A directory with no entries is not written, and the -1 tells the caller to add no pointer to
  // it.
  if (ifd.GetCount() == 0 || aborting.load()) return -1;
  int64_t nextLink = 0;
  const int64_t at = ifd.WriteIFD(stream, aborting, -1, nextLink);
  // end is the first byte after the 4-byte next-directory link. Both end and end plus the data's
  // size must fit the 32-bit field, so every relocated offset does too.
  const int64_t end = nextLink + 4;
  if (aborting.load() || end > static_cast<int64_t>(kMaxOffset) ||
      data.Size() > static_cast<int64_t>(kMaxOffset) - end) {
    aborting.store(true);
    return -1;
  }
  // Order matters: the offsets are relocated first, then the data is written at exactly end, the
  // position those offsets now assume.
  RelocateIFD(stream, data, true, static_cast<uint32_t>(end), at);
  stream.Seek(end, soBeginning);
  SafeStreamWrite(stream, aborting, data.Memory(), data.Size());
  return at;
}

// No comment text writes nothing. An empty code means Unicode, and a code of any length other than
// 8 writes nothing.
void WriteEXIFUserComment(TQVStream& s, TQVTIFFIFDWriter& ifd, const TIOParams& p, std::atomic<bool>& aborting) {
  const std::string comment = p.EXIF_UserComment();
  std::string code = p.EXIF_UserCommentCode();
  if (comment.empty()) return;
  if (code.empty()) code.assign(kUnicodeCode, 8);
  if (code.size() != 8) return;
  const std::u16string units = QVUTF8ToUTF16(comment);
  std::vector<uint8_t> bytes(code.begin(), code.end());
  // Example: "Hi" with the Unicode code is 8 code bytes, 'H',0,'i',0, then 0,0: 14 bytes, so it is
  // written out of line. The ASCII code gets one byte per unit and a single zero; any other 8-byte
  // code gets UTF-16LE with no terminator.
  if (code == std::string(kUnicodeCode, 8)) {
    PutUTF16LE(bytes, units);
    bytes.push_back(0);
    bytes.push_back(0);
  } else if (code == std::string(kASCIICode, 8)) {
    // Latin-1: one byte per unit; what it cannot hold becomes '?'.
    for (char16_t u : units) bytes.push_back(u <= 0xFF ? static_cast<uint8_t>(u) : '?');
    bytes.push_back(0);
  } else {
    PutUTF16LE(bytes, units);
  }
  WriteBlock(s, ifd, aborting, 37510, QVTIFFTYPE_UNDEFINED, bytes, static_cast<uint32_t>(bytes.size()));
}

// The note's own bytes, its offsets moved to where it now lies (bases 0 and 2).
void WriteEXIFMakerNote(TQVStream& s, TQVTIFFIFDWriter& ifd, const TIOParams& p, std::atomic<bool>& aborting) {
  // A parsed note holds its 2-byte count plus at least one 12-byte entry, so a Data() of 12 bytes
  // or fewer means nothing was parsed. The raw bytes are written, not the parsed copy.
  const TQVTagsHandler& note = p.EXIF_MakerNote();
  if (note.Data().size() <= 12 || note.UnparsedData().empty()) return;
  std::vector<uint8_t> bytes = note.UnparsedData();
  const int64_t at = QVStreamWordAlign(s, aborting);
  if (bytes.size() <= 4 || at < 0 || at > static_cast<int64_t>(kMaxOffset)) return;
  // delta is the new aligned position minus the position the note was read from; QVShiftMakerNote
  // leaves base-1 notes unchanged. Example: a note read at 5000 and now at 9000 has each
  // out-of-line offset raised by 4000.
  QVShiftMakerNote(bytes.data(), static_cast<int64_t>(bytes.size()), note.Layout(), at - note.Layout().Position);
  WriteBlock(s, ifd, aborting, QVTIFFTAG_EXIFMAKERNOTE, QVTIFFTYPE_UNDEFINED, bytes,
             static_cast<uint32_t>(bytes.size()));
}

// The Interop directory, inside the EXIF directory's data stream.
void WriteExifInteropBlock(TQVMemoryStream& data, TQVTIFFIFDWriter& exif, const TIOParams& p,
                           std::atomic<bool>& aborting) {
  // Written only when an Interop index is set. Its directory goes into the EXIF data stream, so at
  // is a position within that stream, and it is stored as the EXIF directory's InteropIFD LONG.
  if (p.EXIF_InteropIndex().empty()) return;
  TQVTIFFIFDWriter interop;
  WriteText(data, interop, aborting, 1, p.EXIF_InteropIndex());
  WriteText(data, interop, aborting, 2, p.EXIF_InteropVersion());
  int64_t nextLink = 0;
  const int64_t at = interop.WriteIFD(data, aborting, -1, nextLink);
  if (!aborting.load() && at <= static_cast<int64_t>(kMaxOffset))
    exif.WriteSingleLong(QVTIFFTAG_INTEROPIFD, static_cast<uint32_t>(at));
}

int64_t WriteExifIFD(TQVStream& s, const TIOParams& p, std::atomic<bool>& aborting) {
  TQVMemoryStream data;
  TQVTIFFIFDWriter exif;
  // Entries collect in exif, and values that do not fit an entry go to data; EmitSubIFD joins the
  // two at the end.
  for (const auto& r : kExifReal) WriteReal(data, exif, aborting, p, r);
  for (const auto& r : kExifInt) WriteInt(exif, p, r);
  for (const auto& r : kExifText) WriteText(data, exif, aborting, r.tag, r.get(p));
  // The EXIF 2.3 rule: a speed past a SHORT is written as 65535.
  const auto iso = [&](int32_t i) { return static_cast<uint16_t>(std::clamp(p.EXIF_ISOSpeedRatings(i), 0, 65535)); };
  // Two speeds when the second is non-zero, one when only the first is, and none otherwise. Each
  // is clamped to 0..65535, so 100000 is written as 65535.
  if (p.EXIF_ISOSpeedRatings(1) != 0) exif.WriteMultiShort(data, 34855, aborting, {iso(0), iso(1)});
  else if (p.EXIF_ISOSpeedRatings(0) != 0) exif.WriteSingleShort(34855, iso(0));
  // SubjectArea holds 2, 3 or 4 values; the count is the highest k from 4 down to 2 whose value
  // k-1 is set. Example: {100, 200, 50, -1} writes 3 values, while only the first set writes none.
  int32_t area = 0;
  for (int32_t k = 4; k >= 2 && area == 0; --k)
    if (p.EXIF_SubjectArea(k - 1) != -1) area = k;
  if (area > 0) {
    std::vector<uint16_t> values;
    for (int32_t k = 0; k < area; ++k) values.push_back(static_cast<uint16_t>(p.EXIF_SubjectArea(k)));
    exif.WriteMultiShort(data, 37396, aborting, values);
  }
  // The location is written only when both of its coordinates are set.
  if (p.EXIF_SubjectLocationX() != -1 && p.EXIF_SubjectLocationY() != -1)
    exif.WriteMultiShort(data, 41492, aborting,
                         {static_cast<uint16_t>(p.EXIF_SubjectLocationX()), static_cast<uint16_t>(p.EXIF_SubjectLocationY())});
  WriteEXIFUserComment(data, exif, p, aborting);
  WriteEXIFMakerNote(data, exif, p, aborting);
  WriteExifInteropBlock(data, exif, p, aborting);
  QVStreamWordAlign(s, aborting);
  return EmitSubIFD(s, exif, data, aborting);
}

int64_t WriteExifGPSBlock(TQVStream& s, const TIOParams& p, std::atomic<bool>& aborting) {
  TQVMemoryStream data;
  TQVTIFFIFDWriter gps;
  // The version is always written, as four BYTEs inside the entry; any place that does not parse
  // gives 0.
  uint8_t id[4];
  convVersionStrtoID(p.EXIF_GPSVersionID(), id);
  uint32_t packed;
  std::memcpy(&packed, id, 4);
  gps.AddTag(0, QVTIFFTYPE_BYTE, packed, 4);
  for (const auto& g : kGPSPairs) {
    const std::string ref = g.ref(p);
    // A pair with no reference text writes neither tag. Otherwise the reference goes out with its
    // 1 or 3 rationals at refTag + 1.
    if (ref.empty()) continue;
    WriteText(data, gps, aborting, g.refTag, ref);
    std::vector<double> values;
    for (int32_t k = 0; k < g.count; ++k) values.push_back(g.get[static_cast<size_t>(k)](p));
    gps.WriteMultiRational(data, static_cast<uint16_t>(g.refTag + 1), aborting, values);
  }
  const std::string altitudeRef = p.EXIF_GPSAltitudeRef();
  if (!altitudeRef.empty()) {
    // A reference that is no byte value leaves only its own tag out.
    uint8_t n;
    if (ParseByte(altitudeRef, n)) gps.WriteSingleByte(5, n);
    // The altitude goes with any non-empty reference, even one ParseByte refused.
    gps.WriteSingleRational(data, 6, nullptr, aborting, p.EXIF_GPSAltitude());
  }
  // The time stamp and DOP are written always, zeros included.
  gps.WriteMultiRational(data, 7, aborting,
                         {p.EXIF_GPSTimeStampHour(), p.EXIF_GPSTimeStampMinute(), p.EXIF_GPSTimeStampSecond()});
  for (const auto& r : kGPSText) WriteText(data, gps, aborting, r.tag, r.get(p));
  gps.WriteSingleRational(data, 11, nullptr, aborting, p.EXIF_GPSDOP());
  QVStreamWordAlign(s, aborting);
  return EmitSubIFD(s, gps, data, aborting);
}

}  // namespace

std::string convVersionIDtoStr(const uint8_t id[4]) {
  return std::to_string(id[0]) + "." + std::to_string(id[1]) + "." + std::to_string(id[2]) + "." +
         std::to_string(id[3]);
}

// Fills up to four bytes from dot-separated parts. Parts past the fourth are ignored, and a part
// ParseByte refuses gives 0. Example: "2.3" gives {2, 3, 0, 0}, "2.x.1" gives {2, 0, 1, 0}, and an
// empty text gives all zeros.
void convVersionStrtoID(std::string_view text, uint8_t id[4]) {
  std::memset(id, 0, 4);
  size_t start = 0;
  for (int32_t k = 0; k < 4 && start <= text.size(); ++k) {
    size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) dot = text.size();
    if (!ParseByte(text.substr(start, dot - start), id[k])) id[k] = 0;
    if (dot == text.size()) break;
    start = dot + 1;
  }
}

// ---------------------------------------------------------------------------------------
// Reading.

bool QVTIFFReadBlock(TQVTIFFIFDReader& ifd, uint16_t tag, std::vector<uint8_t>& bytes) {
  // Answers false with bytes empty when the tag is missing, the directory has no stream or the
  // read yields nothing.
  bytes.clear();
  const int32_t i = ifd.FindTAG(tag);
  if (i < 0 || !ifd.Stream) return false;
  // Type size x count, saturated: a size past the cap or the stream is never allocated.
  const uint64_t length = ifd.GetDataLengthInBytes(i);
  if (length == 0 || length > static_cast<uint64_t>(QVTIFFMaxMetaBlock)) return false;
  return ifd.ReadEntryBytes(i, length, bytes) && !bytes.empty();
}

void ReadEXIFUserComment(TQVTIFFIFDReader& ifd, TIOParams& p) {
  std::vector<uint8_t> bytes;
  if (!QVTIFFReadBlock(ifd, 37510, bytes)) return;
  // A comment holding only its code, or less, reads back as an empty Unicode comment.
  if (bytes.size() <= 8) {
    p.SetEXIF_UserCommentCode(std::string(kUnicodeCode, 8));
    p.SetEXIF_UserComment({});
    return;
  }
  const std::string code(bytes.begin(), bytes.begin() + 8);
  p.SetEXIF_UserCommentCode(code);
  std::u16string units;
  if (code == std::string(kUnicodeCode, 8)) {
    // UTF-16 in the directory's byte order.
    for (size_t k = 8; k + 1 < bytes.size(); k += 2)
      units.push_back(ifd.LittleEndian ? static_cast<char16_t>(bytes[k] | (bytes[k + 1] << 8))
                                       : static_cast<char16_t>((bytes[k] << 8) | bytes[k + 1]));
  } else {
    // Other codes take each byte as one unit, which reads them as Latin-1.
    units.assign(bytes.begin() + 8, bytes.end());
  }
  // The terminator a writer adds is no part of the text (else each load and save adds one).
  while (!units.empty() && units.back() == 0) units.pop_back();
  p.SetEXIF_UserComment(QVUTF16ToUTF8(units));
}

// Values that fit inside the entry are not parsed as a note. GetDataPos supplies the position that
// QVParseMakerNote subtracts from offsets counted from the file.
bool ReadEXIFMakerNote(TQVTIFFIFDReader& ifd, uint16_t tag, TQVTagsHandler& handler) {
  handler.Clear();
  const int32_t i = ifd.FindTAG(tag);
  std::vector<uint8_t> bytes;
  if (i < 0 || ifd.IsInPlace(i) || !QVTIFFReadBlock(ifd, tag, bytes)) return false;
  return QVParseMakerNote(bytes.data(), static_cast<int64_t>(bytes.size()), static_cast<int64_t>(ifd.GetDataPos(i)),
                          ifd.LittleEndian, handler);
}

void QVTIFFReadEXIF(TQVTIFFIFDReader& main, TQVTIFFIFDReader& exif, TQVTIFFIFDReader& gps,
                    TQVTIFFIFDReader& interop, TIOParams& p) {
  // Reading walks the same tables as writing; missing tags take the row's def, or an empty text
  // for text rows.
  for (const auto& r : kMainText) r.set(p, main.ReadString(r.tag, true));
  // Orientation reads as 1 and the resolution unit as 2 when the tags are absent.
  p.SetEXIF_Orientation(static_cast<int32_t>(main.ReadInteger(QVTIFFTAG_ORIENTATION, 1)));
  p.SetEXIF_ResolutionUnit(static_cast<int32_t>(main.ReadInteger(QVTIFFTAG_RESOLUTIONUNIT, 2)));
  for (const auto& r : kMainArrays)
    for (int32_t k = 0; k < r.count; ++k) r.set(p, k, main.ReadRational(r.tag, static_cast<uint64_t>(k), -1.0));
  p.SetEXIF_YCbCrPositioning(static_cast<int32_t>(main.ReadInteger(531, -1)));
  p.SetEXIF_XPRating(static_cast<int32_t>(main.ReadInteger(18246, -1)));
  for (const auto& r : kMainWide) r.set(p, QVUTF16ToUTF8(main.ReadWideString(r.tag)));

  for (const auto& r : kExifReal) r.set(p, exif.ReadRational(r.tag, 0, r.def));
  for (const auto& r : kExifInt) r.set(p, static_cast<int32_t>(exif.ReadInteger(r.tag, r.def)));
  for (const auto& r : kExifText) r.set(p, exif.ReadString(r.tag, true));
  // Up to two ISO speeds; missing ones read as 0, which the writer treats as unset.
  for (int32_t k = 0; k < 2; ++k)
    p.SetEXIF_ISOSpeedRatings(k, static_cast<int32_t>(exif.ReadInteger(34855, 0, static_cast<uint64_t>(k))));
  // Cameras keep SubjectArea in the EXIF directory; old writers put it in the main one.
  TQVTIFFIFDReader& area = exif.FindTAG(37396) >= 0 ? exif : main;
  const int32_t areaIndex = area.FindTAG(37396);
  // Each of the four SubjectArea slots takes the stored value, or -1 past the stored count, which
  // matches the writer's count rule.
  for (int32_t k = 0; k < 4; ++k)
    p.SetEXIF_SubjectArea(k, areaIndex >= 0 && static_cast<uint64_t>(k) < area.GetDataNum(areaIndex)
                                 ? static_cast<int32_t>(area.GetItem(areaIndex, static_cast<uint64_t>(k)))
                                 : -1);
  // One tag holds both coordinates, X at index 0 and Y at index 1; each is -1 when absent.
  p.SetEXIF_SubjectLocationX(static_cast<int32_t>(exif.ReadInteger(41492, -1, 0)));
  p.SetEXIF_SubjectLocationY(static_cast<int32_t>(exif.ReadInteger(41492, -1, 1)));
  ReadEXIFUserComment(exif, p);
  ReadEXIFMakerNote(exif, QVTIFFTAG_EXIFMAKERNOTE, p.EXIF_MakerNote());
  p.SetEXIF_InteropIndex(interop.ReadString(1, true));
  p.SetEXIF_InteropVersion(interop.ReadString(2, true));

  // Without GPS tags the GPS fields of the record are left as they were.
  if (gps.NumTags <= 0) return;
  uint8_t id[4] = {2, 2, 0, 0};
  const int32_t v = gps.FindTAG(0);
  if (v >= 0)
    for (int32_t k = 0; k < 4; ++k) id[k] = static_cast<uint8_t>(gps.GetItem(v, static_cast<uint64_t>(k)));
  p.SetEXIF_GPSVersionID(convVersionIDtoStr(id));
  for (const auto& g : kGPSPairs) {
    g.setRef(p, gps.ReadString(g.refTag, true));
    for (int32_t k = 0; k < g.count; ++k)
      g.set[static_cast<size_t>(k)](p, gps.ReadRational(static_cast<uint16_t>(g.refTag + 1), static_cast<uint64_t>(k), 0.0));
  }
  // The altitude reference becomes decimal text only when tag 5 exists, so the writer's ParseByte
  // can read it back.
  p.SetEXIF_GPSAltitudeRef(gps.FindTAG(5) >= 0 ? std::to_string(gps.ReadInteger(5, 0)) : std::string());
  p.SetEXIF_GPSAltitude(gps.ReadRational(6, 0, 0.0));
  p.SetEXIF_GPSTimeStampHour(gps.ReadRational(7, 0, 0.0));
  p.SetEXIF_GPSTimeStampMinute(gps.ReadRational(7, 1, 0.0));
  p.SetEXIF_GPSTimeStampSecond(gps.ReadRational(7, 2, 0.0));
  for (const auto& r : kGPSText) r.set(p, gps.ReadString(r.tag, true));
  p.SetEXIF_GPSDOP(gps.ReadRational(11, 0, 0.0));
  p.AdjustGPSCoordinates();
}

void QVTIFFReadBlocks(TQVTIFFIFDReader& main, TIOParams& p) {
  std::vector<uint8_t> bytes;
  // IPTC as stored, whatever its type (LONG in most files): bytes are never swapped.
  if (QVTIFFReadBlock(main, QVTIFFTAG_IPTC, bytes))
    p.IPTC_Info().LoadFromStandardBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  const int32_t xmp = main.FindTAG(QVTIFFTAG_XMP);
  // XMP is taken only from BYTE or UNDEFINED entries, and its bytes become the text unchanged.
  if (xmp >= 0 && (main.GetDataType(xmp) == QVTIFFTYPE_BYTE || main.GetDataType(xmp) == QVTIFFTYPE_UNDEFINED) &&
      QVTIFFReadBlock(main, QVTIFFTAG_XMP, bytes))
    p.SetXMP_Info(std::string(bytes.begin(), bytes.end()));
  if (QVTIFFReadBlock(main, QVTIFFTAG_PHOTOSHOP, bytes)) p.SetTIFF_PhotoshopImageResources(QVShareBytes(bytes));
  if (QVTIFFReadBlock(main, QVTIFFTAG_IMAGESOURCEDATA, bytes)) p.SetTIFF_PhotoshopImageSourceData(QVShareBytes(bytes));
  if (QVTIFFReadBlock(main, QVTIFFTAG_ICC, bytes))
    p.InputICCProfile()->LoadFromBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  // A configured annotation tag in 1..65535 clears the annotations first, so a page without that
  // tag ends with none rather than what the record held.
  const int32_t objectsTag = QVGlobalSettings().ObjectsTIFFTag;
  if (objectsTag > 0 && objectsTag <= 0xFFFF) {
    p.QuarvelAnnot().Clear();
    if (QVTIFFReadBlock(main, static_cast<uint16_t>(objectsTag), bytes))
      p.QuarvelAnnot().LoadFromBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  }
}

// ---------------------------------------------------------------------------------------
// Writing.

void WriteExifBlock(TQVStream& s, TQVTIFFIFDWriter& ifd, const TIOParams& p, std::atomic<bool>& aborting) {
  // The main directory's part: texts, orientation taken from TIFF_Orientation, resolution, colour
  // arrays, positioning, rating and XP texts, followed by the EXIF and GPS pointers.
  for (const auto& r : kMainText) WriteText(s, ifd, aborting, r.tag, r.get(p));
  ifd.WriteSingleShort(QVTIFFTAG_ORIENTATION, static_cast<uint16_t>(p.TIFF_Orientation()));
  // A zero resolution writes no tag, while the unit is always written as 2.
  if (p.EXIF_XResolution() != 0) ifd.WriteSingleRational(s, QVTIFFTAG_XRESOLUTION, nullptr, aborting, p.EXIF_XResolution());
  if (p.EXIF_YResolution() != 0) ifd.WriteSingleRational(s, QVTIFFTAG_YRESOLUTION, nullptr, aborting, p.EXIF_YResolution());
  ifd.WriteSingleShort(QVTIFFTAG_RESOLUTIONUNIT, 2);
  for (const auto& r : kMainArrays) {
    std::vector<double> values;
    bool any = false;
    for (int32_t k = 0; k < r.count; ++k) {
      values.push_back(r.get(p, k));
      any = any || values.back() != -1.0;
    }
    if (any) ifd.WriteMultiRational(s, r.tag, aborting, values);
  }
  // Both 0 and -1 count as unset here.
  if (p.EXIF_YCbCrPositioning() != 0 && p.EXIF_YCbCrPositioning() != -1)
    ifd.WriteSingleShort(531, static_cast<uint16_t>(p.EXIF_YCbCrPositioning()));
  // Negative ratings are skipped, and ratings above 65535 are clamped.
  if (p.EXIF_XPRating() >= 0) ifd.WriteSingleShort(18246, static_cast<uint16_t>(std::min(p.EXIF_XPRating(), 65535)));
  for (const auto& r : kMainWide) ifd.WriteWideString(s, r.tag, aborting, QVUTF8ToUTF16(r.get(p)));

  // A directory with no entries comes back as -1, and then no pointer is added.
  const int64_t exifAt = WriteExifIFD(s, p, aborting);
  if (exifAt >= 0) ifd.WriteSingleLong(QVTIFFTAG_EXIFIFD, static_cast<uint32_t>(exifAt));
  // GPS is written only when a version text is set.
  if (!p.EXIF_GPSVersionID().empty()) {
    const int64_t gpsAt = WriteExifGPSBlock(s, p, aborting);
    if (gpsAt >= 0) ifd.WriteSingleLong(QVTIFFTAG_EXIFGPSIFD, static_cast<uint32_t>(gpsAt));
  }
}

void WriteIPTC(TQVStream& s, TQVTIFFIFDWriter& ifd, const TIOParams& p, std::atomic<bool>& aborting) {
  TQVBytes bytes;
  p.IPTC_Info().SaveToStandardBuffer(bytes, false);
  if (bytes.empty()) return;
  // LONGs: the declared count covers the zero pad, so no reader runs into the next block.
  bytes.resize((bytes.size() + 3) / 4 * 4, 0);
  // Example: 10 bytes of IPTC are padded to 12 and declared as 3 LONGs.
  WriteBlock(s, ifd, aborting, QVTIFFTAG_IPTC, QVTIFFTYPE_LONG, bytes, static_cast<uint32_t>(bytes.size() / 4));
}

void WriteXMP(TQVStream& s, TQVTIFFIFDWriter& ifd, const TIOParams& p, std::atomic<bool>& aborting) {
  const std::string xmp = p.XMP_Info();
  if (xmp.empty()) return;
  // Written as BYTE, one of the two types QVTIFFReadBlocks accepts for XMP.
  ifd.WriteArrayOfByte(s, QVTIFFTAG_XMP, aborting, std::vector<uint8_t>(xmp.begin(), xmp.end()), QVTIFFTYPE_BYTE);
}

void WriteQuarvelAnnot(TQVStream& s, TQVTIFFIFDWriter& ifd, const TIOParams& p, std::atomic<bool>& aborting) {
  const int32_t tag = QVGlobalSettings().ObjectsTIFFTag;
  if (p.QuarvelAnnot().IsEmpty() || tag <= 0 || tag > 0xFFFF) return;
  // The annotation data is preceded by its signature; on reading, the whole block, signature
  // included, goes to LoadFromBuffer.
  std::vector<uint8_t> bytes(TQVQuarvelAnnot::kSignature, TQVQuarvelAnnot::kSignature + TQVQuarvelAnnot::kSignatureLength);
  bytes.insert(bytes.end(), p.QuarvelAnnot().Data().begin(), p.QuarvelAnnot().Data().end());
  ifd.WriteArrayOfByte(s, static_cast<uint16_t>(tag), aborting, bytes, QVTIFFTYPE_BYTE);
}

void WriteICC(TQVStream& s, TQVTIFFIFDWriter& ifd, const TIOParams& p, std::atomic<bool>& aborting) {
  const TQVICC* icc = p.InputICCProfile();
  // Nothing is written when there is no profile, or when it is invalid, reports IsApplied or holds
  // no raw bytes.
  if (!icc || !icc->IsValid() || icc->IsApplied() || icc->Raw().empty()) return;
  ifd.WriteArrayOfByte(s, QVTIFFTAG_ICC, aborting, icc->Raw(), QVTIFFTYPE_UNDEFINED);
}

}  // namespace quarvel
