// Facsimile row codecs (T.4 modified Huffman and modified READ, T.6). Rows are handled as
// lists of changing elements (the positions where the colour changes, the first one a change
// to black); the bit rows are rendered from them with memset and edge masks. The encoder and
// the decoder find b1 and b2 with the same routine.
#include "formats/tiff/tiff_ccitt.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "formats/tiff/tiffilt_internal.h"
#include "platform/progress.h"
#include "platform/stream.h"

namespace quarvel {
namespace {

struct TCode {
  uint16_t code;
  uint8_t bits;
};

// Terminating codes, runs 0..63.
constexpr TCode kWhiteTerm[64] = {
    {0b00110101, 8}, {0b000111, 6},   {0b0111, 4},     {0b1000, 4},     {0b1011, 4},     {0b1100, 4},
    {0b1110, 4},     {0b1111, 4},     {0b10011, 5},    {0b10100, 5},    {0b00111, 5},    {0b01000, 5},
    {0b001000, 6},   {0b000011, 6},   {0b110100, 6},   {0b110101, 6},   {0b101010, 6},   {0b101011, 6},
    {0b0100111, 7},  {0b0001100, 7},  {0b0001000, 7},  {0b0010111, 7},  {0b0000011, 7},  {0b0000100, 7},
    {0b0101000, 7},  {0b0101011, 7},  {0b0010011, 7},  {0b0100100, 7},  {0b0011000, 7},  {0b00000010, 8},
    {0b00000011, 8}, {0b00011010, 8}, {0b00011011, 8}, {0b00010010, 8}, {0b00010011, 8}, {0b00010100, 8},
    {0b00010101, 8}, {0b00010110, 8}, {0b00010111, 8}, {0b00101000, 8}, {0b00101001, 8}, {0b00101010, 8},
    {0b00101011, 8}, {0b00101100, 8}, {0b00101101, 8}, {0b00000100, 8}, {0b00000101, 8}, {0b00001010, 8},
    {0b00001011, 8}, {0b01010010, 8}, {0b01010011, 8}, {0b01010100, 8}, {0b01010101, 8}, {0b00100100, 8},
    {0b00100101, 8}, {0b01011000, 8}, {0b01011001, 8}, {0b01011010, 8}, {0b01011011, 8}, {0b01001010, 8},
    {0b01001011, 8}, {0b00110010, 8}, {0b00110011, 8}, {0b00110100, 8},
};
constexpr TCode kBlackTerm[64] = {
    {0b0000110111, 10},   {0b010, 3},           {0b11, 2},            {0b10, 2},            {0b011, 3},
    {0b0011, 4},          {0b0010, 4},          {0b00011, 5},         {0b000101, 6},        {0b000100, 6},
    {0b0000100, 7},       {0b0000101, 7},       {0b0000111, 7},       {0b00000100, 8},      {0b00000111, 8},
    {0b000011000, 9},     {0b0000010111, 10},   {0b0000011000, 10},   {0b0000001000, 10},   {0b00001100111, 11},
    {0b00001101000, 11},  {0b00001101100, 11},  {0b00000110111, 11},  {0b00000101000, 11},  {0b00000010111, 11},
    {0b00000011000, 11},  {0b000011001010, 12}, {0b000011001011, 12}, {0b000011001100, 12}, {0b000011001101, 12},
    {0b000001101000, 12}, {0b000001101001, 12}, {0b000001101010, 12}, {0b000001101011, 12}, {0b000011010010, 12},
    {0b000011010011, 12}, {0b000011010100, 12}, {0b000011010101, 12}, {0b000011010110, 12}, {0b000011010111, 12},
    {0b000001101100, 12}, {0b000001101101, 12}, {0b000011011010, 12}, {0b000011011011, 12}, {0b000001010100, 12},
    {0b000001010101, 12}, {0b000001010110, 12}, {0b000001010111, 12}, {0b000001100100, 12}, {0b000001100101, 12},
    {0b000001010010, 12}, {0b000001010011, 12}, {0b000000100100, 12}, {0b000000110111, 12}, {0b000000111000, 12},
    {0b000000100111, 12}, {0b000000101000, 12}, {0b000001011000, 12}, {0b000001011001, 12}, {0b000000101011, 12},
    {0b000000101100, 12}, {0b000001011010, 12}, {0b000001100110, 12}, {0b000001100111, 12},
};
// Make-up codes of each colour, runs 64..1728 (index run / 64 - 1).
constexpr TCode kWhiteMakeup[27] = {
    {0b11011, 5},     {0b10010, 5},     {0b010111, 6},    {0b0110111, 7},   {0b00110110, 8},  {0b00110111, 8},
    {0b01100100, 8},  {0b01100101, 8},  {0b01101000, 8},  {0b01100111, 8},  {0b011001100, 9}, {0b011001101, 9},
    {0b011010010, 9}, {0b011010011, 9}, {0b011010100, 9}, {0b011010101, 9}, {0b011010110, 9}, {0b011010111, 9},
    {0b011011000, 9}, {0b011011001, 9}, {0b011011010, 9}, {0b011011011, 9}, {0b010011000, 9}, {0b010011001, 9},
    {0b010011010, 9}, {0b011000, 6},    {0b010011011, 9},
};
constexpr TCode kBlackMakeup[27] = {
    {0b0000001111, 10},    {0b000011001000, 12},  {0b000011001001, 12},  {0b000001011011, 12},
    {0b000000110011, 12},  {0b000000110100, 12},  {0b000000110101, 12},  {0b0000001101100, 13},
    {0b0000001101101, 13}, {0b0000001001010, 13}, {0b0000001001011, 13}, {0b0000001001100, 13},
    {0b0000001001101, 13}, {0b0000001110010, 13}, {0b0000001110011, 13}, {0b0000001110100, 13},
    {0b0000001110101, 13}, {0b0000001110110, 13}, {0b0000001110111, 13}, {0b0000001010010, 13},
    {0b0000001010011, 13}, {0b0000001010100, 13}, {0b0000001010101, 13}, {0b0000001011010, 13},
    {0b0000001011011, 13}, {0b0000001100100, 13}, {0b0000001100101, 13},
};
// Make-up codes shared by both colours, runs 1792..2560 (index (run - 1792) / 64).
constexpr TCode kExtMakeup[13] = {
    {0b00000001000, 11},  {0b00000001100, 11},  {0b00000001101, 11},  {0b000000010010, 12}, {0b000000010011, 12},
    {0b000000010100, 12}, {0b000000010101, 12}, {0b000000010110, 12}, {0b000000010111, 12}, {0b000000011100, 12},
    {0b000000011101, 12}, {0b000000011110, 12}, {0b000000011111, 12},
};
constexpr TCode kEOL = {0b000000000001, 12};
constexpr TCode kPass = {0b0001, 4};
constexpr TCode kHorizontal = {0b001, 3};
// Vertical modes V(d), index d + 3.
constexpr TCode kVertical[7] = {{0b0000010, 7}, {0b000010, 6}, {0b010, 3}, {0b1, 1},
                                {0b011, 3},     {0b000011, 6}, {0b0000011, 7}};
constexpr int32_t kMaxRun = 2560;

TCode MakeupCode(bool black, int32_t run) {
  const int32_t m = run / 64;
  return m <= 27 ? (black ? kBlackMakeup : kWhiteMakeup)[m - 1] : kExtMakeup[m - 28];
}

// ---------------------------------------------------------------------------------------
// Run-code lookup: a first level on 9 bits and second levels on the 4 bits that follow,
// built once from the tables above. Every entry says how many bits it needs, also a pattern
// that matches nothing (the bit at which it leaves every code), so a code that runs past the
// input is told apart from a bad one.

enum TKind : uint8_t { kTerm, kMakeup, kEOLKind, kInvalid, kLink };
struct TEntry {
  int16_t run;  // run length, or the second level's index for kLink
  uint8_t bits;
  uint8_t kind;
};
constexpr int32_t kCodeBits = 13, kL1Bits = 9, kL2Bits = kCodeBits - kL1Bits;

struct TRunTable {
  TEntry l1[1 << kL1Bits];
  std::vector<TEntry> l2;
};

void BuildRunTable(TRunTable& t, bool black) {
  std::vector<TEntry> full(1 << kCodeBits, TEntry{0, 0, kInvalid});
  std::vector<std::vector<bool>> prefix(kCodeBits + 1);
  for (int32_t k = 1; k <= kCodeBits; ++k) prefix[k].assign(size_t{1} << k, false);
  auto add = [&](TCode c, int32_t run, uint8_t kind) {
    for (int32_t k = 1; k <= c.bits; ++k) prefix[k][c.code >> (c.bits - k)] = true;
    const uint32_t lo = uint32_t{c.code} << (kCodeBits - c.bits), n = 1u << (kCodeBits - c.bits);
    for (uint32_t v = lo; v < lo + n; ++v) full[v] = TEntry{static_cast<int16_t>(run), c.bits, kind};
  };
  const TCode* term = black ? kBlackTerm : kWhiteTerm;
  const TCode* makeup = black ? kBlackMakeup : kWhiteMakeup;
  for (int32_t r = 0; r < 64; ++r) add(term[r], r, kTerm);
  for (int32_t m = 0; m < 27; ++m) add(makeup[m], (m + 1) * 64, kMakeup);
  for (int32_t m = 0; m < 13; ++m) add(kExtMakeup[m], 1792 + m * 64, kMakeup);
  add(kEOL, 0, kEOLKind);
  for (uint32_t v = 0; v < full.size(); ++v) {
    if (full[v].kind != kInvalid) continue;
    int32_t k = 1;
    while (k < kCodeBits && prefix[k][v >> (kCodeBits - k)]) ++k;
    full[v].bits = static_cast<uint8_t>(k);
  }
  for (uint32_t u = 0; u < (1u << kL1Bits); ++u) {
    const TEntry* group = &full[u << kL2Bits];
    bool same = group[0].bits <= kL1Bits;
    for (int32_t i = 1; same && i < (1 << kL2Bits); ++i)
      same = group[i].kind == group[0].kind && group[i].run == group[0].run && group[i].bits == group[0].bits;
    if (same) {
      t.l1[u] = group[0];
    } else {
      t.l1[u] = TEntry{static_cast<int16_t>(t.l2.size() >> kL2Bits), 0, kLink};
      t.l2.insert(t.l2.end(), group, group + (1 << kL2Bits));
    }
  }
}

struct TTables {
  TRunTable white, black;
  TTables() {
    BuildRunTable(white, false);
    BuildRunTable(black, true);
  }
};
const TTables& Tables() {
  static const TTables tables;
  return tables;
}

inline TEntry Lookup(const TRunTable& t, uint32_t v13) {
  TEntry e = t.l1[v13 >> kL2Bits];
  if (e.kind == kLink) e = t.l2[(static_cast<uint32_t>(e.run) << kL2Bits) | (v13 & ((1u << kL2Bits) - 1))];
  return e;
}

// Two-dimensional modes on their first 7 bits.
enum TMode : uint8_t { mV0, mVR1, mVR2, mVR3, mVL1, mVL2, mVL3, mPass, mHoriz, mExt, mZeros };
struct TModeEntry {
  uint8_t mode;
  uint8_t bits;
};
struct TModeTable {
  TModeEntry e[128];
  constexpr TModeTable() : e() {
    for (uint32_t v = 0; v < 128; ++v) {
      if (v & 0x40) e[v] = {mV0, 1};
      else if ((v >> 4) == 0b011) e[v] = {mVR1, 3};
      else if ((v >> 4) == 0b010) e[v] = {mVL1, 3};
      else if ((v >> 4) == 0b001) e[v] = {mHoriz, 3};
      else if ((v >> 3) == 0b0001) e[v] = {mPass, 4};
      else if ((v >> 1) == 0b000011) e[v] = {mVR2, 6};
      else if ((v >> 1) == 0b000010) e[v] = {mVL2, 6};
      else if (v == 0b0000011) e[v] = {mVR3, 7};
      else if (v == 0b0000010) e[v] = {mVL3, 7};
      else if (v == 0b0000001) e[v] = {mExt, 7};
      else e[v] = {mZeros, 7};
    }
  }
};
constexpr TModeTable kModes;
constexpr int32_t kVerticalDelta[7] = {0, 1, 2, 3, -1, -2, -3};  // mV0..mVL3

// ---------------------------------------------------------------------------------------
// Bits most significant first from a 64-bit buffer; bits past the input read as 0, and the
// position keeps counting so that a code reaching past the end can be seen.
class TBitReader {
 public:
  void Reset(const uint8_t* p, int64_t size) {
    fP = p;
    fSize = size;
    fEnd = size * 8;
    Seek(0);
  }
  void Seek(int64_t pos) {
    fPos = pos;
    fNext = pos >> 3;
    fBuf = 0;
    fCnt = 0;
    Fill();
    const int32_t r = static_cast<int32_t>(pos & 7);
    fBuf <<= r;
    fCnt -= r;
  }
  // At least 56 bits in the buffer afterwards.
  inline void Fill() {
    if (fCnt > 56) return;
    if (fNext + 8 <= fSize) {
      uint64_t w;
      std::memcpy(&w, fP + fNext, 8);
      if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
      fBuf |= w >> fCnt;
      const int32_t take = (63 - fCnt) >> 3;
      fNext += take;
      fCnt += take * 8;
    } else {
      while (fCnt <= 56) {
        const uint64_t b = fNext < fSize ? fP[fNext] : 0;
        ++fNext;
        fBuf |= b << (56 - fCnt);
        fCnt += 8;
      }
    }
  }
  // The next n bits (1..32); Fill first.
  inline uint32_t Peek(int32_t n) const { return static_cast<uint32_t>(fBuf >> (64 - n)); }
  inline void Skip(int32_t n) {
    fBuf <<= n;
    fCnt -= n;
    fPos += n;
  }
  inline bool Fits(int32_t n) const { return fPos + n <= fEnd; }
  int64_t Pos() const { return fPos; }
  int64_t End() const { return fEnd; }
  void AlignToByte() {
    if (fPos & 7) Seek((fPos + 7) & ~int64_t{7});
  }

