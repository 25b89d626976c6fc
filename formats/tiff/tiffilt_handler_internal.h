// Shared by the page editor's files: the block store and the rules that say which tags hold
// offsets. Not part of the codec's interface.
#pragma once
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "formats/tiff/tiffilt.h"
#include "formats/tiff/tiffilt_handler.h"

namespace quarvel {

// A file the editor was read from, open for as long as a block refers to it, so that strips
// stay where they are until a write copies them. Shared between handlers: pages copied
// elsewhere keep it open after the handler that read it is gone or reads another file.
class TQVTIFFSourceFile {
 public:
  // Keeps a duplicate of `fd` (a regular file) with its size and time of change; nullptr when
  // that is not possible or too many files are held open already (the reader then keeps the
  // bytes in memory instead).
  static std::shared_ptr<const TQVTIFFSourceFile> Open(int fd, const std::string& name);
  ~TQVTIFFSourceFile();
  TQVTIFFSourceFile(const TQVTIFFSourceFile&) = delete;
  TQVTIFFSourceFile& operator=(const TQVTIFFSourceFile&) = delete;

  int Handle() const { return fHandle; }
  const std::string& Name() const { return fName; }
  // False, with the reason, when the file's size or modification time is no longer what it
  // was when it was opened: its strips may no longer be the ones that were read.
  bool Unchanged(std::string& why) const;
  // Whether `fd` is this very file (a write into it would overwrite strips not yet copied).
  bool SameFileAs(int fd) const;
  // How many such files the process holds open at most.
  static int32_t MaxOpen();

 private:
  TQVTIFFSourceFile(int fd, std::string name, uint64_t device, uint64_t inode, int64_t size, timespec modified);
  int fHandle;
  std::string fName;
  uint64_t fDevice, fInode;
  int64_t fSize;
  timespec fModified;
};

// A held datum: value bytes or one strip (Bytes), a strip left in the file it was read from
// (Source, Offset, Length; Bytes stays empty), or a nested tag list (List).
struct TQVTIFFHandler::TBlock {
  std::vector<uint8_t> Bytes;
  std::unique_ptr<TTagList> List;
  std::shared_ptr<const TQVTIFFSourceFile> Source;
  uint64_t Offset = 0;
  uint64_t Length = 0;

  uint64_t Size() const { return Source ? Length : Bytes.size(); }
  // The data of `other` (bytes or file range), not its list.
  void CopyDataOf(const TBlock& other) {
    Bytes = other.Bytes;
    Source = other.Source;
    Offset = other.Offset;
    Length = other.Length;
  }
};

// Deepest sub-directory nesting a read follows (a page is depth 0).
constexpr int32_t QVTIFFHandlerMaxDepth = 4;

// The count tag paired with an offset tag, 0 when `tag` is none (48320/48322 only in
// version 444 files).
uint16_t QVTIFFPairCountTag(uint16_t tag, uint16_t version);
// Tags whose values are offsets of nested directories.
bool QVTIFFIsNestedTag(uint16_t tag, uint16_t type);
// Codes the editor keeps as structure: offset and count tags of pairs, directory pointers.
bool QVTIFFIsStructuralCode(uint16_t tag, uint16_t version);

// One value of `type` stored at `p` in the given byte order, zero-extended (RATIONAL: the
// numerator low, the denominator high).
uint64_t QVTIFFHandlerLoad(const uint8_t* p, uint16_t type, bool bigEndian);

// A DataPos field as a host number (block indexes are stored through xdword), and back.
inline uint32_t QVTIFFRawField(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline void QVTIFFPutRawField(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

}  // namespace quarvel
