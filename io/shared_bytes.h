// Immutable byte blocks shared between copies of a parameter record, so copying a record
// that carries profiles, marker payloads or resource blocks costs pointer copies only.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

namespace quarvel {

using TQVBytes = std::vector<uint8_t>;
using TQVSharedBytes = std::shared_ptr<const TQVBytes>;

inline TQVSharedBytes QVShareBytes(const uint8_t* data, int64_t length) {
  if (!data || length <= 0) return std::make_shared<const TQVBytes>();
  return std::make_shared<const TQVBytes>(data, data + length);
}
inline TQVSharedBytes QVShareBytes(TQVBytes bytes) { return std::make_shared<const TQVBytes>(std::move(bytes)); }

// The bytes of a block that may be absent.
inline const TQVBytes& QVBytesOf(const TQVSharedBytes& p) {
  static const TQVBytes empty;
  return p ? *p : empty;
}

}  // namespace quarvel
