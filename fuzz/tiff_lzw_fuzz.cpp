// The TIFF LZW codec on its own. Byte 0: bit 0 picks the mode, bit 1 fill order 2 (decode);
// bytes 1-2: the row length - 1 (1 to 65536); bytes 3-4: the row count - 1; the rest is the
// strip. Decode mode reads every row from an exactly sized heap copy, so any read past the
// strip trips ASan. Round-trip mode encodes the rest as rows, decodes that and compares.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "formats/tiff/tiff_lzw.h"
#include "platform/stream.h"

using namespace quarvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const bool roundTrip = data[0] & 1;
  const int32_t fillOrder = (data[0] & 2) ? 2 : 1;
  const int32_t rowLength = 1 + (data[1] | (data[2] << 8));
  int32_t rows = 1 + (data[3] | (data[4] << 8));
  // At most 1 MB of rows a run (the end of a strip is reached long before on small inputs).
  if (static_cast<int64_t>(rows) * rowLength > (1 << 20)) rows = std::max<int32_t>(1, (1 << 20) / rowLength);
  const uint8_t* strip = data + 5;
  const size_t n = size - 5;

  if (!roundTrip) {
    std::unique_ptr<uint8_t[]> exact(new uint8_t[n ? n : 1]);
    if (n) std::memcpy(exact.get(), strip, n);
    TTIFLZWDec* state = nullptr;
    for (int32_t r = 0; r < rows; ++r) {
      const uint8_t* row = TIFFLZWDecompress(exact.get(), static_cast<int64_t>(n), rowLength, state, fillOrder);
      if (!row) {
        if (TIFFLZWDecoderWhy(state).empty()) std::abort();  // a refusal always says why
        break;
      }
      volatile uint8_t sink = row[rowLength - 1];
      (void)sink;
    }
    TIFFLZWDecompress(nullptr, 0, 0, state, fillOrder);
    return 0;
  }

  const int32_t length = static_cast<int32_t>(std::min<size_t>(static_cast<size_t>(rowLength), n ? n : 1));
  const int32_t count = static_cast<int32_t>(n / static_cast<size_t>(length));
  if (count == 0) return 0;
  TQVMemoryStream out;
  TLZWCompRecord* enc = nullptr;
  for (int32_t r = 0; r < count; ++r) TIFFLZWCompress(strip + static_cast<size_t>(r) * length, length, &out, enc);
  TIFFLZWCompress(nullptr, 0, &out, enc);
  std::unique_ptr<uint8_t[]> exact(new uint8_t[out.Size()]);
  std::memcpy(exact.get(), out.Memory(), static_cast<size_t>(out.Size()));
  TTIFLZWDec* dec = nullptr;
  for (int32_t r = 0; r < count; ++r) {
    const uint8_t* row = TIFFLZWDecompress(exact.get(), out.Size(), length, dec, 1);
    if (!row || std::memcmp(row, strip + static_cast<size_t>(r) * length, static_cast<size_t>(length)) != 0) std::abort();
  }
  TIFFLZWDecompress(nullptr, 0, 0, dec, 1);
  return 0;
}
