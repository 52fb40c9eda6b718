#pragma once

// The exit statuses of kpx-emulator, whichever way it runs (window, headless or image command),
// and of kpxctl, which means the same by those it shares: done, failed, port, usage.
namespace kpx::op {

inline constexpr int kExitDone = 0;
// The command failed or warned, the message says which.
inline constexpr int kExitCommandFailed = 1;
// The port cannot be opened or was lost (with --no-reconnect), or the pseudo-terminal or its link
// cannot be made.
inline constexpr int kExitPortUnusable = 2;
inline constexpr int kExitImagesUnusable = 3;
// A scenario's time limit came with an expectation still undecided.
inline constexpr int kExitTimeLimit = 4;
inline constexpr int kExitUsage = 64;

}  // namespace kpx::op
