#pragma once

namespace kpx::client {

// kpxctl's command line: its options, its commands and what each prints; the exit status.
int RunKpxctl(int argc, char* argv[]);

}  // namespace kpx::client
