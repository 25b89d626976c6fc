// Shared by the page editor's files: the block store and the rules that say which tags hold
// offsets. Not part of the codec's interface.
#pragma once
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "formats/tiff/tiffilt.h"
#include "formats/tiff/tiffilt_handler.h"

namespace quarvel {

// A held datum: value bytes or one strip (Bytes), or a nested tag list (List).
struct TQVTIFFHandler::TBlock {
  std::vector<uint8_t> Bytes;
  std::unique_ptr<TTagList> List;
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
