/*
 * Reads stream bytes through a fixed buffer, splits PNM-style headers into tokens and comments,
 * and reports write failures. TSource can cap how many bytes it reads. When it is destroyed it
 * seeks the stream back to its start plus the bytes consumed, so bytes read ahead into the buffer
 * but never used are returned to the stream. ReadItem pulls bytes from a TSource, and Number turns
 * the items it returns into values. TSink reports only the first write that falls short.
 */
#include <algorithm>
#include <cstring>

#include "formats/pnm/pnmfilt_internal.h"
#include "platform/errors.h"
#include "platform/stream.h"

namespace quarvel::pnm {

// A negative fSize means the size is unknown, and a negative fLimit means there is no cap.
TSource::TSource(TQVStream& stream, int64_t limit) : fStream(stream), fLimit(limit) {
  fStart = stream.Position();
  fSize = stream.Size();
}

TSource::~TSource() {
  try {
    // A destructor must not throw, so a failed seek is swallowed.
    fStream.Seek(fStart + Consumed(), soBeginning);
  } catch (...) {
  }
}

int64_t TSource::Left() const {
  if (fSize < 0) return -1;
  // Clamped at 0 for a stream shorter than the bytes already consumed.
  return std::max<int64_t>(fSize - fStart - Consumed(), 0);
}

bool TSource::Fill() {
  // Once the end is reached, no further read is tried.
  if (fEnd) return false;
  fConsumedBefore += fLength;
  fAt = fLength = 0;
  int64_t want = kBufferSize;
  // For example, a limit of 100 with 96 bytes consumed asks for 4 bytes; at 0 nothing is read and
  // the end is set.
  if (fLimit >= 0) want = std::min(want, fLimit - fConsumedBefore);
  // A negative read result counts as 0 bytes and ends the data.
  if (want > 0) fLength = std::max<int64_t>(fStream.Read(fBuffer, want), 0);
  if (fLength == 0) fEnd = true;
  return fLength > 0;
}

int64_t TSource::ReadBlock(uint8_t* out, int64_t count) {
  int64_t done = 0;
  while (done < count) {
    if (fAt == fLength && !Fill()) break;
    const int64_t n = std::min(count - done, fLength - fAt);
    std::memcpy(out + done, fBuffer + fAt, static_cast<size_t>(n));
    fAt += n;
    done += n;
  }
  return done;
}

namespace {

bool IsAlnum(uint8_t b) { return (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z'); }
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

}  // namespace

TToken ReadItem(TSource& source, std::string& text, int64_t keep) {
  text.clear();
  uint8_t b = 0;
  do {
    // Whitespace and punctuation before a token are skipped.
    if (!source.Next(b)) return TToken::End;
  } while (!IsAlnum(b) && b != '#');
  if (b == '#') {
    // The CR or LF that ends a comment is consumed; text past `keep` bytes is consumed but
    // dropped.
    while (source.Next(b) && b != '\n' && b != '\r')
      if (static_cast<int64_t>(text.size()) < keep) text.push_back(static_cast<char>(b));
    size_t first = 0, last = text.size();
    while (first < last && IsBlank(text[first])) ++first;
    while (last > first && IsBlank(text[last - 1])) --last;
    // The tail is erased first so that `first` still indexes the same character.
    text.erase(last);
    text.erase(0, first);
    return TToken::Comment;
  }
  bool tooLong = false;
  text.push_back(static_cast<char>(b));
  // The byte that ends the token is consumed as well.
  while (source.Next(b) && IsAlnum(b)) {
    if (text.size() < kMaxToken) text.push_back(static_cast<char>(b));
    else tooLong = true;
  }
  // An overlong token becomes "?", which Number rejects.
  if (tooLong) text.assign(1, '?');
  return TToken::Item;
}

int64_t Number(const std::string& token) {
  if (token.empty()) return -1;
  int64_t v = 0;
  for (char c : token) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
    // Checked after each digit, so v never passes INT32_MAX*10+9; "2147483648" gives -1.
    if (v > INT32_MAX) return -1;
  }
  return v;
}

void TSink::Write(const void* data, int64_t count) {
  if (count <= 0) return;
  std::string why;
  // A later short write after the first failure is not reported again.
  if (QVWriteChecked(fStream, data, count, why) == count || fFailed) return;
  fFailed = true;
  fProgress.Fail(fModule, "%s", why.c_str());
}

}  // namespace quarvel::pnm
