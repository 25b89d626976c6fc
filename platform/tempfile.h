// Temporary files: private (0600), never following a planted link, and unlinked as soon as
// they are open so nothing is left behind even when the process dies.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/stream.h"

namespace quarvel {

// Folder for temporary files: DefTempPath, else $TMPDIR, else /tmp; always ends with '/'.
std::string QVGetTempFolder();

// folder + descriptor + "-" + 8 upper-case hex digits + ".tmp" (a candidate; creation
// decides whether it is free).
std::string QVGetTempFileName(const std::string& descriptor, const std::string& folder);
std::string QVGetTempFileName2();

// The process-wide random source of the names (0..2147483646); tests inject their own.
// An empty function restores the default generator.
void QVSetTempNameGenerator(std::function<uint32_t()> generator);

// Read/write stream on a new temporary file. Space is reserved when it grows, so a full
// disk fails here rather than when rows are written back later.
class TQVTemporaryFileStream : public TQVHandleStream {
 public:
  // Creates exactly this name (exclusive); raises EQVInOutError "Unable to create " + name.
  explicit TQVTemporaryFileStream(const std::string& fileName);
  void SetSize(int64_t newSize) override;
  const std::string& FileName() const { return fFileName; }

  // Creates a fresh file from the descriptor in the folder, choosing a new name while the
  // chosen one is taken (bounded); raises EQVInOutError on failure.
  static std::unique_ptr<TQVTemporaryFileStream> CreateUnique(const std::string& descriptor,
                                                              const std::string& folder);

 private:
  struct Opened {
    int fd;
    int err;
  };
  static Opened OpenExclusive(const std::string& name);
  TQVTemporaryFileStream(int fd, std::string name) : TQVHandleStream(fd, true), fFileName(std::move(name)) {}
  std::string fFileName;
};

}  // namespace quarvel
