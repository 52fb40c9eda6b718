#pragma once

#include "operator/window_options.h"

namespace kpx::app {

// The application: runs the main dialog once and ends when it ends. Returns the exit status.
class COndrixApp {
 public:
  int Run(int argc, char* argv[], op::WindowOptions options);
};

}  // namespace kpx::app
