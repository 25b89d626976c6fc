// TIFF LZW. The decoder works on the strip's output as one run of bytes, many rows a call:
// a table entry is the place (offset, length) where its string was last written, so adding
// one is two stores and emitting one is a copy from earlier output. Streams that break that
// layout (a code past the table pads its row with zeros; a strip without a leading clear code
// starts with an entry c + c that was never written) run with the strings held in a side
// arena until the next clear code. The encoder is the classic hashed LZW with a prime table.
#include "formats/tiff/tiff_lzw.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "formats/tiff/tiffilt_internal.h"
#include "platform/errors.h"
#include "platform/progress.h"

namespace quarvel {

namespace {

constexpr int32_t kClear = 256, kEnd = 257, kFirstFree = 258, kMaxEntries = 4096, kLit = 256;
// Decoded bytes a refill aims for: enough rows that the per-call cost vanishes, few enough
// that the window stays in cache.
constexpr int64_t kChunk = 128 * 1024;
// Room past the target: one string (at most 4096 bytes) and the 16-byte copies' overrun.
constexpr int64_t kSlack = 4096 + 64;

inline uint64_t LoadBE64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}

// Copies n bytes forward from src to dst (src before dst). With a gap of 16 or more, 16-byte
// chunks (which may write up to 15 bytes past dst + n); closer, byte by byte so a run repeats.
inline void CopyForward(uint8_t* dst, const uint8_t* src, uint32_t n) {
  if (dst - src >= 16) {
    for (uint32_t k = 0; k < n; k += 16) std::memcpy(dst + k, src + k, 16);
  } else {
    for (uint32_t k = 0; k < n; ++k) dst[k] = src[k];
  }
}

inline int32_t WidthFor(int32_t tableSize) {
  return 9 + (tableSize >= 511) + (tableSize >= 1023) + (tableSize >= 2047);
}

}  // namespace

struct TTIFLZWDec {
  enum TStatus : uint8_t { kRunning, kEnded, kFailed };
  struct TEntry {
    uint32_t off;  // into the window (fast mode) or the arena (slow mode)
    uint32_t len;
  };

  // Input.
  const uint8_t* in = nullptr;
  int64_t inSize = 0;
  std::unique_ptr<uint8_t[]> reversed;  // fill order 2: the strip with every byte reversed
  int64_t inPos = 0;
  uint64_t bits = 0;  // next bits at the top
  int32_t nbits = 0;
  int32_t rowLength = 0;

  // Output window: buf[0] is byte `base` of the strip's output, `out` the next index. The
  // first kLit bytes hold 0..255 for good, so a single byte is an entry like any other.
  std::unique_ptr<uint8_t[]> buf;
  int64_t cap = 0;
  int64_t base = -kLit;
  int64_t out = kLit;
  int64_t nextRow = 0;
  std::vector<uint8_t> zeroRow;

  // Code table.
  int32_t width = 9;
  int32_t tableSize = kFirstFree;
  bool slow = true;  // until the first clear code
  int32_t prevCode = -1;
  int64_t prevPos = 0;  // fast mode: where the previous code's string was written
  uint32_t prevLen = 0;
  int64_t clearPos = kLit;  // fast mode: window index of the output since the last clear
  std::vector<uint8_t> arena;
  TEntry tab[kMaxEntries + 1];  // one spare: see RunFast

  TStatus status = kRunning;
  int64_t stopAbs = 0;  // output byte where the strip ended or broke
  // What broke it, for Why.
  const char* failWhat = nullptr;
  int32_t failCode = -1;  // -1: the strip broke before any code
  int32_t failTable = 0;
  int64_t failByte = 0;

  void Reserve(int64_t need) {
    if (need <= cap) return;
    const int64_t newCap = std::max(need, cap + cap / 2);
    // Not zeroed: bytes past `out` are written before they are handed out.
    std::unique_ptr<uint8_t[]> grown(new uint8_t[static_cast<size_t>(newCap)]);
    if (buf) std::memcpy(grown.get(), buf.get(), static_cast<size_t>(out));
    buf = std::move(grown);
    cap = newCap;
  }

