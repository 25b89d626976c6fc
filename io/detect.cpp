// Content tests and the detection order of FindStreamFormat.
#include "io/detect.h"

#include <cstring>
#include <string>
#include <string_view>

#include "io/registry.h"
#include "io/streams.h"
#include "platform/settings.h"

namespace quarvel {

namespace {

// Multi-byte fields are assembled byte by byte from the stated byte order, so every test reads the
// same values whatever the host's own order is.
uint16_t LE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t LE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
uint16_t BE16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t BE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         static_cast<uint32_t>(p[3]);
}

// Exactly `n` bytes from the current position, or false.
bool ReadExact(TQVStream& s, void* buffer, int64_t n) { return s.Read(buffer, n) == n; }

// Runs a test with the position restored on every path and every error turned into false.
template <class F>
bool Guarded(TQVStream& s, F test) {
  // The guard lives inside the try, so leaving the block, by a return or by an exception, restores
  // the position before the catch turns the error into false.
  try {
    TQVStreamPositionGuard guard(s);
    return test();
  } catch (...) {
    return false;
  }
}

// One byte at a time, without a virtual call when the stream is a buffered reader.
class ByteReader {
 public:
  // The cast is made once per reader. When the stream is not a buffered reader, each byte costs
  // one plain Read call.
  explicit ByteReader(TQVStream& s) : fStream(s), fBuffered(dynamic_cast<TQVBufferedReadStream*>(&s)) {}
  bool Next(uint8_t& b) { return (fBuffered ? fBuffered->ReadByte(b) : fStream.Read(&b, 1)) == 1; }

