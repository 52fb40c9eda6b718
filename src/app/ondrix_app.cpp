#include "app/ondrix_app.h"

#include <QApplication>
#include <QMessageBox>
#include <cstdio>

#include "app/ondrix_dlg.h"
#include "memory/native_file.h"
#ifndef _WIN32
#include "serial/pseudo_terminal.h"
#endif

namespace kpx::app {
namespace {

constexpr int kExitPortUnusable = 2;
constexpr int kExitImagesUnusable = 3;

}  // namespace

int COndrixApp::Run(int argc, char* argv[], const WindowOptions& options) {
  QApplication application(argc, argv);

  std::filesystem::path folder = native::ExecutableFolder();
  if (options.dataDir) {
    folder = *options.dataDir;
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
  }

  WindowHooks hooks = WindowHooks::Defaults();
  std::unique_ptr<serial::PortBackend> backend = serial::MakePortBackend();
#ifndef _WIN32
  // Windows has no pseudo-terminals; the options refuse --pty there.
  std::shared_ptr<serial::PseudoTerminal> pty;
  std::optional<serial::DeviceLink> link;
  if (options.pty) {
    std::string error;
    pty = serial::PseudoTerminal::Create(error);
    if (!pty) {
      std::fprintf(stderr, "Невозможно создать псевдотерминал: %s\n", error.c_str());
      return kExitPortUnusable;
    }
    if (options.link) {
      link.emplace(*options.link, pty->DevicePath(), error);
      if (!error.empty()) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return kExitPortUnusable;
      }
    }
    serial::SSerInfo virtualPort;
    virtualPort.devicePath = virtualPort.portName = pty->DevicePath();
    virtualPort.friendlyName = "Виртуальный порт (" + pty->DevicePath() + ")";
    hooks.extraPort = virtualPort;
    backend = serial::MakePseudoTerminalBackend(pty);
    std::printf("PTY %s\n", pty->DevicePath().c_str());
    std::fflush(stdout);
  }
#endif
  if (options.port) hooks.preferredPort = *options.port;

  std::unique_ptr<COndrixDlg> dialog;
  try {
    dialog = std::make_unique<COndrixDlg>(folder, std::move(hooks), std::move(backend));
  } catch (const MemoryUnavailable& failure) {
    std::fprintf(stderr, "%s\n", failure.what());
    QMessageBox::critical(nullptr, QStringLiteral("Ошибка"), QString::fromUtf8(failure.what()));
    return kExitImagesUnusable;
  }
  dialog->OnInitDialog();
  dialog->exec();
  return 0;
}

}  // namespace kpx::app
