// The imaging annotation block of tag 32932: reading records into marks, writing marks as
// records, and the packed device-independent bitmaps of embedded-image marks.
#include "formats/tiff/tiffilt_annot.h"

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cmath>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "formats/bmp/bmpfilt.h"
#include "formats/tiff/tiffilt.h"
#include "formats/tiff/tiffilt_internal.h"
#include "image/bitmap.h"
#include "io/annotations.h"
#include "io/io_params.h"
#include "io/streams.h"
#include "platform/checked.h"
#include "platform/progress.h"
#include "platform/settings.h"

namespace quarvel {

namespace {

constexpr const char* kModule = "TIFF";
constexpr int32_t kRecordDefaultBlock = 2, kRecordMarkAttributes = 5, kRecordMarkBlock = 6;
constexpr int64_t kRecordHead = 8, kNameLength = 8, kDIBHeader = 40;
constexpr int64_t kRotationData = 56;  // the placement data of an embedded image
constexpr int32_t kTextScale = 7500;   // the creation scale written with every text

int32_t I32(const uint8_t* p) { return static_cast<int32_t>(QVTIFFLoadUInt(p, 4, true)); }
uint32_t U32(const uint8_t* p) { return static_cast<uint32_t>(QVTIFFLoadUInt(p, 4, true)); }

bool IsTextMark(uint32_t type) { return type >= 7 && type <= qvAnnotAttachANote; }

// The data of one named block inside the tag's bytes.
struct TSpan {
  const uint8_t* data = nullptr;
  int64_t size = 0;
};

// The named blocks of the whole annotation or of the current mark; a block read again
// replaces the earlier one.
struct TNamedBlocks {
  std::optional<TSpan> p_OiAnoDat_lines, p_OiAnoDat_images, p_OiFilNam, p_OiDIB, p_OiGroup, p_OiIndex, p_OiAnText,
      p_OiHypLnk;
};

// The blocks kept as they are, by name; "OiAnoDat" depends on the mark's type.
constexpr std::pair<std::string_view, std::optional<TSpan> TNamedBlocks::*> kKeptBlocks[] = {
    {"OiFilNam", &TNamedBlocks::p_OiFilNam}, {"OiDIB", &TNamedBlocks::p_OiDIB},
    {"OiGroup", &TNamedBlocks::p_OiGroup},   {"OiIndex", &TNamedBlocks::p_OiIndex},
    {"OiAnText", &TNamedBlocks::p_OiAnText}, {"OiHypLnk", &TNamedBlocks::p_OiHypLnk}};

// A text stored in a block: up to its first NUL, or to the block's end when it has none.
std::string TextIn(const uint8_t* p, int64_t size) {
  const auto* end = static_cast<const uint8_t*>(std::memchr(p, 0, static_cast<size_t>(size)));
  return std::string(reinterpret_cast<const char*>(p), end ? static_cast<size_t>(end - p) : static_cast<size_t>(size));
}

// The text height rescaled from the creation scale s (0 meaning the written 7500) to the
// written one: -trunc(7.5 x -trunc(1000 / s x h)) in double. A small s from the file would
// overflow 32 bits, so the inner quotient is held where 7.5 times it still fits: the result
// keeps the form a second read maps to a fixed height (a clamped result would not, and would
// shrink on every save).
int32_t RescaleFontHeight(int32_t h, int32_t s) {
  constexpr double kMaxQuotient = 286331153;  // trunc(INT32_MAX / 7.5)
  const double scale = s == 0 ? kTextScale : s;
  const double q = std::clamp(std::trunc(1000.0 / scale * h), -kMaxQuotient, kMaxQuotient);
  return static_cast<int32_t>(-std::trunc(7.5 * -q));
}

// ---------------------------------------------------------------------------------------
// Embedded images.

// Checks the packed DIB's header against the block before the BMP reader sees it: the BMP
// reader would allocate the declared image after one row of data, and a block holds the
// whole image or nothing. Empty when it fits; else why not.
std::string DIBHeaderProblem(const uint8_t* p, int64_t size) {
  if (size < kDIBHeader) return QVReason(nullptr, "%lld bytes hold no 40-byte header", static_cast<long long>(size));
  const uint32_t headerSize = U32(p);
  if (headerSize < kDIBHeader || headerSize > static_cast<uint64_t>(size))
    return QVReason(nullptr, "a %u-byte header in %lld bytes", headerSize, static_cast<long long>(size));
  const int32_t width = I32(p + 4), height = I32(p + 8);
  const int32_t bits = static_cast<int32_t>(QVTIFFLoadUInt(p + 14, 2, true));
  const uint32_t compression = U32(p + 16), colours = U32(p + 32);
  if (width <= 0 || height == 0 || height == INT32_MIN)
    return QVReason(nullptr, "an image of %d x %d pixels", width, height);
  if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32)
    return QVReason(nullptr, "%d bits per pixel", bits);
  if (!(compression == 0 || (compression == 3 && (bits == 16 || bits == 32))))
    return QVReason(nullptr, "compression %u at %d bits per pixel", compression, bits);
  if (bits < 32 && colours > (uint32_t{1} << bits))
    return QVReason(nullptr, "%u colours at %d bits per pixel", colours, bits);
  // The table as the BMP reader reads it: above 256 entries counts as none.
  int64_t entries = colours > 256 ? 0 : colours;
  if (entries == 0 && bits <= 8) entries = int64_t{1} << bits;
  const int64_t masks = compression == 3 && headerSize < 52 ? 12 : 0;
  const int64_t stride = (static_cast<int64_t>(width) * bits + 31) / 32 * 4;
  int64_t rows = 0, need = 0;
  if (!QVCheckedMul(rows, stride, std::abs(static_cast<int64_t>(height))) ||
      !QVCheckedAdd(need, static_cast<int64_t>(headerSize), masks, entries * 4, rows) || need > size)
    return QVReason(nullptr, "%d x %d pixels at %d bits need more than the %lld bytes of the block", width, height, bits,
                    static_cast<long long>(size));
  return {};
}

// The DIB as a new bitmap through the BMP reader's non-native path: qv1g at 1 bit, qv24RGB
// at every other depth, alpha dropped. Null (and why) when it cannot be read.
std::unique_ptr<TQVBitmap> DIBToBitmap(const TSpan& dib, std::string& why) {
  why = DIBHeaderProblem(dib.data, dib.size);
  if (!why.empty()) return nullptr;
  auto bitmap = std::make_unique<TQVBitmap>();
  TIOParams params;
  std::atomic<bool> aborting{false};
  TQVFailure failure;
  TProgressRec progress = NullProgressRec(aborting, true, &failure);
  std::unique_ptr<TQVMask> alpha;
  try {
    TQVMemStream stream(dib.data, dib.size);
    BMPReadStream(stream, bitmap.get(), dib.size, params, progress, false, true, alpha, true);
  } catch (const std::exception& e) {
    progress.Fail(nullptr, "%s", e.what());
  }
  if (aborting || bitmap->IsEmpty()) {
    why = failure.HasReason() ? failure.Reason() : "it decodes to no image";
    return nullptr;
  }
  return bitmap;
}

// ---------------------------------------------------------------------------------------
// Reading.

class TAnnotReader {
 public:
  TAnnotReader(TQVImagingAnnot& annot, const uint8_t* buffer, int64_t length, TQVFailure* warnings)
      : fAnnot(annot), fBuffer(buffer), fLength(length), fWarnings(warnings) {}