  // Drops window bytes no entry and no unreturned row needs, once they are at least as many
  // as the bytes kept (so every byte moves a bounded number of times).
  void Compact(int64_t rowStartAbs) {
    int64_t keep = rowStartAbs - base;
    if (!slow) keep = std::min(keep, clearPos);
    const int64_t drop = keep - kLit;
    // Past 1 GiB it drops whatever it can: entries hold 32-bit offsets into the window.
    if (drop <= 0 || (drop < out - keep && out < (int64_t{1} << 30))) return;
    std::memmove(buf.get() + kLit, buf.get() + keep, static_cast<size_t>(out - keep));
    base += drop;
    out -= drop;
    if (!slow) {
      clearPos -= drop;
      prevPos -= drop;
      for (int32_t k = kFirstFree; k < tableSize; ++k) tab[k].off -= static_cast<uint32_t>(drop);
    }
  }

  void Init() {
    Reserve(kLit + kSlack);
    for (int32_t c = 0; c < kLit; ++c) {
      buf[c] = static_cast<uint8_t>(c);
      tab[c] = TEntry{static_cast<uint32_t>(c), 1};
    }
  }

  void Fail(const char* what, int32_t code, int64_t atIndex, int32_t codeWidth) {
    status = kFailed;
    stopAbs = base + atIndex;
    failWhat = what;
    failCode = code;
    failTable = tableSize;
    failByte = (inPos * 8 - nbits - codeWidth) / 8;
  }

  void End(int64_t atIndex) {
    status = kEnded;
    stopAbs = base + atIndex;
  }

  // Zeros from `out` to the end of its row: a code past the table ends the row there.
  void PadRow() {
    const int64_t abs = base + out;
    const int64_t boundary = (abs / rowLength + 1) * rowLength;
    std::memset(buf.get() + out, 0, static_cast<size_t>(boundary - abs));
    out = boundary - base;
  }

  // The fast table's strings move into the arena (the padding broke the layout).
  void GoSlow() {
    arena.clear();
    for (int32_t k = kFirstFree; k < tableSize; ++k) {
      const uint32_t off = static_cast<uint32_t>(arena.size());
      arena.insert(arena.end(), buf.get() + tab[k].off, buf.get() + tab[k].off + tab[k].len);
      tab[k].off = off;
    }
    slow = true;
  }

  // Refills the bit buffer; false when fewer than `w` bits are left (the end of the data).
  bool Refill(int32_t w) {
    if (nbits >= w) return true;
    if (inPos + 8 <= inSize) {
      bits |= LoadBE64(in + inPos) >> nbits;
      inPos += (63 - nbits) >> 3;
      nbits |= 56;
      return true;
    }
    while (nbits <= 56 && inPos < inSize) {
      bits |= static_cast<uint64_t>(in[inPos++]) << (56 - nbits);
      nbits += 8;
    }
    return nbits >= w;
  }

  void RunFast(int64_t target);
  void RunSlow(int64_t target);
  uint8_t* NextRow();
};

