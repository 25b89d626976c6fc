// The maker-note parser on hostile bytes: the first byte gives the EXIF directory's byte
// order and the note's position; a parsed note is then moved as the writer moves it and
// relocated in a stream as the directory relocation does, and must parse again the same way.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "formats/tiff/tiffilt_makernote.h"
#include "io/exif_makernote.h"
#include "platform/stream.h"

using namespace quarvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool littleEndian = (data[0] & 1) != 0;
  const int64_t position = (data[0] >> 1) * 64;
  const uint8_t* note = data + 1;
  const int64_t length = static_cast<int64_t>(size - 1);
  TQVTagsHandler handler;
  if (!QVParseMakerNote(note, length, position, littleEndian, handler)) {
    if (!handler.IsEmpty()) std::abort();
    return 0;
  }
  std::vector<uint8_t> moved(note, note + length);
  QVShiftMakerNote(moved.data(), length, handler.Layout(), 1000 - position);
  TQVTagsHandler again;
  if (!QVParseMakerNote(moved.data(), length, 1000, littleEndian, again) ||
      again.Layout().Count != handler.Layout().Count || again.Data().size() != handler.Data().size())
    std::abort();
  TQVMemoryStream stream;
  stream.Write(moved.data(), length);
  QVRelocateMakerNote(stream, 0, static_cast<uint64_t>(length), littleEndian, 64);
  if (stream.Size() != length) std::abort();
  return 0;
}
