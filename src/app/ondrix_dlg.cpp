#include "app/ondrix_dlg.h"

#include <QAction>
#include <QCloseEvent>
#include <QFileDialog>
#include <QGroupBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <cmath>

#include "app/status_text.h"
#include "serial/port_backend.h"
#include "version/resource_ver.h"

namespace kpx::app {
namespace {

// Dialog units of an 8-point dialog font at 96 dpi.
constexpr double kUnitX = 1.5;
constexpr double kUnitY = 1.625;
constexpr int kTemplateWidth = 286;
constexpr int kTemplateHeight = 290;
constexpr int kComboHeight = 14;
const QColor kLogBackground(215, 235, 205);  // 0xCDEBD7 as a COLORREF
constexpr auto kStatusPeriod = std::chrono::milliseconds(100);
constexpr auto kLogPeriod = std::chrono::milliseconds(50);

const QString kLogHeader = QStringLiteral("Команды протокола обмена KPX  ");

QRect Units(int x, int y, int width, int height, int top) {
  const auto px = [](double units, double scale) { return static_cast<int>(std::lround(units * scale)); };
  return {px(x, kUnitX), top + px(y, kUnitY), px(width, kUnitX), px(height, kUnitY)};
}

}  // namespace

WindowHooks WindowHooks::Defaults() {
  WindowHooks hooks;
  hooks.listPorts = [](serial::PortList& list) { serial::ListSerialPorts(list); };
  hooks.chooseFile = [](QWidget* owner, const QString& title, const QString& filter) {
    // Qt's own dialog, so that it behaves the same on every system.
    return QFileDialog::getOpenFileName(owner, title, QString(), filter, nullptr,
                                        QFileDialog::DontUseNativeDialog | QFileDialog::ReadOnly);
  };
  hooks.showMessage = [](QWidget* owner, QMessageBox::Icon icon, const QString& title, const QString& text) {
    QMessageBox box(icon, title, text, QMessageBox::Ok, owner);
    box.exec();
  };
  return hooks;
}

void LogQueue::Post(LogLevel level, std::string text) noexcept {
  try {
    std::scoped_lock guard(mutex);
    pending.push_back({level, std::move(text)});
  } catch (...) {
    // Out of memory: this one line is lost, as a failed post would lose it.
  }
}

std::vector<LogModel::Line> LogQueue::Take() {
  std::scoped_lock guard(mutex);
  return std::exchange(pending, {});
}

COndrixDlg::COndrixDlg(const std::filesystem::path& imageFolder, WindowHooks windowHooks,
                       std::unique_ptr<serial::PortBackend> portBackend, QWidget* parent)
    : QDialog(parent),
      CKpxEngine(imageFolder, static_cast<LogQueue&>(*this), std::move(portBackend)),
      hooks(std::move(windowHooks)),
      applicationIcon(":/icons/128_plug.svg") {
  BuildLayout();
  connect(&statusTimer, &QTimer::timeout, this, &COndrixDlg::OnTimer);
  connect(&logTimer, &QTimer::timeout, this, &COndrixDlg::ShowPendingLog);
  logTimer.start(kLogPeriod);
}

COndrixDlg::~COndrixDlg() {
  // Before any member goes: the reader may be executing a frame and posting its lines.
  StopServing();
}

void COndrixDlg::BuildLayout() {
  setWindowTitle(QStringLiteral("Эмулятор KPX"));
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
  QFont dialogFont = font();
  dialogFont.setPointSize(8);
  setFont(dialogFont);

  auto* menuBar = new QMenuBar(this);
  QMenu* commands = menuBar->addMenu(QStringLiteral("Команды"));
  eraseAction = commands->addAction(QStringLiteral("Очистить память"));
  commands->addSeparator();
  exitAction = commands->addAction(QStringLiteral("Выход"));
  connect(eraseAction, &QAction::triggered, this, &COndrixDlg::OnEraseMemory);
  connect(exitAction, &QAction::triggered, this, &QWidget::close);
  const int top = menuBar->sizeHint().height();
  menuBar->setGeometry(0, 0, static_cast<int>(kTemplateWidth * kUnitX), top);

  const auto group = [&](const QString& title, int x, int y, int w, int h) {
    auto* box = new QGroupBox(title, this);
    box->setGeometry(Units(x, y, w, h, top));
  };
  const auto label = [&](const QString& text, int x, int y, int w, int h) {
    auto* item = new QLabel(text, this);
    QRect place = Units(x, y, w, h, top);
    // The template's widths were measured for its own font; a wider one must not clip the text.
    place.setWidth(std::max(place.width(), item->fontMetrics().horizontalAdvance(text) + 2));
    place.setHeight(std::max(place.height(), item->fontMetrics().height()));
    item->setGeometry(place);
    return item;
  };
  const auto edit = [&](int x, int y) {
    auto* field = new QLineEdit(this);
    field->setReadOnly(true);
    field->setAlignment(Qt::AlignRight);
    field->setFocusPolicy(Qt::NoFocus);
    field->setGeometry(Units(x, y, x == 185 ? 88 : 40, 14, top));
    statusEdits.push_back(field);
  };
  const auto button = [&](int x, int y) {
    auto* push = new QPushButton(QStringLiteral("Загрузить"), this);
    push->setFlat(true);
    push->setAutoDefault(false);
    push->setFocusPolicy(Qt::NoFocus);
    push->setGeometry(Units(x, y, 40, 14, top));
    return push;
  };

  group(QStringLiteral("Параметры порта"), 7, 7, 272, 32);
  label(QStringLiteral("COM порт:"), 15, 20, 37, 8);
  portCombo = new CComboSerial(this);
  portCombo->setGeometry(Units(62, 18, 191, kComboHeight, top));
  statusIcon = new QLabel(this);
  statusIcon->setGeometry(Units(256, 14, 20, 20, top));
  statusIcon->setAlignment(Qt::AlignCenter);

  group(QStringLiteral("Firmware"), 7, 44, 272, 44);
  label(QStringLiteral("Версия:"), 15, 55, 27, 8);
  edit(50, 53);
  label(QStringLiteral("Позиция курсора (R):"), 103, 55, 73, 8);
  edit(185, 52);
  label(QStringLiteral("Позиция курсора (W):"), 103, 73, 75, 8);
  edit(185, 70);
  firmwareLoad = button(50, 70);
  firmwareLoad->hide();

  group(QStringLiteral("Журналы"), 7, 95, 272, 44);
  label(QStringLiteral("Жур.(R):"), 14, 105, 31, 8);
  edit(49, 103);
  label(QStringLiteral("Позиция курсора (R):"), 103, 105, 73, 8);
  edit(185, 103);
  label(QStringLiteral("Позиция курсора (W):"), 103, 123, 75, 8);
  edit(185, 120);
  journalLoad = button(50, 121);

  eventLog = new CBrowseCtrl(this);
  eventLog->setGeometry(Units(7, 145, 272, 130, top));
  label(QStringLiteral("Версия:"), 7, 279, 27, 8);
  versionLabel = label(QStringLiteral("999.999.999.999"), 39, 279, 57, 8);

  setFixedSize(static_cast<int>(kTemplateWidth * kUnitX),
               top + static_cast<int>(std::lround(kTemplateHeight * kUnitY)));

  connect(portCombo, &QComboBox::currentIndexChanged, this, &COndrixDlg::OnSelchangePort);
  connect(firmwareLoad, &QPushButton::clicked, this, &COndrixDlg::OnLoadFirmware);
  connect(journalLoad, &QPushButton::clicked, this, &COndrixDlg::OnLoadJournal);
}

QLineEdit& COndrixDlg::StatusEdit(int controlId) { return *statusEdits.at(static_cast<std::size_t>(controlId - 1004)); }

void COndrixDlg::OnInitDialog() {
  setWindowIcon(applicationIcon);

  serial::PortList ports;
  std::string failure;
  try {
    hooks.listPorts(ports);
  } catch (const std::string& message) {
    failure = message;
  }
  if (hooks.extraPort) ports.push_back(*hooks.extraPort);
  // Programmatic choices below are not the operator's: they must not re-open the port.
  const QSignalBlocker quiet(portCombo);
  for (const serial::SSerInfo& port : ports) portCombo->AddPort(port);
  portCombo->setCurrentIndex(portCombo->lastSelection);

  int wanted = -1;
  if (hooks.extraPort) wanted = portCombo->count() - 1;
  if (!hooks.preferredPort.empty()) {
    for (std::size_t i = 0; i < portCombo->ports.size() && wanted < 0; ++i) {
      if (portCombo->ports[i].portName == hooks.preferredPort) wanted = static_cast<int>(i);
    }
    if (wanted < 0) {
      serial::SSerInfo given;
      given.devicePath = given.portName = given.friendlyName = given.description = hooks.preferredPort;
      wanted = portCombo->AddPort(given);
    }
  }
  if (wanted >= 0) {
    portCombo->lastSelection = wanted;
    portCombo->setCurrentIndex(wanted);
  }
  for (std::size_t i = 0; i < portCombo->ports.size() && portCombo->currentIndex() < 0; ++i) {
    if (!portCombo->ports[i].unavailable) {
      portCombo->lastSelection = static_cast<int>(i);
      portCombo->setCurrentIndex(static_cast<int>(i));
    }
  }

  versionLabel->setText(QString::fromStdString(version::ProgramVersionText()));

  eventLog->InsertColumn(kLogHeader);
  QPalette colours = eventLog->palette();
  colours.setColor(QPalette::Base, kLogBackground);
  colours.setColor(QPalette::AlternateBase, kLogBackground);
  eventLog->setPalette(colours);
  const int scrollBar = eventLog->style()->pixelMetric(QStyle::PM_ScrollBarExtent);
  // The list's client width, known from its geometry before the window is first shown.
  eventLog->setColumnWidth(0, eventLog->width() - 2 * eventLog->frameWidth() - scrollBar - 1);
  if (!failure.empty()) PostLog(LOG_FAULT, "%s", failure.c_str());

  statusTimer.start(kStatusPeriod);
  serial::SetWindowThreadPriority(serial::WindowThreadPriority::BelowNormal);
  OpenSelectedPort();
  serial::SetWindowThreadPriority(serial::WindowThreadPriority::Lowest);
}

void COndrixDlg::OpenSelectedPort() {
  if (PortOpen()) ClosePort();
  const int index = portCombo->currentIndex();
  if (index < 0) return;
  OpenNamedPort(portCombo->ports[static_cast<std::size_t>(index)].portName);
}

void COndrixDlg::OnSelchangePort() { OpenSelectedPort(); }

void COndrixDlg::closeEvent(QCloseEvent* event) {
  ClosePort();
  QDialog::closeEvent(event);
}

void COndrixDlg::done(int result) {
  ClosePort();
  QDialog::done(result);
}

void COndrixDlg::keyPressEvent(QKeyEvent* event) {
  // Enter ends the dialog as OK, as Esc ends it as Cancel; the buttons are never default.
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    accept();
    return;
  }
  QDialog::keyPressEvent(event);
}

