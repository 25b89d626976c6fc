// Pieces the single-image controller's source files share; not for other units.
#pragma once
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "io/quarvel_io.h"
#include "io/registry.h"

namespace quarvel {

class TQVMemoryStream;

// Runs DoFinishWork on every way out of a frame. A handler that raises while an exception is
// already on its way is not allowed to end the process.
class TQuarvelIO::TFinishGuard {
 public:
  explicit TFinishGuard(TQuarvelIO& io) : fIO(io), fExceptions(std::uncaught_exceptions()) {}
  ~TFinishGuard() noexcept(false) {
    if (std::uncaught_exceptions() > fExceptions) {
      try {
        fIO.DoFinishWork();
      } catch (...) {
      }
    } else {
      fIO.DoFinishWork();
    }
  }
  TFinishGuard(const TFinishGuard&) = delete;
  TFinishGuard& operator=(const TFinishGuard&) = delete;

 private:
  TQuarvelIO& fIO;
  int fExceptions;
};

namespace qvio {

// How the controller reaches a format.
enum class TRoute : uint8_t {
  Tiff,     // the registry's TIFF page functions (loads only; TIFF saves are Codec saves with a
            // stream header)
  Jpeg,     // the registry's JPEG reader and writer
  Codec,    // a dedicated method whose function plugs into the registry
  General,  // the registry entry's functions (plug-ins and internal formats without a method)
  Absent,   // named in the dispatch but not built, or its codec is not registered: fails as
            // an unknown format does
};
TRoute LoadRoute(const TQVFileFormatInfo& info, bool fromFile);
// `info` is the entry the general path would use.
TRoute SaveRoute(TQVFileType type, const TQVFileFormatInfo* info);

// The codec functions plugged into an internal entry, or nullptr while only the
// placeholders are there.
TQVReadFunction CodecReader(TQVFileType type);
TQVWriteFunction CodecWriter(TQVFileType type);
// The same, with the failing placeholder in place of a missing function.
TQVReadFunction ReaderOf(TQVFileType type);
TQVWriteFunction WriterOf(TQVFileType type);
// The page functions of a multi-page format with every missing one a placeholder that
// fails (abort flag set, no page read or written, the file unchanged).
TQVPageFunctions PagesOf(TQVFileType type);
// The format's frame counter on a stream; 0 without one.
int32_t CountPages(TQVFileType type, TQVStream& stream);

// A name with an http, https or ftp scheme.
bool IsURL(const std::string& fileName);

// The stream header: tag, 0, little-endian length of the data that follows.
constexpr int64_t kStreamHeaderSize = 12;
void WriteStreamHeaderPlaceholder(TQVStream& stream);
// Fills in the header at `start` for the data written since and returns to the end.
void FinishStreamHeader(TQVStream& stream, int64_t start, const char* tag);
// Reads 12 bytes; true when they start with `tag`.
bool ReadStreamHeader(TQVStream& stream, const char* tag, uint32_t& length);
// Where the data of a header ends, limited to the stream's size (the length is the file's word).
int64_t StreamHeaderEnd(TQVStream& stream, int64_t dataStart, uint32_t length);

// A qv24RGB copy of `source` (alpha included); nullptr when it cannot be allocated.
std::unique_ptr<TQVBitmap> ConvertedCopy24(TQVBitmap& source);
// What a writer that needs qv24RGB or qv1g is given: the target itself, or a converted copy,
// so the caller's bitmap leaves every save as it came. nullptr (abort set) when the copy
// cannot be allocated.
TQVBitmap* WritableRGB(TQVBitmap& target, std::unique_ptr<TQVBitmap>& copy, TProgressRec& progress);

// Creates or replaces the file with the encoded bytes through the safe-replace path; false
// with the reason in `why` when it could not, the file then being as it was.
bool WriteEncodedFile(const std::string& fileName, TQVMemoryStream& data, std::string* why);

// While alive, the calling thread's operations on `io` run synchronously.
class TForceSync {
 public:
  explicit TForceSync(const TQuarvelIO* io);
  ~TForceSync();
  TForceSync(const TForceSync&) = delete;
  TForceSync& operator=(const TForceSync&) = delete;

 private:
  const TQuarvelIO* fPrevious;
};

}  // namespace qvio
}  // namespace quarvel