 private:
  const uint8_t* fP = nullptr;
  int64_t fSize = 0, fEnd = 0, fPos = 0, fNext = 0;
  uint64_t fBuf = 0;
  int32_t fCnt = 0;
};

// b1: the first changing element of the reference row right of a0 whose colour is the
// opposite of a0's; b2: the next one. `ref` ends with three entries equal to the width; `k`
// is a cursor that only moves forward within a row (a0 never moves back). a0 < width.
inline void FindB1B2(const int32_t* ref, int32_t& k, int32_t a0, bool black, int32_t& b1, int32_t& b2) {
  while (ref[k] <= a0) ++k;
  // Even entries are changes to black, which is what a white a0 looks for.
  const int32_t i = k + ((k & 1) != static_cast<int32_t>(black) ? 1 : 0);
  b1 = ref[i];
  b2 = ref[i + 1];
}

// The first position at or after x whose bit differs from `black`, at most `width`. `p` has
// at least 8 readable bytes past the row's last one.
inline int32_t FindDiff(const uint8_t* p, int32_t x, int32_t width, bool black) {
  while (x < width) {
    uint64_t w;
    std::memcpy(&w, p + (x >> 3), 8);
    if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
    if (black) w = ~w;
    const int32_t sh = x & 7;
    w <<= sh;
    if (w) return std::min(x + std::countl_zero(w), width);
    x += 64 - sh;
  }
  return width;
}

// A growing list of changing elements.
struct TChanges {
  std::vector<int32_t> v;
  int32_t n = 0;
  void Clear() { n = 0; }
  // A change at x; one at the same place as the last cancels it (a run of length 0).
  inline void Push(int32_t x) {
    if (n && v[n - 1] == x) {
      --n;
      return;
    }
    if (static_cast<size_t>(n) + 4 > v.size()) v.resize(std::max<size_t>(64, v.size() * 2));
    v[n++] = x;
  }
  // Three entries equal to the width end the list for FindB1B2.
  void Seal(int32_t width) {
    if (static_cast<size_t>(n) + 4 > v.size()) v.resize(static_cast<size_t>(n) + 4);
    v[n] = v[n + 1] = v[n + 2] = width;
  }
};

// Clears bits [s, e) of a row, pixel 0 in the most significant bit.
inline void ClearBits(uint8_t* row, int32_t s, int32_t e) {
  if (s >= e) return;
  const int32_t sb = s >> 3, eb = (e - 1) >> 3;
  const uint8_t head = static_cast<uint8_t>(0xFFu >> (s & 7));
  const uint8_t tail = static_cast<uint8_t>(0xFFu << (7 - ((e - 1) & 7)));
  if (sb == eb) {
    row[sb] &= static_cast<uint8_t>(~(head & tail));
  } else {
    row[sb] &= static_cast<uint8_t>(~head);
    if (eb - sb > 1) std::memset(row + sb + 1, 0, static_cast<size_t>(eb - sb - 1));
    row[eb] &= static_cast<uint8_t>(~tail);
  }
}

// ---------------------------------------------------------------------------------------

class TCCITTDecoder final : public TTIFFRowDecoder {
 public:
  explicit TCCITTDecoder(uint16_t compression) : fCompression(compression) {}

