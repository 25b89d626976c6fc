// TIOParams: construction, resets, copies, linked fields, derived values and the seams to
// the registry and the controller. String access is in io_params_text.cpp, the XMP parser
// in io_params_xmp.cpp.
#include "io/io_params.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <utility>

#include "image/icc.h"
#include "io/io_params_internal.h"
#include "io/quarvel_io.h"

namespace quarvel {

namespace {

// Both are installed through the setters below. While the lookup is null FileTypeStr gets no name,
// and while the reader is null every Read returns false.
TQVFileTypeInfoLookup gFileTypeInfoLookup = nullptr;
TIOParamsReader gIOParamsReader = nullptr;

// Days from 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Days from civil with March as the first month, so January and February count in the previous
  // year and the leap day comes last. For 1970-01-01: y=1969, era=4, yoe=369, doy=306, doe=135080,
  // and 4*146097+135080-719468 = 0.
  y -= m <= 2;
  // Rounds the era toward negative infinity, so years before 0 fall into the right 400-year cycle.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}
// This is the inverse of DaysFromCivil. Adding 719468 moves day 0 to the start of the March-based
// year 0.
void CivilFromDays(int64_t z, int64_t& y, int64_t& m, int64_t& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp + (mp < 10 ? 3 : -9);
  y = yoe + era * 400 + (m <= 2);
}
// This is the day number of 1899-12-30. Stored dates count days from it, so 1970-01-01 becomes
// 25569.0 and 1899-12-31 becomes 1.0.
const int64_t kDateEpoch = DaysFromCivil(1899, 12, 30);

// Uses the local wall-clock time. The fraction is the seconds of the day over 86400, so 18:00:00
// gives .75.
double SystemNow() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  const int64_t days = DaysFromCivil(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday) - kDateEpoch;
  return static_cast<double>(days) + (tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec) / 86400.0;
}
// Replaceable through QVSetParamsClock.
TQVNowFunction gNow = &SystemNow;

// The caller must keep m in 1..12 for the table index. EXIFDateToDateTime does this by checking
// the month before it calls here.
int32_t DaysInMonth(int64_t y, int64_t m) {
  static constexpr int32_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The Gregorian rule: 1900 is not a leap year, and 2000 is.
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

std::string UpperASCII(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Sizes in points of the named paper sizes, in the order of TQVPaperSize.
constexpr int32_t kPaperSizes[12][2] = {{2384, 3370}, {1684, 2384}, {1191, 1684}, {842, 1191},
                                        {595, 842},   {420, 595},   {298, 420},   {729, 1032},
                                        {516, 729},   {612, 792},   {612, 1008},  {792, 1224}};

// Only an exact width-and-height match counts. The same size with the sides swapped gives
// qvpUnknown.
TQVPaperSize PaperSizeOf(int32_t width, int32_t height) {
  for (int32_t i = 0; i < 12; ++i)
    if (kPaperSizes[i][0] == width && kPaperSizes[i][1] == height) return static_cast<TQVPaperSize>(i);
  return qvpUnknown;
}

// The whole reference is compared with the negative letter. Any other text, lowercase included,
// leaves the value positive.
double DecimalDegrees(double deg, double min, double sec, const std::string& ref, const char* negative) {
  const double v = deg + min / 60 + sec / 3600;
  return ref == negative ? -v : v;
}

// Degrees, whole minutes and seconds of a magnitude in decimal degrees.
void SplitDegrees(double a, double& deg, double& min, double& sec) {
  // Example: 12.5125 gives deg 12 and m 30.75, so min is 30 and sec about 45. Seconds keep the
  // fraction, up to floating-point error.
  deg = std::trunc(a);
  const double m = (a - deg) * 60;
  min = std::trunc(m);
  sec = (m - min) * 60;
}

void StoreDecimalDegrees(double v, double& deg, double& min, double& sec, std::string& ref, const char* positive,
                         const char* negative) {
  // A negative value stores its magnitude with the negative reference. Zero takes the positive
  // reference.
  ref = v < 0 ? negative : positive;
  SplitDegrees(std::fabs(v), deg, min, sec);
}

bool IsNormalCoordinate(double deg, double min, double sec) {
  // Normal means whole non-negative degrees, whole minutes 0..59 and seconds in [0, 60), all
  // finite.
  return std::isfinite(deg) && std::isfinite(min) && std::isfinite(sec) && deg >= 0 && deg == std::trunc(deg) &&
         min >= 0 && min == std::trunc(min) && min < 60 && sec >= 0 && sec < 60;
}

void AdjustCoordinate(double& deg, double& min, double& sec, const std::string& ref) {
  // Without a reference there is no coordinate, and none is made up.
  if (ref.empty() || IsNormalCoordinate(deg, min, sec)) return;
  // Example: deg 10.5, min 0, sec 0 becomes 10°, 30', 0". The sum's sign is dropped and the
  // reference is left as it was.
  SplitDegrees(std::fabs(deg + min / 60 + sec / 3600), deg, min, sec);
}

std::string CoordinateText(double deg, double min, double sec, const std::string& ref) {
  char buf[96];
  // Degrees and minutes use %g, which drops trailing zeros, and seconds always show two decimals.
  // snprintf truncates rather than overruns buf.
  std::snprintf(buf, sizeof buf, "%g\xC2\xB0 %g' %.2f\" %s", deg, min, sec, ref.c_str());
  return buf;
}

}  // namespace

namespace iop_internal {

// Out-of-range double-to-int casts are undefined, so NaN gives 0 and values beyond the int32 range
// saturate. For example, 1e12 gives 2147483647 and 299.9 gives 299.
int32_t SafeTrunc(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  if (v <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

int32_t SafeRound(double v) {
  if (std::isnan(v)) return 0;
  // nearbyint follows the current rounding mode, which by default rounds ties to even, so 2.5
  // gives 2 and 3.5 gives 4. Saturation then follows from SafeTrunc.
  return SafeTrunc(std::nearbyint(v));
}

}  // namespace iop_internal

using iop_internal::SafeRound;
using iop_internal::SafeTrunc;

TQVFileTypeInfoLookup QVSetFileTypeInfoLookup(TQVFileTypeInfoLookup lookup) {
  // Returns the previous function so a caller can restore it.
  return std::exchange(gFileTypeInfoLookup, lookup);
}
TIOParamsReader QVSetIOParamsReader(TIOParamsReader reader) { return std::exchange(gIOParamsReader, reader); }

TQVNowFunction QVSetParamsClock(TQVNowFunction now) {
  TQVNowFunction previous = gNow;
  // A null clock restores the system clock.
  gNow = now ? now : &SystemNow;
  return previous;
}

// The current date with the time of day removed.
double QVParamsToday() { return std::floor(gNow()); }

double EXIFDateToDateTime(std::string_view text) {
  // Expects "YYYY:MM:DD HH:MM:SS". The separator characters are not checked. Short text or a
  // non-digit in any field gives 0, the no-date value.
  if (text.size() < 19) return 0;
  auto field = [&](size_t pos, size_t len, int64_t& out) {
    out = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      out = out * 10 + (text[i] - '0');
    }
    return true;
  };
  int64_t y, mo, d, h, mi, s;
  if (!field(0, 4, y) || !field(5, 2, mo) || !field(8, 2, d) || !field(11, 2, h) || !field(14, 2, mi) ||
      !field(17, 2, s))
    return 0;
  // The month is range-checked before DaysInMonth indexes its table. Hours, minutes and seconds
  // cannot be negative because they come from digits only.
  if (y < 1 || mo < 1 || mo > 12 || d < 1 || d > DaysInMonth(y, mo) || h > 23 || mi > 59 || s > 59) return 0;
  const double days = static_cast<double>(DaysFromCivil(y, mo, d) - kDateEpoch);
  const double time = static_cast<double>(h * 3600 + mi * 60 + s) / 86400.0;
  // Before the epoch the time of day counts away from zero, as the date-time type has it.
  return days >= 0 ? days + time : days - time;
}

std::string DateTimeToEXIFDate(double value) {
  // 0 is the no-date value. The 3e6-day bound keeps the int64 conversion and the year arithmetic
  // in range, and years outside 1..9999 also give empty text.
  if (value == 0 || !std::isfinite(value) || std::fabs(value) > 3.0e6) return {};
  int64_t days = static_cast<int64_t>(std::trunc(value));
  // Rounding can reach a whole day. 1.9999999999 gives ms 86400000, which carries to days 2 and ms
  // 0, and a negative value carries toward -infinity.
  int64_t ms = std::llround(std::fabs(value - static_cast<double>(days)) * 86400000.0);
  if (ms >= 86400000) {
    ms -= 86400000;
    days += value >= 0 ? 1 : -1;
  }
  int64_t y, m, d;
  // CivilFromDays counts from 1970-01-01, so the epoch offset is added back.
  CivilFromDays(days + kDateEpoch, y, m, d);
  if (y < 1 || y > 9999) return {};
  // Milliseconds are truncated to whole seconds, and the hours come from secs/3600, which is below
  // 24.
  const int64_t secs = ms / 1000;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d:%02d:%02d %02d:%02d:%02d", static_cast<int>(y), static_cast<int>(m),
                static_cast<int>(d), static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
                static_cast<int>(secs % 60));
  return buf;
}

// ---------------------------------------------------------------------------------------

TIOParams::TIOParams(TIOParamsOwner* attachTo) : fAttachedTo(attachTo) { SetDefaultParams(); }

TIOParams::~TIOParams() = default;

// There is a controller only when the owner says it is one. An attached bitmap or no owner gives
// null.
TQuarvelIO* TIOParams::QuarvelIO() const {
  if (fAttachedTo && fAttachedTo->ParamsOwnerKind() == TIOParamsOwner::okController)
    return fAttachedTo->ParamsOwnerController();
  return nullptr;
}

// Writes the table default of every row that carries one of `include` (every row when 0)
// and none of `exclude`. Direct writes: linked fields are set to their own defaults.
void TIOParams::ResetFields(uint32_t include, uint32_t exclude) {
  // With include 0 every row is wanted, and a row with any exclude flag is always skipped.
  // ResetFields(iopf::EXIF, 0) touches only EXIF rows.
  auto want = [include, exclude](uint32_t flags) {
    return (include == 0 || (flags & include) != 0) && (flags & exclude) == 0;
  };
#define QV_R_P(T, Name, Def, Prop, Flags) \
  if (want(Flags)) f##Name = Def;
// Rows of this kind carry no flags and are reset as EXIF rows.
#define QV_R_E(T, Name, Def, Prop, Tag) \
  if (want(iopf::EXIF)) f##Name = Def;
#define QV_R_Q(T, Name, Def, Flags) \
  if (want(Flags)) f##Name = Def;
#define QV_R_L(Name, Flags) \
  if (want(Flags)) f##Name.clear();
#define QV_R_NONE(...)
#define QV_R_A(T, Cnt, Name, Def, Flags) \
  if (want(Flags)) f##Name = Def;
  // Two row kinds are passed QV_R_NONE and are not touched here.
  QV_IOPARAMS_FIELDS(QV_R_P, QV_R_P, QV_R_E, QV_R_Q, QV_R_L, QV_R_NONE, QV_R_NONE, QV_R_A)
#undef QV_R_P
#undef QV_R_E
#undef QV_R_Q
#undef QV_R_L
#undef QV_R_NONE
#undef QV_R_A
}

void TIOParams::SetDefaultParams() {
  fDict.Clear();
  fColorMap.clear();
  // Rows flagged KEEP or ATTACH keep their values across a full reset.
  ResetFields(0, iopf::KEEP | iopf::ATTACH);
  if (fAttachedTo) {
    int32_t w = 0, h = 0;
    // The owner's size query may throw. Any failure leaves the record at 0 x 0 instead of letting
    // the exception escape the constructor.
    try {
      fAttachedTo->ParamsOwnerImageSize(w, h);
    } catch (...) {
      w = h = 0;
    }
    fWidth = w;
    fHeight = h;
    if (fAttachedTo->ParamsOwnerKind() == TIOParamsOwner::okController) {
      // Only a controller owner gets the global default resolution. The setters also fill the EXIF
      // resolution and notify the controller.
      SetDpiX(QVGlobalSettings().DefaultDPIX);
      SetDpiY(QVGlobalSettings().DefaultDPIY);
    }
  }
  fIPTC_Info.Clear();
  fIPTC_Info.SetUserChanged(false);
  fJPEG_MarkerList.Clear();
  fDICOM_Tags.Clear();
  // After the resolution: the EXIF resolution and orientation go back to 0 directly.
  ResetEXIF();
  fImagingAnnot.reset();
  fQuarvelAnnot.Clear();
  fInputICCProfile.reset();
  fOutputICCProfile.reset();
  fDefaultICCProfile.reset();
  fTIFF_PhotoshopImageResources.reset();
  fTIFF_PhotoshopImageSourceData.reset();
  // This clears the text. The dictionary's XMP entry is already gone through fDict.Clear.
  SetXMP_Info({});
}

void TIOParams::ResetEXIF() {
  ResetFields(iopf::EXIF, 0);
  fEXIF_Tags.clear();
  fEXIF_Bitmap.reset();
  fEXIF_MakerNote.Clear();
  // The first EXIF marker in the stored JPEG markers is removed along with the fields.
  fJPEG_MarkerList.DeleteFirstEXIFMarker();
}

void TIOParams::ResetInfo() {
  fIPTC_Info.Clear();
  fIPTC_Info.SetUserChanged(false);
  fImagingAnnot.reset();
  fQuarvelAnnot.Clear();
  fJPEG_MarkerList.Clear();
  ResetEXIF();
  // INFO rows are reset after ResetEXIF, by the same table defaults.
  ResetFields(iopf::INFO, 0);
  fDICOM_Tags.Clear();
  SetXMP_Info({});
  fInputICCProfile.reset();
  // Read only when the tags are present and written whenever they are not empty, so they
  // must not outlive the file they came from.
  fTIFF_PhotoshopImageResources.reset();
  fTIFF_PhotoshopImageSourceData.reset();
}

void TIOParams::Assign(const TIOParams& source) {
  // Copying onto itself returns early.
  if (&source == this) return;
  // Storage is copied directly, so every field, linked ones included, ends as in the source.
#define QV_C_P(T, Name, Def, Prop, Flags) \
  if (((Flags) & iopf::KEEP) == 0) f##Name = source.f##Name;
#define QV_C_E(T, Name, Def, Prop, Tag) f##Name = source.f##Name;
#define QV_C_Q(T, Name, Def, Flags) \
  if (((Flags) & iopf::KEEP) == 0) f##Name = source.f##Name;
#define QV_C_L(Name, Flags) f##Name = source.f##Name;
#define QV_C_NONE(...)
#define QV_C_A(T, Cnt, Name, Def, Flags) f##Name = source.f##Name;
  QV_IOPARAMS_FIELDS(QV_C_P, QV_C_P, QV_C_E, QV_C_Q, QV_C_L, QV_C_NONE, QV_C_NONE, QV_C_A)
#undef QV_C_P
#undef QV_C_E
#undef QV_C_Q
#undef QV_C_L
#undef QV_C_NONE
#undef QV_C_A
  fColorMap = source.fColorMap;
  fDict = source.fDict;
  fJPEG_MarkerList.Assign(&source.fJPEG_MarkerList);
  fIPTC_Info.Assign(&source.fIPTC_Info);
  fDICOM_Tags.Assign(source.fDICOM_Tags);
  fQuarvelAnnot.Assign(source.fQuarvelAnnot);
  fEXIF_MakerNote.Assign(source.fEXIF_MakerNote);
  if (source.fImagingAnnot) {
    // The annotation object is created with this record as its owner instead of being shared with
    // the source, then filled from the source.
    if (!fImagingAnnot) fImagingAnnot = std::make_unique<TQVImagingAnnot>(this);
    fImagingAnnot->Assign(source.fImagingAnnot.get());
  } else {
    fImagingAnnot.reset();
  }
  // The profiles and Photoshop blocks are shared pointers, so both records hold the same objects
  // until MutableProfile makes a private copy on write.
  fInputICCProfile = source.fInputICCProfile;
  fOutputICCProfile = source.fOutputICCProfile;
  fDefaultICCProfile = source.fDefaultICCProfile;
  fTIFF_PhotoshopImageResources = source.fTIFF_PhotoshopImageResources;
  fTIFF_PhotoshopImageSourceData = source.fTIFF_PhotoshopImageSourceData;
  fEXIF_Bitmap = source.fEXIF_Bitmap;
  fEXIF_Tags = source.fEXIF_Tags;
  // The storage copy bypassed SetDpiX and SetDpiY, so a controller owner is told the new
  // resolution once here.
  NotifyDpi();
}

void TIOParams::AssignEXIF(const TIOParams& source) {
  if (&source == this) return;
  // Plain and array rows by storage; linked rows through their setters, so the resolution
  // and orientation groups stay in step.
#define QV_X_P(T, Name, Def, Prop, Flags) \
  if ((Flags) & iopf::EXIF) f##Name = source.f##Name;
// Going through the setter can change fields outside the EXIF group. SetEXIF_XResolution also sets
// DpiX and notifies a controller.
#define QV_X_H(T, Name, Def, Prop, Flags) \
  if ((Flags) & iopf::EXIF) Set##Name(source.f##Name);
#define QV_X_E(T, Name, Def, Prop, Tag) f##Name = source.f##Name;
#define QV_X_Q(T, Name, Def, Flags) \
  if ((Flags) & iopf::EXIF) f##Name = source.f##Name;
#define QV_X_NONE(...)
#define QV_X_A(T, Cnt, Name, Def, Flags) \
  if ((Flags) & iopf::EXIF) f##Name = source.f##Name;
  // List rows and two other kinds are skipped. The EXIF objects that are not rows are copied
  // below.
  QV_IOPARAMS_FIELDS(QV_X_P, QV_X_H, QV_X_E, QV_X_Q, QV_X_NONE, QV_X_NONE, QV_X_NONE, QV_X_A)
#undef QV_X_P
#undef QV_X_H
#undef QV_X_E
#undef QV_X_Q
#undef QV_X_NONE
#undef QV_X_A
  fEXIF_Tags = source.fEXIF_Tags;
  fEXIF_MakerNote.Assign(source.fEXIF_MakerNote);
  fEXIF_Bitmap = source.fEXIF_Bitmap;
}

void TIOParams::AssignCompressionInfo(const TIOParams& source) {
  if (&source == this) return;
  // Through the setters, so linked fields follow (EXIF_Orientation with TIFF_Orientation).
#define QV_Z_P(T, Name, Def, Prop, Flags) \
  if ((Flags) & iopf::COMP) Set##Name(source.Name());
// Reads through the source's getters and writes through this record's setters. The sixth row kind
// also takes part.
#define QV_Z_Q(T, Name, Def, Flags) \
  if ((Flags) & iopf::COMP) Set##Name(source.Name());
#define QV_Z_NONE(...)
  QV_IOPARAMS_FIELDS(QV_Z_P, QV_Z_P, QV_Z_NONE, QV_Z_Q, QV_Z_NONE, QV_Z_P, QV_Z_NONE, QV_Z_NONE)
#undef QV_Z_P
#undef QV_Z_Q
#undef QV_Z_NONE
}

bool TIOParams::SameCompressionInfo(const TIOParams& other) const {
#define QV_Z_P(T, Name, Def, Prop, Flags) \
  if (((Flags) & iopf::COMP) && !(Name() == other.Name())) return false;
#define QV_Z_Q(T, Name, Def, Flags) \
  if (((Flags) & iopf::COMP) && !(Name() == other.Name())) return false;
#define QV_Z_NONE(...)
  QV_IOPARAMS_FIELDS(QV_Z_P, QV_Z_P, QV_Z_NONE, QV_Z_Q, QV_Z_NONE, QV_Z_P, QV_Z_NONE, QV_Z_NONE)
#undef QV_Z_P
#undef QV_Z_Q
#undef QV_Z_NONE
  return true;
}

// ---------------------------------------------------------------------------------------
// Linked fields

void TIOParams::SetGetThumbnail(bool v) {
  fGetThumbnail = v;
  // Setting the general flag sets both the JPEG and the RAW EXIF-thumbnail flags.
  fJPEG_GetExifThumbnail = v;
  fRAW_GetExifThumbnail = v;
}

void TIOParams::SetJPEG_GetExifThumbnail(bool v) {
  fJPEG_GetExifThumbnail = v;
  // Unlike SetGetThumbnail, this leaves the RAW flag alone.
  fGetThumbnail = v;
}

void TIOParams::NotifyDpi() {
  if (fAttachedTo && fAttachedTo->ParamsOwnerKind() == TIOParamsOwner::okController)
    fAttachedTo->ParamsOwnerDpiChanged(fDpiX, fDpiY);
}

void TIOParams::SetDpiX(int32_t v) {
  fDpiX = v;
  // The integer is stored into the double, so 300 becomes 300.0.
  fEXIF_XResolution = v;
  NotifyDpi();
}

void TIOParams::SetDpiY(int32_t v) {
  fDpiY = v;
  fEXIF_YResolution = v;
  NotifyDpi();
}

void TIOParams::SetDpi(int32_t v) {
  SetDpiX(v);
  SetDpiY(v);
}

// File rationals may be huge, infinite or not a number: the integer resolution saturates.
void TIOParams::SetEXIF_XResolution(double v) {
  SetDpiX(SafeTrunc(v));
  // The order matters. SetDpiX first stores the truncated value, then this line keeps the exact
  // one, so 72.5 gives DpiX 72 and EXIF_XResolution 72.5.
  fEXIF_XResolution = v;
}

void TIOParams::SetEXIF_YResolution(double v) {
  SetDpiY(SafeTrunc(v));
  fEXIF_YResolution = v;
}

void TIOParams::SetTIFF_Orientation(int32_t v) {
  fTIFF_Orientation = v;
  // Both orientations are mirrored in each direction without checking the value.
  fEXIF_Orientation = v;
}

void TIOParams::SetEXIF_Orientation(int32_t v) {
  fEXIF_Orientation = v;
  fTIFF_Orientation = v;
}

void TIOParams::SetXMP_Info(std::string v) {
  fXMP_Info = std::move(v);
  // The old tree is removed first, so a packet that fails to parse leaves no stale tree behind.
  // Only a successful parse stores a new one.
  fDict.Remove("XMP");
  if (fXMP_Info.empty()) return;
  TQVDictValue tree;
  if (QVParseXMPPacket(fXMP_Info, tree)) fDict.Insert("XMP", std::move(tree));
}

void TIOParams::SetEXIFTagPresent(int32_t tag, bool present) {
  // fEXIF_Tags is kept free of duplicates by a linear search: adding a present tag or removing an
  // absent one does nothing.
  auto it = std::find(fEXIF_Tags.begin(), fEXIF_Tags.end(), tag);
  if (present) {
    if (it == fEXIF_Tags.end()) fEXIF_Tags.push_back(tag);
  } else if (it != fEXIF_Tags.end()) {
    fEXIF_Tags.erase(it);
  }
}

// ---------------------------------------------------------------------------------------
// Owned objects created on first use

TQVImagingAnnot* TIOParams::ImagingAnnot() {
  // Created on first use, with this record as its owner.
  if (!fImagingAnnot) fImagingAnnot = std::make_unique<TQVImagingAnnot>(this);
  return fImagingAnnot.get();
}

TQVICC* TIOParams::MutableProfile(std::shared_ptr<TQVICC>& profile, bool sRGB) {
  // Copy on write: a missing profile is created, and the output profile starts as sRGB. A profile
  // that another record also holds is replaced by a private copy before it is returned for
  // writing.
  if (!profile) {
    profile = std::make_shared<TQVICC>();
    if (sRGB) profile->Assign_sRGBProfile();
  } else if (profile.use_count() > 1) {
    // Shared with a copy of this record: write to a private copy.
    auto own = std::make_shared<TQVICC>();
    own->Assign(profile.get());
    profile = std::move(own);
  }
  return profile.get();
}

TQVICC* TIOParams::InputICCProfile() { return MutableProfile(fInputICCProfile, false); }
TQVICC* TIOParams::OutputICCProfile() { return MutableProfile(fOutputICCProfile, true); }
TQVICC* TIOParams::DefaultICCProfile() { return MutableProfile(fDefaultICCProfile, false); }

// ---------------------------------------------------------------------------------------
// Derived values

double TIOParams::EXIF_GPSLatitude() const {
  // Example: 45°, 30', 0" with reference "S" gives -45.5.
  return DecimalDegrees(fEXIF_GPSLatitudeDegrees, fEXIF_GPSLatitudeMinutes, fEXIF_GPSLatitudeSeconds,
                        fEXIF_GPSLatitudeRef, "S");
}

void TIOParams::SetEXIF_GPSLatitude(double v) {
  StoreDecimalDegrees(v, fEXIF_GPSLatitudeDegrees, fEXIF_GPSLatitudeMinutes, fEXIF_GPSLatitudeSeconds,
                      fEXIF_GPSLatitudeRef, "N", "S");
}

double TIOParams::EXIF_GPSLongitude() const {
  return DecimalDegrees(fEXIF_GPSLongitudeDegrees, fEXIF_GPSLongitudeMinutes, fEXIF_GPSLongitudeSeconds,
                        fEXIF_GPSLongitudeRef, "W");
}

void TIOParams::SetEXIF_GPSLongitude(double v) {
  StoreDecimalDegrees(v, fEXIF_GPSLongitudeDegrees, fEXIF_GPSLongitudeMinutes, fEXIF_GPSLongitudeSeconds,
                      fEXIF_GPSLongitudeRef, "E", "W");
}

std::string TIOParams::EXIF_GPSLatitude_Str() const {
  return CoordinateText(fEXIF_GPSLatitudeDegrees, fEXIF_GPSLatitudeMinutes, fEXIF_GPSLatitudeSeconds,
                        fEXIF_GPSLatitudeRef);
}

std::string TIOParams::EXIF_GPSLongitude_Str() const {
  return CoordinateText(fEXIF_GPSLongitudeDegrees, fEXIF_GPSLongitudeMinutes, fEXIF_GPSLongitudeSeconds,
                        fEXIF_GPSLongitudeRef);
}

void TIOParams::AdjustGPSCoordinates() {
  AdjustCoordinate(fEXIF_GPSLatitudeDegrees, fEXIF_GPSLatitudeMinutes, fEXIF_GPSLatitudeSeconds,
                   fEXIF_GPSLatitudeRef);
  AdjustCoordinate(fEXIF_GPSLongitudeDegrees, fEXIF_GPSLongitudeMinutes, fEXIF_GPSLongitudeSeconds,
                   fEXIF_GPSLongitudeRef);
  AdjustCoordinate(fEXIF_GPSDestLatitudeDegrees, fEXIF_GPSDestLatitudeMinutes, fEXIF_GPSDestLatitudeSeconds,
                   fEXIF_GPSDestLatitudeRef);
  AdjustCoordinate(fEXIF_GPSDestLongitudeDegrees, fEXIF_GPSDestLongitudeMinutes, fEXIF_GPSDestLongitudeSeconds,
                   fEXIF_GPSDestLongitudeRef);
}

bool TIOParams::PaperSizeDimensions(TQVPaperSize size, int32_t& width, int32_t& height) {
  // qvpAuto and the values after it have no dimensions. width and height are then left untouched,
  // so setting such a size keeps the current paper.
  if (size >= qvpAuto) return false;
  width = kPaperSizes[size][0];
  height = kPaperSizes[size][1];
  return true;
}

TQVPaperSize TIOParams::PS_PaperSize() const { return PaperSizeOf(fPS_PaperWidth, fPS_PaperHeight); }
void TIOParams::SetPS_PaperSize(TQVPaperSize v) { PaperSizeDimensions(v, fPS_PaperWidth, fPS_PaperHeight); }
TQVPaperSize TIOParams::PDF_PaperSize() const { return PaperSizeOf(fPDF_PaperWidth, fPDF_PaperHeight); }
void TIOParams::SetPDF_PaperSize(TQVPaperSize v) { PaperSizeDimensions(v, fPDF_PaperWidth, fPDF_PaperHeight); }

std::string TIOParams::FileTypeStr() const {
  std::string text;
  std::string fullName, extension;
  // The name comes only from an installed lookup that succeeds. Full name "X" and extension "tif"
  // give "X (TIF)". Without it the text starts with the compression or mode suffix alone.
  if (gFileTypeInfoLookup && gFileTypeInfoLookup(fFileType, fullName, extension))
    text = fullName + " (" + UpperASCII(extension) + ")";
  // Every table is indexed only after a range check: enumeration fields can hold any byte.
  auto pick = [](const auto& table, uint32_t index) -> const char* {
    // The index is taken as uint32_t, so a negative enumeration value becomes huge and fails the
    // check, which gives "".
    return index < std::size(table) ? table[index] : "";
  };
  switch (fFileType) {
    case ioTIFF: {
      static constexpr const char* kTIFF[] = {" Uncompressed", " Huffman", " Group 3 Fax", " Group 3 Fax 2D",
                                              " Group 4 Fax",  " LZW",     " Jpeg v.5",   " Jpeg",
                                              " PackBits RLE", " ZIP",     " Deflate"};
      text += pick(kTIFF, fTIFF_Compression);
      break;
    }
    case ioGIF:
      if (fGIF_Interlaced) text += " Interlaced";
      break;
    case ioJPEG: {
      static constexpr const char* kJPEG[] = {"", " Gray level", " YCbCr", " CMYK", " YCbCrK"};
      text += pick(kJPEG, fJPEG_ColorSpace);
      break;
    }
    case ioPCX:
      if (fPCX_Compression == ioPCX_UNCOMPRESSED) text += " Uncompressed";
      break;
    case ioBMP: {
      static constexpr const char* kBMP[] = {" ver.1", " ver.3", " OS/2 v.1", " OS/2 v.2"};
      text += pick(kBMP, fBMP_Version);
      break;
    }
    case ioPNG:
      if (fPNG_Interlaced) text += " Interlaced";
      break;
    case ioTGA:
      text += fTGA_Compressed ? " Compressed" : " Uncompressed";
      break;
    case ioJP2:
    case ioJ2K: {
      static constexpr const char* kJ2000[] = {" Gray level", " RGB", " YCbCr"};
      text += pick(kJ2000, fJ2000_ColorSpace);
      break;
    }
    case ioRAW:
      // The camera name is added even when empty, which gives " ()".
      text += " (" + fRAW_Camera + ")";
      break;
    default:
      break;
  }
  return text;
}

int32_t TIOParams::ImageDelayTime() const {
  switch (fFileType) {
    case ioGIF: {
      // The GIF delay is in hundredths of a second, so 10 gives 100 ms. Multiplying in 64 bits and
      // clamping avoids int32 overflow.
      const int64_t ms = static_cast<int64_t>(fGIF_DelayTime) * 10;
      return static_cast<int32_t>(std::clamp<int64_t>(ms, std::numeric_limits<int32_t>::min(),
                                                      std::numeric_limits<int32_t>::max()));
    }
    case ioAVI:
      return SafeRound(fAVI_FrameDelayTime);
    case ioWMV:
    case ioMPEG:
      return SafeRound(fMEDIAFILE_FrameDelayTime);
    case ioDICOM: {
      // Frame Time (0018,1063), milliseconds as decimal text.
      const TQVDICOMTags::TTag* tag = fDICOM_Tags.Find(0x0018, 0x1063);
      if (!tag) return 0;
      const TQVBytes& b = QVBytesOf(tag->Data);
      // The tag's raw bytes are taken as text, and the parsed value is rounded with saturation.
      return SafeRound(iop_internal::ParseDouble(std::string_view(reinterpret_cast<const char*>(b.data()), b.size())));
    }
    default:
      return 0;
  }
}

// ---------------------------------------------------------------------------------------
// Seams

bool TIOParams::Read(const std::string& fileName, TQVFileType fileType) {
  TIOParamsReadSource s;
  s.FileName = &fileName;
  s.FileType = fileType;
  // Every Read overload fills a source record and hands it to the installed reader. Without one it
  // returns false.
  return gIOParamsReader && gIOParamsReader(*this, s);
}

bool TIOParams::Read(const std::string& fileName, bool bUseExtension) {
  TIOParamsReadSource s;
  s.FileName = &fileName;
  s.UseExtension = bUseExtension;
  return gIOParamsReader && gIOParamsReader(*this, s);
}

bool TIOParams::Read(TQVStream& stream, TQVFileType fileType) {
  TIOParamsReadSource s;
  s.Stream = &stream;
  s.FileType = fileType;
  return gIOParamsReader && gIOParamsReader(*this, s);
}

bool TIOParams::Read(const uint8_t* buffer, int64_t bufferSize, TQVFileType fileType) {
  TIOParamsReadSource s;
  s.Buffer = buffer;
  s.BufferSize = bufferSize;
  s.FileType = fileType;
  return gIOParamsReader && gIOParamsReader(*this, s);
}

void TIOParams::UpdateEXIFThumbnail(int32_t width, int32_t height, int32_t /*resampleFilter*/) {
  // The engine has one filtered resampler; every filter choice takes it.
  TQVBitmap* source = fAttachedBitmap;
  // A controller owner's bitmap is preferred over the attached bitmap.
  if (TQuarvelIO* io = QuarvelIO()) source = io->QVBitmap();
  if (!source || source->IsEmpty() || width <= 0 || height <= 0) return;
  auto thumbnail = std::make_shared<TQVBitmap>();
  // The thumbnail is replaced only when resampling succeeds. A fresh shared bitmap is used, so
  // records that still share the old one keep it.
  if (QVResampleBitmap24(*source, *thumbnail, width, height)) fEXIF_Bitmap = std::move(thumbnail);
}

}  // namespace quarvel
