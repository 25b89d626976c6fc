// Marker segments as far as the stream codec reads and writes them: the metadata loaders
// behind the reader, the refresh of the metadata segments before writing, ICC chunking and
// reassembly, XMP segments and the stream length scanner.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>

#include "formats/jpeg/jpegfilt.h"
#include "formats/jpeg/jpegfilt_internal.h"
#include "formats/tiff/tiffilt.h"
#include "formats/tiff/tiffilt_exif.h"
#include "image/icc.h"
#include "io/image_resources.h"
#include "io/io_params.h"
#include "io/streams.h"
#include "platform/progress.h"

namespace quarvel {

namespace {

constexpr uint8_t kMarkerAPP0 = 0xE0;
// The XMP namespace identifier for JPEG, with its zero byte.
constexpr char kXMPIdentifier[] = "http://ns.adobe.com/xap/1.0/";
constexpr int64_t kXMPIdentifierSize = 29;
constexpr int64_t kICCChunkBytes = 32000;
constexpr int64_t kMaxICCChunks = 255;

bool IsXMP(const TQVMarkerList& list, int32_t i) {
  return list.MarkerType(i) == QV_MARKER_APP1 && QVFindXMPFromJpegTag(list.MarkerData(i), list.MarkerSize(i));
}
bool IsEXIF(const TQVMarkerList& list, int32_t i) {
  return list.MarkerType(i) == QV_MARKER_APP1 && CheckEXIFFromStandardBuffer(list.MarkerData(i), list.MarkerSize(i));
}
bool IsAnnot(const TQVMarkerList& list, int32_t i) {
  return list.MarkerType(i) == QV_MARKER_APP1 &&
         TQVQuarvelAnnot::BufferContainsQuarvelAnnot(list.MarkerData(i), list.MarkerSize(i));
}
template <class Pred>
void DeleteAll(TQVMarkerList& list, Pred pred) {
  for (int32_t i = list.Count() - 1; i >= 0; --i)
    if (pred(list, i)) list.DeleteMarker(i);
}
// The first APP13 that holds an image-resource block, or -1.
int32_t PhotoshopSegment(const TQVMarkerList& list) {
  for (int32_t i = 0; i < list.Count(); ++i)
    if (list.MarkerType(i) == QV_MARKER_APP13 && QVHasPhotoshopHeader(list.MarkerData(i), list.MarkerSize(i)))
      return i;
  return -1;
}

// The resolution resource follows DpiX and DpiY; the IPTC resource is replaced when the list
// was changed (or is all there is, from a source without marker segments).
void RefreshPhotoshopBlock(TIOParams& params) {
  TQVMarkerList& list = params.JPEG_MarkerList();
  const TQVIPTCInfoList& iptc = params.IPTC_Info();
  const bool replaceIPTC = iptc.UserChanged() || (iptc.Count() > 0 && list.Count() == 0);
  int32_t at = PhotoshopSegment(list);
  if (at >= 0) {
    const TQVBytes& old = QVBytesOf(list.MarkerPayload(at));
    TQVBytes block = old;
    bool changed = QVPatchResolutionResource(block, params.DpiX(), params.DpiY());
    if (replaceIPTC) {
      bool anyLeft = false;
      block = QVReplaceIPTCResource(block, iptc.IPTCResource(), anyLeft);
      if (!anyLeft) {
        list.DeleteMarker(at);
        return;
      }
      changed = true;
    }
    if (changed) list.SetMarker(at, QV_MARKER_APP13, std::move(block));
  } else if (replaceIPTC) {
    TQVBytes block;
    iptc.SaveToStandardBuffer(block, true);
    if (!block.empty()) list.AddMarker(QV_MARKER_APP13, std::move(block));
  }
}

// A block built from the record's EXIF fields replaces every EXIF segment; one too long for
// a segment is built again without its thumbnail. When no block can be built the segments
// the list has stay.
void RefreshEXIF(TIOParams& params) {
  if (!params.EXIF_HasEXIFData()) return;
  TQVBytes block;
  if (!SaveEXIFToStandardBuffer(params, block, true) || block.empty()) return;
  if (static_cast<int64_t>(block.size()) > kQVMaxMarkerPayload && params.EXIF_Bitmap()) {
    TIOParams plain;
    plain.Assign(params);
    plain.SetEXIF_Bitmap(nullptr);
    TQVBytes smaller;
    if (SaveEXIFToStandardBuffer(plain, smaller, true) && !smaller.empty()) block = std::move(smaller);
  }
  TQVMarkerList& list = params.JPEG_MarkerList();
  DeleteAll(list, IsEXIF);
  list.AddMarker(QV_MARKER_APP1, std::move(block));
}

// Every older segment of the kind goes, so no stale copy stays beside the new one.
void RefreshXMPAndAnnotations(TIOParams& params) {
  TQVMarkerList& list = params.JPEG_MarkerList();
  DeleteAll(list, IsXMP);
  if (!params.XMP_Info().empty()) {
    TQVBytes xmp;
    QVSaveXMPToJpegTag(params, xmp);
    list.AddMarker(QV_MARKER_APP1, std::move(xmp));
  }
  DeleteAll(list, IsAnnot);
  const TQVQuarvelAnnot& annot = params.QuarvelAnnot();
  if (!annot.IsEmpty()) {
    TQVBytes payload(TQVQuarvelAnnot::kSignature, TQVQuarvelAnnot::kSignature + TQVQuarvelAnnot::kSignatureLength);
    payload.insert(payload.end(), annot.Data().begin(), annot.Data().end());
    list.AddMarker(QV_MARKER_APP1, std::move(payload));
  }
}

}  // namespace

int64_t QVJpegWalkHeaderSegments(const uint8_t* data, int64_t size,
                                 const std::function<void(const TQVJpegSegment&)>& visit) {
  if (!data || size < 2 || data[0] != 0xFF || data[1] != 0xD8) return -1;
  int64_t pos = 2;
  while (pos + 1 < size) {
    if (data[pos] != 0xFF) return -1;
    // Fill bytes may stand before a marker code.
    while (pos + 1 < size && data[pos + 1] == 0xFF) ++pos;
    if (pos + 1 >= size) return -1;
    TQVJpegSegment s;
    s.Code = data[pos + 1];
    s.Offset = pos;
    if (s.Code == 0xDA) return pos;
    if (s.Code == 0xD9) return -1;
    if (s.Code == 0x01 || (s.Code >= 0xD0 && s.Code <= 0xD8)) {
      s.PayloadOffset = pos + 2;
      if (visit) visit(s);
      pos += 2;
      continue;
    }
    if (pos + 3 >= size) return -1;
    const int64_t length = (int64_t{data[pos + 2]} << 8) | data[pos + 3];
    if (length < 2 || length > size - pos - 2) return -1;
    s.PayloadOffset = pos + 4;
    s.PayloadSize = length - 2;
    if (visit) visit(s);
    pos += 2 + length;
  }
  return -1;
}

void QVJpegCollectMarkers(j_decompress_ptr cinfo, TIOParams& ioParams) {
  TQVMarkerList& list = ioParams.JPEG_MarkerList();
  list.Clear();
  bool firstAPP0 = true;
  for (jpeg_saved_marker_ptr m = cinfo->marker_list; m; m = m->next) {
    // The first APP0 is the JFIF header, which the writer makes anew.
    if (m->marker == kMarkerAPP0 && firstAPP0) {
      firstAPP0 = false;
      continue;
    }
    list.AddMarker(static_cast<uint8_t>(m->marker), m->data, static_cast<int64_t>(m->data_length));
  }
}

bool QVJpegLoadMetaTags(TIOParams& ioParams) {
  const TQVMarkerList& list = ioParams.JPEG_MarkerList();
  for (int32_t i = 0; i < list.Count(); ++i)
    if (list.MarkerType(i) == QV_MARKER_APP13 &&
        ioParams.IPTC_Info().LoadFromStandardBuffer(list.MarkerData(i), list.MarkerSize(i)))
      break;
  bool exif = false;
  const int32_t dpiX = ioParams.DpiX(), dpiY = ioParams.DpiY();
  for (int32_t i = 0; i < list.Count() && !exif; ++i) {
    if (list.MarkerType(i) != QV_MARKER_APP1 ||
        !LoadEXIFFromStandardBuffer(list.MarkerData(i), list.MarkerSize(i), ioParams))
      continue;
    exif = true;
    if (dpiX == 1 && dpiY == 1) {
      // No density in the JFIF header: the EXIF resolution, in inches.
      const double f = ioParams.EXIF_ResolutionUnit() == 3 ? 2.54 : 1.0;
      auto dpi = [f](double v) {
        const double d = std::trunc(v * f);
        return std::isfinite(d) ? static_cast<int32_t>(std::clamp(d, -2147483648.0, 2147483647.0)) : 0;
      };
      ioParams.SetDpiX(dpi(ioParams.EXIF_XResolution()));
      ioParams.SetDpiY(dpi(ioParams.EXIF_YResolution()));
    } else {
      ioParams.SetDpiX(dpiX);
      ioParams.SetDpiY(dpiY);
    }
  }
  for (int32_t i = 0; i < list.Count(); ++i)
    if (IsXMP(list, i)) {
      QVLoadXMPFromJpegTag(list.MarkerData(i), list.MarkerSize(i), ioParams);
      break;
    }
  for (int32_t i = 0; i < list.Count(); ++i)
    if (IsAnnot(list, i)) {
      ioParams.QuarvelAnnot().LoadFromBuffer(list.MarkerData(i), list.MarkerSize(i));
      break;
    }
  return exif;
}

void QVJpegLoadICC(TQVStream& stream, TIOParams& ioParams) { QVGetJpegICC(stream, ioParams); }

void QVJpegAdjustOrientation(TQVBitmap& bitmap, TIOParams& ioParams) {
  QVAdjustEXIFOrientation(bitmap, ioParams.EXIF_Orientation());
  ioParams.SetEXIF_Orientation(1);
}

std::string QVJpegPrepareMarkersForWrite(TIOParams& ioParams) {
  RefreshPhotoshopBlock(ioParams);
  RefreshEXIF(ioParams);
  RefreshXMPAndAnnotations(ioParams);
  const TIOParams& constParams = ioParams;
  const TQVICC* profile = constParams.InputICCProfile();
  if (profile && profile->IsValid() && !profile->IsApplied() && !WriteICCIntoJpegMarkers(ioParams))
    return QVReason(nullptr, "the %lld-byte colour profile needs more than %lld segments of %lld bytes",
                    static_cast<long long>(profile->Raw().size()), static_cast<long long>(kMaxICCChunks),
                    static_cast<long long>(kICCChunkBytes));
  TQVMarkerList& list = ioParams.JPEG_MarkerList();
  list.Sort();
  for (int32_t i = 0; i < list.Count(); ++i)
    if (list.MarkerSize(i) > kQVMaxMarkerPayload)
      return QVReason(nullptr, "the FF%02X segment (%d of %d) holds %lld bytes; a segment holds at most %lld",
                      list.MarkerType(i), i + 1, list.Count(), static_cast<long long>(list.MarkerSize(i)),
                      static_cast<long long>(kQVMaxMarkerPayload));
  return {};
}

// ---------------------------------------------------------------------------------------
// XMP

const uint8_t* QVFindXMPFromJpegTag(const uint8_t* data, int64_t length) {
  if (!data || length < 30 || std::memcmp(data, kXMPIdentifier, 24) != 0) return nullptr;
  const void* zero = std::memchr(data, 0, static_cast<size_t>(length));
  return zero ? static_cast<const uint8_t*>(zero) + 1 : nullptr;
}

bool QVLoadXMPFromJpegTag(const uint8_t* data, int64_t length, TIOParams& params) {
  const uint8_t* packet = QVFindXMPFromJpegTag(data, length);
  if (!packet) return false;
  params.SetXMP_Info(std::string(reinterpret_cast<const char*>(packet), static_cast<size_t>(data + length - packet)));
  return true;
}

void QVSaveXMPToJpegTag(const TIOParams& params, TQVBytes& buffer) {
  const std::string& xmp = params.XMP_Info();
  buffer.assign(kXMPIdentifier, kXMPIdentifier + kXMPIdentifierSize);
  buffer.insert(buffer.end(), xmp.begin(), xmp.end());
}

// ---------------------------------------------------------------------------------------
// ICC

bool WriteICCIntoJpegMarkers(TIOParams& ioParams) {
  const TIOParams& constParams = ioParams;
  const TQVICC* profile = constParams.InputICCProfile();
  const std::vector<uint8_t> empty;
  const std::vector<uint8_t>& raw = profile ? profile->Raw() : empty;
  const int64_t length = static_cast<int64_t>(raw.size());
  const int64_t chunks = (length + kICCChunkBytes - 1) / kICCChunkBytes;
  // The count is one byte.
  if (chunks > kMaxICCChunks) return false;
  TQVMarkerList& list = ioParams.JPEG_MarkerList();
  list.DeleteMarkerInstances(QV_MARKER_APP2);
  for (int64_t i = 0; i < chunks; ++i) {
    const int64_t from = i * kICCChunkBytes, n = std::min(kICCChunkBytes, length - from);
    TQVBytes payload(reinterpret_cast<const uint8_t*>("ICC_PROFILE"), reinterpret_cast<const uint8_t*>("ICC_PROFILE") + 12);
    payload.push_back(static_cast<uint8_t>(i + 1));
    payload.push_back(static_cast<uint8_t>(chunks));
    payload.insert(payload.end(), raw.begin() + from, raw.begin() + from + n);
    list.AddMarker(QV_MARKER_APP2, std::move(payload));
  }
  return true;
}

void QVGetJpegICC(TQVStream& stream, TIOParams& ioParams) {
  std::map<int32_t, TQVBytes> chunks;  // by sequence number
  try {
    TQVStreamPositionGuard keep(stream);
    TQVBufferedReadStream in(stream, kQVJpegBufferSize, true);
    uint8_t b = 0;
    bool ended = false;
    while (!ended && in.ReadByte(b) == 1) {
      if (b != 0xFF) continue;
      // Fill bytes may stand before the code.
      uint8_t c = 0xFF;
      while (c == 0xFF && !ended) ended = in.ReadByte(c) != 1;
      if (ended) break;
      if (c <= 0xBF || (c >= 0xD0 && c <= 0xD8)) continue;
      const bool skip = c == 0xC4 || c == 0xC8 || c == 0xCC || (c >= 0xDA && c <= 0xFE);
      if (!skip) break;  // a frame header or the end of the image
      uint8_t field[2];
      if (in.Read(field, 2) != 2) break;
      const int64_t length = (int64_t{field[0]} << 8) | field[1];
      if (length < 2) break;
      if (c != QV_MARKER_APP2) {
        in.Seek(length - 2, soCurrent);
        continue;
      }
      TQVBytes payload(static_cast<size_t>(length - 2));
      if (in.Read(payload.data(), length - 2) != length - 2) break;
      if (!QVIsICCChunk(payload.data(), length - 2)) continue;
      const int32_t seq = payload[12], count = payload[13];
      // One chunk per sequence number within the count; the rest cannot be placed.
      if (seq < 1 || seq > count || chunks.contains(seq)) continue;
      chunks.emplace(seq, std::move(payload));
      if (static_cast<int32_t>(chunks.size()) == count) break;
    }
  } catch (const EQVException&) {
    // A failing stream ends the scan; what was found so far is used.
  }
  int64_t total = 0;
  for (const auto& [seq, payload] : chunks) total += static_cast<int64_t>(payload.size()) - kQVICCChunkHeader;
  if (total <= 0) return;
  std::vector<uint8_t> profile;
  profile.reserve(static_cast<size_t>(total));
  for (const auto& [seq, payload] : chunks) profile.insert(profile.end(), payload.begin() + kQVICCChunkHeader, payload.end());
  ioParams.InputICCProfile()->LoadFromBuffer(profile.data(), total);
}

int64_t QVGetJpegLength(TQVStream& inputStream) {
  try {
    TQVStreamPositionGuard keep(inputStream);
    TQVBufferedReadStream in(inputStream, kQVJpegBufferSize, true);
    uint8_t b = 0;
    while (in.ReadByte(b) == 1) {
      if (b != 0xFF) continue;
      // Any number of 0xFF fill bytes may stand before a marker code.
      uint8_t c = 0xFF;
      while (c == 0xFF)
        if (in.ReadByte(c) != 1) return in.Position();
      if (c == 0xD9) break;
      if ((c >= 0xC0 && c <= 0xCF) || (c >= 0xDA && c <= 0xFE)) {
        uint8_t length[2];
        if (in.Read(length, 2) != 2) break;
        const int32_t segment = (length[0] << 8) | length[1];
        // A length below 2 would step backwards or stand still: the scan ends there.
        if (segment < 2) break;
        in.Seek(segment - 2, soCurrent);
      }
      // Other codes (stuffed zeros, restart markers, SOI) are scanned over byte by byte.
    }
    return in.Position();
  } catch (const EQVException&) {
    return -1;
  }
}

}  // namespace quarvel
