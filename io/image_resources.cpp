/*
 * Reads and edits Photoshop image-resource blocks held in byte buffers. QVWalkImageResources is
 * the one parser: it steps over the "8BIM" records from a start offset and passes each whole
 * record to a callback, which can stop the walk. QVFindImageResource, QVPatchResolutionResource
 * and QVReplaceIPTCResource are built on it. Patching writes into the found record's data in
 * place. Replacing builds a new buffer that copies every other record, and any tail the walk could
 * not read, unchanged.
 */
#include "io/image_resources.h"

#include <algorithm>
#include <cstring>

namespace quarvel {

namespace {
// sizeof kHeader is 14 because it counts the terminating zero, which matches
// kQVPhotoshopHeaderSize, so the memcmp also checks that zero byte.
constexpr char kHeader[] = "Photoshop 3.0";  // with its zero byte: 14 bytes

uint32_t BE32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
void PutBE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
void PutBE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
}  // namespace

bool QVHasPhotoshopHeader(const uint8_t* data, int64_t size) {
  return data && size >= kQVPhotoshopHeaderSize && std::memcmp(data, kHeader, kQVPhotoshopHeaderSize) == 0;
}

int64_t QVWalkImageResources(const uint8_t* data, int64_t size, int64_t start,
                             const std::function<bool(const TQVImageResource&)>& visit) {
  int64_t pos = start;
  // Signature, id and the name's length byte come first.
  while (data && pos >= 0 && size - pos >= 7 && std::memcmp(data + pos, "8BIM", 4) == 0) {
    TQVImageResource r;
    r.Start = pos;
    r.Id = static_cast<uint16_t>((data[pos + 4] << 8) | data[pos + 5]);
    // The length byte and the name together are padded to an even length. A length of 0 gives
    // (1+0+1)&~1 = 2 bytes, and a length of 3 gives (1+3+1)&~1 = 4.
    const int64_t nameField = (1 + int64_t{data[pos + 6]} + 1) & ~int64_t{1};
    const int64_t sizeAt = pos + 6 + nameField;
    if (size - sizeAt < 4) break;
    r.DataStart = sizeAt + 4;
    r.DataSize = BE32(data + sizeAt);
    // The check is written as a subtraction so that a 32-bit size near 0xFFFFFFFF cannot push
    // DataStart + DataSize past the block unnoticed.
    if (r.DataSize > size - r.DataStart) break;
    // Odd-sized data carries one pad byte. If the block ends right before that pad byte, End is
    // cut to the block's size and the resource still counts as whole.
    r.End = std::min(size, r.DataStart + r.DataSize + (r.DataSize & 1));
    pos = r.End;
    // pos already points past this resource, so when visit stops the walk the returned position
    // includes the resource it stopped on.
    if (visit && !visit(r)) break;
  }
  return pos;
}

bool QVFindImageResource(const uint8_t* data, int64_t size, uint16_t id, TQVImageResource& found) {
  bool hit = false;
  // A block without the header is walked from offset 0.
  QVWalkImageResources(data, size, QVHasPhotoshopHeader(data, size) ? kQVPhotoshopHeaderSize : 0,
                       [&](const TQVImageResource& r) {
                         if (r.Id != id) return true;
                         found = r;
                         hit = true;
                         return false;
                       });
  return hit;
}

bool QVPatchResolutionResource(TQVBytes& block, int32_t dpiX, int32_t dpiY) {
  const int64_t size = static_cast<int64_t>(block.size());
  if (!QVHasPhotoshopHeader(block.data(), size)) return false;
  TQVImageResource r;
  if (!QVFindImageResource(block.data(), size, kQVResourceResolution, r) || r.DataSize < 16) return false;
  uint8_t* p = block.data() + r.DataStart;
  // 16.16 fixed point: 300 dpi gives 300 * 65536 = 19660800. The clamp to 65535 keeps the product
  // below 2^32, and a negative dpi becomes 0.
  auto fixed = [](int32_t dpi) { return static_cast<uint32_t>(int64_t{std::clamp(dpi, 0, 65535)} * 65536); };
  PutBE32(p, fixed(dpiX));
  // Each resolution value is followed by two 16-bit fields, and both are written as 1. The check
  // for 16 or more data bytes keeps all six writes inside the data.
  PutBE16(p + 4, 1);
  PutBE16(p + 6, 1);
  PutBE32(p + 8, fixed(dpiY));
  PutBE16(p + 12, 1);
  PutBE16(p + 14, 1);
  return true;
}

TQVBytes QVReplaceIPTCResource(const TQVBytes& block, const TQVBytes& iptcResource, bool& anyLeft) {
  const int64_t size = static_cast<int64_t>(block.size());
  TQVBytes out;
  // Without the header the old block is dropped entirely. The result is the header followed by the
  // new resource, and anyLeft is false when iptcResource is empty.
  if (!QVHasPhotoshopHeader(block.data(), size)) {
    out.assign(kHeader, kHeader + kQVPhotoshopHeaderSize);
    out.insert(out.end(), iptcResource.begin(), iptcResource.end());
    anyLeft = !iptcResource.empty();
    return out;
  }
  out.reserve(block.size() + iptcResource.size());
  out.assign(block.begin(), block.begin() + kQVPhotoshopHeaderSize);
  bool placed = false;
  const int64_t end = QVWalkImageResources(block.data(), size, kQVPhotoshopHeaderSize, [&](const TQVImageResource& r) {
    if (r.Id == kQVResourceIPTC) {
      // Only the first IPTC resource is replaced. Later IPTC resources are dropped, because placed
      // is already true.
      if (!placed) out.insert(out.end(), iptcResource.begin(), iptcResource.end());
      placed = true;
    } else {
      out.insert(out.end(), block.begin() + r.Start, block.begin() + r.End);
    }
    return true;
  });
  // With no IPTC resource in the block, the new one goes after the last whole resource and before
  // any unreadable tail.
  if (!placed) out.insert(out.end(), iptcResource.begin(), iptcResource.end());
  // A tail the walk could not read stays behind the resources, byte for byte.
  out.insert(out.end(), block.begin() + end, block.end());
  // Tail bytes count as well, so a block whose only content is a damaged tail still reports
  // anyLeft.
  anyLeft = out.size() > static_cast<size_t>(kQVPhotoshopHeaderSize);
  return out;
}

}  // namespace quarvel
