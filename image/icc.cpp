// TQVICC on Little CMS 2.
#include "image/icc.h"

#include <fcntl.h>
#include <lcms2.h>
#include <zlib.h>

#include <atomic>
#include <cstring>
#include <limits>
#include <memory>

#include "image/icc_builtin.h"
#include "platform/errors.h"
#include "platform/stream.h"

namespace quarvel {

namespace {

// One engine context for the process; its error handler is silent because a rejected
// profile is an ordinary outcome (the plain formulas take over).
cmsContext CMSContext() {
  static const cmsContext ctx = [] {
    cmsContext c = cmsCreateContext(nullptr, nullptr);
    cmsSetLogErrorHandlerTHR(c, [](cmsContext, cmsUInt32Number, const char*) {});
    return c;
  }();
  return ctx;
}

// Starts at 1 and only grows, so 0 is never handed out; ReleaseTransform uses 0 to mean no
// destination recorded. The atomic keeps values distinct when holders are built on several
// threads.
uint64_t NextGeneration() {
  static std::atomic<uint64_t> counter{0};
  return ++counter;
}

// ICC header and tag-table fields are big-endian; the caller makes sure four bytes are in range.
uint32_t BE32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// Text from `start` up to its zero byte, scanned no further than `end`; empty when the
// zero byte does not turn up within 1000 bytes.
std::string ZeroTerminatedText(const std::vector<uint8_t>& raw, int64_t start, int64_t end) {
  constexpr int64_t kMaxText = 1000;
  if (start < 0 || start >= end) return {};
  const int64_t limit = std::min(end, start + kMaxText);
  for (int64_t i = start; i < limit; ++i) {
    if (raw[static_cast<size_t>(i)] == 0)
      return std::string(reinterpret_cast<const char*>(raw.data() + start), static_cast<size_t>(i - start));
  }
  return {};
}

// Every layout maps to a 16-bit engine format, the records PackInput fills and UnpackOutput reads,
// so 8-bit and 48-bit layouts of one space share a format. A result of 0 means no format, which
// InitTransform treats as failure.
cmsUInt32Number EngineFormat(TQVColorSpace cs) {
  switch (cs) {
    case qvcmsRGB:
    case qvcmsBGR:
    case qvcmsRGB48:
    case qvcmsRGB48_SE: return TYPE_RGB_16;
    case qvcmsCMYK:
    case qvcmsCMYK6: return TYPE_CMYK_16;
    case qvcmsCIELab: return TYPE_Lab_16;
    case qvcmsGray8: return TYPE_GRAY_16;
    case qvcmsYCBCR: return TYPE_YCbCr_16;
  }
  return 0;
}

// Only these two layouts have an UnpackOutput path, so no other output is accepted.
bool IsOutputLayout(TQVColorSpace cs) { return cs == qvcmsBGR || cs == qvcmsCMYK; }

uint16_t Word(const uint8_t* p) {
  uint16_t w;
  std::memcpy(&w, p, 2);
  return w;
}

// Input pixels to 16-bit engine records (channels in the engine's order).
void PackInput(TQVColorSpace cs, const uint8_t* in, uint16_t* out, int32_t n) {
  switch (cs) {
    case qvcmsRGB:
    case qvcmsYCBCR:
      // 8-bit values widen by multiplying by 257: 0 stays 0, 128 becomes 32896 and 255 becomes
      // 65535.
      for (int32_t i = 0; i < 3 * n; ++i) out[i] = static_cast<uint16_t>(in[i] * 257);
      break;
    case qvcmsBGR:
      for (int32_t i = 0; i < n; ++i, in += 3, out += 3) {
        out[0] = static_cast<uint16_t>(in[2] * 257);
        out[1] = static_cast<uint16_t>(in[1] * 257);
        out[2] = static_cast<uint16_t>(in[0] * 257);
      }
      break;
    case qvcmsGray8:
      for (int32_t i = 0; i < n; ++i) out[i] = static_cast<uint16_t>(in[i] * 257);
      break;
    case qvcmsCIELab:
      // 0x8080 is a = 0 in the engine's 16-bit Lab.
      for (int32_t i = 0; i < n; ++i, in += 3, out += 3) {
        out[0] = static_cast<uint16_t>(in[0] * 257);
        // The signed a and b bytes shift up by 128 (so -128 gives 0 and 127 gives 255) before
        // widening.
        out[1] = static_cast<uint16_t>((static_cast<int8_t>(in[1]) + 128) * 257);
        out[2] = static_cast<uint16_t>((static_cast<int8_t>(in[2]) + 128) * 257);
      }
      break;
    case qvcmsCMYK:
      // CMYK bytes are read inverted: a byte of 0 gives 65535 and 255 gives 0.
      for (int32_t i = 0; i < 4 * n; ++i) out[i] = static_cast<uint16_t>(65535 - 257 * in[i]);
      break;
    case qvcmsCMYK6:
      // Only the first four of each pixel's six bytes are used, and they are not inverted.
      for (int32_t i = 0; i < n; ++i, in += 6, out += 4)
        for (int c = 0; c < 4; ++c) out[c] = static_cast<uint16_t>(in[c] * 257);
      break;
    case qvcmsRGB48:
      for (int32_t i = 0; i < 3 * n; ++i) out[i] = Word(in + 2 * i);
      break;
    case qvcmsRGB48_SE:
      // The same words as qvcmsRGB48, with the two bytes of each word swapped.
      for (int32_t i = 0; i < 3 * n; ++i) out[i] = __builtin_bswap16(Word(in + 2 * i));
      break;
  }
}

void UnpackOutput(TQVColorSpace cs, const uint16_t* in, uint8_t* out, int32_t n) {
  // Output keeps the high byte of each word, so 65535 gives 255 and 256 gives 1.
  if (cs == qvcmsBGR) {
    for (int32_t i = 0; i < n; ++i, in += 3, out += 3) {
      out[0] = static_cast<uint8_t>(in[2] >> 8);
      out[1] = static_cast<uint8_t>(in[1] >> 8);
      out[2] = static_cast<uint8_t>(in[0] >> 8);
    }
  } else {
    // Any other output is CMYK, inverted back the way PackInput reads it: an engine value of 0
    // gives 255.
    for (int32_t i = 0; i < 4 * n; ++i) out[i] = static_cast<uint8_t>(255 - (in[i] >> 8));
  }
}

bool RunTransform(void* transform, TQVColorSpace inputFormat, TQVColorSpace outputFormat, const void* input,
                  void* output, int32_t pixelCount) {
  // A negative count is refused; a count of 0 runs no chunk and returns true.
  if (!transform || !IsOutputLayout(outputFormat) || pixelCount < 0) return false;
  // The stack buffers hold 512 records of up to four channels, so any count runs in fixed memory:
  // 1300 pixels go as 512, 512 and 276.
  constexpr int32_t kChunk = 512;
  uint16_t inWords[kChunk * 4], outWords[kChunk * 4];
  const auto* in = static_cast<const uint8_t*>(input);
  auto* out = static_cast<uint8_t*>(output);
  const int64_t inStep = QVColorSpaceBytes(inputFormat), outStep = QVColorSpaceBytes(outputFormat);
  for (int32_t done = 0; done < pixelCount;) {
    const int32_t n = std::min(kChunk, pixelCount - done);
    PackInput(inputFormat, in + done * inStep, inWords, n);
    cmsDoTransform(static_cast<cmsHTRANSFORM>(transform), inWords, outWords, static_cast<cmsUInt32Number>(n));
    UnpackOutput(outputFormat, outWords, out + done * outStep, n);
    done += n;
  }
  return true;
}

}  // namespace

// Each holder gets its own generation, so a transform keyed on it cannot match a later object at
// the same address.
TQVICC::TQVICC() : fGeneration(NextGeneration()) {}

// Delegating first gives every field its initial value before Assign clears and loads.
TQVICC::TQVICC(const TQVICC& other) : TQVICC() { Assign(&other); }

TQVICC& TQVICC::operator=(const TQVICC& other) {
  Assign(&other);
  return *this;
}

TQVICC::~TQVICC() { Clear(); }

void TQVICC::NewGeneration() { fGeneration = NextGeneration(); }

// Drops the transform and its destination key but leaves fApplied alone; InitTransform calls this
// before rebuilding.
void TQVICC::ReleaseTransform() {
  if (fMSTransform) cmsDeleteTransform(static_cast<cmsHTRANSFORM>(fMSTransform));
  fMSTransform = nullptr;
  fTransformDest = nullptr;
  fTransformDestGeneration = 0;
}

void TQVICC::FreeTransform() {
  if (!fMSTransform) return;
  ReleaseTransform();
  fApplied = true;
}

void TQVICC::Clear() {
  FreeTransform();
  if (fMSProfile) cmsCloseProfile(static_cast<cmsHPROFILE>(fMSProfile));
  fMSProfile = nullptr;
  fInputFormat = fOutputFormat = qvcmsRGB;
  fIntent = fFlags = 0;
  fRaw.clear();
  fRaw.shrink_to_fit();
  fIsSRGB = false;
  fApplied = false;
  fCopyright.clear();
  fDescription.clear();
  fInputColorSpace.clear();
  fOutputColorSpace.clear();
  // The new generation makes any holder whose transform targets this one miss in InitTransform and
  // rebuild.
  NewGeneration();
}

// The engine may reject the bytes and leave fMSProfile null; ExtractInfo reads the header from the
// raw bytes in either case.
void TQVICC::OpenFromRaw() {
  if (!fRaw.empty())
    fMSProfile = cmsOpenProfileFromMemTHR(CMSContext(), fRaw.data(), static_cast<cmsUInt32Number>(fRaw.size()));
  ExtractInfo();
}

bool TQVICC::LoadFromBuffer(const uint8_t* data, int64_t size) {
  Clear();
  // The cap keeps the size within the engine's 32-bit size parameter and the int32_t of RawLength.
  if (!data || size <= 0 || size > std::numeric_limits<int32_t>::max()) return false;
  fRaw.assign(data, data + size);
  OpenFromRaw();
  return IsValid();
}

bool TQVICC::LoadFromStream(TQVStream& stream, bool standardICC) {
  Clear();
  // Only bytes after the current position count, so with standardICC an exhausted stream gives
  // length 0 and false.
  const int64_t left = stream.Size() - stream.Position();
  int64_t length = left;
  if (!standardICC) {
    uint8_t lenBytes[4];
    if (left < 4 || stream.Read(lenBytes, 4) != 4) return false;
    // Bytes 00 10 00 00 give 4096, which must fit in what follows the length.
    length = static_cast<int64_t>(lenBytes[0]) | (static_cast<int64_t>(lenBytes[1]) << 8) |
             (static_cast<int64_t>(lenBytes[2]) << 16) | (static_cast<int64_t>(lenBytes[3]) << 24);
    if (length > left - 4) return false;
  }
  if (length <= 0 || length > std::numeric_limits<int32_t>::max()) return false;
  fRaw.resize(static_cast<size_t>(length));
  // Clearing again leaves no partly filled buffer behind.
  if (stream.Read(fRaw.data(), length) != length) {
    Clear();
    return false;
  }
  OpenFromRaw();
  return IsValid();
}

bool TQVICC::LoadFromFile(const std::string& fileName) {
  const int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw EQVFOpenError("Cannot open file " + fileName);
  TQVHandleStream stream(fd);
  return LoadFromStream(stream, true);
}

void TQVICC::SaveToStream(TQVStream& stream, bool standardICC) const {
  if (!standardICC) {
    const uint32_t n = static_cast<uint32_t>(fRaw.size());
    const uint8_t lenBytes[4] = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
                                 static_cast<uint8_t>(n >> 24)};
    stream.WriteBuffer(lenBytes, 4);
  }
  // An sRGB holder from Assign_sRGBProfile has no bytes, so only a length of 0 is written, or
  // nothing.
  if (!fRaw.empty()) stream.WriteBuffer(fRaw.data(), static_cast<int64_t>(fRaw.size()));
}