  void Begin(uint8_t* input, int64_t inputSize, const TTIFFStripLayout& layout) override {
    if (!input || inputSize < 0) inputSize = 0;
    if (layout.ReverseBits)
      for (int64_t i = 0; i < inputSize; ++i) input[i] = QVTIFFReverseBits(input[i]);
    fInputSize = inputSize;
    fBits.Reset(input, inputSize);
    fRowBytes = std::max<int64_t>(layout.RowBytes, 0);
    fWidth = static_cast<int32_t>(std::clamp<int64_t>(layout.Width, 0, fRowBytes * 8));
    fRows = layout.Rows;
    fRow = 0;
    fTwoD = fCompression == tcGroup4 || (fCompression == tcGroup3 && (layout.Options & kT4TwoDimensional));
    fAlignEOL = fCompression == tcGroup3 || (layout.Options & kT4FillBits);
    fRowBuffer.resize(static_cast<size_t>(std::max<int64_t>(fRowBytes, 1)));
    fRef.Clear();
    fRef.Seal(fWidth);
    fEndedAt = -1;
  }

  uint8_t* Next() override {
    fCur.Clear();
    const bool wasExhausted = Exhausted();
    if (fWidth > 0) {
      if (fCompression == tcCCITT1D) {
        fBits.AlignToByte();
        Decode1D();
        fBits.AlignToByte();
      } else if (!fTwoD) {
        Decode1D();
      } else {
        Decode2D();
      }
    }
    if (!wasExhausted && Exhausted() && fEndedAt < 0) fEndedAt = fRow;
    ++fRow;
    uint8_t* row = fRowBuffer.data();
    std::memset(row, 0xFF, static_cast<size_t>(fRowBytes));
    const int32_t* c = fCur.v.data();
    for (int32_t i = 0; i < fCur.n; i += 2) ClearBits(row, c[i], i + 1 < fCur.n ? c[i + 1] : fWidth);
    if (fTwoD) {
      std::swap(fRef, fCur);
      fRef.Seal(fWidth);
    }
    return row;
  }