void TTIFLZWDec::RunFast(int64_t target) {
  uint8_t* const b = buf.get();
  int64_t o = out;
  int32_t w = width, size = tableSize, prev = prevCode;
  // The table size at which the width next grows (or, past 4096, the table overflows).
  int32_t limit = size < 511 ? 511 : size < 1023 ? 1023 : size < 2047 ? 2047 : kMaxEntries + 1;
  int64_t pPos = prevPos;
  uint32_t pLen = prevLen;
  int32_t code = 0;
  // After a clear code: the first code has no previous one and adds no entry.
  auto afterClear = [&]() -> bool {
    for (;;) {
      if (nbits < 9 && !Refill(9)) {
        End(o);
        return false;
      }
      code = static_cast<int32_t>(bits >> 55);
      bits <<= 9;
      nbits -= 9;
      if (code == kClear) continue;  // a repeated clear changes nothing
      if (code == kEnd) {
        End(o);
        return false;
      }
      if (code >= kFirstFree) {
        Fail("a code the table does not hold follows a clear code", code, o, 9);
        return false;
      }
      b[o] = static_cast<uint8_t>(code);
      prev = code;
      pPos = o;
      pLen = 1;
      ++o;
      return true;
    }
  };
  auto clear = [&] {
    size = kFirstFree;
    w = 9;
    limit = 511;
    clearPos = o;
  };
  if (prev < 0 && o < target && !afterClear()) goto done;
  while (o < target) {
    if (nbits < w && !Refill(w)) {
      End(o);
      break;
    }
    code = static_cast<int32_t>(bits >> (64 - w));
    bits <<= w;
    nbits -= w;
    uint32_t len;
    if (static_cast<uint32_t>(code) < static_cast<uint32_t>(size) && static_cast<uint32_t>(code - kClear) > 1u) {
      const TEntry e = tab[code];
      CopyForward(b + o, b + e.off, e.len);
      len = e.len;
    } else if (code == size) {
      // The string being defined: the previous one and its own first byte, which the
      // overlapping forward copy produces (the previous string ends right at `o`).
      CopyForward(b + o, b + pPos, pLen + 1);
      len = pLen + 1;
    } else if (code == kClear) {
      clear();
      if (!afterClear()) break;
      continue;
    } else if (code == kEnd) {
      End(o);
      break;
    } else {
      // Past the table: the row ends here; later entries no longer follow their prefix.
      out = o;
      width = w;
      tableSize = size;
      prevCode = prev;
      GoSlow();
      PadRow();
      return;
    }
    // The new entry is the previous string plus this one's first byte: exactly the bytes
    // from the previous string's start. tab has a spare slot, so the store at 4096 is safe
    // and the strip fails right after it.
    tab[size] = TEntry{static_cast<uint32_t>(pPos), pLen + 1};
    if (++size >= limit) {
      if (size > kMaxEntries) {
        Fail("the string table is full (4096 entries) without a clear code", code, o, w);
        break;
      }
      ++w;
      limit = limit == 2047 ? kMaxEntries + 1 : 2 * limit + 1;
    }
    prev = code;
    pPos = o;
    pLen = len;
    o += len;
  }
done:
  out = o;
  width = w;
  tableSize = size;
  prevCode = prev;
  prevPos = pPos;
  prevLen = pLen;
}

void TTIFLZWDec::RunSlow(int64_t target) {
  // The string of code c: one byte below 256, else an arena entry.
  auto first = [&](int32_t c) -> uint8_t { return c < kClear ? static_cast<uint8_t>(c) : arena[tab[c].off]; };
  auto add = [&](int32_t p, uint8_t tail) {
    const uint32_t plen = p < kClear ? 1 : tab[p].len;
    const size_t off = arena.size();
    arena.resize(off + plen + 1);
    if (p < kClear) arena[off] = static_cast<uint8_t>(p);
    else std::memcpy(arena.data() + off, arena.data() + tab[p].off, plen);
    arena[off + plen] = tail;
    tab[tableSize] = TEntry{static_cast<uint32_t>(off), plen + 1};
    ++tableSize;
    width = WidthFor(tableSize);
  };
  while (out < target) {
    const int32_t w = width;
    if (nbits < w && !Refill(w)) {
      End(out);
      return;
    }
    int32_t code = static_cast<int32_t>(bits >> (64 - w));
    bits <<= w;
    nbits -= w;
    if (code == kClear) {
      tableSize = kFirstFree;
      width = 9;
      prevCode = -1;
      arena.clear();
      clearPos = out;
      slow = false;
      return;
    }
    if (code == kEnd) {
      End(out);
      return;
    }
    if (prevCode < 0) {
      // A strip that does not begin with a clear code: its first code counts as the
      // previous one, unless it names an entry nobody defined.
      if (code >= kFirstFree) {
        Fail("the strip's first code is not a clear code and names no defined entry", code, out, w);
        return;
      }
      prevCode = code;
    }
    if (code > tableSize) {
      PadRow();
      continue;
    }
    if (tableSize >= kMaxEntries) {
      Fail("the string table is full (4096 entries) without a clear code", code, out, w);
      return;
    }
    if (code == tableSize) add(prevCode, first(prevCode));
    else add(prevCode, first(code));
    if (code < kClear) {
      buf[out++] = static_cast<uint8_t>(code);
    } else {
      const TEntry e = tab[code];
      std::memcpy(buf.get() + out, arena.data() + e.off, e.len);
      out += e.len;
    }
    prevCode = code;
  }
}