  void Run() {
    if (fLength < 8) {
      Warn("the block has %lld bytes, fewer than its 8-byte head", static_cast<long long>(fLength));
    } else {
      fOldLayout = I32(fBuffer + 4) == 0;
      ReadRecords();
    }
    // Cut short or not, the mark being read ends as at the normal end.
    AddMark();
    fAnnot.SetUserChanged(false);
  }

 private:
  bool Has(int64_t bytes) const { return bytes <= fLength - fPos; }

  void ReadRecords() {
    fPos = 8;
    while (fPos < fLength) {
      if (!Has(kRecordHead)) return Stop("a record head");
      const int32_t type = I32(fBuffer + fPos);
      fPos += kRecordHead;  // the size field is not used
      if (type == kRecordDefaultBlock || type == kRecordMarkBlock) {
        if (!ReadNamedBlock(type == kRecordDefaultBlock ? fDefaults : fMark)) return;
      } else if (type == kRecordMarkAttributes) {
        if (!Has(OIAN_MARK_ATTRIBUTES::kSize)) return Stop("mark attributes");
        AddMark();
        fMark = {};
        fAttrib = OIAN_MARK_ATTRIBUTES::FromBytes(fBuffer + fPos);
        fPos += OIAN_MARK_ATTRIBUTES::kSize;
      }
      // Any other type carries nothing: the next record follows its head.
    }
  }