  bool Exhausted() const override { return fBits.Pos() >= fBits.End(); }

  std::string Why() const override {
    if (fEndedAt >= 0 && fEndedAt + 1 < fRows)
      return QVReason(nullptr, "compression %d data of %lld bytes ends in row %d of %d", static_cast<int>(fCompression),
                      static_cast<long long>(fInputSize), fEndedAt + 1, fRows);
    return {};
  }

 private:
  // One row with the one-dimensional code from the current position.
  void Decode1D() {
    const TTables& t = Tables();
    TBitReader bits = fBits;
    int32_t x = 0;
    bool black = false, any = false, makeup = false;
    while (x < fWidth || makeup) {
      bits.Fill();
      const TEntry e = Lookup(black ? t.black : t.white, bits.Peek(kCodeBits));
      if (!bits.Fits(e.bits)) {  // out of input: ends the row, black to the end stays black
        bits.Seek(bits.End());
        fBits = bits;
        return;
      }
      switch (e.kind) {
        case kTerm:
          x = static_cast<int32_t>(std::min<int64_t>(int64_t{x} + e.run, fWidth));
          if (x < fWidth) fCur.Push(x);
          black = !black;
          makeup = false;
          any = true;
          bits.Skip(e.bits);
          break;
        case kMakeup:
          x = static_cast<int32_t>(std::min<int64_t>(int64_t{x} + e.run, fWidth));
          makeup = any = true;
          bits.Skip(e.bits);
          break;
        case kEOLKind:
          if (any) {
            fBits = bits;
            return;  // the next row starts with this EOL
          }
          bits.Skip(e.bits);
          break;
        default:  // matches no code
          bits.Skip(1);
          break;
      }
    }
    fBits = bits;
  }

