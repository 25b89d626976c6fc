// Reading an LZW code stream back in tests: the codes at the widths a decoder reads them.
#pragma once
#include <cstdint>
#include <vector>

#include "support/tiff_builder.h"

namespace quarvel::test {

// The codes of a stream, read back with the decoder's width rule; stops after 257.
struct Parsed {
  std::vector<int> codes;
  std::vector<int> sizesAtClear;  // table size when each clear after the first came
  int64_t bitsLeft = 0;           // after the end code
  bool trailingZero = true;
};
inline Parsed Parse(const qvtest::Bytes& s) {
  Parsed p;
  int64_t pos = 0;
  const int64_t total = static_cast<int64_t>(s.size()) * 8;
  int size = 258, prev = -1;
  while (true) {
    const int width = 9 + (size >= 511) + (size >= 1023) + (size >= 2047);
    if (pos + width > total) break;
    int code = 0;
    for (int k = 0; k < width; ++k, ++pos) code = (code << 1) | ((s[pos >> 3] >> (7 - (pos & 7))) & 1);
    p.codes.push_back(code);
    if (code == 257) break;
    if (code == 256) {
      if (p.codes.size() > 1) p.sizesAtClear.push_back(size);
      size = 258;
      prev = -1;
      continue;
    }
    if (prev >= 0) ++size;
    prev = code;
  }
  p.bitsLeft = total - pos;
  for (int64_t k = pos; k < total; ++k) p.trailingZero = p.trailingZero && !((s[k >> 3] >> (7 - (k & 7))) & 1);
  return p;
}

}  // namespace quarvel::test
