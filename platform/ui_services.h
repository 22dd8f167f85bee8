// The window services the controller needs, behind an interface so that tests answer file
// dialogs and message boxes from a script instead of blocking in a modal loop. The Qt
// implementation lives in platform/qt_ui_services.* and is compiled only into the window.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tavrin {

// Client-area rectangle in pixels: left, top, right, bottom; right and bottom exclusive.
struct Rect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  bool operator==(const Rect&) const = default;
};

struct FileDialogRequest {
  bool save = false;         // false: an Open dialog (the file must exist)
  std::string default_ext;   // "txt", "spa", ...; added when the user types none
  std::string initial_name;  // "*.txt"
  std::string filter;        // "Description (*.x)|*.x|All Files (*.*)|*.*||"
  bool operator==(const FileDialogRequest&) const = default;
};

class UiServices {
 public:
  virtual ~UiServices() = default;

  // Modal boxes; window thread only. A message box tells of an error or a refusal (warning
  // icon); `detail` is a second, smaller line (the file, the reason), empty for none. A
  // question has the question icon.
  virtual void MessageBox(const std::string& text, const std::string& detail) = 0;
  virtual bool AskYesNo(const std::string& text) = 0;
  // The chosen path, or nothing when the user cancels. The dialog opens in `folder` (empty:
  // the platform's choice). Window thread only.
  virtual std::optional<std::string> FileDialog(const FileDialogRequest& request,
                                                const std::string& folder) = 0;

  // A repeating timer whose ticks arrive on the window thread as OnTimer(id). Callable from
  // any thread.
  virtual void SetTimer(int id, int period_ms) = 0;
  virtual void KillTimer(int id) = 0;

  // Marks a part of the client area (nothing = all of it) for repainting; UpdateWindow()
  // paints what is marked before it returns. Window thread only.
  virtual void Invalidate(std::optional<Rect> rect, bool erase) = 0;
  virtual void UpdateWindow() = 0;

  // Menu check mark of a command.
  virtual void CheckMenuItem(int command_id, bool checked) = 0;

  // Runs `task` on the window thread, later; callable from any thread, never blocks. Tasks
  // posted after the window is gone are dropped.
  virtual void PostToWindow(std::function<void()> task) = 0;

  // Milliseconds since an arbitrary origin, wrapping at 2^32.
  virtual std::uint32_t TickCount() = 0;

  // Shows the About box modally.
  virtual void ShowAbout() = 0;

  // A busy pointer over the window while work without a progress display runs (a load);
  // the window stays usable.
  virtual void SetBusy(bool busy) = 0;
  // Closes the window as its close box would, once the current event is handled.
  virtual void CloseWindow() = 0;
};

}  // namespace tavrin
