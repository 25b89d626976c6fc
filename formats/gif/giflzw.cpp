// GIF's LZW: codes packed least significant bit first, the width growing when the next free
// code reaches the next power of two (no early change), at most 12 bits.
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "formats/gif/giffilter.h"
#include "platform/progress.h"
#include "platform/stream.h"

namespace quarvel {

namespace {

// Set only by Refuse and cleared at the start of each decode, so the reason always belongs to the
// latest call on this thread.
thread_local std::string gLastError;

// The 12-bit ceiling: codes run from 0 to 4095.
constexpr int32_t kMaxCodes = 4096;

// Places decoded indices in display order, interlaced or not; pixels past the last row
// (or after the fourth interlace pass) are dropped.
class TRowPlacer {
 public:
  // `pixels` must hold width x height bytes; rows are placed one after another, or by the four
  // interlace passes.
  TRowPlacer(uint8_t* pixels, int32_t width, int32_t height, bool interlaced)
      : fPixels(pixels), fWidth(width), fHeight(height), fInterlaced(interlaced) {}
  // False once every row is placed.
  bool Put(uint8_t v) {
    if (fDone) return false;
    fPixels[static_cast<int64_t>(fY) * fWidth + fX] = v;
    if (++fX < fWidth) return true;
    fX = 0;
    if (!fInterlaced) {
      if (++fY >= fHeight) fDone = true;
      return !fDone;
    }
    fY += fStep;
    // The loop also skips passes that hold no rows: with height 1, row 0 is placed, then rows 4, 2
    // and 1 all lie past the end, so the placer finishes after a single row.
    while (fY >= fHeight) {
      // Passes start at rows 4, 2 and 1 with steps 8, 4 and 2; nothing follows the fourth.
      if (fPass >= 3) {
        fDone = true;
        return false;
      }
      ++fPass;
      fY = 8 >> fPass;
      fStep = fY * 2;
    }
    return true;
  }
  bool Done() const { return fDone; }