  bool ReadNamedBlock(TNamedBlocks& blocks) {
    const int64_t head = kNameLength + 4 + (fOldLayout ? 4 : 0);
    if (!Has(head)) {
      Stop("a named block's head");
      return false;
    }
    const uint8_t* nameAt = fBuffer + fPos;
    const std::string_view name(reinterpret_cast<const char*>(nameAt),
                                static_cast<size_t>(std::find(nameAt, nameAt + kNameLength, 0) - nameAt));
    const int32_t size = I32(fBuffer + fPos + kNameLength);
    fPos += head;
    if (size < 0 || !Has(size)) {
      Warn("block \"%.*s\" claims %d data bytes at byte %lld of %lld; the records from there on are passed over",
           static_cast<int>(name.size()), name.data(), size, static_cast<long long>(fPos),
           static_cast<long long>(fLength));
      return false;
    }
    const TSpan data{fBuffer + fPos, size};
    fPos += size;
    const uint32_t type = fAttrib.uType;
    if (name == "OiAnoDat") {
      if (type == qvAnnotStraightLine || type == qvAnnotFreehandLine) blocks.p_OiAnoDat_lines = data;
      else if (type == qvAnnotImageEmbedded || type == qvAnnotImageReference || type == qvAnnotFormImage)
        blocks.p_OiAnoDat_images = data;
    } else {
      for (const auto& [kept, slot] : kKeptBlocks)
        if (name == kept) blocks.*slot = data;
    }
    return true;
  }

  // Finishes the mark whose attributes came last; the all-zero attributes before the
  // first mark (and any type below 1 taken as signed) add nothing.
  void AddMark() {
    const uint32_t type = fAttrib.uType;
    if (static_cast<int32_t>(type) < 1) return;
    TQVImagingObject& o = fAnnot.AddObject();
    o.attrib = fAttrib;
    ++fMarks;
    if (type == qvAnnotImageEmbedded && fMark.p_OiDIB) {
      std::string why;
      o.image = DIBToBitmap(*fMark.p_OiDIB, why);
      if (!o.image)
        Warn("the image of annotation mark %d cannot be read (%s); the mark is kept without it", fMarks - 1,
             why.c_str());
    } else if ((type == qvAnnotStraightLine || type == qvAnnotFreehandLine) && fMark.p_OiAnoDat_lines) {
      const TSpan& d = *fMark.p_OiAnoDat_lines;
      // nMaxPoints, nPoints, then the points: a count the block cannot hold is cut to it.
      const int64_t held = std::max<int64_t>(0, (d.size - 8) / 8);
      const int64_t count = d.size >= 8 ? std::clamp<int64_t>(I32(d.data + 4), 0, held) : 0;
      o.points.resize(static_cast<size_t>(count));
      for (int64_t i = 0; i < count; ++i)
        o.points[static_cast<size_t>(i)] = {I32(d.data + 8 + 8 * i), I32(d.data + 12 + 8 * i)};
    } else if (IsTextMark(type) && fMark.p_OiAnText && fMark.p_OiAnText->size >= 16) {
      // Orientation, reserved, creation scale, text length (not trusted), then the text.
      const TSpan& d = *fMark.p_OiAnText;
      o.text = TextIn(d.data + 16, d.size - 16);
      o.attrib.lfFont.lfHeight = RescaleFontHeight(o.attrib.lfFont.lfHeight, I32(d.data + 8));
    }
  }

  void Stop(const char* what) {
    Warn("%s at byte %lld runs past the end of the %lld-byte block; the records from there on are passed over", what,
         static_cast<long long>(fPos), static_cast<long long>(fLength));
  }

  [[gnu::format(printf, 2, 3)]] void Warn(const char* format, ...) {
    if (!fWarnings) return;
    va_list args;
    va_start(args, format);
    fWarnings->AddWarning(kModule + std::string(": annotation tag 32932: ") + QVReasonV(nullptr, format, args));
    va_end(args);
  }

