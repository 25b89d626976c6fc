/*
 * Implements the test helpers: a private folder made with mkdtemp under TMPDIR or /tmp and removed
 * with all its content on destruction, a scope that saves the global storage settings and
 * allocation limit and writes them back, shell runners built on system and popen, and a checker
 * for the temporary-file name pattern.
 */
#include "support/tempdir.h"

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "platform/memory.h"
#include "platform/settings.h"

namespace quarvel::test {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qvtest-XXXXXX";
  // mkdtemp replaces the XXXXXX in place, which is why the string's own buffer is passed.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  fPath = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::filesystem::remove_all(fPath, ec);
}

std::vector<std::string> TempDir::entries() const {
  std::vector<std::string> out;
  for (auto& e : std::filesystem::directory_iterator(fPath)) out.push_back(e.path().filename().string());
  return out;
}

ScopedStorageSettings::ScopedStorageSettings() {
  auto& s = QVGlobalSettings();
  fTempPath = s.DefTempPath;
  fMinFileSize = s.DefMinFileSize;
  fAutoLocate = s.AutoLocateOnDisk;
  fAutoFragment = s.AutoFragmentBitmap;
  fAllocLimit = QVAllocationLimit();
}

ScopedStorageSettings::~ScopedStorageSettings() {
  auto& s = QVGlobalSettings();
  s.DefTempPath = fTempPath;
  s.DefMinFileSize = fMinFileSize;
  s.AutoLocateOnDisk = fAutoLocate;
  s.AutoFragmentBitmap = fAutoFragment;
  QVSetAllocationLimit(fAllocLimit);
}

int RunCommand(const std::string& command) {
  const int r = std::system(command.c_str());
  if (r == -1) return -1;
  // A command that does not exit normally, such as one killed by a signal, is reported as 128.
  return WIFEXITED(r) ? WEXITSTATUS(r) : 128;
}

bool HaveProgram(const std::string& program) {
  return RunCommand("command -v " + program + " >/dev/null 2>&1") == 0;
}

std::string CaptureOutput(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

}  // namespace quarvel::test

namespace quarvel::test {
bool IsTempName(const std::string& name, const std::string& folder, const std::string& descriptor) {
  const std::string prefix = folder + "/" + descriptor + "-";
  // The 12 characters after the prefix are 8 hex digits and ".tmp"; for example, the prefix
  // "/d/IMG-" has 7 characters, so a match has 19.
  if (name.size() != prefix.size() + 12 || name.compare(0, prefix.size(), prefix) != 0) return false;
  for (size_t i = prefix.size(); i < prefix.size() + 8; ++i)
    if (!std::isdigit(static_cast<unsigned char>(name[i])) && (name[i] < 'A' || name[i] > 'F')) return false;
  return name.compare(prefix.size() + 8, 4, ".tmp") == 0;
}
}  // namespace quarvel::test