 private:
  uint8_t* fPixels;
  int32_t fWidth, fHeight;
  bool fInterlaced;
  int32_t fX = 0, fY = 0, fPass = 0, fStep = 8;
  bool fDone = false;
};

// Putting the position back lets the caller treat the image data as unread.
bool Refuse(TQVStream* stream, int64_t p0, std::string why) {
  gLastError = std::move(why);
  stream->SetPosition(p0);
  return false;
}

}  // namespace

const std::string& GIFLZWLastError() { return gLastError; }

bool GIFLZWDecompress(TQVStream* stream, int32_t height, int32_t width, bool interlaced, uint8_t* pixels) {
  gLastError.clear();
  if (!stream) return false;
  const int64_t p0 = stream->Position();
  if (!pixels || width <= 0 || height <= 0) return Refuse(stream, p0, "no pixels to decode into");
  uint8_t m = 0;
  if (stream->Read(&m, 1) != 1) return Refuse(stream, p0, "the minimum code size is missing");
  if (m < 2 || m > 9) return Refuse(stream, p0, "minimum code size " + std::to_string(m) + " is not in 2..9");

  // The data sub-blocks in one buffer; a length byte at the end of the stream ends them.
  std::vector<uint8_t> data;
  for (;;) {
    uint8_t len = 0;
    if (stream->Read(&len, 1) != 1 || len == 0) break;
    const size_t at = data.size();
    data.resize(at + len);
    const int64_t got = stream->Read(data.data() + at, len);
    // Keeps only the bytes really read, so a short last sub-block still decodes as far as it goes.
    data.resize(at + static_cast<size_t>(std::max<int64_t>(got, 0)));
    if (got < len) break;
  }
  if (data.empty()) return true;

  const int64_t totalBits = static_cast<int64_t>(data.size()) * 8;
  int64_t bitPos = 0;
  int32_t w = m + 1;
  const int32_t clear = 1 << m, end = clear + 1;
  // Example: m = 8 gives Clear 256, End 257, the first free code 258 and 9-bit codes until code
  // 512 is reached.
  int32_t next = end + 1, limit = 1 << w;
  // Reads w bits; false when they run past the data.
  auto readCode = [&](int32_t& code) {
    if (bitPos + w > totalBits) return false;
    uint32_t v = 0;
    int32_t got = 0;
    while (got < w) {
      const int64_t byte = bitPos >> 3;
      const int32_t shift = static_cast<int32_t>(bitPos & 7);
      const int32_t take = std::min(8 - shift, w - got);
      // Bits are taken least significant first and may cross a byte: with w = 9 at bit 5, three
      // bits come from this byte as the low bits and six from the next.
      v |= static_cast<uint32_t>((data[static_cast<size_t>(byte)] >> shift) & ((1u << take) - 1)) << got;
      got += take;
      bitPos += take;
    }
    code = static_cast<int32_t>(v);
    return true;
  };
  // Whole bytes left after the one holding the last bit read.
  auto bytesLeft = [&] { return static_cast<int64_t>(data.size()) - (bitPos + 7) / 8; };

  std::vector<uint16_t> prefix(kMaxCodes);
  std::vector<uint8_t> suffix(kMaxCodes), first(kMaxCodes);
  // Codes below Clear are literals: each stands for its own value and is its own first byte.
  for (int32_t i = 0; i < clear && i < kMaxCodes; ++i) {
    suffix[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
    first[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
  }
  // One slot more than the longest chain, for the literal pushed after the walk.
  std::array<uint8_t, kMaxCodes + 1> stack{};
  TRowPlacer out(pixels, width, height, interlaced);
  // -1: no previous code (at the start and after Clear), so the next code adds no entry.
  int32_t old = -1;
  int32_t code = 0;
  if (!readCode(code)) return true;
  while (code != end) {
    if (code == clear) {
      w = m + 1;
      next = end + 1;
      limit = 1 << w;
      old = -1;
      if (!readCode(code)) return true;
      // An End code with no data after it is a clean end, since the loop condition then stops.
      if (code == end && bytesLeft() > 0)
        return Refuse(stream, p0, "an End code right after Clear leaves " + std::to_string(bytesLeft()) +
                                      " bytes of data unread");
      continue;
    }
    int32_t c = code;
    if (old < 0) {
      // The first code of a table: a literal; anything else reads as 0.
      if (c > end) c = 0;
    } else if (c > next || (c == next && next >= kMaxCodes)) {
      return Refuse(stream, p0,
                    "code " + std::to_string(c) + " lies past the next free code " + std::to_string(next));
    }
    // A full table stays as it is until Clear: no entries are added, the width stays 12.
    if (old >= 0 && next < kMaxCodes) {
      // The entry goes in before c is expanded, so c == next (the string of old plus its own first
      // byte) is already defined. Example: if old means "ab", next becomes "aba".
      const uint8_t head = c < next ? first[static_cast<size_t>(c)] : first[static_cast<size_t>(old)];
      prefix[static_cast<size_t>(next)] = static_cast<uint16_t>(old);
      suffix[static_cast<size_t>(next)] = head;
      first[static_cast<size_t>(next)] = first[static_cast<size_t>(old)];
      ++next;
      // The width grows as soon as next reaches limit: with m = 8, codes are 10 bits wide once
      // next is 512.
      if (next >= limit && w < 12) {
        ++w;
        limit <<= 1;
      }
    }
    // The string of c, last byte first; every prefix is below its code, so the walk ends.
    size_t sp = 0;
    int32_t k = c;
    while (k > end && sp < kMaxCodes) {
      stack[sp++] = suffix[static_cast<size_t>(k)];
      k = prefix[static_cast<size_t>(k)];
    }
    stack[sp++] = static_cast<uint8_t>(k);
    while (sp > 0)
      if (!out.Put(stack[--sp])) return true;
    old = c;
    if (!readCode(code)) return true;
  }
  return true;
}

namespace {

// Larger than the at most 4096 entries between clears, so each probe ends at an empty slot.
constexpr int32_t kHashSize = 5003;

class TEncoder {
 public:
  TEncoder(TQVStream* os, int32_t width, int32_t height, bool interlaced, const uint8_t* pixels, int32_t bits)
      : fOs(os), fWidth(width), fHeight(height), fInterlaced(interlaced), fData(pixels) {
    // GIF needs a minimum code size of at least 2, so 1-bit pictures are coded with 2.
    const int32_t m = std::max(bits, 2);
    fInitBits = m + 1;
    fClear = 1 << m;
    fEOF = fClear + 1;
    const uint8_t b = static_cast<uint8_t>(m);
    fOs->Write(&b, 1);
  }

  void Run() {
    fNBits = fInitBits;
    fMaxCode = (1 << fNBits) - 1;
    fFreeEnt = fClear + 2;
    ClearHash();
    Output(fClear);
    int64_t left = static_cast<int64_t>(fWidth) * fHeight;
    // The first pixel seeds the current string; left counts the pixels still to read.
    int32_t ent = NextPixel();
    --left;
    while (left-- > 0) {
      const int32_t c = NextPixel();
      // The key packs pixel and prefix code. The probe start stays within the table: c is at most
      // 255, so c << 4 is at most 4080, and xor with a code below 4096 stays below 4096.
      const int32_t fcode = (c << 12) + ent;
      int32_t i = (c << 4) ^ ent;
      bool found = false;
      if (fHtab[i] == fcode) {
        found = true;
      } else if (fHtab[i] >= 0) {
        const int32_t disp = i == 0 ? 1 : kHashSize - i;
        do {
          i -= disp;
          if (i < 0) i += kHashSize;
          if (fHtab[i] == fcode) {
            found = true;
            break;
          }
        } while (fHtab[i] >= 0);
      }
      if (found) {
        ent = fCodetab[i];
        continue;
      }
      Output(ent);
      ent = c;
      if (fFreeEnt < kMaxCodes) {
        fCodetab[i] = static_cast<uint16_t>(fFreeEnt++);
        fHtab[i] = fcode;
      } else {
        ClearHash();
        fFreeEnt = fClear + 2;
        fClearFlag = true;
        Output(fClear);
      }
    }
    Output(ent);
    Output(fEOF);
  }

 private:
  int32_t NextPixel() {
    const int32_t v = fData[static_cast<int64_t>(fY) * fWidth + fX];
    if (++fX >= fWidth) {
      fX = 0;
      if (!fInterlaced) {
        ++fY;
      } else {
        fY += fStep;
        while (fY >= fHeight && fPass < 3) {
          ++fPass;
          fY = 8 >> fPass;
          fStep = fY * 2;
        }
      }
    }
    return v;
  }
  // Empty slots are -1; fHtab starts out unset and is filled here at the start of Run.
  void ClearHash() { std::fill(std::begin(fHtab), std::end(fHtab), -1); }
  void Output(int32_t code) {
    fAccum |= static_cast<uint64_t>(code) << fCurBits;
    fCurBits += fNBits;
    while (fCurBits >= 8) {
      CharOut(static_cast<uint8_t>(fAccum & 0xFF));
      fAccum >>= 8;
      fCurBits -= 8;
    }
    if (fClearFlag) {
      fNBits = fInitBits;
      fMaxCode = (1 << fNBits) - 1;
      fClearFlag = false;
    } else if (fFreeEnt > fMaxCode) {
      ++fNBits;
      // At 12 bits fMaxCode becomes 4096, which fFreeEnt never passes, so the width stays at 12.
      fMaxCode = fNBits == 12 ? kMaxCodes : (1 << fNBits) - 1;
    }
    if (code == fEOF) {
      // The last partial byte is written with its high bits as zeros, and the last sub-block is
      // flushed.
      while (fCurBits > 0) {
        CharOut(static_cast<uint8_t>(fAccum & 0xFF));
        fAccum >>= 8;
        fCurBits = std::max(fCurBits - 8, 0);
      }
      Flush();
    }
  }
  void CharOut(uint8_t c) {
    fAccumBuf[fACount++] = c;
    // Sub-blocks of 254 bytes, so each length byte stays within one byte.
    if (fACount >= 254) Flush();
  }
  void Flush() {
    if (fACount == 0) return;
    const uint8_t n = static_cast<uint8_t>(fACount);
    fOs->Write(&n, 1);
    fOs->Write(fAccumBuf, fACount);
    fACount = 0;
  }

  TQVStream* fOs;
  int32_t fWidth, fHeight;
  bool fInterlaced;
  const uint8_t* fData;
  int32_t fX = 0, fY = 0, fPass = 0, fStep = 8;
  int32_t fInitBits = 0, fNBits = 0, fMaxCode = 0, fClear = 0, fEOF = 0, fFreeEnt = 0;
  bool fClearFlag = false;
  int32_t fHtab[kHashSize];
  uint16_t fCodetab[kHashSize] = {};
  uint64_t fAccum = 0;
  int32_t fCurBits = 0;
  uint8_t fAccumBuf[256];
  int32_t fACount = 0;
};

}  // namespace

void GIFLZWCompress(TQVStream* stream, int32_t height, int32_t width, bool interlaced, const uint8_t* pixels,
                    int32_t bitsPerPixel) {
  if (!stream || !pixels || width <= 0 || height <= 0) return;
  // The encoder's hash and code tables take about 30 KB; this puts them on the heap rather than
  // the stack.
  auto encoder = std::make_unique<TEncoder>(stream, width, height, interlaced, pixels,
                                            std::clamp(bitsPerPixel, 1, 8));
  encoder->Run();
}

}  // namespace quarvel
