// The event log at a million lines: memory that the lines add to the process, and the UI time of
// appending a batch of 1,000 lines (insert, scroll to the newest, paint).
//   QT_QPA_PLATFORM=offscreen log_view_bench [--lines N]
#include <unistd.h>

#include <QApplication>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "app/browse_ctrl.h"
#include "log_lines.h"
#include "operator/dialog_template.h"

namespace {

using Clock = std::chrono::steady_clock;

// Reads the second field of /proc/self/statm, the resident page count, and turns it into MiB; for
// example, 25,600 pages of 4,096 bytes give 100.0.
double ResidentMegabytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// The batch is built before the clock starts, so only the insert, the immediate repaint and the
// queued events that follow are timed.
double AppendBatchMs(kpx::app::CBrowseCtrl& view, int first) {
  const auto batch = kpx::bench::Batch(first, 1'000);
  const auto start = Clock::now();
  view.AddItems(batch);
  view.repaint();
  QApplication::processEvents();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char* argv[]) {
  int total = 1'000'000;
  // A --lines given as the last argument, with no value after it, is ignored.
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--lines") == 0) total = std::atoi(argv[i + 1]);
  }
  QApplication application(argc, argv);
  kpx::app::CBrowseCtrl view;
  view.InsertColumn(QString::fromUtf8(kpx::op::kLogHeader));
  view.resize(408, 211);
  view.setColumnWidth(0, 380);
  view.show();
  // Shown and settled before the baseline is taken, so the window's own first layout and paint are
  // not counted with the lines.
  QApplication::processEvents();

  const double before = ResidentMegabytes();
  double firstBatch = 0;
  for (int added = 0; added < total; added += 1'000) {
    const double ms = AppendBatchMs(view, added);
    if (added == 0) firstBatch = ms;
  }
  const double after = ResidentMegabytes();

  double worst = 0;
  double sum = 0;
  constexpr int kSamples = 20;
  for (int i = 0; i < kSamples; ++i) {
    // Numbering continues past `total`, so each sample lands on a log already holding at least
    // `total` lines.
    const double ms = AppendBatchMs(view, total + i * 1'000);
    worst = std::max(worst, ms);
    sum += ms;
  }
  std::printf("%d lines added %.1f MB to the process (target <= 150 MB)\n", total, after - before);
  std::printf("batch of 1,000 lines: %.2f ms at 0 lines; at %d lines mean %.2f ms, worst %.2f ms (target < 5 ms)\n",
              firstBatch, total, sum / kSamples, worst);
  return 0;
}
