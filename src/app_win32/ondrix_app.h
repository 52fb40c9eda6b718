#pragma once

#include <string>

#include "operator/window_options.h"

namespace kpx::app {

// The application: registers the common controls, runs the main dialog once and ends when it
// ends. Returns the exit status.
class COndrixApp {
 public:
  int Run(op::WindowOptions options);
};

// A start that fails before the window opens: told on standard error for a console, and in a box
// for an operator who started the program without one.
void ShowStartFailure(const std::string& text);

}  // namespace kpx::app