 private:
  TQVStream& fStream;
  TQVBufferedReadStream* fBuffered;
};

// The bytes up to the first zero (at most maxLen) spell `word`; a short read is no match.
bool HeaderWordIs(TQVStream& s, std::string_view word, int32_t maxLen) {
  // maxLen must not exceed the 8-byte buffer. The word must be followed by a zero byte within
  // maxLen. Example with "JFIF", 5: the bytes J F I F 0 match. J F I F X gives len 5 and compares
  // "JFIFX", so no match. A stream holding only J F I F gives got 4 and len 4, and is rejected as
  // short.
  uint8_t buf[8];
  const int64_t got = s.Read(buf, maxLen);
  int64_t len = 0;
  while (len < got && buf[len] != 0) ++len;
  if (len == got && got < maxLen) return false;
  return std::string_view(reinterpret_cast<const char*>(buf), static_cast<size_t>(len)) == word;
}

// The stream must exceed 22 bytes: a 6-byte header plus one 16-byte directory entry. For an entry,
// byte 3 must be zero and the 32-bit value at 8 nonzero. The data offset at 12 must not point
// before the position reached after reading that entry. With one entry that is 22.
bool IconTry(TQVStream& s, uint16_t type) {
  return Guarded(s, [&] {
    if (s.Size() <= 22) return false;
    uint8_t h[6];
    if (!ReadExact(s, h, 6) || LE16(h) != 0 || LE16(h + 2) != type) return false;
    const uint16_t n = LE16(h + 4);
    if (n == 0) return false;
    for (uint16_t i = 0; i < n; ++i) {
      uint8_t e[16];
      if (!ReadExact(s, e, 16) || e[3] != 0 || LE32(e + 8) == 0) return false;
      if (static_cast<uint64_t>(LE32(e + 12)) < static_cast<uint64_t>(s.Position())) return false;
    }
    return true;
  });
}

// This is ASCII only, so the result does not depend on the locale.
bool IsAlnum(uint8_t b) { return (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z'); }

enum class PnmToken { End, Item, Comment, TooLong };

// The next PNM header token. Comments are read to the end of their line but not kept.
PnmToken NextPnmToken(ByteReader& r, std::string& item) {
  // An overlong run keeps only its first 32 characters and has its first one replaced by '?'.
  // PnmNumber and the magic check then both reject it.
  constexpr size_t kMaxItem = 32;  // longer runs are no magic and no number
  item.clear();
  uint8_t b;
  do {
    if (!r.Next(b)) return PnmToken::End;
  } while (!IsAlnum(b) && b != '#');
  if (b == '#') {
    for (int64_t len = 0;; ++len) {
      if (!r.Next(b) || b == '\n' || b == '\r') return PnmToken::Comment;
      // A comment body of up to QVPXMMaxCommentLength bytes may end in a line break or at the end
      // of the stream. One more byte without a break fails the whole test.
      if (len >= QVPXMMaxCommentLength) return PnmToken::TooLong;
    }
  }
  item.push_back(static_cast<char>(b));
  while (r.Next(b) && IsAlnum(b)) {
    if (item.size() < kMaxItem) item.push_back(static_cast<char>(b));
    else item[0] = '?';
  }
  return PnmToken::Item;
}

// The limit of 10 digits keeps v below 10^10, so it cannot overflow int64. Values above INT32_MAX,
// such as "2147483648", give -1, as do empty or non-digit items.
int64_t PnmNumber(const std::string& item) {
  if (item.empty() || item.size() > 10) return -1;
  int64_t v = 0;
  for (char c : item) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v > INT32_MAX ? -1 : v;
}

// The 13-byte signature is followed by a little-endian 32-bit value. Read as signed, that value
// must be positive.
bool LayersHeader(TQVStream& s) {
  uint8_t h[17];
  return ReadExact(s, h, 17) && std::memcmp(h, "QUARVELLAYERS", 13) == 0 && static_cast<int32_t>(LE32(h + 13)) > 0;
}

bool VectorObjectsHeader(TQVStream& s) {
  uint8_t h[4];
  // The fourth byte may be any ASCII character from '1' through 'V'.
  return ReadExact(s, h, 4) && std::memcmp(h, "QVV", 3) == 0 && h[3] >= '1' && h[3] <= 'V';
}

using TryFn = bool (*)(TQVStream&, int32_t);

// When replacement is set through QVSetContentTest, it is called instead of builtin and also
// receives the entry's file type.
struct ContentTest {
  TQVFileType fileType;
  bool (*builtin)(TQVStream&);
  TryFn replacement;
};

bool NoBuiltinTest(TQVStream&) { return false; }

// The tests tried at TIFF's place, before the others: HD Photo, then TIFF itself. Both come
// from the TIFF codec's registration; without it they answer false.
ContentTest* ContainerTests(size_t& count) {
  // The tables are function-local statics, so QVSetContentTest's changes persist for every later
  // FindStreamFormat call.
  static ContentTest tests[] = {
      {ioHDP, NoBuiltinTest, nullptr},
      {ioTIFF, NoBuiltinTest, nullptr},
  };
  count = std::size(tests);
  return tests;
}

bool RunTest(const ContentTest& t, TQVStream& stream) {
  return t.replacement ? t.replacement(stream, t.fileType) : t.builtin(stream);
}

// The structural tests tried after TIFF, in their fixed order.
ContentTest* ContentTests(size_t& count) {
  // Order decides ties: the first passing test wins, and later entries are never tried.
  static ContentTest tests[] = {
      {ioPNG, IsPNGStream, nullptr},          {ioDICOM, QVDICOMTryStream, nullptr},
      {ioICO, ICOTryStream, nullptr},         {ioCUR, CURTryStream, nullptr},
      {ioTGA, TryTGA, nullptr},               {ioPXM, TryPXM, nullptr},
      {ioJP2, QVJP2TryStream, nullptr},       {ioJ2K, QVJ2KTryStream, nullptr},
      {ioAVI, AVITryStream, nullptr},         {ioDCX, QVDCXTryStream, nullptr},
      {ioWMF, QVWMFTryStream, nullptr},       {ioEMF, QVEMFTryStream, nullptr},
      {ioPSD, QVPSDTryStream, nullptr},       {ioQVV, QVVectorObjectsTryStream, nullptr},
      {ioLYR, QVLayersTryStream, nullptr},    {ioALL, QVLayersObjectsTryStream, nullptr},
  };
  count = std::size(tests);
  return tests;
}

}  // namespace

// ---- content tests ----

bool ICOTryStream(TQVStream& stream) { return IconTry(stream, 1); }
bool CURTryStream(TQVStream& stream) { return IconTry(stream, 2); }

// This returns the directory count at offset 4 without checking the rest of the header, and 0 when
// six bytes cannot be read or an error occurs.
int32_t EnumICOImStream(TQVStream& stream) {
  try {
    TQVStreamPositionGuard guard(stream);
    uint8_t h[6];
    return ReadExact(stream, h, 6) ? LE16(h + 4) : 0;
  } catch (...) {
    return 0;
  }
}

bool IsPNGStream(TQVStream& stream) {
  // Eight bytes must be present, though only the first four are compared.
  return Guarded(stream, [&] {
    uint8_t h[8];
    return ReadExact(stream, h, 8) && h[0] == 0x89 && h[1] == 'P' && h[2] == 'N' && h[3] == 'G';
  });
}

bool TryTGA(TQVStream& stream) {
  return Guarded(stream, [&] {
    uint8_t h[18];
    if (!ReadExact(stream, h, 18)) return false;
    // A PNM-style start ('P', a digit from 2 to 6, then a space, '#' or line break) is refused
    // outright.
    if (h[0] == 'P' && h[1] >= '2' && h[1] <= '6' && (h[2] == ' ' || h[2] == '#' || h[2] == '\n')) return false;
    const uint8_t type = h[2];
    const uint8_t depth = h[16];
    const bool typeOk = (type >= 1 && type <= 3) || (type >= 9 && type <= 11);
    const bool depthOk = depth == 1 || depth == 4 || depth == 8 || depth == 16 || depth == 24 || depth == 32;
    // These are the TGA header fields: image type at byte 2, color-map type at 1, nonzero width
    // and height at 12 and 14, and pixel depth at 16.
    return typeOk && depthOk && h[1] < 2 && LE16(h + 12) != 0 && LE16(h + 14) != 0;
  });
}

bool TryPXM(TQVStream& stream) {
  return Guarded(stream, [&] {
    ByteReader r(stream);
    std::string item;
    char magic = 0;
    int64_t width = -1, height = -1;
    int32_t state = 0;  // 0 magic, 1 width, 2 height, 3 maximum
    // Comments count toward the 501-token limit, because continue still increments tokens.
    for (int32_t tokens = 0; tokens < 501 && state < 4; ++tokens) {
      const PnmToken t = NextPnmToken(r, item);
      if (t == PnmToken::End) break;
      if (t == PnmToken::TooLong) return false;
      if (t == PnmToken::Comment) continue;
      switch (state) {
        case 0:
          if (item.size() != 2 || item[0] != 'P' || item[1] < '1' || item[1] > '6') return false;
          magic = item[1];
          break;
        case 1: width = PnmNumber(item); break;
        case 2:
          height = PnmNumber(item);
          // P1 and P4 carry no maximum value. Setting state to 3 here, before the ++, ends the
          // loop after the height. Example: "P4 8 2" ends with width 8 and height 2, and passes.
          // The maximum token of the other kinds is read but never checked.
          if (magic == '1' || magic == '4') state = 3;
          break;
        default: break;
      }
      ++state;
    }
    return width > 0 && height > 0;
  });
}

// This reads up to 1024 little-endian offsets and stops at a zero, a short read or an error,
// keeping whatever was collected. It leaves the stream after the last offset read, so the callers
// guard the position.
std::vector<uint32_t> QVDCXReadOffsets(TQVStream& stream, int32_t& count) {
  std::vector<uint32_t> offsets;
  try {
    for (int32_t i = 0; i < 1024; ++i) {
      uint8_t b[4];
      if (!ReadExact(stream, b, 4)) break;
      const uint32_t v = LE32(b);
      if (v == 0) break;
      offsets.push_back(v);
    }
  } catch (...) {
  }
  count = static_cast<int32_t>(offsets.size());
  return offsets;
}

bool QVDCXTryStream(TQVStream& stream) {
  return Guarded(stream, [&] {
    uint8_t m[4];
    // Only a stream starting with this fixed 32-bit value is considered. An empty offset list
    // still passes, because only offsets at or beyond the stream size fail.
    if (!ReadExact(stream, m, 4) || LE32(m) != 0x3ADE68B1u) return false;
    int32_t count;
    const std::vector<uint32_t> offsets = QVDCXReadOffsets(stream, count);
    const int64_t size = stream.Size();
    for (uint32_t o : offsets)
      if (static_cast<int64_t>(o) >= size) return false;
    return true;
  });
}

int32_t QVDCXCountStream(TQVStream& stream) {
  try {
    TQVStreamPositionGuard guard(stream);
    uint8_t m[4];
    // The leading four bytes are skipped here without checking their value.
    if (!ReadExact(stream, m, 4)) return 0;
    int32_t count;
    QVDCXReadOffsets(stream, count);
    return count;
  } catch (...) {
    return 0;
  }
}

int64_t JpegTryStream(TQVStream& stream, bool find) {
  try {
    TQVStreamPositionGuard guard(stream);
    uint8_t buf[152];
    // With find, the scan covers the first 152 bytes. Start index 149 is the last whose three
    // bytes fit. The i + 3 <= got check guards short reads. Without find, only offset 0 is
    // checked. The result is absolute: the guard's start plus i.
    const int64_t got = stream.Read(buf, find ? 152 : 3);
    const int64_t last = find ? 149 : 0;
    for (int64_t i = 0; i <= last && i + 3 <= got; ++i)
      if (buf[i] == 0xFF && buf[i + 1] == 0xD8 && buf[i + 2] == 0xFF) return guard.Start() + i;
    return -1;
  } catch (...) {
    return -1;
  }
}

bool AVITryStream(TQVStream& stream) {
  return Guarded(stream, [&] {
    uint8_t h[12];
    return ReadExact(stream, h, 12) && std::memcmp(h, "RIFF", 4) == 0 && std::memcmp(h + 8, "AVI ", 4) == 0;
  });
}

bool IsRAWStream(TQVStream& stream) {
  return Guarded(stream, [&] {
    // The stream must exceed 16 bytes. The marks are fixed byte runs after a TIFF byte-order pair,
    // or a name at offset 0 or 1.
    if (stream.Size() <= 16) return false;
    uint8_t b[16];
    if (!ReadExact(stream, b, 16)) return false;
    const bool tiffOrder = (b[0] == 'I' && b[1] == 'I') || (b[0] == 'M' && b[1] == 'M');
    auto at = [&](size_t i, const char* s) { return std::memcmp(b + i, s, std::strlen(s)) == 0; };
    if (tiffOrder && (at(2, "RO") || at(2, "OR") || at(2, "RS"))) return true;
    if (at(0, "FUJIFILM") || at(1, "MRM")) return true;
    if (tiffOrder && at(8, "CR")) return true;
    return tiffOrder && b[6] == 'H' && b[11] == 'C' && b[12] == 'D' && b[13] == 'R';
  });
}

bool QVDICOMTryStream(TQVStream& stream) {
  return Guarded(stream, [&] {
    uint8_t h[132];
    // The 128-byte preamble is skipped, and the signature must follow it directly.
    return ReadExact(stream, h, 132) && std::memcmp(h + 128, "DICM", 4) == 0;
  });
}

bool QVJP2TryStream(TQVStream& stream) {
  return Guarded(stream, [&] {
    uint8_t h[12];
    // The first box must be exactly 12 bytes long, with the fixed type and content words.
    return ReadExact(stream, h, 12) && BE32(h) == 12 && BE32(h + 4) == 0x6A502020u && BE32(h + 8) == 0x0D0A870Au;
  });
}

bool QVJ2KTryStream(TQVStream& stream) {
  return Guarded(stream, [&] {
    uint8_t h[4];
    // Both 16-bit values are big-endian, read from the very start of the stream.
    return ReadExact(stream, h, 4) && BE16(h) == 0xFF4F && BE16(h + 2) == 0xFF51;
  });
}

bool QVWMFTryStream(TQVStream& stream) {
  return Guarded(stream, [&] {
    uint8_t h[22];
    if (!ReadExact(stream, h, 4)) return false;
    // A leading 32-bit key marks an optional 22-byte header, which is then skipped. Without it,
    // the seek back means the main 18-byte header is read from the start.
    if (LE32(h) == 0x9AC6CDD7u) {
      if (!ReadExact(stream, h, 18)) return false;  // rest of the 22-byte placeable header
    } else {
      stream.Seek(-4, soCurrent);
    }
    if (!ReadExact(stream, h, 18)) return false;
    return LE16(h) == 1 && LE16(h + 2) == 9 && LE16(h + 16) == 0;
  });
}

bool QVEMFTryStream(TQVStream& stream) {
  return Guarded(stream, [&] {
    uint8_t h[44];
    return ReadExact(stream, h, 44) && LE32(h) == 1 && LE32(h + 40) == 0x464D4520u;
  });
}

bool QVPSDTryStream(TQVStream& stream) {
  return Guarded(stream, [&] {
    uint8_t h[26];
    // The big-endian fields are: version at 4, channels at 12, depth at 22 and mode at 24.
    if (!ReadExact(stream, h, 26) || std::memcmp(h, "8BPS", 4) != 0) return false;
    const uint16_t version = BE16(h + 4), channels = BE16(h + 12), depth = BE16(h + 22), mode = BE16(h + 24);
    return (version == 1 || version == 2) && channels >= 1 && channels <= 24 && depth >= 1 && depth <= 16 && mode < 10;
  });
}

bool QVVectorObjectsTryStream(TQVStream& stream) {
  return Guarded(stream, [&] { return VectorObjectsHeader(stream); });
}

bool QVLayersTryStream(TQVStream& stream) {
  return Guarded(stream, [&] { return LayersHeader(stream); });
}

bool QVLayersObjectsTryStream(TQVStream& stream) {
  return Guarded(stream, [&] {
    // The offset of the objects part, then the layers part, then the objects part.
    const int64_t start = stream.Position();
    uint8_t h[4];
    if (!ReadExact(stream, h, 4)) return false;
    // The offset is relative to the test's start and may not exceed the stream size. The layers
    // header must follow it directly.
    const uint64_t offset = LE32(h);
    if (offset > static_cast<uint64_t>(stream.Size())) return false;
    if (!LayersHeader(stream)) return false;
    stream.Seek(start + static_cast<int64_t>(offset), soBeginning);
    return VectorObjectsHeader(stream);
  });
}

bool QVCameraRawTryStream(TQVStream&) { return false; }

// The container table is searched first, and the first entry of the type gets the test. Passing
// nullptr returns to the built-in test, which for container entries is NoBuiltinTest. The result
// is false when no entry has the type.
bool QVSetContentTest(TQVFileType fileType, TryFn test) {
  for (auto table : {ContainerTests, ContentTests}) {
    size_t count;
    ContentTest* tests = table(count);
    for (size_t i = 0; i < count; ++i) {
      if (tests[i].fileType == fileType) {
        tests[i].replacement = test;
        return true;
      }
    }
  }
  return false;
}

// ---- detection ----

TQVFileType FindStreamFormat(TQVStream& stream) {
  // The engine is initialized on first use, when no formats are registered yet.
  if (QVFileFormats().empty()) QVInitEngine();
  try {
    TQVStreamPositionGuard guard(stream);
    const int64_t p = guard.Start();
    const int64_t s = stream.Size();
    // Every test starts at p.
    auto from = [&]() -> TQVStream& {
      stream.Seek(p, soBeginning);
      return stream;
    };
    uint8_t h[2];
    // Stream headers a single-image controller writes in front of an image, then BMP and PCX.
    if (s > 12 && HeaderWordIs(from(), "JFIF", 5)) return ioJPEG;
    if (s > 13) {
      uint8_t g[3];
      if (ReadExact(from(), g, 3) && g[0] == 'G' && g[1] == 'I' && g[2] == 'F') return ioGIF;
    }
    if (s > 12 && HeaderWordIs(from(), "PCX2", 5)) return ioPCX;
    if (s > 4 && HeaderWordIs(from(), "PCX", 4)) return ioPCX;
    if (s > 14 && ReadExact(from(), h, 2) && LE16(h) == 0x4D42) return ioBMP;
    // This check needs more than 128 bytes: a first byte of 10 and a second byte no greater than
    // 5.
    if (s > 128 && ReadExact(from(), h, 2) && h[0] == 10 && h[1] <= 5) return ioPCX;
    if (s > 12 && HeaderWordIs(from(), "TIFF", 5)) return ioTIFF;
    size_t count;
    const ContentTest* containers = ContainerTests(count);
    for (size_t i = 0; i < count; ++i) {
      const ContentTest& t = containers[i];
      if (!RunTest(t, from())) continue;
      // Camera raw files are TIFF-structured; only their own marks tell them apart.
      return t.fileType == ioTIFF && IsRAWStream(from()) ? ioRAW : t.fileType;
    }

    const ContentTest* tests = ContentTests(count);
    for (size_t i = 0; i < count; ++i) {
      const ContentTest& t = tests[i];
      // PNG's test is skipped for streams of 8 bytes or fewer.
      if (t.fileType == ioPNG && s <= 8) continue;
      if (RunTest(t, from())) return t.fileType;
    }
    // The loose JPEG marker scan runs only after every structural test has failed, and never for
    // raw-marked streams.
    if (!IsRAWStream(from()) && JpegTryStream(from(), true) >= 0) return ioJPEG;

    // Formats registered with a content test of their own (plug-ins); the internal
    // entries' placeholders answer false.
    auto& formats = QVFileFormats();
    // Registry order decides among the plug-ins. An entry without a TryFunction is skipped.
    for (size_t i = 0; i < formats.size(); ++i) {
      const TQVFileFormatInfo* e = formats[i].get();
      if (e->TryFunction && e->TryFunction(from(), e->FileType)) return e->FileType;
    }
    if (QVCameraRawTryStream(from())) return ioRAW;
  } catch (...) {
    // Detection never raises: an error ends it with nothing found.
  }
  // Reached both when nothing matched and when a test raised an error.
  return ioUnknown;
}

}  // namespace quarvel