uint8_t* TTIFLZWDec::NextRow() {
  const int64_t rowStart = nextRow * rowLength, rowEnd = rowStart + rowLength;
  if (status == kRunning && base + out < rowEnd) {
    Compact(rowStart);
    // Rows ahead: as many as were handed out so far, up to a chunk, so a strip of one row
    // (one strip a row is common) costs no more than its row.
    const int64_t rows = std::max<int64_t>(1, std::min<int64_t>(kChunk / rowLength, nextRow + 1));
    const int64_t target = rowStart + rows * rowLength - base;
    Reserve(target + kSlack);
    while (status == kRunning && out < target) {
      if (slow) RunSlow(target);
      else RunFast(target);
    }
  }
  if (status == kFailed && stopAbs < rowEnd) return nullptr;
  ++nextRow;
  const int64_t have = base + out;
  if (have >= rowEnd) return buf.get() + (rowStart - base);
  // The strip ended (end code or end of data) inside or before this row: zeros from there.
  if (have > rowStart) {
    std::memset(buf.get() + out, 0, static_cast<size_t>(rowEnd - have));
    return buf.get() + (rowStart - base);
  }
  zeroRow.assign(static_cast<size_t>(rowLength), 0);
  return zeroRow.data();
}

uint8_t* TIFFLZWDecompress(const uint8_t* input, int64_t inputSize, int32_t rowLength, TTIFLZWDec*& state,
                           int32_t fillOrder) {
  if (!input) {
    TIFFLZWFreeDecoder(state);
    return nullptr;
  }
  if (!state) {
    if (rowLength <= 0 || inputSize < 0) return nullptr;
    std::unique_ptr<TTIFLZWDec> s(new TTIFLZWDec);  // default-initialised: the table is filled as used
    s->rowLength = rowLength;
    s->Init();
    s->inSize = inputSize;
    s->in = input;
    if (fillOrder == 2) {
      s->reversed = std::make_unique<uint8_t[]>(static_cast<size_t>(inputSize));
      for (int64_t k = 0; k < inputSize; ++k) s->reversed[k] = QVTIFFReverseBits(input[k]);
      s->in = s->reversed.get();
    }
    // The old LSB-first variant starts 00 01; read as this one it would decode to noise.
    if (inputSize >= 2 && s->in[0] == 0 && (s->in[1] & 1)) {
      s->status = TTIFLZWDec::kFailed;
      s->failWhat = "the strip is in the old LSB-first LZW variant (it starts 00 01), which is not supported";
    }
    state = s.release();
  }
  return state->NextRow();
}

void TIFFLZWFreeDecoder(TTIFLZWDec*& state) {
  delete state;
  state = nullptr;
}

std::string TIFFLZWDecoderWhy(const TTIFLZWDec* state) {
  if (!state || state->status != TTIFLZWDec::kFailed) return {};
  const long long size = static_cast<long long>(state->inSize);
  if (state->failCode < 0) return QVReason("LZW", "%s (a %lld-byte strip)", state->failWhat, size);
  return QVReason("LZW", "%s: code %d with %d entries, at byte %lld of a %lld-byte strip, output byte %lld",
                  state->failWhat, state->failCode, state->failTable, static_cast<long long>(state->failByte), size,
                  static_cast<long long>(state->stopAbs));
}

// ---------------------------------------------------------------------------------------
// Encoder

namespace {
// A prime, about twice the 4094 entries a block holds before its clear, so probes stay short.
constexpr int32_t kHSize = 9001;
// Three doublings take 9001 past 65536: (byte << 5) ^ prefix stays below 9001.
constexpr int32_t kHShift = 5;
constexpr int32_t kMaxCode = 4095;
constexpr size_t kOutBuffer = 64 * 1024;
}  // namespace

