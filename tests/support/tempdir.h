// A private temporary folder for one test, removed with its content afterwards.
#pragma once
#include <string>
#include <vector>

namespace quarvel::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return fPath; }
  std::string file(const std::string& name) const { return fPath + "/" + name; }
  std::vector<std::string> entries() const;

 private:
  std::string fPath;
};

// Sets QVGlobalSettings().DefTempPath (and other storage settings) for one scope.
class ScopedStorageSettings {
 public:
  ScopedStorageSettings();
  ~ScopedStorageSettings();

 private:
  std::string fTempPath;
  long long fMinFileSize;
  bool fAutoLocate, fAutoFragment;
  long long fAllocLimit;
};

// Runs a shell command and returns its exit status.
int RunCommand(const std::string& command);
// Whether an external program is on PATH (interop tests skip when it is missing).
bool HaveProgram(const std::string& program);
// Runs a shell command and returns what it wrote to its standard output.
std::string CaptureOutput(const std::string& command);

}  // namespace quarvel::test

namespace quarvel::test {
// folder + "/" + descriptor + "-" + 8 upper-case hex digits + ".tmp"
bool IsTempName(const std::string& name, const std::string& folder, const std::string& descriptor);
}  // namespace quarvel::test
