// The buffered reader against a plain model (sizes, relative flag, start and a call
// sequence come from the input), a reader whose source shrinks under it, and the string
// search with a stop position beyond the end.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "io/buffered_model.h"
#include "io/probe_stream.h"
#include "io/streams.h"

using namespace quarvel;

namespace {

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

// Every byte handed out must be the source's byte at that position: a window that was
// loaded short must not show what an earlier load left in the buffer.
void ShrinkingSource(const uint8_t* in, size_t n) {
  if (n < 3) return;
  std::vector<uint8_t> original(200);
  for (size_t i = 0; i < original.size(); ++i) original[i] = static_cast<uint8_t>(i * 13 + 1);
  test::ProbeStream under(original);
  TQVBufferedReadStream s(under, in[0] % 48 + 1, false);
  const size_t shrinkAt = in[1] % (n - 2);
  uint8_t buf[64];
  for (size_t i = 2; i < n; ++i) {
    if (i - 2 == shrinkAt) under.Shrink(in[i]);
    if (in[i] & 1) s.Seek(in[i] % 220, soBeginning);
    const int64_t at = s.Position();
    const int64_t got = s.Read(buf, in[i] % 64);
    for (int64_t k = 0; k < got; ++k)
      if (buf[k] != original[static_cast<size_t>(at + k)]) Fail("stale byte at " + std::to_string(at + k));
  }
}

void FindBeyondTheEnd(const uint8_t* in, size_t n) {
  if (n < 2) return;
  const size_t needleLen = in[0] % 4 + 1;
  if (n < 1 + needleLen) return;
  const std::string needle(reinterpret_cast<const char*>(in + 1), needleLen);
  const std::vector<uint8_t> text(in + 1 + needleLen, in + n);
  // The documented search: a failed byte is not retried as a first byte.
  int64_t expected = -1;
  for (size_t p = 0; p < text.size();) {
    size_t i = 0;
    while (p + i < text.size() && text[p + i] == static_cast<uint8_t>(needle[i]) && ++i < needle.size()) {
    }
    if (i == needle.size()) {
      expected = static_cast<int64_t>(p);
      break;
    }
    p += i + 1;
  }
  test::ProbeStream under(text);
  TQVBufferedReadStream s(under, 7, false);
  const int64_t found = QVStreamFindString(s, needle, INT64_MAX);
  if (found != expected) Fail("search gave " + std::to_string(found) + ", expected " + std::to_string(expected));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string diff = test::RunBufferedDifferential(data, size);
  if (!diff.empty()) Fail(diff);
  ShrinkingSource(data, size);
  FindBeyondTheEnd(data, size);
  return 0;
}
