// The Win32 window's event log at a million lines: the memory that the lines add to the process,
// and the UI time of one more batch of 1,000 lines (appended, the list's count set, scrolled to the
// newest, painted).
//   wine log_view_bench_win32.exe [--lines N]      (on an X display: Xvfb will do)
#include <windows.h>
// The common controls and the process information need the base types above.
#include <commctrl.h>
#include <psapi.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app_win32/ondrix_dlg.h"
#include "log_lines.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

double ResidentMegabytes() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  ::GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof counters);
  return static_cast<double>(counters.WorkingSetSize) / (1024.0 * 1024.0);
}

void RunMessages() {
  MSG message;
  while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
}

double AppendBatchMs(kpx::app::COndrixDlg& dialog, int first) {
  const auto batch = kpx::bench::Batch(first, 1'000);
  const auto start = Clock::now();
  dialog.EventLog().AddItems(batch);
  ::UpdateWindow(dialog.EventLog().Window());
  RunMessages();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char* argv[]) {
  int total = 1'000'000;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--lines") == 0) total = std::atoi(argv[i + 1]);
  }
  INITCOMMONCONTROLSEX controls{sizeof controls, ICC_WIN95_CLASSES};
  ::InitCommonControlsEx(&controls);
  kpx::test::TempDir images;
  kpx::app::WindowHooks hooks = kpx::app::WindowHooks::Defaults();
  hooks.listPorts = [](kpx::serial::PortList& list) { list.clear(); };
  kpx::app::COndrixDlg dialog(images.path, std::move(hooks));
  if (dialog.Create() == nullptr) {
    std::fprintf(stderr, "the dialog cannot be created (no display?)\n");
    return 1;
  }
  RunMessages();

  const double before = ResidentMegabytes();
  double firstBatch = 0;
  for (int added = 0; added < total; added += 1'000) {
    const double ms = AppendBatchMs(dialog, added);
    if (added == 0) firstBatch = ms;
  }
  const double after = ResidentMegabytes();

  // Drawn, and with the window minimised: what the list's drawing costs apart from the rest.
  constexpr int kSamples = 20;
  struct Sample {
    double mean;
    double worst;
  };
  int next = total;
  const auto Measure = [&] {
    Sample sample{0, 0};
    for (int i = 0; i < kSamples; ++i, next += 1'000) {
      const double ms = AppendBatchMs(dialog, next);
      sample.worst = std::max(sample.worst, ms);
      sample.mean += ms / kSamples;
    }
    return sample;
  };
  const Sample drawn = Measure();
  ::ShowWindow(dialog.Window(), SW_MINIMIZE);
  RunMessages();
  const Sample minimised = Measure();
  std::printf("%d lines added %.1f MB to the process (target <= 150 MB)\n", total, after - before);
  std::printf("batch of 1,000 lines: %.2f ms at 0 lines; at %d lines mean %.2f ms, worst %.2f ms (target < 5 ms)\n",
              firstBatch, total, drawn.mean, drawn.worst);
  std::printf("  the same with the window minimised (no drawing): mean %.2f ms, worst %.2f ms\n", minimised.mean,
              minimised.worst);
  return 0;
}