  // A run of one colour with its make-up codes; -1 when no run code stands there (nothing of
  // that code is consumed).
  [[gnu::always_inline]] int32_t ReadRun(TBitReader& bits, bool black) {
    const TRunTable& t = black ? Tables().black : Tables().white;
    int32_t total = 0;
    for (;;) {
      bits.Fill();
      const TEntry e = Lookup(t, bits.Peek(kCodeBits));
      if (!bits.Fits(e.bits)) return -1;
      if (e.kind == kTerm) {
        bits.Skip(e.bits);
        return std::min(total + e.run, 1 << 30);
      }
      if (e.kind != kMakeup) return -1;
      bits.Skip(e.bits);
      total = std::min(total + e.run, 1 << 30);
    }
  }

  // One row with the two-dimensional code (or, after an EOL with tag bit 1, the
  // one-dimensional one) against fRef.
  void Decode2D() {
    TBitReader bits = fBits;  // in registers for the row
    const int32_t* ref = fRef.v.data();
    const int32_t width = fWidth;
    int32_t a0 = -1, k = 0, b1, b2;
    bool black = false;
    // The row's changes in locals, written back on every way out.
    int32_t* cv = fCur.v.data();
    int32_t cn = fCur.n, cap = static_cast<int32_t>(fCur.v.size()) - 4;
    struct TWriteBack {
      TChanges& c;
      int32_t& n;
      ~TWriteBack() { c.n = n; }
    } writeBack{fCur, cn};
    auto push = [&](int32_t x) {
      if (cn && cv[cn - 1] == x) {
        --cn;
        return;
      }
      if (cn >= cap) {
        fCur.n = cn;
        fCur.Push(x);
        cv = fCur.v.data();
        cap = static_cast<int32_t>(fCur.v.size()) - 4;
        cn = fCur.n;
        return;
      }
      cv[cn++] = x;
    };
    auto usedUp = [&]() {
      bits.Seek(std::max(bits.Pos(), bits.End()));
      fBits = bits;
      if (black && a0 < width) push(std::max(a0, 0));
    };
    // Pixels from `from` on take colour `toBlack`.
    auto setColour = [&](int32_t from, bool toBlack) {
      if (toBlack != black) {
        if (from < width) push(from);
        black = toBlack;
      }
    };
    while (a0 < width) {
      if (bits.Pos() >= bits.End()) break;
      bits.Fill();
      const uint32_t v = bits.Peek(12);
      const TModeEntry m = kModes.e[v >> 5];
      int32_t eolBits = 0;
      if (m.mode <= mVL3) {
        if (!bits.Fits(m.bits)) return usedUp();
        bits.Skip(m.bits);
        FindB1B2(ref, k, a0, black, b1, b2);
        const int32_t a1 = std::clamp(b1 + kVerticalDelta[m.mode], std::max(a0, 0), width);
        if (a1 < width) push(a1);
        black = !black;
        a0 = a1;
        continue;
      }
      if (m.mode == mPass) {
        if (!bits.Fits(m.bits)) return usedUp();
        bits.Skip(m.bits);
        FindB1B2(ref, k, a0, black, b1, b2);
        a0 = std::clamp(b2, std::max(a0, 0), width);
        continue;
      }
      if (m.mode == mHoriz) {
        if (!bits.Fits(m.bits)) return usedUp();
        bits.Skip(m.bits);
        // A missing run counts as 0 and leaves its bits to the next mode.
        const int32_t r1 = std::max(ReadRun(bits, black), 0);
        const int32_t r2 = std::max(ReadRun(bits, !black), 0);
        const int32_t lo = std::max(a0, 0);
        const int32_t a1 = static_cast<int32_t>(std::min<int64_t>(int64_t{lo} + r1, width));
        const int32_t a2 = static_cast<int32_t>(std::min<int64_t>(int64_t{a1} + r2, width));
        if (a1 < width) push(a1);
        if (a2 < width) push(a2);
        a0 = a2;
        continue;
      }
      if (m.mode == mExt && ((v >> 2) & 7) == 7) {  // uncompressed mode
        if (!bits.Fits(10)) return usedUp();
        bits.Skip(10);
        a0 = std::max(a0, 0);
        while (a0 < width) {
          bits.Fill();
          const int32_t zeros = std::countl_zero(bits.Peek(12) | 1u) - 20;  // 0..11
          if (zeros >= 11) break;  // no uncompressed code: back to the modes
          if (!bits.Fits(zeros + 1)) {
            bits.Seek(bits.End());
            break;
          }
          bits.Skip(zeros + 1);
          if (zeros <= 4) {  // zeros white pixels, then one black
            setColour(a0, false);
            a0 = std::min(a0 + zeros, width);
            setColour(a0, true);
            a0 = std::min(a0 + 1, width);
          } else if (zeros == 5) {
            setColour(a0, false);
            a0 = std::min(a0 + 5, width);
          } else {  // exit: zeros - 6 white pixels, then the colour that follows
            setColour(a0, false);
            a0 = std::min(a0 + zeros - 6, width);
            if (!bits.Fits(1)) break;
            bits.Fill();
            const bool toBlack = bits.Peek(1) != 0;
            bits.Skip(1);
            setColour(a0, toBlack);
            break;
          }
        }
        continue;
      }
      // An EOL, or a pattern that matches no mode.
      if (v == 1) {
        eolBits = 12;
      } else if (fAlignEOL) {
        // Fill bits may stand before an EOL: zeros up to the next 1 bit count as one.
        const int64_t start = bits.Pos();
        bool one = false;
        while (bits.Pos() < bits.End()) {
          bits.Fill();
          const uint32_t w = bits.Peek(32);
          if (w) {
            bits.Skip(std::countl_zero(w));
            one = true;
            break;
          }
          bits.Skip(32);
        }
        if (!one) return usedUp();
        if (a0 >= 0 || cn != 0) {
          bits.Seek(start);
          fBits = bits;
          return;  // inside the row: it ends here, and the next row reads these bits
        }
        eolBits = 1;
      } else {
        int32_t need = 7;
        if (m.mode == mExt) {
          need = 8 + std::countl_one(((v >> 2) & 7) << 29);  // where it leaves the uncompressed code
        } else {
          const uint32_t rest = v & 31;  // after seven zeros, an EOL continues 00001
          need = 8 + std::min(std::countl_zero(rest << 27), 4);
        }
        if (!bits.Fits(need)) return usedUp();
        bits.Skip(1);
        continue;
      }
      if (a0 < 0 && cn == 0) {
        bits.Skip(eolBits);
        if (fCompression == tcGroup3) {
          if (!bits.Fits(1)) return usedUp();
          bits.Fill();
          const bool oneD = bits.Peek(1) != 0;
          bits.Skip(1);
          if (oneD) {
            fBits = bits;
            Decode1D();
            cn = fCur.n;
            return;
          }
        }
        continue;
      }
      fBits = bits;
      return;  // an EOL inside the row ends it (black runs on to the end); the next row reads it
    }
    if (a0 < width) usedUp();
    else fBits = bits;
  }

