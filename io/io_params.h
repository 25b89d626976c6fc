// The per-image parameter record: what a decoder learned about an image (size, sample
// layout, compression, pages, metadata) and the settings an encoder writes with. One flat
// record with a group of fields per format; the fields themselves are listed once in
// io_params_fields.h.
#pragma once
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "image/pixel_types.h"
#include "io/annotations.h"
#include "io/dicom_tags.h"
#include "io/dictionary.h"
#include "io/exif_makernote.h"
#include "io/file_types.h"
#include "io/io_params_fields.h"
#include "io/iptc_list.h"
#include "io/marker_list.h"
#include "io/shared_bytes.h"
#include "platform/export.h"
#include "platform/settings.h"

namespace quarvel {

class TIOParams;
class TQVBitmap;
class TQVICC;
class TQuarvelIO;
class TQVStream;
namespace iop_internal {
class TBitmapOwner;
}

// TIFF_Compression
constexpr uint8_t ioTIFF_UNCOMPRESSED = 0, ioTIFF_CCITT1D = 1, ioTIFF_G3FAX1D = 2, ioTIFF_G3FAX2D = 3,
                  ioTIFF_G4FAX = 4, ioTIFF_LZW = 5, ioTIFF_OLDJPEG = 6, ioTIFF_JPEG = 7, ioTIFF_PACKBITS = 8,
                  ioTIFF_ZIP = 9, ioTIFF_DEFLATE = 10, ioTIFF_UNKNOWN = 11;
// TIFF_PhotometInterpret
constexpr uint8_t ioTIFF_WHITEISZERO = 0, ioTIFF_BLACKISZERO = 1, ioTIFF_RGB = 2, ioTIFF_RGBPALETTE = 3,
                  ioTIFF_TRANSPMASK = 4, ioTIFF_CMYK = 5, ioTIFF_YCBCR = 6, ioTIFF_CIELAB = 7;
// TIFF_JPEGColorSpace, JPEG_ColorSpace
constexpr uint8_t ioJPEG_RGB = 0, ioJPEG_GRAYLEV = 1, ioJPEG_YCbCr = 2, ioJPEG_CMYK = 3, ioJPEG_YCbCrK = 4;
// TIFF_ByteOrder
constexpr uint8_t ioBigEndian = 0, ioLittleEndian = 1;
// GIF_Action
constexpr uint8_t ioGIF_None = 0, ioGIF_DontRemove = 1, ioGIF_DrawBackground = 2, ioGIF_RestorePrev = 3;
// JPEG_DCTMethod, JPEG_CromaSubsampling, JPEG_Scale
constexpr uint8_t ioJPEG_ISLOW = 0, ioJPEG_IFAST = 1, ioJPEG_FLOAT = 2;
constexpr uint8_t ioJPEG_MEDIUM = 0, ioJPEG_HIGH = 1, ioJPEG_NONE = 2;
constexpr uint8_t ioJPEG_AUTOCALC = 0, ioJPEG_FULLSIZE = 1, ioJPEG_HALF = 2, ioJPEG_QUARTER = 3,
                  ioJPEG_EIGHTH = 4;
// PCX_Compression, BMP_Version, BMP_Compression, PNG_Filter
constexpr uint8_t ioPCX_UNCOMPRESSED = 0, ioPCX_RLE = 1;
constexpr uint8_t ioBMP_BM = 0, ioBMP_BM3 = 1, ioBMP_BMOS2V1 = 2, ioBMP_BMOS2V2 = 3;
constexpr uint8_t ioBMP_UNCOMPRESSED = 0, ioBMP_RLE = 1;
constexpr uint8_t ioPNG_FILTER_NONE = 0, ioPNG_FILTER_SUB = 1, ioPNG_FILTER_PAETH = 2, ioPNG_FILTER_UP = 3,
                  ioPNG_FILTER_AVG = 4, ioPNG_FILTER_ALL = 5;
// J2000_ColorSpace, J2000_ScalableBy
constexpr uint8_t ioJ2000_GRAYLEV = 0, ioJ2000_RGB = 1, ioJ2000_YCbCr = 2;
constexpr uint8_t ioJ2000_Rate = 0, ioJ2000_Resolution = 1;
// DICOM_Range, DICOM_Compression
constexpr uint8_t qvdrAdjust = 0, qvdrSetBlackWhite = 1;
constexpr uint8_t qvdcUncompressed_Implicit = 0, qvdcUncompressed = 1, qvdcUncompressed_BE = 2, qvdcRLE = 3,
                  qvdcLSJPEG1 = 4, qvdcLSJPEG2 = 5, qvdcJPEG = 6, qvdcJPEG12Bit = 7, qvdcJPEG2000 = 8,
                  qvdcMPEG = 9;
// PS_Compression, PDF_Compression
constexpr uint8_t ioPS_RLE = 0, ioPS_G4FAX = 1, ioPS_G3FAX2D = 2, ioPS_JPEG = 3;
constexpr uint8_t ioPDF_UNCOMPRESSED = 0, ioPDF_RLE = 1, ioPDF_G4FAX = 2, ioPDF_G3FAX2D = 3, ioPDF_JPEG = 4,
                  ioPDF_LZW = 5;
// BMPRAW_ChannelOrder, BMPRAW_Planes, BMPRAW_DataFormat
constexpr uint8_t coRGB = 0, coBGR = 1;
constexpr uint8_t plInterleaved = 0, plPlanar = 1;
constexpr uint8_t dfBinary = 0, dfTextDecimal = 1, dfTextHex = 2;

// Named paper sizes of PS_PaperSize and PDF_PaperSize.
enum TQVPaperSize : uint8_t {
  qvpA0 = 0, qvpA1, qvpA2, qvpA3, qvpA4, qvpA5, qvpA6, qvpB4, qvpB5, qvpLetter, qvpLegal, qvpTabloid,
  qvpAuto = 12,
  qvpUnknown = 13
};

// EXIF tag numbers kept in EXIF_Tags by the fields that carry them.
constexpr int32_t kQVEXIFTagFNumber = 33437;

struct TQVIconSize {
  int32_t Width = 0, Height = 0;
  friend bool operator==(const TQVIconSize&, const TQVIconSize&) = default;
};

using TQVStringList = std::vector<std::string>;

constexpr TRGB kQVBlack{0, 0, 0};
constexpr TRGB kQVWhite{255, 255, 255};
constexpr std::array<TQVIconSize, 16> kQVDefaultICOSizes{{{64, 64}}};
constexpr std::array<int32_t, 16> kQVDefaultICOBitCount{{8}};
constexpr std::array<int32_t, 4> kQVMinusOne4{{-1, -1, -1, -1}};
constexpr std::array<int32_t, 2> kQVZero2{{0, 0}};
constexpr std::array<double, 2> kQVMinusOneD2{{-1, -1}};
constexpr std::array<double, 3> kQVMinusOneD3{{-1, -1, -1}};
constexpr std::array<double, 6> kQVMinusOneD6{{-1, -1, -1, -1, -1, -1}};

// Row flags of the field table (io_params_fields.h).
namespace iopf {
constexpr uint32_t RO = 1, KEEP = 2, ATTACH = 4, EXIF = 8, INFO = 16, COMP = 32;
}

// Scalars and small records are returned by value, the rest by reference.
template <class T>
using TIOParamsGet =
    std::conditional_t<std::is_scalar_v<T> || std::is_same_v<T, TRGB> || std::is_same_v<T, TQVIconSize>, T,
                       const T&>;

// The object a record belongs to: a single-image controller or a bitmap. The record asks
// it for the image size, the abort flag and the view that shows the resolution. The record's
// constructor already asks for the size and reports the default resolution, so an owner
// that creates its record while it is being built must be ready to answer by then.
class QUARVEL_EXPORT TIOParamsOwner {
 public:
  enum TKind : uint8_t { okController = 0, okBitmap = 1 };
  virtual TKind ParamsOwnerKind() const = 0;
  // The controller's bitmap size, or the bitmap's own; may raise (taken as 0 x 0).
  virtual void ParamsOwnerImageSize(int32_t& width, int32_t& height) = 0;
  // The controller's abort flag; a bitmap has none.
  virtual std::atomic<bool>* ParamsOwnerAborting() { return nullptr; }
  // A controller passes a changed resolution to the image view it is connected to.
  virtual void ParamsOwnerDpiChanged(int32_t /*dpiX*/, int32_t /*dpiY*/) {}
  virtual TQuarvelIO* ParamsOwnerController() { return nullptr; }