void COndrixDlg::ShowPendingLog() { eventLog->AddItems(Take()); }

void COndrixDlg::OnTimer() {
  CheckImages();
  showsOpen = PortOpen();
  statusIcon->setPixmap(QIcon(showsOpen ? ":/icons/129_light_green.svg" : ":/icons/130_light_red.svg").pixmap(28, 28));
  struct Shown {
    std::uint8_t versionLow, versionHigh;
    std::uint32_t fRead, fWrite;
    std::int16_t journal;
    std::uint32_t jRead, jWrite;
  };
  // Under the receive lock, briefly: the reader changes these fields while it executes frames.
  const Shown shown = WithMemory([](MemoryStore& store) {
    const AreaHeader& f = *store.AreaF().header;
    const AreaHeader& j = *store.AreaJ().header;
    return Shown{
        store.AreaF().data[1], store.AreaF().data[2], f.readPos, f.writePos, j.readJournal, j.readPos, j.writePos};
  });
  StatusEdit(1004).setText(FirmwareVersionText(shown.versionLow, shown.versionHigh));
  StatusEdit(1005).setText(QString::number(shown.fRead));
  StatusEdit(1006).setText(QString::number(shown.fWrite));
  // Widened as the 16-bit field it is and shown unsigned, as the status always showed it.
  StatusEdit(1007).setText(QString::number(static_cast<std::uint32_t>(static_cast<std::int32_t>(shown.journal))));
  StatusEdit(1008).setText(QString::number(shown.jRead));
  StatusEdit(1009).setText(QString::number(shown.jWrite));
  firmwareLoad->setVisible(chord.Held());
}