  uint16_t fCompression;
  TBitReader fBits;
  int64_t fInputSize = 0, fRowBytes = 0;
  int32_t fWidth = 0, fRows = 0, fRow = 0, fEndedAt = -1;
  bool fTwoD = false, fAlignEOL = false;
  std::vector<uint8_t> fRowBuffer;
  TChanges fRef, fCur;
};

// ---------------------------------------------------------------------------------------

class TCCITTEncoder final : public TTIFFStripEncoder {
 public:
  explicit TCCITTEncoder(uint16_t compression) : fCompression(compression) {}

  bool Begin(const TTIFFStripLayout& layout) override {
    fWhy.clear();
    if (layout.Width <= 0 || layout.RowBytes < (int64_t{layout.Width} + 7) / 8) {
      fWhy = QVReason(nullptr, "compression %d cannot code rows of %d pixels in %lld bytes",
                      static_cast<int>(fCompression), layout.Width, static_cast<long long>(layout.RowBytes));
      return false;
    }
    fWidth = layout.Width;
    fReverse = layout.ReverseBits;
    fTwoD = fCompression == tcGroup4 || (fCompression == tcGroup3 && (layout.Options & kT4TwoDimensional));
    fIn.assign(static_cast<size_t>((fWidth + 7) / 8 + 8), 0);
    fOut.resize(static_cast<size_t>(fWidth) + 32);
    fAcc = 0;
    fAccBits = 0;
    fRows = 0;
    fRef.Clear();
    fRef.Seal(fWidth);
    return true;
  }

