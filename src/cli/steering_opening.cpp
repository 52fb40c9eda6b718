/*
 * Opens the steering of --control for a run. When --control-token is given, the token is read from
 * its file first, and a file that cannot be read ends the run with a usage status before any
 * binding is tried.
 */
#include <fstream>

#include "cli/image_command_runner.h"
#include "control/control_steering.h"

namespace kpx::cli {
namespace {

// The token of --control-token: the file's first line, which must hold something.
std::optional<std::string> ReadControlToken(const std::filesystem::path& file, std::string& error) {
  std::ifstream stream(file);
  std::string token;
  if (!stream || !std::getline(stream, token)) {
    error = "option --control-token: cannot read '" + file.string() + "'";
    return std::nullopt;
  }
  // A file saved with CRLF line ends leaves '\r' at the end of the line; it is dropped before the
  // empty check, so a first line of only "\r" counts as empty.
  if (!token.empty() && token.back() == '\r') token.pop_back();
  if (token.empty()) {
    error = "option --control-token: '" + file.string() + "' holds no token on its first line";
    return std::nullopt;
  }
  return token;
}

}  // namespace

int OpenSteering(const Options& options, const std::optional<std::string>& pseudoTerminal,
                 std::unique_ptr<op::LineSteering>& steering, std::string& error) {
  // Without --control nothing is opened, and steering is left as it was.
  if (!options.control) return kExitDone;
  control::ControlAccess access{*options.control, std::nullopt};
  if (options.controlToken) {
    access.token = ReadControlToken(*options.controlToken, error);
    if (!access.token) return kExitUsage;
  }
  steering = control::ControlSteering::Bind(access, pseudoTerminal, error);
  // A null steering from Bind counts as an unusable port.
  return steering ? kExitDone : kExitPortUnusable;
}

}  // namespace kpx::cli