  TQVImagingAnnot& fAnnot;
  const uint8_t* fBuffer;
  int64_t fLength;
  TQVFailure* fWarnings;
  int64_t fPos = 0;
  bool fOldLayout = false;
  int32_t fMarks = 0;
  OIAN_MARK_ATTRIBUTES fAttrib{};
  TNamedBlocks fDefaults, fMark;
};

// ---------------------------------------------------------------------------------------
// Writing.

class TAnnotWriter {
 public:
  std::vector<uint8_t> Out;

  void Int(int32_t v) {
    const uint32_t u = static_cast<uint32_t>(v);
    Out.insert(Out.end(), {static_cast<uint8_t>(u), static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u >> 16),
                           static_cast<uint8_t>(u >> 24)});
  }
  void Bytes(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    Out.insert(Out.end(), b, b + n);
  }
  void Zeros(size_t n) { Out.insert(Out.end(), n, 0); }

  // A named block's head; `size` data bytes follow.
  void BlockHead(int32_t recordType, const char* name, int32_t size) {
    Int(recordType);
    Int(12);
    char padded[kNameLength] = {};
    std::memcpy(padded, name, std::min<size_t>(std::strlen(name), kNameLength));
    Bytes(padded, kNameLength);
    Int(size);
  }
  // A block holding a text and its NUL.
  void TextBlock(int32_t recordType, const char* name, const std::string& text) {
    BlockHead(recordType, name, static_cast<int32_t>(text.size() + 1));
    Bytes(text.c_str(), text.size() + 1);
  }

  void Mark(const TQVImagingObject& o, int32_t index) {
    Int(kRecordMarkAttributes);
    Int(static_cast<int32_t>(OIAN_MARK_ATTRIBUTES::kSize));
    uint8_t attrib[OIAN_MARK_ATTRIBUTES::kSize];
    o.attrib.ToBytes(attrib);
    Bytes(attrib, sizeof attrib);
    const uint32_t type = o.attrib.uType;
    if (type == qvAnnotImageEmbedded && o.image && !o.image->IsEmpty()) {
      ImageBlocks(*o.image);
    } else if (type == qvAnnotStraightLine || type == qvAnnotFreehandLine) {
      const int64_t count = std::min<int64_t>(o.pointsLen(), (INT32_MAX - 8) / 8);
      BlockHead(kRecordMarkBlock, "OiAnoDat", static_cast<int32_t>(8 + 8 * count));
      Int(static_cast<int32_t>(count));
      Int(static_cast<int32_t>(count));
      for (int64_t i = 0; i < count; ++i) {
        Int(o.points[static_cast<size_t>(i)].x);
        Int(o.points[static_cast<size_t>(i)].y);
      }
    } else if (IsTextMark(type) && o.text && o.text->size() < static_cast<size_t>(INT32_MAX - 17)) {
      const std::string& text = *o.text;
      BlockHead(kRecordMarkBlock, "OiAnText", static_cast<int32_t>(16 + text.size() + 1));
      for (int32_t v : {0, 1000, kTextScale, static_cast<int32_t>(text.size())}) Int(v);
      Bytes(text.c_str(), text.size() + 1);
    }
    TextBlock(kRecordMarkBlock, "OiGroup", "0");
    TextBlock(kRecordMarkBlock, "OiIndex", std::to_string(index));
  }

