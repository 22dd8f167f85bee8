// The application object: sets up Qt, opens the main window and runs until it is closed.
#pragma once

namespace tavrin {

class CTavrinApp {
 public:
  // Runs the window; returns the process exit code (0, or 2 for a bad option or script).
  int InitInstance(int argc, char** argv);
  int ExitInstance() { return 0; }
};

}  // namespace tavrin