void COndrixDlg::ReportImageOutcome(const ImageOutcome& outcome) {
  switch (OutcomeSeverity(outcome)) {
    case MessageSeverity::None: return;
    case MessageSeverity::Error:
      hooks.showMessage(this, QMessageBox::Critical, QStringLiteral("Ошибка"),
                        QString::fromStdString(OutcomeText(outcome)));
      return;
    case MessageSeverity::Warning:
      hooks.showMessage(this, QMessageBox::Warning, QStringLiteral("Предупреждение"),
                        QString::fromStdString(OutcomeText(outcome)));
      return;
    case MessageSeverity::Notice:
      hooks.showMessage(this, QMessageBox::Information, QStringLiteral("Сообщение"),
                        QString::fromStdString(OutcomeText(outcome)));
      return;
  }
}

void COndrixDlg::OnLoadFirmware() {
  const QString chosen = hooks.chooseFile(this, QStringLiteral("Загрузить прошивку"),
                                          QStringLiteral("Файлы прошивок контроллера (*.bin)"));
  if (chosen.isEmpty()) return;
  ReportImageOutcome(LoadFirmwareFile(chosen.toStdString()));
}

void COndrixDlg::OnLoadJournal() {
  const QString chosen =
      hooks.chooseFile(this, QStringLiteral("Загрузить журнал"), QStringLiteral("Файлы журналов KPX (*.jur)"));
  if (chosen.isEmpty()) return;
  ReportImageOutcome(LoadJournalFile(chosen.toStdString()));
}

void COndrixDlg::OnEraseMemory() {
  EraseMemory();
  hooks.showMessage(this, QMessageBox::Information, QStringLiteral("Сообщение"), QString::fromUtf8(KPX_ERASED_TEXT));
}

}  // namespace kpx::app