 protected:
  ~TIOParamsOwner() = default;
};

// FileTypeStr takes the name and saving extension of a type from the format registry
// through this lookup; until the registry installs it, no type has an entry. Returns the
// previous lookup.
using TQVFileTypeInfoLookup = bool (*)(TQVFileType fileType, std::string& fullName, std::string& suitableExtension);
QUARVEL_EXPORT TQVFileTypeInfoLookup QVSetFileTypeInfoLookup(TQVFileTypeInfoLookup lookup);

// What TIOParams::Read reads the parameters of; exactly one of the three sources is set.
struct TIOParamsReadSource {
  const std::string* FileName = nullptr;
  TQVStream* Stream = nullptr;
  const uint8_t* Buffer = nullptr;
  int64_t BufferSize = 0;
  TQVFileType FileType = ioUnknown;
  bool UseExtension = false;  // file name only: type from the extension, else from the content
};
// TIOParams::Read hands its source to the single-image controller through this hook, which
// reads the parameters into `into`; until the controller installs it, every Read fails.
using TIOParamsReader = bool (*)(TIOParams& into, const TIOParamsReadSource& source);
QUARVEL_EXPORT TIOParamsReader QVSetIOParamsReader(TIOParamsReader reader);

// Date-time values are days since 1899-12-30 with the time of day as fraction.
// The clock behind TGA_Date; tests replace it. Returns the previous clock.
using TQVNowFunction = double (*)();
QUARVEL_EXPORT TQVNowFunction QVSetParamsClock(TQVNowFunction now);
// Today's date (no time of day) by the clock above.
QUARVEL_EXPORT double QVParamsToday();
// "yyyy:mm:dd hh:mm:ss" <-> date-time; an empty, all-zero or invalid text is 0, and 0 is "".
QUARVEL_EXPORT double EXIFDateToDateTime(std::string_view text);
QUARVEL_EXPORT std::string DateTimeToEXIFDate(double value);

class QUARVEL_EXPORT TIOParams {
 public:
  // A record attached to a controller or a bitmap takes its size (and, for a controller,
  // the default resolution) from it; without an owner it is free-standing.
  explicit TIOParams(TIOParamsOwner* attachTo);
  // Attached to a bitmap, which it asks for its size.
  explicit TIOParams(TQVBitmap* attachTo);
  TIOParams() : TIOParams(static_cast<TIOParamsOwner*>(nullptr)) {}
  explicit TIOParams(std::nullptr_t) : TIOParams() {}
  ~TIOParams();
  TIOParams(const TIOParams&) = delete;
  TIOParams& operator=(const TIOParams&) = delete;

