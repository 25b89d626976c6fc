// The camera maker-note block of the EXIF data: the raw block as read and, once parsed by
// the TIFF metadata reader, the block rebuilt in host order, with where its directory lies.
// The raw bytes are what is written back; the parsed block only serves reading values.
#pragma once
#include <cstdint>

#include "io/shared_bytes.h"
#include "platform/export.h"

namespace quarvel {

// Where the note's directory lies and what its offsets count from, found while parsing.
struct TQVMakerNoteLayout {
  int32_t Base = 0;           // 0 and 2: from the TIFF header; 1: from a header inside the note
  int64_t IFDStart = 0;       // the entry count's byte within the note
  int32_t Count = 0;          // entries
  bool LittleEndian = true;   // the directory's byte order
  int64_t InnerHeader = 0;    // base 1: the byte within the note its offsets count from
  int64_t Position = 0;       // the note's own offset from the TIFF header when it was read
};

class QUARVEL_EXPORT TQVTagsHandler {
 public:
  const TQVBytes& UnparsedData() const { return QVBytesOf(fUnparsedData); }
  void SetUnparsedData(TQVSharedBytes data) { fUnparsedData = std::move(data); }
  const TQVBytes& Data() const { return QVBytesOf(fData); }
  void SetData(TQVSharedBytes data) { fData = std::move(data); }
  const TQVMakerNoteLayout& Layout() const { return fLayout; }
  void SetLayout(const TQVMakerNoteLayout& layout) { fLayout = layout; }

  bool IsEmpty() const { return UnparsedData().empty() && Data().empty(); }
  void Clear() {
    fUnparsedData.reset();
    fData.reset();
    fLayout = {};
  }
  void Assign(const TQVTagsHandler& source) {
    fUnparsedData = source.fUnparsedData;
    fData = source.fData;
    fLayout = source.fLayout;
  }

 private:
  TQVSharedBytes fUnparsedData;
  TQVSharedBytes fData;
  TQVMakerNoteLayout fLayout;
};

}  // namespace quarvel