struct TLZWCompRecord {
  // A slot of the hash table: the key (prefix code + byte << 12, -1 when empty) and its code,
  // side by side so a probe touches one cache line.
  struct TSlot {
    int32_t key;
    int32_t code;
  };
  TQVStream* stream = nullptr;
  uint64_t acc = 0;  // pending bits at the low end
  int32_t accBits = 0;
  int32_t nBits = 9;
  int32_t maxcode = 511;
  int32_t freeEnt = kFirstFree;
  bool clearFlag = false;
  bool hasEnt = false;
  bool failed = false;
  int32_t ent = 0;
  size_t outCount = 0;
  TSlot htab[kHSize];
  uint8_t outBuf[kOutBuffer + 8];

  void ClearHash() {
    for (TSlot& slot : htab) slot.key = -1;
  }

  void Flush() {
    if (outCount == 0) return;
    if (!failed) {
      try {
        // After a short write nothing more is written: the strip is lost and the caller's
        // stream has said so.
        if (stream->Write(outBuf, static_cast<int64_t>(outCount)) < static_cast<int64_t>(outCount)) failed = true;
      } catch (...) {
        failed = true;
      }
    }
    outCount = 0;
  }

  // Emits the code's bits (at most two whole bytes, so a few bytes of room suffice), then
  // applies the width rule.
  void Output(int32_t code) {
    if (outCount + 4 > kOutBuffer) Flush();
    acc = (acc << nBits) | static_cast<uint32_t>(code);
    accBits += nBits;
    if (accBits >= 8) {
      accBits -= 8;
      outBuf[outCount++] = static_cast<uint8_t>(acc >> accBits);
      if (accBits >= 8) {
        accBits -= 8;
        outBuf[outCount++] = static_cast<uint8_t>(acc >> accBits);
      }
    }
    if (clearFlag) {
      nBits = 9;
      maxcode = 511;
      clearFlag = false;
    } else if (freeEnt >= maxcode && nBits < 12) {
      ++nBits;
      maxcode = nBits == 12 ? kMaxCode : (1 << nBits) - 1;
    }
  }

  void Encode(const uint8_t* p, int32_t n);
};

void TLZWCompRecord::Encode(const uint8_t* p, int32_t n) {
  int32_t k = 0;
  if (!hasEnt) {
    ent = p[0];
    hasEnt = true;
    k = 1;
  }
  int32_t e = ent;
  TSlot* const h = htab;
  for (; k < n; ++k) {
    const int32_t c = p[k];
    const int32_t key = (c << 12) + e;
    int32_t i = (c << kHShift) ^ e;
    if (h[i].key == key) {
      e = h[i].code;
      continue;
    }
    if (h[i].key >= 0) {
      const int32_t disp = i == 0 ? 1 : kHSize - i;
      bool found = false;
      do {
        i -= disp;
        if (i < 0) i += kHSize;
        if (h[i].key == key) {
          found = true;
          break;
        }
      } while (h[i].key > 0);
      if (found) {
        e = h[i].code;
        continue;
      }
    }
    Output(e);
    e = c;
    if (freeEnt > 4093) {
      ClearHash();
      freeEnt = kFirstFree;
      clearFlag = true;
      Output(kClear);
    } else {
      h[i].code = freeEnt++;
      h[i].key = key;
    }
  }
  ent = e;
}

void TIFFLZWCompress(const uint8_t* row, int32_t count, TQVStream* stream, TLZWCompRecord*& state) {
  if (!row) {
    if (!state) return;
    std::unique_ptr<TLZWCompRecord> s(state);
    state = nullptr;
    s->stream = stream;
    if (s->hasEnt) s->Output(s->ent);
    s->Output(kEnd);
    if (s->accBits > 0) s->outBuf[s->outCount++] = static_cast<uint8_t>(s->acc << (8 - s->accBits));
    s->Flush();
    return;
  }
  if (!state) {
    std::unique_ptr<TLZWCompRecord> s(new TLZWCompRecord);  // the hash is cleared below
    s->ClearHash();
    s->stream = stream;
    s->Output(kClear);
    state = s.release();
  }
  state->stream = stream;
  if (count > 0) state->Encode(row, count);
}

int64_t TTIFFCheckedOutput::Write(const void* buffer, int64_t count) {
  if (Failed()) return 0;
  return QVWriteChecked(fBase, buffer, count, fWhy);
}

}  // namespace quarvel