 private:
  // The placement data and the packed DIB: a 40-byte header, the colour table, the rows from
  // the bottom up, each padded with zeros to 4 bytes. Its data size is exactly those bytes.
  void ImageBlocks(TQVBitmap& image) {
    TQVBitmap* src = &image;
    TQVBitmap converted;
    const TQVPixelFormat pf = image.PixelFormat();
    if (pf != qv1g && pf != qv8p && pf != qv8g && pf != qv24RGB) {
      // Other formats go as 24-bit colour, from a copy: the mark keeps its image.
      if (!converted.Allocate(image.Width(), image.Height(), qv24RGB)) return;
      converted.CopyAndConvertFormat(image);
      src = &converted;
    }
    const int32_t width = src->Width(), height = src->Height();
    const int32_t bits = src->PixelFormat() == qv1g ? 1 : src->PixelFormat() == qv24RGB ? 24 : 8;
    const int64_t entries = bits == 1 ? 2 : bits == 8 ? 256 : 0;
    const int64_t stride = (static_cast<int64_t>(width) * bits + 31) / 32 * 4;
    int64_t size = 0;
    if (!QVCheckedMul(size, stride, static_cast<int64_t>(height)) ||
        !QVCheckedAdd(size, size, kDIBHeader + 4 * entries) || size > INT32_MAX)
      return;  // no block can say how large it is

    const TQVQuarvelGlobalSettings& s = QVGlobalSettings();
    BlockHead(kRecordMarkBlock, "OiAnoDat", static_cast<int32_t>(kRotationData));
    for (int32_t v : {1, 1000, s.SystemDPIX, s.SystemDPIY, s.SystemDPIX, s.SystemDPIY}) Int(v);
    Zeros(kRotationData - 24);

    BlockHead(kRecordMarkBlock, "OiDIB", static_cast<int32_t>(size));
    for (int32_t v : {40, width, height}) Int(v);
    Out.insert(Out.end(), {1, 0, static_cast<uint8_t>(bits), 0});
    for (int32_t v : {0, 0, 7874, 7874, 0, 0}) Int(v);
    if (bits == 1) {
      Int(0);
      Int(-1);  // black, then white: a set bit is white
    } else if (bits == 8) {
      const bool gray = src->PixelFormat() == qv8g;
      const int32_t given = gray ? 256 : std::clamp(std::min(src->GetPaletteUsed(), src->GetPaletteLen()), 0, 256);
      for (int32_t i = 0; i < given; ++i) {
        const TRGB c = gray ? TRGB{static_cast<uint8_t>(i), static_cast<uint8_t>(i), static_cast<uint8_t>(i)}
                            : src->GetPalette(i);
        Out.insert(Out.end(), {c.b, c.g, c.r, 0});
      }
      // The header's colour count 0 means 256 entries to every reader: a shorter palette is
      // padded, or the rows would be read from inside the table.
      Zeros(static_cast<size_t>(4 * (256 - given)));
    }
    const int64_t used = bits == 24 ? 3 * static_cast<int64_t>(width) : (static_cast<int64_t>(width) * bits + 7) / 8;
    const uint8_t lastMask = bits == 1 && width % 8 ? static_cast<uint8_t>(0xFF00 >> (width % 8)) : 0xFF;
    for (int32_t y = height - 1; y >= 0; --y) {
      const size_t at = Out.size();
      const uint8_t* row = src->ScanLine(y);
      if (row) Bytes(row, static_cast<size_t>(used));
      else Zeros(static_cast<size_t>(used));
      Out[at + static_cast<size_t>(used) - 1] &= lastMask;  // bits past the width are zero too
      Zeros(static_cast<size_t>(stride - used));
    }
  }
};

}  // namespace

void LoadFromStandardBuffer(TQVImagingAnnot& annot, const uint8_t* buffer, int64_t length, TQVFailure* warnings) {
  if (length <= 0 || !buffer) return;
  TAnnotReader(annot, buffer, length, warnings).Run();
}

std::vector<uint8_t> SaveToStandardBuffer(const TQVImagingAnnot& annot) {
  const int32_t count = annot.GetObjectsCount();
  if (count == 0) return {};
  TAnnotWriter w;
  w.Int(0);
  w.Int(1);
  w.TextBlock(kRecordDefaultBlock, "OiGroup", "0");
  w.TextBlock(kRecordDefaultBlock, "OiIndex", "1");
  for (int32_t i = 0; i < count; ++i) w.Mark(*annot.GetObject(i), i);
  return std::move(w.Out);
}

void LoadWang(TQVTIFFIFDReader& ifd, TIOParams& params, TQVFailure* warnings) {
  if (ifd.FindTAG(QVTIFFTAG_WANGIMAGING) < 0) return;
  const std::vector<uint8_t> bytes = ifd.ReadRawDataAsArrayOfByte(QVTIFFTAG_WANGIMAGING);
  LoadFromStandardBuffer(*params.ImagingAnnot(), bytes.data(), static_cast<int64_t>(bytes.size()), warnings);
}

void WriteWang(TQVStream& stream, TQVTIFFIFDWriter& ifd, std::atomic<bool>& aborting, const TIOParams& params) {
  const TQVImagingAnnot* annot = params.ImagingAnnot();
  if (!annot || annot->GetObjectsCount() == 0) return;
  ifd.WriteArrayOfByte(stream, QVTIFFTAG_WANGIMAGING, aborting, SaveToStandardBuffer(*annot), QVTIFFTYPE_BYTE);
}

}  // namespace quarvel
