#include "formats/tiff/tiffilt_makernote.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "formats/tiff/tiffilt.h"
#include "formats/tiff/tiffilt_internal.h"
#include "io/exif_makernote.h"
#include "io/streams.h"

namespace quarvel {

namespace {

// Offsets count from the file (0), from a TIFF header inside the note (1) or from the EXIF
// block (2); the directory follows the signature (0), an 8-byte TIFF header (1) or is found
// through a 4-byte offset (2); the byte order comes from the EXIF directory (0), the inner
// header (1) or is fixed little (2) or big (3).
struct TQVEXIFMakerNoteDeviceInfo {
  const char* Signature;
  int32_t Length;
  int32_t Base, Header, ByteOrder;
};

constexpr TQVEXIFMakerNoteDeviceInfo kDevices[] = {
    {"SONY CAM \0\0\0", 12, 0, 0, 0},
    {"SONY DSC \0\0\0", 12, 0, 0, 0},
    {"Nikon\0\x02\x10\0\0", 10, 1, 1, 1},
    {"QVC\0\0\0", 6, 0, 0, 3},
    {"EPSON\0\x01\0", 8, 0, 0, 0},
    {"Nikon\0\x01\0", 8, 0, 0, 0},
    {"Panasonic\0\0\0", 12, 0, 0, 0},
    {"FUJIFILM", 8, 1, 2, 2},
    {"LEICA\0\0\0", 8, 1, 0, 0},
    {"OLYMP\0\x02\0", 8, 2, 0, 0},
    {"Nikon\0\x02\x11\0\0", 10, 1, 1, 1},
};

bool CountFits(const uint8_t* data, int64_t size, int64_t ifdStart, bool le, int32_t& count) {
  if (ifdStart < 0 || ifdStart + 2 > size) return false;
  count = static_cast<int32_t>(QVTIFFLoadUInt(data + ifdStart, 2, le));
  return count >= 1 && count <= 256 && ifdStart + 2 + 12 * int64_t{count} <= size;
}

// Bytes of an entry's values, 64-bit so no count can wrap.
uint64_t ValueBytes(uint16_t type, uint64_t count) {
  const uint64_t unit = static_cast<uint64_t>(QVTIFFCalcTagSize(type));
  return unit != 0 && count > (UINT64_MAX / unit) ? UINT64_MAX : unit * count;
}

void Store(uint8_t* p, uint64_t v, int32_t bytes, bool le) {
  for (int32_t k = 0; k < bytes; ++k) p[le ? k : bytes - 1 - k] = static_cast<uint8_t>(v >> (8 * k));
}

}  // namespace

bool QVMakerNoteLayoutOf(const uint8_t* data, int64_t size, bool exifLittleEndian, TQVMakerNoteLayout& layout) {
  layout = {};
  if (!data || size <= 0) return false;
  TQVEXIFMakerNoteDeviceInfo device{"", 0, 0, 0, 0};
  // The whole signature must be there: a shorter note never matches a longer signature.
  for (const auto& d : kDevices)
    if (size >= d.Length && std::memcmp(data, d.Signature, static_cast<size_t>(d.Length)) == 0) {
      device = d;
      break;
    }
  bool le = device.ByteOrder == 2 ? true : device.ByteOrder == 3 ? false : exifLittleEndian;
  const int64_t at = device.Length;
  int64_t ifdStart = at;
  if (device.Header == 1) {
    if (at + 8 > size) return false;
    const bool ii = data[at] == 'I' && data[at + 1] == 'I', mm = data[at] == 'M' && data[at + 1] == 'M';
    if (!ii && !mm) return false;
    if (device.ByteOrder == 1) le = ii;
    if (QVTIFFLoadUInt(data + at + 2, 2, ii) != 42) return false;
    ifdStart = at + static_cast<int64_t>(QVTIFFLoadUInt(data + at + 4, 4, ii));
  } else if (device.Header == 2) {
    if (at + 4 > size) return false;
    ifdStart = static_cast<int64_t>(QVTIFFLoadUInt(data + at, 4, le));
  }
  int32_t count = 0;
  if (!CountFits(data, size, ifdStart, le, count)) {
    if (device.ByteOrder != 0 || !CountFits(data, size, ifdStart, !le, count)) return false;
    le = !le;
  }
  layout.Base = device.Base;
  layout.IFDStart = ifdStart;
  layout.Count = count;
  layout.LittleEndian = le;
  // Base 1 counts from the inner header, which is the note's start unless the note has one.
  layout.InnerHeader = device.Header == 1 ? at : 0;
  return true;
}

bool QVParseMakerNote(const uint8_t* data, int64_t size, int64_t position, bool exifLittleEndian,
                      TQVTagsHandler& handler) {
  handler.Clear();
  TQVMakerNoteLayout layout;
  if (size > QVMaxMakerNote || !QVMakerNoteLayoutOf(data, size, exifLittleEndian, layout)) return false;
  const bool le = layout.LittleEndian;
  const int64_t inner = layout.InnerHeader;
  layout.Position = position;
  // The parsed copy: the count, the entries in host order, then the values that do not fit
  // an entry, never more than the note itself holds.
  TQVBytes parsed(static_cast<size_t>(2 + 12 * layout.Count), 0);
  Store(parsed.data(), static_cast<uint64_t>(layout.Count), 2, true);
  for (int32_t i = 0; i < layout.Count; ++i) {
    const uint8_t* e = data + layout.IFDStart + 2 + 12 * int64_t{i};
    uint8_t* out = parsed.data() + 2 + 12 * i;
    const auto tag = static_cast<uint16_t>(QVTIFFLoadUInt(e, 2, le));
    const auto type = static_cast<uint16_t>(QVTIFFLoadUInt(e + 2, 2, le));
    const uint64_t count = QVTIFFLoadUInt(e + 4, 4, le);
    const uint64_t bytes = ValueBytes(type, count);
    const int32_t unit = QVTIFFCalcTagSize(type);
    if (unit == 0) continue;  // unknown type: the entry stays zero
    Store(out, tag, 2, true);
    Store(out + 2, type, 2, true);
    Store(out + 4, count, 4, true);
    if (bytes <= 4) {
      // In-place values are swapped one value at a time (two SHORTs are two swaps).
      for (uint64_t k = 0; k < count; ++k)
        Store(out + 8 + k * unit, QVTIFFLoadUInt(e + 8 + k * unit, unit, le), unit, true);
      continue;
    }
    const uint64_t offset = QVTIFFLoadUInt(e + 8, 4, le);
    const int64_t from = layout.Base == 1 ? inner + static_cast<int64_t>(offset) : static_cast<int64_t>(offset) - position;
    const bool fits = from >= 0 && from <= size && bytes <= static_cast<uint64_t>(size - from) &&
                      parsed.size() + bytes <= static_cast<uint64_t>(size) + 2 + 12 * static_cast<uint64_t>(layout.Count);
    if (!fits) {
      std::memset(out, 0, 12);
      continue;
    }
    Store(out + 8, parsed.size(), 4, true);
    parsed.insert(parsed.end(), data + from, data + from + static_cast<int64_t>(bytes));
  }
  handler.SetUnparsedData(QVShareBytes(data, size));
  handler.SetData(QVShareBytes(std::move(parsed)));
  handler.SetLayout(layout);
  return true;
}

void QVShiftMakerNote(uint8_t* data, int64_t size, const TQVMakerNoteLayout& layout, int64_t delta) {
  if (layout.Base == 1 || delta == 0 || layout.IFDStart < 0) return;
  const bool le = layout.LittleEndian;
  for (int32_t i = 0; i < layout.Count; ++i) {
    const int64_t at = layout.IFDStart + 2 + 12 * int64_t{i};
    if (at + 12 > size) return;
    uint8_t* e = data + at;
    const auto type = static_cast<uint16_t>(QVTIFFLoadUInt(e + 2, 2, le));
    if (ValueBytes(type, QVTIFFLoadUInt(e + 4, 4, le)) <= 4) continue;
    const uint64_t moved = QVTIFFLoadUInt(e + 8, 4, le) + static_cast<uint64_t>(delta);
    Store(e + 8, moved & 0xFFFFFFFFu, 4, le);
  }
}

void QVRelocateMakerNote(TQVStream& stream, int64_t position, uint64_t length, bool exifLittleEndian, uint32_t offset) {
  if (position < 0 || length == 0 || length > static_cast<uint64_t>(QVMaxMakerNote)) return;
  const int64_t size = stream.Size();
  if (position > size || static_cast<int64_t>(length) > size - position) return;
  std::vector<uint8_t> bytes(static_cast<size_t>(length));
  if (QVTIFFReadAt(stream, position, bytes.data(), static_cast<int64_t>(length)) != static_cast<int64_t>(length)) return;
  TQVMakerNoteLayout layout;
  if (!QVMakerNoteLayoutOf(bytes.data(), static_cast<int64_t>(length), exifLittleEndian, layout)) return;
  QVShiftMakerNote(bytes.data(), static_cast<int64_t>(length), layout, offset);
  TQVStreamPositionGuard guard(stream);
  stream.Seek(position, soBeginning);
  stream.WriteBuffer(bytes.data(), static_cast<int64_t>(length));
}

}  // namespace quarvel
