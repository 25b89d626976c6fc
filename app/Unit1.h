// The main window: the thumbnail grid, the hint and the three command buttons. The
// commands themselves live in TQVShellCommands; the window lays out, wires and shows.
#pragma once
#include <QMessageBox>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/commands.h"
#include "app/thumbnail_view.h"

class QLabel;
class QProgressDialog;
class QPushButton;

namespace quarvel {

// The open-picture dialog: a modal chooser of one file among the engine's picture formats.
class TQVOpenPictureDialog {
 public:
  explicit TQVOpenPictureDialog(QWidget* owner) : fOwner(owner) {}
  // "All pictures", one entry per format a load can read today, then "All files". An
  // extension is offered when the format a load takes from it has a working reader.
  static QString Filter();
  // The chosen name as the file system's bytes, or nothing on cancel.
  std::optional<std::string> Execute(const std::string& initialDir);

 private:
  QWidget* fOwner;
};

class TForm1 : public QWidget {
  Q_OBJECT
 public:
  static constexpr int32_t kClientWidth = 816;
  static constexpr int32_t kClientHeight = 591;

  explicit TForm1(QWidget* parent = nullptr);
  ~TForm1() override;

  // The controls, in the layout's order; the widgets are the form's children and go
  // with it.
  QPushButton* btnLoad = nullptr;
  QPushButton* btnClear = nullptr;
  QPushButton* btnToStream = nullptr;
  std::unique_ptr<TQVOpenPictureDialog> OpenPictureDialog1;
  TQVThumbnailView* imvSource = nullptr;
  QLabel* Label2 = nullptr;

  TQVShellCommands& Commands() { return *fCommands; }
  // The progress dialog while Load or Stream runs, else nullptr.
  QProgressDialog* ProgressDialog() const { return fProgress; }
  bool Busy() const { return fBusy; }

  void btnLoadClick();
  void btnToStreamClick();
  void btnClearClick();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  // Not while a command runs: the command still works on the grid.
  void closeEvent(QCloseEvent* event) override;

 private:
  // Left/top/bottom anchors without a layout manager: the grid grows with the height, the
  // buttons keep their distance to the bottom edge, and so does the hint between them.
  void PlaceControls(int32_t clientHeight);
  void SetBusy(bool busy);
  void BeginProgress(const std::string& text);
  bool StepProgress(const std::string& text, int32_t done, int32_t total);
  void EndProgress();
  void ShowInfo(const QString& text);
  // Qt must never see an exception leave a slot; whatever the commands let through ends
  // here in an error box.
  void Guarded(const std::function<void()>& command);
  void ShowError(const QString& text);

  std::unique_ptr<TQVShellCommands> fCommands;
  QProgressDialog* fProgress = nullptr;  // a child of the form while it exists
  bool fBusy = false;
};

// A message box at least as wide as its title needs, so the title is never cut to "...".
void QVShowMessageBox(QWidget* owner, QMessageBox::Icon icon, const QString& title, const QString& text);

// The main window while the program runs.
extern TForm1* Form1;

}  // namespace quarvel
