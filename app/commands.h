// The window's three commands, free of any toolkit: the file chooser and the message boxes
// come in as functions, so the commands run the same under a test as behind the buttons.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace quarvel {

class TQuarvelMView;
class TQVMultiImageIO;
class TQVMemoryStream;

// Asks for one file, starting in startDir; nothing when the user cancelled.
using TQVFileChooser = std::function<std::optional<std::string>(const std::string& startDir)>;

// The message boxes: an information box with one OK button, and an error box.
struct TQVNotifier {
  std::function<void(const std::string& text)> Info;
  std::function<void(const std::string& text)> Error;
};

// Loads every image of a file into the grid through its multi-image controller; false
// when the load failed. Stands for the controller's LoadFromFile until the controller
// offers it itself.
using TQVMultiLoadFromFile =
    std::function<bool(TQVMultiImageIO& mio, const std::string& fileName, bool checkUnknown)>;

class TQVShellCommands {
 public:
  // executableDir ends in a path separator; the chooser starts there on every Load.
  TQVShellCommands(TQuarvelMView& grid, std::string executableDir, TQVFileChooser chooser, TQVNotifier notifier);

  // Each command runs to its end, then reports in one box: its "... ok" message on
  // success, else one error box. Nothing escapes: an exception ends the command and its
  // text goes to the error box.
  void Load();
  void Stream();
  void Clear();

  void SetChooser(TQVFileChooser chooser) { fChooser = std::move(chooser); }
  void SetNotifier(TQVNotifier notifier) { fNotifier = std::move(notifier); }
  void SetLoadFromFile(TQVMultiLoadFromFile load) { fLoadFromFile = std::move(load); }
  // Told true when a command starts its work and false before it reports.
  void SetOnBusy(std::function<void(bool busy)> onBusy) { fOnBusy = std::move(onBusy); }
  // Sees the encoded bytes of image idx before the stream is emptied.
  void SetOnImageStreamed(std::function<void(int32_t idx, TQVMemoryStream& stream)> e) {
    fOnImageStreamed = std::move(e);
  }
  const std::string& ExecutableDir() const { return fExecutableDir; }

 private:
  // Runs body; its answer is the failure text, empty on success.
  void Run(const std::function<std::string()>& body, const char* okText);
  std::string DoLoad();
  std::string DoStream();
  std::string DoClear();

  TQuarvelMView& fGrid;
  std::string fExecutableDir;
  TQVFileChooser fChooser;
  TQVNotifier fNotifier;
  TQVMultiLoadFromFile fLoadFromFile;
  std::function<void(bool)> fOnBusy;
  std::function<void(int32_t, TQVMemoryStream&)> fOnImageStreamed;
};

}  // namespace quarvel
