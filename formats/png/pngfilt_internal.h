// The library layer shared by the PNG reader and writer: the error record libpng's callbacks
// fill, the guard every library call runs in, and the text conversions.
#pragma once
#include <png.h>

#include <csetjmp>
#include <cstddef>
#include <string>

namespace quarvel {

class TQVStream;
struct TProgressRec;

namespace pngfilt {

// Reached through libpng's error and I/O pointers. Plain data only: libpng longjmps across
// the frames that use it.
struct TLibState {
  TQVStream* Stream = nullptr;
  const TProgressRec* Progress = nullptr;
  bool Failed = false;       // the last guarded call raised a library error
  bool WriteFailed = false;  // a short or failed write (the abort flag is set)
  char Message[320] = {};    // libpng's message, or the stream's
  // The largest single block libpng may allocate: this libpng build allocates an ancillary
  // chunk's claimed length (up to 2 GB) before reading it. Raised for the row buffers once
  // the header has passed the size gate.
  size_t AllocLimit = size_t{16} << 20;
  char Refused[160] = {};  // the first block refused, said with its numbers
};

// The callbacks: the error callback never returns (it longjmps into the guard); the read
// callback raises a library error when the stream comes short or throws; the write callback
// sets the abort flag on a short write.
[[noreturn]] void ErrorCallback(png_structp png, png_const_charp message);
void WarningCallback(png_structp png, png_const_charp message);
void ReadCallback(png_structp png, png_bytep data, size_t length);
void WriteCallback(png_structp png, png_bytep data, size_t length);
void FlushCallback(png_structp png);
// libpng's allocator: plain malloc, refusing blocks above the state's AllocLimit.
png_voidp MallocCallback(png_structp png, png_alloc_size_t size);
void FreeCallback(png_structp png, png_voidp block);

// Runs one library call; false when libpng raised an error (the message is in the state).
// setjmp needs a frame that outlives the call and whose locals need no destructor: `call`
// is a plain function pointer with a context pointer.
[[gnu::noinline]] bool Guarded(png_structp png, void (*call)(png_structp, void*), void* context);

// Runs a capture-less-friendly lambda through Guarded. The lambda must hold only trivially
// destructible state; nothing it creates may need a destructor if libpng jumps out.
template <class F>
bool Guard(png_structp png, F& f) {
  return Guarded(png, [](png_structp, void* c) { (*static_cast<F*>(c))(); }, &f);
}

}  // namespace pngfilt
}  // namespace quarvel
