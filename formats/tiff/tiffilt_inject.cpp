// Replacing the EXIF data of one page of an existing TIFF through the page editor: the
// parameters' EXIF block is built, its main-IFD tags and directory pointers replace the
// page's, and the whole file is written again in memory before anything reaches the target.
#include <array>
#include <exception>
#include <vector>

#include "formats/tiff/tiffilt.h"
#include "formats/tiff/tiffilt_exif.h"
#include "formats/tiff/tiffilt_handler.h"
#include "formats/tiff/tiffilt_makernote.h"
#include "io/exif_makernote.h"
#include "io/streams.h"
#include "platform/safe_replace.h"

namespace quarvel {

namespace {

// The main-IFD tags an EXIF block owns.
constexpr std::array<uint16_t, 23> kInjectedTags = {271,   272,   306,   274,   282,   283,   296,   305,
                                                    315,   318,   531,   319,   529,   532,   33432, 18246,
                                                    40091, 40092, 40093, 40094, 40095, 34665, 34853};

// Where the maker note of page `page`'s EXIF directory lies in a little-endian TIFF in
// memory, and its length; false when there is none.
bool FindMakerNote(const std::vector<uint8_t>& tiff, int32_t page, int64_t& position, uint64_t& length) {
  TQVMemStream stream(tiff.data(), static_cast<int64_t>(tiff.size()));
  bool littleEndian, bigTIFF;
  int32_t dataPosSize;
  uint64_t first;
  if (!TIFFReadHeader(stream, nullptr, littleEndian, bigTIFF, dataPosSize, first, 0) || !littleEndian || bigTIFF)
    return false;
  TQVTIFFIFDReader main;
  main.Stream = &stream;
  int32_t count = 0;
  if (!main.ReadIFD(page, first, count, false)) return false;
  const uint64_t exifAt = static_cast<uint64_t>(main.ReadInteger(QVTIFFTAG_EXIFIFD, 0));
  if (exifAt == 0) return false;
  TQVTIFFIFDReader exif;
  exif.InheritLayout(main);
  if (!exif.ReadIFD(0, exifAt, count, false)) return false;
  const int32_t i = exif.FindTAG(QVTIFFTAG_EXIFMAKERNOTE);
  if (i < 0 || exif.IsInPlace(i)) return false;
  position = static_cast<int64_t>(exif.GetDataPos(i));
  length = exif.GetDataNum(i);
  return position >= 0 && length <= tiff.size() && static_cast<uint64_t>(position) <= tiff.size() - length;
}

// The whole target rewritten with the new EXIF data; false (and `out` empty) when the target
// cannot take it.
bool BuildInjected(TQVStream& source, const TIOParams& params, int32_t pageIndex, std::vector<uint8_t>& out) {
  out.clear();
  std::vector<uint8_t> block;
  if (!SaveEXIFToStandardBuffer(params, block, false)) return false;
  TQVMemStream blockStream(block.data(), static_cast<int64_t>(block.size()));
  TQVTIFFHandler exif(blockStream);
  TQVTIFFHandler target(source);
  // The block is little-endian: a big-endian target could take none of its tags.
  if (exif.GetPagesCount() == 0 || target.GetPagesCount() <= pageIndex || pageIndex < 0 || !target.GetLittleEndian() ||
      target.GetVersion() != 42)
    return false;
  for (uint16_t code : kInjectedTags) {
    const int32_t from = exif.FindTag(0, code);
    if (from >= 0) {
      if (!target.CopyTag(0, from, pageIndex, exif)) return false;
    } else {
      // A tag the block lacks (an old GPS pointer) must not survive the replacement.
      const int32_t old = target.FindTag(pageIndex, code);
      if (old >= 0) target.DeleteTag(pageIndex, old);
    }
  }
  TQVMemoryStream written;
  if (!target.WriteStream(written)) return false;
  out.assign(written.Memory(), written.Memory() + written.Size());
  // The editor placed the maker note anew: offsets counted from the header move with it.
  int64_t oldAt = 0, newAt = 0;
  uint64_t oldLength = 0, newLength = 0;
  if (FindMakerNote(block, 0, oldAt, oldLength) && FindMakerNote(out, pageIndex, newAt, newLength) &&
      oldLength == newLength) {
    TQVMakerNoteLayout layout;
    uint8_t* note = out.data() + newAt;
    if (QVMakerNoteLayoutOf(note, static_cast<int64_t>(newLength), true, layout))
      QVShiftMakerNote(note, static_cast<int64_t>(newLength), layout, newAt - oldAt);
  }
  return true;
}

}  // namespace

bool QVInjectTIFFEXIF(TQVStream& source, TQVStream& dest, const TIOParams& params, int32_t pageIndex) {
  const int64_t start = source.Position();
  std::vector<uint8_t> out;
  try {
    if (!BuildInjected(source, params, pageIndex, out)) return false;
    if (&dest == &source) {
      dest.Seek(start, soBeginning);
      if (dest.Write(out.data(), static_cast<int64_t>(out.size())) != static_cast<int64_t>(out.size())) return false;
      dest.SetSize(start + static_cast<int64_t>(out.size()));
      return true;
    }
    return dest.Write(out.data(), static_cast<int64_t>(out.size())) == static_cast<int64_t>(out.size());
  } catch (const std::exception&) {
    return false;
  }
}

bool QVInjectTIFFEXIF(const std::string& sourceFile, const std::string& destFile, const TIOParams& params,
                      int32_t pageIndex) {
  std::vector<uint8_t> out;
  try {
    TQVWideFileStream source(sourceFile, fmOpenRead | fmShareDenyWrite);
    if (!BuildInjected(source, params, pageIndex, out)) return false;
  } catch (const std::exception&) {
    return false;
  }
  return QVSafeWriteFile(destFile, [&out](TQVStream& s) {
    return s.Write(out.data(), static_cast<int64_t>(out.size())) == static_cast<int64_t>(out.size());
  });
}

}  // namespace quarvel
