// Writing a named file so that no failure loses what it held: the new content goes into a file
// beside the target, which takes the target's place by rename only once it is whole on disk.
// Every write of the engine and its tools to a file that may exist goes through here.
#pragma once
#include <functional>
#include <memory>
#include <string>

#include "platform/stream.h"

namespace quarvel {

class TQVSafeReplace {
 public:
  // Follows a symbolic link to the file it names (the link stays), refuses folders, FIFOs and
  // devices, and creates the new file (owner-only) in the target's folder. Raises
  // EQVFCreateError with the reason. Leftovers of saves of the same target that were killed
  // are removed here.
  explicit TQVSafeReplace(const std::string& target);
  // Discards the new file unless Commit succeeded.
  ~TQVSafeReplace();
  TQVSafeReplace(const TQVSafeReplace&) = delete;
  TQVSafeReplace& operator=(const TQVSafeReplace&) = delete;

  // The new file: reads, writes and seeks like any file stream.
  TQVStream& Stream();
  // The file that is replaced: the target with its links followed.
  const std::string& Target() const { return fTarget; }
  // Syncs the new file, gives it the target's permission bits (a new target: 0666 less the
  // umask) and renames it over the target, then syncs the folder. Raises EQVWriteError with
  // the reason (also when an earlier write to Stream() failed, even if the writer missed
  // it); the target is then as it was.
  void Commit();
  // Removes the new file; the target is untouched.
  void Discard();
  // Why a write to Stream() failed ("No space left on device at byte 4096"), or empty.
  std::string WriteFailure() const;

 private:
  class TFileStream;
  void CleanLeftovers();
  void Fail(const std::string& what, int err);
  std::string fTarget;
  std::string fFolder;
  std::string fBaseName;
  int fFolderFd = -1;
  bool fExists = false;
  unsigned fMode = 0;
  unsigned fUid = 0;
  unsigned fGid = 0;
  bool fUnnamed = false;  // created without a name; it gets one only at Commit
  std::string fTempName;  // the new file's name in the folder once it has one
  std::unique_ptr<TFileStream> fStream;
  bool fDone = false;
};

// Runs `write` into a new file beside `fileName` and replaces the file when `write` answers
// true. Never raises: any exception of `write` or of the file system is a false result, with
// its text in `error` when given; the file is then as it was.
bool QVSafeWriteFile(const std::string& fileName, const std::function<bool(TQVStream&)>& write,
                     std::string* error = nullptr);

// Whether the name has the form of a new file left by a killed save (for tests and tools).
bool QVIsSafeReplaceLeftover(const std::string& baseName);

}  // namespace quarvel