  bool Put(const uint8_t* row, int64_t bytes, TQVStream& out) override {
    const int64_t need = (int64_t{fWidth} + 7) / 8;
    if (fWidth <= 0) {
      if (fWhy.empty()) fWhy = "the CCITT encoder was not started";
      return false;
    }
    if (!row || bytes < need) {
      fWhy = QVReason(nullptr, "a row of %lld bytes is shorter than the %lld bytes of %d pixels",
                      static_cast<long long>(bytes), static_cast<long long>(need), fWidth);
      return false;
    }
    std::memcpy(fIn.data(), row, static_cast<size_t>(need));
    fCur.Clear();
    bool black = false;
    for (int32_t x = FindDiff(fIn.data(), 0, fWidth, black); x < fWidth; x = FindDiff(fIn.data(), x, fWidth, black)) {
      fCur.Push(x);
      black = !black;
    }
    fCur.Seal(fWidth);
    fO = 0;
    switch (fCompression) {
      case tcCCITT1D:
        Code1D();
        if (fAccBits & 7) PutBits(0, 8 - (fAccBits & 7));
        break;
      case tcGroup3:
        PutBits(kEOL.code, kEOL.bits);
        if (fTwoD) {
          PutBits(fRows == 0 ? 1 : 0, 1);
          if (fRows == 0) Code1D();
          else Code2D();
        } else {
          Code1D();
        }
        break;
      default: Code2D(); break;
    }
    assert(fO + (fAccBits + 7) / 8 <= int64_t{fWidth} + 16 && "a row outgrew its bound");
    if (fTwoD) std::swap(fRef, fCur);
    ++fRows;
    return Write(out);
  }

  bool Finish(TQVStream& out) override {
    if (fWidth <= 0) return fWhy.empty();
    fO = 0;
    if (fCompression == tcGroup3 && fTwoD) {
      PutBits(kEOL.code, kEOL.bits);
    } else if (fCompression == tcGroup4) {
      PutBits(kEOL.code, kEOL.bits);
      PutBits(kEOL.code, kEOL.bits);
    }
    if (fAccBits & 7) PutBits(0, 8 - (fAccBits & 7));
    const bool ok = Write(out);
    fRows = 0;
    fRef.Clear();
    fRef.Seal(fWidth);
    return ok;
  }

  std::string Why() const override { return fWhy; }

