// Facsimile codings of bilevel rows for TIFF: compression 2 (modified Huffman, rows
// byte-aligned), 3 (Group 3, one- or two-dimensional after T4Options bit 0) and 4 (Group 4).
// Decoded rows hold 1 for white, 0 for black, most significant bit first; rows to encode
// hold 1 for black. Decoding never fails: unknown bits are skipped, and where the data
// runs out the rest of the row stays white.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "formats/tiff/tiff_codec.h"

namespace quarvel {

std::unique_ptr<TTIFFRowDecoder> QVMakeCCITT1DDecoder(const TTIFFCodecContext&);
std::unique_ptr<TTIFFRowDecoder> QVMakeGroup3Decoder(const TTIFFCodecContext&);
std::unique_ptr<TTIFFRowDecoder> QVMakeGroup4Decoder(const TTIFFCodecContext&);
std::unique_ptr<TTIFFStripEncoder> QVMakeCCITT1DEncoder(const TTIFFCodecContext&);
std::unique_ptr<TTIFFStripEncoder> QVMakeGroup3Encoder(const TTIFFCodecContext&);
std::unique_ptr<TTIFFStripEncoder> QVMakeGroup4Encoder(const TTIFFCodecContext&);

// T4Options bits.
constexpr uint32_t kT4TwoDimensional = 1;
constexpr uint32_t kT4Uncompressed = 2;
constexpr uint32_t kT4FillBits = 4;

// The code of a run of `run` pixels (0..63 terminating, multiples of 64 up to 2560 make-up),
// for tests of the code tables: false for other lengths.
bool QVCCITTRunCode(bool black, int32_t run, uint32_t& code, int32_t& bits);

}  // namespace quarvel
