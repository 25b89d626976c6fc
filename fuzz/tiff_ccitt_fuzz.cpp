// The facsimile row decoder on arbitrary strips, and encoder/decoder round trips.
// Byte 0: bits 0-1 the coding (modified Huffman, G3 1-D, G3 2-D, G4), bit 2 fill bits before
// EOLs (T4Options bit 2), bit 3 fill order 2, bit 4 round trip. Bytes 1-2: width - 1
// (little-endian, modulo 20000), byte 3: rows - 1 (modulo 64). The rest is the strip, held in
// a heap block of exactly its size; in a round trip it is the rows' pixels, repeated.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "formats/tiff/tiff_ccitt.h"
#include "platform/stream.h"

using namespace quarvel;

namespace {
constexpr uint16_t kCompression[4] = {2, 3, 3, 4};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const uint8_t mode = data[0];
  const int32_t width = 1 + static_cast<int32_t>((data[1] | (data[2] << 8)) % 20000);
  const int32_t rows = 1 + data[3] % 64;
  const uint16_t compression = kCompression[mode & 3];
  TTIFFStripLayout layout;
  layout.Width = width;
  layout.Rows = rows;
  layout.RowBytes = (width + 7) / 8;
  layout.BitsPerSample = 1;
  layout.Options = ((mode & 3) == 2 ? kT4TwoDimensional : 0) | (mode & 4 ? kT4FillBits : 0);
  layout.ReverseBits = (mode & 8) != 0;
  const TTIFFCodecContext ctx;
  auto decoder = compression == 2 ? QVMakeCCITT1DDecoder(ctx)
                 : compression == 3 ? QVMakeGroup3Decoder(ctx)
                                    : QVMakeGroup4Decoder(ctx);
  const size_t n = size - 4;

  if (!(mode & 16)) {
    std::unique_ptr<uint8_t[]> strip(new uint8_t[n ? n : 1]);
    if (n) std::memcpy(strip.get(), data + 4, n);
    decoder->Begin(n ? strip.get() : nullptr, static_cast<int64_t>(n), layout);
    for (int32_t y = 0; y < rows; ++y) {
      const uint8_t* row = decoder->Next();
      if (!row) abort();
      volatile uint8_t sink = row[layout.RowBytes - 1];
      (void)sink;
    }
    return 0;
  }

  // Round trip: the pixels (1 = black) through the encoder and back through the decoder.
  if (n == 0) return 0;
  const size_t rowBytes = static_cast<size_t>(layout.RowBytes);
  std::vector<uint8_t> pixels(rowBytes * rows);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = data[4 + i % n];
  auto encoder = compression == 2 ? QVMakeCCITT1DEncoder(ctx)
                 : compression == 3 ? QVMakeGroup3Encoder(ctx)
                                    : QVMakeGroup4Encoder(ctx);
  TQVMemoryStream out;
  if (!encoder->Begin(layout)) abort();
  for (int32_t y = 0; y < rows; ++y)
    if (!encoder->Put(pixels.data() + y * rowBytes, static_cast<int64_t>(rowBytes), out)) abort();
  if (!encoder->Finish(out)) abort();
  const size_t m = static_cast<size_t>(out.Size());
  std::unique_ptr<uint8_t[]> strip(new uint8_t[m ? m : 1]);
  if (m) std::memcpy(strip.get(), out.Memory(), m);
  decoder->Begin(strip.get(), static_cast<int64_t>(m), layout);
  const uint8_t lastMask = static_cast<uint8_t>(width & 7 ? 0xFF << (8 - (width & 7)) : 0xFF);
  for (int32_t y = 0; y < rows; ++y) {
    const uint8_t* row = decoder->Next();
    if (!row) abort();
    const uint8_t* want = pixels.data() + y * rowBytes;
    for (size_t i = 0; i < rowBytes; ++i) {
      const uint8_t mask = i + 1 == rowBytes ? lastMask : 0xFF;
      if ((static_cast<uint8_t>(~row[i]) & mask) != (want[i] & mask)) abort();
    }
  }
  return 0;
}