 private:
  void PutBits(uint32_t code, int32_t bits) {
    if (fAccBits + bits > 64) Drain();
    fAcc = (fAcc << bits) | code;
    fAccBits += bits;
    if (fAccBits >= 48) Drain();
  }
  // Whole bytes of the accumulator into the row buffer.
  void Drain() {
    if (static_cast<size_t>(fO) + 8 > fOut.size()) fOut.resize(fOut.size() * 2);
    while (fAccBits >= 8) {
      fAccBits -= 8;
      fOut[static_cast<size_t>(fO++)] = static_cast<uint8_t>(fAcc >> fAccBits);
    }
  }
  void PutCode(TCode c) { PutBits(c.code, c.bits); }
  void PutRun(int32_t run, bool black) {
    while (run > kMaxRun) {
      PutCode(kExtMakeup[12]);
      run -= kMaxRun;
    }
    if (run >= 64) {
      PutCode(MakeupCode(black, run));
      run &= 63;
    }
    PutCode((black ? kBlackTerm : kWhiteTerm)[run]);
  }
  void Code1D() {
    int32_t x = 0;
    bool black = false;
    for (int32_t i = 0; i < fCur.n; ++i) {
      PutRun(fCur.v[i] - x, black);
      x = fCur.v[i];
      black = !black;
    }
    PutRun(fWidth - x, black);
  }
  void Code2D() {
    const int32_t* ref = fRef.v.data();
    const int32_t* cur = fCur.v.data();
    const int32_t width = fWidth;
    int32_t a0 = -1, k = 0, j = 0, b1, b2;
    bool black = false;
    int32_t a1 = cur[0];
    for (;;) {
      FindB1B2(ref, k, a0, black, b1, b2);
      if (b2 < a1) {
        PutCode(kPass);
        a0 = b2;
      } else if (a1 - b1 >= -3 && a1 - b1 <= 3) {
        PutCode(kVertical[a1 - b1 + 3]);
        a0 = a1;
        black = !black;
        ++j;
      } else {
        const int32_t a2 = cur[j + 1];
        PutCode(kHorizontal);
        PutRun(a1 - std::max(a0, 0), black);
        PutRun(a2 - a1, !black);
        a0 = a2;
        j += 2;
      }
      if (a0 >= width) break;
      a1 = cur[j];
    }
  }
  bool Write(TQVStream& out) {
    Drain();
    if (fO == 0) return true;
    if (fReverse)
      for (int64_t i = 0; i < fO; ++i) fOut[static_cast<size_t>(i)] = QVTIFFReverseBits(fOut[static_cast<size_t>(i)]);
    try {
      const int64_t written = out.Write(fOut.data(), fO);
      if (written != fO) {
        fWhy = QVReason(nullptr, "wrote %lld of %lld bytes of compression %d row %d%s", static_cast<long long>(written),
                        static_cast<long long>(fO), static_cast<int>(fCompression), fRows,
                        out.LastErrorSuffix().c_str());
        return false;
      }
    } catch (const std::exception& e) {
      fWhy = QVReason(nullptr, "writing %lld bytes of compression %d row %d failed: %s", static_cast<long long>(fO),
                      static_cast<int>(fCompression), fRows, e.what());
      return false;
    }
    fO = 0;
    return true;
  }

  uint16_t fCompression;
  int32_t fWidth = 0, fRows = 0;
  bool fReverse = false, fTwoD = false;
  std::vector<uint8_t> fIn, fOut;
  int64_t fO = 0;
  uint64_t fAcc = 0;
  int32_t fAccBits = 0;
  TChanges fRef, fCur;
  std::string fWhy;
};

}  // namespace

std::unique_ptr<TTIFFRowDecoder> QVMakeCCITT1DDecoder(const TTIFFCodecContext&) {
  return std::make_unique<TCCITTDecoder>(tcCCITT1D);
}
std::unique_ptr<TTIFFRowDecoder> QVMakeGroup3Decoder(const TTIFFCodecContext&) {
  return std::make_unique<TCCITTDecoder>(tcGroup3);
}
std::unique_ptr<TTIFFRowDecoder> QVMakeGroup4Decoder(const TTIFFCodecContext&) {
  return std::make_unique<TCCITTDecoder>(tcGroup4);
}
std::unique_ptr<TTIFFStripEncoder> QVMakeCCITT1DEncoder(const TTIFFCodecContext&) {
  return std::make_unique<TCCITTEncoder>(tcCCITT1D);
}
std::unique_ptr<TTIFFStripEncoder> QVMakeGroup3Encoder(const TTIFFCodecContext&) {
  return std::make_unique<TCCITTEncoder>(tcGroup3);
}
std::unique_ptr<TTIFFStripEncoder> QVMakeGroup4Encoder(const TTIFFCodecContext&) {
  return std::make_unique<TCCITTEncoder>(tcGroup4);
}

bool QVCCITTRunCode(bool black, int32_t run, uint32_t& code, int32_t& bits) {
  TCode c;
  if (run >= 0 && run < 64) c = (black ? kBlackTerm : kWhiteTerm)[run];
  else if (run >= 64 && run <= kMaxRun && run % 64 == 0) c = MakeupCode(black, run);
  else return false;
  code = c.code;
  bits = c.bits;
  return true;
}

}  // namespace quarvel