void TQVICC::Assign(const TQVICC* source) {
  if (source == this) return;
  if (!source) {
    Clear();
  } else if (source->fIsSRGB) {
    Assign_sRGBProfile();
  } else if (source->fRaw.empty()) {
    Clear();
  } else {
    LoadFromBuffer(source->fRaw.data(), static_cast<int64_t>(source->fRaw.size()));
  }
}

void TQVICC::ExtractInfo() {
  fCopyright.clear();
  fDescription.clear();
  fInputColorSpace.clear();
  fOutputColorSpace.clear();
  const int64_t len = static_cast<int64_t>(fRaw.size());
  // The data colour space sits at offset 16 and the connection space at 20 of the 128-byte header.
  if (len <= 128) return;
  const uint8_t* p = fRaw.data();
  fInputColorSpace.assign(reinterpret_cast<const char*>(p + 16), 4);
  fOutputColorSpace.assign(reinterpret_cast<const char*>(p + 20), 4);
  if (len < 132) return;
  // The count at offset 128 is capped at 1000; 12-byte entries of signature, offset and size
  // follow from 132, so entry 2 starts at 156.
  const uint32_t count = BE32(p + 128);
  if (count < 1 || count > 1000) return;
  for (int64_t i = 0; i < count; ++i) {
    const int64_t entry = 132 + 12 * i;
    // The scan stops at the first entry that does not fit and keeps any texts found before it.
    if (entry + 12 > len) break;
    const uint32_t sig = BE32(p + entry);
    // Offsets and sizes are signed 32-bit in this reading: a negative one points outside.
    const int64_t offset = static_cast<int32_t>(BE32(p + entry + 4));
    const int64_t size = static_cast<int32_t>(BE32(p + entry + 8));
    if (offset < 0 || size < 0 || offset + size > len) break;
    const int64_t end = offset + size;
    if (sig == 0x63707274u /* cprt */ && size < 1000) fCopyright = ZeroTerminatedText(fRaw, offset + 8, end);
    else if (sig == 0x64657363u /* desc */ && size < 1000) fDescription = ZeroTerminatedText(fRaw, offset + 12, end);
  }
}

