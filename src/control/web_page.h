#pragma once

#include <string_view>

namespace kpx::control {

// The control page served at "/": one HTML file with its styles and script, built into the program
// so that it needs nothing from elsewhere.
std::string_view WebPage();

}  // namespace kpx::control
