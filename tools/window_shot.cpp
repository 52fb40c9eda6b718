// Renders the operator window with a few exchanges in its log to a PNG, for the README:
//   window_shot OUTPUT.png
#include <QApplication>
#include <QPixmap>
#include <cstdio>

#include "app/ondrix_dlg.h"
#include "support/recording_device.h"
#include "support/temp_dir.h"

int main(int argc, char* argv[]) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT.png\n", argv[0]);
    return 64;
  }
  QApplication application(argc, argv);
  kpx::test::TempDir images;
  kpx::app::WindowHooks hooks = kpx::app::WindowHooks::Defaults();
  hooks.listPorts = [](kpx::serial::PortList& list) {
    list = {{"/dev/ttyS0", "/dev/ttyS0", "Serial port (ttyS0)", false, "", true},
            {"/dev/ttyUSB0", "/dev/ttyUSB0", "FT232R USB UART (ttyUSB0)", true, "", false}};
  };
  // The controller's frames are fed straight in: the picture needs no port.
  hooks.namedPort = "/dev/kpx-picture";
  kpx::app::COndrixDlg dialog(images.path, std::move(hooks));
  dialog.OnInitDialog();
  dialog.PortCombo().setCurrentIndex(1);
  using kpx::test::MakeFrame;
  for (const auto& frame :
       {MakeFrame(kpx::KPX_CMD_PING, {0x12, 0x34}), MakeFrame(kpx::KPX_CMD_GETVERSION), MakeFrame(kpx::KPX_CMD_FSTART),
        MakeFrame(kpx::KPX_CMD_RDBLOCK), MakeFrame(kpx::KPX_CMD_JSTART),
        MakeFrame(kpx::KPX_CMD_WRBLOCK, {1, 2, 3, 4, 5, 6, 7, 8, 9}), MakeFrame(7)}) {
    dialog.Line().ServedDevice().OnReceive(frame.data(), static_cast<std::uint32_t>(frame.size()));
  }
  dialog.show();
  dialog.ShowPendingLog();
  dialog.OnTimer();
  application.processEvents();
  return dialog.grab().save(QString::fromLocal8Bit(argv[1])) ? 0 : 1;
}