bool TQVICC::CheckTransform(TQVColorSpace colorSpace) const {
  static const char* const signatures[kQVColorSpaceCount] = {"RGB ", "RGB ", "CMYK", "CMYK", "Lab ",
                                                             "GRAY", "RGB ", "RGB ", "YCbr"};
  if (colorSpace < 0 || colorSpace >= kQVColorSpaceCount) return false;
  // An empty signature, as with the engine-built sRGB profile or bytes of 128 or fewer, fits every
  // layout.
  return fInputColorSpace.empty() || fInputColorSpace == signatures[colorSpace];
}

bool TQVICC::InitTransform(const TQVICC* destination, TQVColorSpace inputFormat, int32_t flags, int32_t intent,
                           TQVColorSpace outputFormat) {
  // The destination is part of the key: a transform made for another profile, or for what
  // this destination held before its last load, is not reused.
  if (fMSTransform && fInputFormat == inputFormat && fOutputFormat == outputFormat && fFlags == flags &&
      fIntent == intent && fTransformDest == destination && destination &&
      fTransformDestGeneration == destination->fGeneration)
    return true;
  // On a miss the old transform goes and the new parameters are recorded before any check, so a
  // failed call leaves no transform.
  ReleaseTransform();
  fInputFormat = inputFormat;
  fOutputFormat = outputFormat;
  fFlags = flags;
  fIntent = intent;
  if (!fMSProfile || !destination || !destination->fMSProfile) return false;
  const cmsUInt32Number inFmt = EngineFormat(inputFormat);
  const cmsUInt32Number outFmt = IsOutputLayout(outputFormat) ? EngineFormat(outputFormat) : 0;
  if (!inFmt || !outFmt) return false;
  cmsUInt32Number engineFlags = cmsFLAGS_HIGHRESPRECALC;
  if (fThreadSafe) engineFlags |= cmsFLAGS_NOCACHE;
  fMSTransform = cmsCreateTransformTHR(CMSContext(), static_cast<cmsHPROFILE>(fMSProfile), inFmt,
                                       static_cast<cmsHPROFILE>(destination->fMSProfile), outFmt, INTENT_PERCEPTUAL,
                                       engineFlags);
  // The key is recorded only on success, so an identical later call tries again.
  if (fMSTransform) {
    fTransformDest = destination;
    fTransformDestGeneration = destination->fGeneration;
  }
  return fMSTransform != nullptr;
}

