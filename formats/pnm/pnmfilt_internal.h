// Pieces the PNM and WBMP readers and writers share: a buffered byte source that knows where
// the data ends, the header tokenizer, and a sink that reports short writes.
#pragma once
#include <cstdint>
#include <string>

#include "platform/progress.h"

namespace quarvel {

class TQVStream;

namespace pnm {

// Reads ahead in blocks; at the end of the data (or at `limit` bytes from the start) Next
// answers false and ReadBlock delivers fewer bytes. The stream is left after the last byte
// handed out when the source goes away.
class TSource {
 public:
  explicit TSource(TQVStream& stream, int64_t limit = -1);
  ~TSource();
  TSource(const TSource&) = delete;
  TSource& operator=(const TSource&) = delete;

  bool Next(uint8_t& b) {
    if (fAt == fLength && !Fill()) return false;
    b = fBuffer[fAt++];
    return true;
  }
  // Up to `count` bytes; returns how many were delivered.
  int64_t ReadBlock(uint8_t* out, int64_t count);
  // Bytes consumed from the stream position at construction.
  int64_t Consumed() const { return fConsumedBefore + fAt; }
  // Bytes left in the stream after the ones consumed (-1 when the stream cannot say).
  int64_t Left() const;

 private:
  bool Fill();
  static constexpr int64_t kBufferSize = 16384;
  TQVStream& fStream;
  int64_t fStart;
  int64_t fSize;
  int64_t fLimit;
  int64_t fConsumedBefore = 0;  // bytes of earlier buffers
  int64_t fAt = 0;
  int64_t fLength = 0;
  bool fEnd = false;
  uint8_t fBuffer[kBufferSize];
};

// A header token of at most this many characters can be a number or a magic; longer runs are
// consumed but are neither.
constexpr size_t kMaxToken = 32;
// Comment text kept per file; more is consumed but dropped.
constexpr size_t kMaxCommentText = 1 << 20;

enum class TToken { End, Item, Comment };

// The next header token. Item: a run of letters and digits (the byte after it is consumed);
// `text` holds it, or "?" when it was longer than kMaxToken. Comment: the rest of the line
// after "#", trimmed, in `text` only while `keep` (bytes still allowed) is positive.
TToken ReadItem(TSource& source, std::string& text, int64_t keep);

// The decimal value of a token, or -1 when it is no number or does not fit 31 bits.
int64_t Number(const std::string& token);

// Writes through to the stream; the first short write or stream error sets the abort flag
// and says why. Later writes are still tried.
class TSink {
 public:
  TSink(TQVStream& stream, const TProgressRec& progress, const char* module)
      : fStream(stream), fProgress(progress), fModule(module) {}
  void Write(const void* data, int64_t count);
  void Write(const std::string& text) { Write(text.data(), static_cast<int64_t>(text.size())); }
  bool Failed() const { return fFailed; }

 private:
  TQVStream& fStream;
  const TProgressRec& fProgress;
  const char* fModule;
  bool fFailed = false;
};

}  // namespace pnm
}  // namespace quarvel