  TIOParamsOwner* AttachedTo() const { return fAttachedTo; }
  // The bitmap the record belongs to, or nothing.
  TQVBitmap* AttachedBitmap() const { return fAttachedBitmap; }
  // The attached single-image controller, or nothing.
  TQuarvelIO* QuarvelIO() const;

  // Every field, generated from the table: Name() and SetName(v); arrays Name(i) and
  // SetName(i, v), ignoring indices out of range.
#define QV_IOP_GET(T, Name) \
  TIOParamsGet<T> Name() const { return f##Name; }
#define QV_IOP_P(T, Name, Def, Prop, Flags) \
  QV_IOP_GET(T, Name)                       \
  void Set##Name(T v) { f##Name = std::move(v); }
#define QV_IOP_H(T, Name, Def, Prop, Flags) \
  QV_IOP_GET(T, Name)                       \
  void Set##Name(T v);
#define QV_IOP_E(T, Name, Def, Prop, Tag) \
  QV_IOP_GET(T, Name)                     \
  void Set##Name(T v) {                   \
    f##Name = v;                          \
    SetEXIFTagPresent(Tag, !(v == static_cast<T>(Def))); \
  }
#define QV_IOP_Q(T, Name, Def, Flags) QV_IOP_P(T, Name, Def, "", Flags)
#define QV_IOP_L(Name, Flags)                           \
  const TQVStringList& Name() const { return f##Name; } \
  TQVStringList& Name() { return f##Name; }             \
  void Set##Name(TQVStringList v) { f##Name = std::move(v); }
#define QV_IOP_G(T, Name, Target, Prop, Flags) \
  T Name() const { return Target(); }          \
  void Set##Name(T v) { Set##Target(v); }
#define QV_IOP_N(Target, Prop, Flags)
#define QV_IOP_A(T, Cnt, Name, Def, Flags)                                                     \
  const std::array<T, Cnt>& Name() const { return f##Name; }                                   \
  T Name(int32_t i) const { return i >= 0 && i < (Cnt) ? f##Name[static_cast<size_t>(i)] : T{}; } \
  void Set##Name(int32_t i, T v) {                                                             \
    if (i >= 0 && i < (Cnt)) f##Name[static_cast<size_t>(i)] = v;                            \
  }
  QV_IOPARAMS_FIELDS(QV_IOP_P, QV_IOP_H, QV_IOP_E, QV_IOP_Q, QV_IOP_L, QV_IOP_G, QV_IOP_N, QV_IOP_A)
#undef QV_IOP_GET
#undef QV_IOP_P
#undef QV_IOP_H
#undef QV_IOP_E
#undef QV_IOP_Q
#undef QV_IOP_L
#undef QV_IOP_G
#undef QV_IOP_N
#undef QV_IOP_A

  // Both resolutions at once.
  void SetDpi(int32_t v);

  // Palette read from the file; its count is its size.
  const std::vector<TRGB>& ColorMap() const { return fColorMap; }
  std::vector<TRGB>& ColorMap() { return fColorMap; }
  void SetColorMap(std::vector<TRGB> v) { fColorMap = std::move(v); }
  int32_t ColorMapCount() const { return static_cast<int32_t>(fColorMap.size()); }

  // Containers, always present.
  const TQVDictionary& Dict() const { return fDict; }
  TQVDictionary& Dict() { return fDict; }
  const TQVMarkerList& JPEG_MarkerList() const { return fJPEG_MarkerList; }
  TQVMarkerList& JPEG_MarkerList() { return fJPEG_MarkerList; }
  const TQVIPTCInfoList& IPTC_Info() const { return fIPTC_Info; }
  TQVIPTCInfoList& IPTC_Info() { return fIPTC_Info; }
  const TQVDICOMTags& DICOM_Tags() const { return fDICOM_Tags; }
  TQVDICOMTags& DICOM_Tags() { return fDICOM_Tags; }
  const TQVQuarvelAnnot& QuarvelAnnot() const { return fQuarvelAnnot; }
  TQVQuarvelAnnot& QuarvelAnnot() { return fQuarvelAnnot; }
  const TQVTagsHandler& EXIF_MakerNote() const { return fEXIF_MakerNote; }
  TQVTagsHandler& EXIF_MakerNote() { return fEXIF_MakerNote; }
  // EXIF tag numbers that hold a value, in the order they were set.
  const std::vector<int32_t>& EXIF_Tags() const { return fEXIF_Tags; }
  std::vector<int32_t>& EXIF_Tags() { return fEXIF_Tags; }

  // The imaging annotation object: created on first non-const access, with this record as
  // parent; the const access answers nothing until then.
  TQVImagingAnnot* ImagingAnnot();
  const TQVImagingAnnot* ImagingAnnot() const { return fImagingAnnot.get(); }
  void FreeImagingAnnot() { fImagingAnnot.reset(); }

  // Colour profiles: created on first non-const access (the output profile holding sRGB). Copies of a record share a profile until one of them asks for it non-const.
  TQVICC* InputICCProfile();
  TQVICC* OutputICCProfile();
  TQVICC* DefaultICCProfile();
  const TQVICC* InputICCProfile() const { return fInputICCProfile.get(); }
  const TQVICC* OutputICCProfile() const { return fOutputICCProfile.get(); }
  const TQVICC* DefaultICCProfile() const { return fDefaultICCProfile.get(); }
  void FreeInputICCProfile() { fInputICCProfile.reset(); }
  void FreeOutputICCProfile() { fOutputICCProfile.reset(); }
  void FreeDefaultICCProfile() { fDefaultICCProfile.reset(); }

  // Photoshop blocks of the TIFF tags 34377 and 37724.
  const TQVBytes& TIFF_PhotoshopImageResources() const { return QVBytesOf(fTIFF_PhotoshopImageResources); }
  void SetTIFF_PhotoshopImageResources(TQVSharedBytes v) { fTIFF_PhotoshopImageResources = std::move(v); }
  const TQVBytes& TIFF_PhotoshopImageSourceData() const { return QVBytesOf(fTIFF_PhotoshopImageSourceData); }
  void SetTIFF_PhotoshopImageSourceData(TQVSharedBytes v) { fTIFF_PhotoshopImageSourceData = std::move(v); }

  // The EXIF thumbnail; immutable once stored, shared between copies.
  const TQVBitmap* EXIF_Bitmap() const { return fEXIF_Bitmap.get(); }
  const std::shared_ptr<const TQVBitmap>& EXIF_BitmapShared() const { return fEXIF_Bitmap; }
  void SetEXIF_Bitmap(std::shared_ptr<const TQVBitmap> v) { fEXIF_Bitmap = std::move(v); }

  // GPS position in decimal degrees, negative to the south and west.
  double EXIF_GPSLatitude() const;
  void SetEXIF_GPSLatitude(double v);
  double EXIF_GPSLongitude() const;
  void SetEXIF_GPSLongitude(double v);
  std::string EXIF_GPSLatitude_Str() const;
  std::string EXIF_GPSLongitude_Str() const;
  // Brings degrees, minutes and seconds read from a file into their normal ranges.
  void AdjustGPSCoordinates();

  // The three EXIF date texts as date-time values.
  double EXIF_DateTime2() const { return EXIFDateToDateTime(fEXIF_DateTime); }
  void SetEXIF_DateTime2(double v) { fEXIF_DateTime = DateTimeToEXIFDate(v); }
  double EXIF_DateTimeOriginal2() const { return EXIFDateToDateTime(fEXIF_DateTimeOriginal); }
  void SetEXIF_DateTimeOriginal2(double v) { fEXIF_DateTimeOriginal = DateTimeToEXIFDate(v); }
  double EXIF_DateTimeDigitized2() const { return EXIFDateToDateTime(fEXIF_DateTimeDigitized); }
  void SetEXIF_DateTimeDigitized2(double v) { fEXIF_DateTimeDigitized = DateTimeToEXIFDate(v); }

  // Paper size by name: setting one other than qvpAuto copies its size in points; reading
  // answers the first name of that size, else qvpUnknown.
  TQVPaperSize PS_PaperSize() const;
  void SetPS_PaperSize(TQVPaperSize v);
  TQVPaperSize PDF_PaperSize() const;
  void SetPDF_PaperSize(TQVPaperSize v);
  static bool PaperSizeDimensions(TQVPaperSize size, int32_t& width, int32_t& height);

  void SetDefaultParams();
  // Forgets what was read from the last file; the write settings stay.
  void ResetInfo();
  void ResetEXIF();
  void Assign(const TIOParams& source);
  void AssignCompressionInfo(const TIOParams& source);
  // Whether every field AssignCompressionInfo copies is equal in both records.
  bool SameCompressionInfo(const TIOParams& other) const;
  // Every EXIF and GPS field, the EXIF tag list, the maker note and the thumbnail.
  void AssignEXIF(const TIOParams& source);

  std::string FileTypeStr() const;
  // Delay of the frame in milliseconds.
  int32_t ImageDelayTime() const;

  // String access by name; unknown names give "" and change nothing.
  std::string GetProperty(std::string_view prop) const;
  void SetProperty(std::string_view prop, std::string_view value);
  // Every name GetProperty knows ("COLORMAPITEM" is followed by an index).
  static std::vector<std::string> PropertyNames();
  static bool IsReadOnlyProperty(std::string_view prop);

  // Reads only the parameters of a file, stream or buffer (through the controller).
  bool Read(const std::string& fileName, TQVFileType fileType);
  bool Read(const std::string& fileName, bool bUseExtension);
  bool Read(TQVStream& stream, TQVFileType fileType);
  bool Read(const uint8_t* buffer, int64_t bufferSize, TQVFileType fileType);

  // EXIF_Bitmap := the attached controller's image (or the attached bitmap) resampled to
  // width x height in 24-bit colour; nothing happens for a free-standing record, an empty
  // image or a size below 1.
  void UpdateEXIFThumbnail(int32_t width, int32_t height, int32_t resampleFilter);

 private:
  void ResetFields(uint32_t include, uint32_t exclude);
  void SetEXIFTagPresent(int32_t tag, bool present);
  void NotifyDpi();
  static TQVICC* MutableProfile(std::shared_ptr<TQVICC>& profile, bool sRGB);

  std::unique_ptr<iop_internal::TBitmapOwner> fBitmapOwner;  // before fAttachedTo
  TIOParamsOwner* fAttachedTo = nullptr;
  TQVBitmap* fAttachedBitmap = nullptr;

#define QV_IOP_M(T, Name, ...) T f##Name{};
#define QV_IOP_ML(Name, Flags) TQVStringList f##Name;
#define QV_IOP_NONE(...)
#define QV_IOP_MA(T, Cnt, Name, Def, Flags) std::array<T, Cnt> f##Name{};
  QV_IOPARAMS_FIELDS(QV_IOP_M, QV_IOP_M, QV_IOP_M, QV_IOP_M, QV_IOP_ML, QV_IOP_NONE, QV_IOP_NONE, QV_IOP_MA)
#undef QV_IOP_M
#undef QV_IOP_ML
#undef QV_IOP_NONE
#undef QV_IOP_MA

  std::vector<TRGB> fColorMap;
  TQVDictionary fDict;
  TQVMarkerList fJPEG_MarkerList;
  TQVIPTCInfoList fIPTC_Info;
  TQVDICOMTags fDICOM_Tags;
  TQVQuarvelAnnot fQuarvelAnnot;
  TQVTagsHandler fEXIF_MakerNote;
  std::vector<int32_t> fEXIF_Tags;
  std::unique_ptr<TQVImagingAnnot> fImagingAnnot;
  std::shared_ptr<TQVICC> fInputICCProfile, fOutputICCProfile, fDefaultICCProfile;
  TQVSharedBytes fTIFF_PhotoshopImageResources, fTIFF_PhotoshopImageSourceData;
  std::shared_ptr<const TQVBitmap> fEXIF_Bitmap;
};

// Parses an XMP packet into a dictionary tree (elements become dictionaries or texts,
// repeated names lists). No DTD, only the predefined entities, depth and size capped;
// false leaves `out` empty.
QUARVEL_EXPORT bool QVParseXMPPacket(std::string_view text, TQVDictValue& out);

}  // namespace quarvel