bool TQVICC::Transform(const TQVICC* destination, TQVColorSpace inputFormat, TQVColorSpace outputFormat,
                       int32_t flags, int32_t intent, const void* input, void* output, int32_t pixelCount) {
  // Checked before InitTransform so a request for an unusable output does not release a prepared
  // transform.
  if (!IsOutputLayout(outputFormat)) return false;
  if (!InitTransform(destination, inputFormat, flags, intent, outputFormat)) return false;
  return RunTransform(fMSTransform, inputFormat, outputFormat, input, output, pixelCount);
}

bool TQVICC::TransformPrepared(const void* input, void* output, int32_t pixelCount) const {
  return RunTransform(fMSTransform, fInputFormat, fOutputFormat, input, output, pixelCount);
}

void TQVICC::Assign_sRGBProfile() {
  Clear();
  // The engine builds this profile, so fRaw stays empty and no header text is extracted.
  fMSProfile = cmsCreate_sRGBProfileTHR(CMSContext());
  fIsSRGB = fMSProfile != nullptr;
}

void TQVICC::Assign_AdobeRGB1998() { LoadFromBuffer(kQVRGB1998Profile, static_cast<int64_t>(kQVRGB1998ProfileSize)); }

bool TQVICC::Assign_CMYKProfile() {
  Clear();
  std::vector<uint8_t> bytes(kQVCMYKProfileSize);
  // n goes in as the buffer's size and comes back as the expanded length, which must match
  // exactly; on failure the holder stays cleared.
  uLongf n = static_cast<uLongf>(bytes.size());
  if (uncompress(bytes.data(), &n, kQVCMYKProfileZ, static_cast<uLong>(kQVCMYKProfileZSize)) != Z_OK ||
      n != kQVCMYKProfileSize)
    return false;
  return LoadFromBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
}

}  // namespace quarvel
