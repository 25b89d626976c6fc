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

// The progress dialog of a running command. Begin comes before the work, Step after each
// page or image with the count so far (total 0 while unknown) and answers true once the
// user asked to cancel; End comes before the command reports. Any of them may be unset.
struct TQVProgressView {
  std::function<void(const std::string& text)> Begin;
  std::function<bool(const std::string& text, int32_t done, int32_t total)> Step;
  std::function<void()> End;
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
  // success (a load that tolerated damage lists it below), what was done when the user
  // cancelled, else one error box with the engine's reason. Nothing escapes: an exception
  // ends the command and its text goes to the error box.
  void Load();
  void Stream();
  void Clear();

  void SetChooser(TQVFileChooser chooser) { fChooser = std::move(chooser); }
  void SetNotifier(TQVNotifier notifier) { fNotifier = std::move(notifier); }
  void SetLoadFromFile(TQVMultiLoadFromFile load) { fLoadFromFile = std::move(load); }
  // Told true when a command starts its work and false before it reports.
  void SetOnBusy(std::function<void(bool busy)> onBusy) { fOnBusy = std::move(onBusy); }
  void SetProgressView(TQVProgressView view) { fProgressView = std::move(view); }
  const TQVProgressView& ProgressView() const { return fProgressView; }
  // Sees the encoded bytes of image idx before the stream is emptied.
  void SetOnImageStreamed(std::function<void(int32_t idx, TQVMemoryStream& stream)> e) {
    fOnImageStreamed = std::move(e);
  }
  const std::string& ExecutableDir() const { return fExecutableDir; }

 private:
  // What a command's work ended in: its "... ok" text when `text` is empty, else `text`,
  // in an error box when `error`.
  struct TOutcome {
    bool error = false;
    std::string text;
  };
  class TLoadProgress;
  void Run(const std::function<TOutcome()>& body, const char* okText);
  TOutcome DoLoad();
  TOutcome DoStream();
  TOutcome DoClear();

  TQuarvelMView& fGrid;
  std::string fExecutableDir;
  TQVFileChooser fChooser;
  TQVNotifier fNotifier;
  TQVMultiLoadFromFile fLoadFromFile;
  std::function<void(bool)> fOnBusy;
  TQVProgressView fProgressView;
  std::function<void(int32_t, TQVMemoryStream&)> fOnImageStreamed;
};

}  // namespace quarvel
