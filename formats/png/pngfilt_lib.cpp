// The library layer of the PNG codec: callbacks over our streams and the guard every libpng
// call runs in. No C++ exception crosses libpng: the stream callbacks catch ours and turn
// them into library errors, and library errors longjmp into Guarded.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "formats/png/pngfilt_internal.h"
#include "platform/progress.h"
#include "platform/stream.h"

namespace quarvel::pngfilt {

namespace {

// The error pointer is the same TLibState the reader also registers as the I/O and memory pointer.
TLibState* StateOf(png_structp png) { return static_cast<TLibState*>(png_get_error_ptr(png)); }

void KeepMessage(TLibState& state, const char* message) {
  // ReadCallback passes state->Message itself to png_error. Copying a buffer onto itself with
  // snprintf would be undefined, so that case is skipped.
  if (message == state.Message) return;
  std::snprintf(state.Message, sizeof(state.Message), "%s", message ? message : "unknown library error");
}

// False with the state's message set when fewer than `length` bytes came or the stream threw.
bool ReadInto(TLibState& state, png_bytep data, size_t length) {
  int64_t got = 0;
  int64_t at = -1;
  // Stream exceptions are caught here so none unwinds through libpng's C frames.
  try {
    at = state.Stream->Position();
    got = state.Stream->Read(data, static_cast<int64_t>(length));
  } catch (const std::exception& e) {
    std::snprintf(state.Message, sizeof(state.Message), "reading the stream failed: %s", e.what());
    return false;
  } catch (...) {
    std::snprintf(state.Message, sizeof(state.Message), "reading the stream failed");
    return false;
  }
  if (got == static_cast<int64_t>(length)) return true;
  // Starting at byte 100 with 8 asked for and 3 read, this reports that the data ends at byte 103,
  // 5 bytes short.
  std::snprintf(state.Message, sizeof(state.Message), "the data ends at byte %lld, %lld bytes short of the %zu asked for",
                static_cast<long long>(at + (got > 0 ? got : 0)),
                static_cast<long long>(static_cast<int64_t>(length) - (got > 0 ? got : 0)), length);
  return false;
}

}  // namespace

void ErrorCallback(png_structp png, png_const_charp message) {
  if (TLibState* state = StateOf(png)) {
    KeepMessage(*state, message);
    state->Failed = true;
  }
  // This jumps back to the setjmp in Guarded, which then returns false.
  png_longjmp(png, 1);
}

void WarningCallback(png_structp png, png_const_charp message) {
  TLibState* state = StateOf(png);
  if (!state || !state->Progress || !message) return;
  // Any exception from the warning sink is swallowed, because it must not cross libpng.
  try {
    state->Progress->Warn(std::string("PNG: ") + message);
  } catch (...) {
  }
}

void ReadCallback(png_structp png, png_bytep data, size_t length) {
  TLibState* state = static_cast<TLibState*>(png_get_io_ptr(png));
  // A short or failed read becomes a library error carrying the state's own message.
  if (!ReadInto(*state, data, length)) png_error(png, state->Message);
}

void WriteCallback(png_structp png, png_bytep data, size_t length) {
  TLibState* state = static_cast<TLibState*>(png_get_io_ptr(png));
  // Write failures never raise a library error, so libpng keeps going. Blocks after the first
  // failure are dropped, and only WriteFailed and the abort flag record it.
  if (state->WriteFailed) return;
  // The exception's text is copied: the exception is gone after its handler.
  char whyText[200] = {};
  const char* why = nullptr;
  int64_t wrote = 0;
  try {
    wrote = state->Stream->Write(data, static_cast<int64_t>(length));
  } catch (const std::exception& e) {
    std::snprintf(whyText, sizeof(whyText), "%s", e.what());
    why = whyText;
  } catch (...) {
    why = "stream error";
  }
  if (why || wrote != static_cast<int64_t>(length)) {
    state->WriteFailed = true;
    if (state->Progress) {
      try {
        if (why) state->Progress->Fail("PNG", "writing %zu bytes failed: %s", length, why);
        else state->Progress->Fail("PNG", "short write: %lld of %zu bytes", static_cast<long long>(wrote), length);
      } catch (...) {
        // If reporting the failure throws, the abort flag is still set.
        state->Progress->Abort();
      }
    }
  }
}

void FlushCallback(png_structp) {}

// The state is the memory pointer the reader registers. Only the first refused block is described;
// later refusals keep that text.
png_voidp MallocCallback(png_structp png, png_alloc_size_t size) {
  TLibState* state = static_cast<TLibState*>(png_get_mem_ptr(png));
  if (state && size > state->AllocLimit) {
    if (!state->Refused[0])
      std::snprintf(state->Refused, sizeof(state->Refused), "a block of %zu bytes was asked for; the limit is %zu",
                    static_cast<size_t>(size), state->AllocLimit);
    return nullptr;
  }
  return std::malloc(size);
}

void FreeCallback(png_structp, png_voidp block) { std::free(block); }

bool Guarded(png_structp png, void (*call)(png_structp, void*), void* context) {
  // A nonzero setjmp result means ErrorCallback jumped back here from inside `call`.
  if (setjmp(png_jmpbuf(png))) return false;
  call(png, context);
  return true;
}

}  // namespace quarvel::pngfilt
