#include "cli/service_notice.h"

namespace kpx::cli {

// Windows services speak to their manager through an API of their own, which a console program
// run by a user has no part in.
void NotifyServiceManager(const std::string&) {}

std::optional<std::chrono::microseconds> ServiceWatchdogTimeout() { return std::nullopt; }

}  // namespace kpx::cli
