/*
 * Qt Test suite for the emulator's main dialog, COndrixDlg, with everything outside the dialog
 * replaced. MakeDialog gives the dialog a WindowHooks whose port list, file and folder choosers
 * and message boxes are lambdas that record into the fixture. PtyPair supplies pseudo-terminals
 * that play the controller's end of the line. Each test calls OnInitDialog first, then drives the
 * line, the OnTimer tick or menu actions, and checks the widgets, the log model and the recorded
 * boxes. init resets the fixture before every test, so savedFile, steering and the recorded calls
 * do not carry over into the next test.
 */
#include <QAction>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QtTest>
#include <memory>
#include <nlohmann/json.hpp>

#include "app/ondrix_dlg.h"
#include "control/control_steering.h"
#include "records/stream_log_sink.h"
#include "support/http_client.h"
#include "support/pty_pair.h"
#include "support/recording_device.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

using kpx::app::COndrixDlg;
using kpx::app::WindowHooks;
using kpx::serial::PortList;
using kpx::serial::SSerInfo;
using kpx::test::MakeFrame;
using kpx::test::PtyPair;
using kpx::test::TempDir;

namespace {

// One message box the dialog asked for, as recorded by the showMessage hook.
struct Message {
  QMessageBox::Icon icon;
  QString title;
  QString text;
};

// The path fills both of the first two fields. unavailable marks the port as one that start-up
// does not choose.
SSerInfo Port(const std::string& path, const std::string& name, bool unavailable) {
  return {path, path, name, false, "", unavailable};
}

}  // namespace

class WindowTest : public QObject {
  Q_OBJECT

 private:
  // A dialog over fresh images whose port list, file chooser and message boxes are the test's.
  std::unique_ptr<COndrixDlg> MakeDialog(PortList ports, QString chosenFile = {}) {
    WindowHooks hooks;
    // The list is captured by value, so every enumeration returns the same ports.
    hooks.listPorts = [ports](PortList& list) { list = ports; };
    // Each call is recorded as "title | filter" so tests can check which chooser was asked. The
    // file returned is fixed when the dialog is made.
    hooks.chooseFile = [this, chosenFile](QWidget*, const QString& title, const QString& filter) {
      chooserCalls.append(title + " | " + filter);
      return chosenFile;
    };
    hooks.showMessage = [this](QWidget*, QMessageBox::Icon icon, const QString& title, const QString& text) {
      messages.push_back({icon, title, text});
    };
    // The save and folder choosers return savedFile as it stands at the moment of the call, so a
    // test can change it between actions.
    hooks.chooseSaveFile = [this](QWidget*, const QString& title, const QString& filter, const QString& extension) {
      chooserCalls.append(title + " | " + filter + " | " + extension);
      return savedFile;
    };
    hooks.chooseFolder = [this](QWidget*, const QString& title) {
      chooserCalls.append(title);
      return savedFile;
    };
    // virtualPort and steering are copied from the fixture here, so a test must set them before
    // calling MakeDialog.
    hooks.virtualPort = virtualPort;
    hooks.steering = steering;
    // Each dialog gets a fresh image folder, and assigning to images releases the previous
    // TempDir.
    images = std::make_unique<TempDir>();
    return std::make_unique<COndrixDlg>(images->path, std::move(hooks));
  }

  std::unique_ptr<TempDir> images;
  std::optional<std::string> virtualPort;
  kpx::op::LineSteering* steering = nullptr;
  std::vector<Message> messages;
  QStringList chooserCalls;
  QString savedFile;

 private slots:
  // Qt Test runs init before every test function.
  void init() {
    virtualPort.reset();
    steering = nullptr;
    messages.clear();
    chooserCalls.clear();
    savedFile.clear();
  }

  // The template's widths were measured for another font: whatever font the machine gives, no
  // label is clipped.
  void everyLabelShowsItsWholeText() {
    // Labels with no text are skipped. Every other label must be at least as wide as its text's
    // advance in the font it actually received.
    auto dialog = MakeDialog({});
    const auto labels = dialog->findChildren<QLabel*>();
    QVERIFY(!labels.isEmpty());
    for (const QLabel* label : labels) {
      if (label->text().isEmpty()) continue;
      QVERIFY2(label->width() >= label->fontMetrics().horizontalAdvance(label->text()), qPrintable(label->text()));
    }
  }

  // The first port is unavailable and the third path does not exist, so index 1 is the port
  // start-up should take. lastSelection must follow that choice.
  void startUpChoosesAndOpensTheFirstFreePort() {
    PtyPair held;
    PtyPair free;
    auto dialog = MakeDialog({Port(held.path, "Held (A)", true), Port(free.path, "Free (B)", false),
                              Port("/dev/kpx-none", "Other (C)", false)});
    dialog->OnInitDialog();
    QCOMPARE(dialog->PortCombo().count(), 3);
    QCOMPARE(dialog->PortCombo().currentIndex(), 1);
    QCOMPARE(dialog->PortCombo().lastSelection, 1);
    QVERIFY(dialog->Line().PortControlOn());
    QVERIFY(dialog->Line().IsOpen());
    QCOMPARE(dialog->VersionLabel().text(), QStringLiteral(KPX_PROJECT_VERSION));
    QCOMPARE(dialog->EventLog().ColumnCounter(), 1);
    QCOMPARE(dialog->EventLog().Model().headerData(0, Qt::Horizontal, Qt::DisplayRole).toString(),
             QStringLiteral("Команды протокола обмена KPX  "));
    QCOMPARE(dialog->windowTitle(), QStringLiteral("Эмулятор KPX"));
  }

  void noFreePortOpensNothingAndLogsNothing() {
    // With every port unavailable nothing is selected. The empty log also shows that no failed
    // open was reported.
    auto dialog = MakeDialog({Port("/dev/kpx-none", "Held (A)", true)});
    dialog->OnInitDialog();
    QCOMPARE(dialog->PortCombo().currentIndex(), -1);
    QVERIFY(!dialog->Line().PortControlOn());
    dialog->ShowPendingLog();
    // Pending entries are moved into the model before the rows are counted.
    QCOMPARE(dialog->EventLog().Model().rowCount(), 0);
  }

  // The light follows the line: a chosen port that will not open leaves it off until one does.
  void theLightShowsWhetherTheChosenPortOpened() {
    PtyPair pty;
    auto dialog = MakeDialog({Port("/dev/kpx-none", "Gone (A)", false), Port(pty.path, "Line (B)", false)});
    dialog->OnInitDialog();
    // Start-up takes index 0 even though its path does not exist, because that port is not marked
    // unavailable.
    QCOMPARE(dialog->PortCombo().currentIndex(), 0);
    dialog->OnTimer();
    // After the failed open the tick leaves the light off.
    QVERIFY(!dialog->PortStateShowsOpen());
    // Selecting the pty reopens the line there, and the next tick turns the light on.
    dialog->PortCombo().setCurrentIndex(1);
    dialog->OnTimer();
    QVERIFY(dialog->PortStateShowsOpen());
  }

  void enumerationFailureLeavesTheDialogRunningAndIsLogged() {
    WindowHooks hooks;
    PtyPair pty;
    const std::string path = pty.path;
    // The lister adds one port and then throws, so the dialog receives a partial list together
    // with a failure.
    hooks.listPorts = [path](PortList& list) {
      list.push_back(Port(path, "Gathered (A)", false));
      throw kpx::serial::PortListingFailure("SetupDiEnumDeviceInterfaces failed. (err=57)");
    };
    TempDir folder;
    COndrixDlg dialog(folder.path, std::move(hooks));
    dialog.OnInitDialog();
    // The port gathered before the exception is kept and opened.
    QCOMPARE(dialog.PortCombo().count(), 1);
    QVERIFY(dialog.Line().IsOpen());
    dialog.ShowPendingLog();
    QCOMPARE(dialog.EventLog().Model().rowCount(), 1);
    // The exception's message becomes a single fault line in the log, word for word.
    QCOMPARE(dialog.EventLog().Model().Level(0), kpx::LOG_FAULT);
    QCOMPARE(dialog.EventLog().Model().Text(0), QStringLiteral("SetupDiEnumDeviceInterfaces failed. (err=57)"));
  }

  void framesOverThePortBecomeLogLinesWithTheirIcons() {
    PtyPair pty;
    auto dialog = MakeDialog({Port(pty.path, "Line (A)", false)});
    dialog->OnInitDialog();
    // A ping carrying 12 34 is answered with their bitwise complement, ED CB, followed by two zero
    // bytes.
    pty.Write(MakeFrame(kpx::KPX_CMD_PING, {0x12, 0x34}));
    QCOMPARE(pty.Read(10), MakeFrame(kpx::KPX_REPLY_PING, {0xED, 0xCB, 0, 0}));
    // A frame whose checksum does not match gives a fault line, not a command line.
    pty.Write({0x55, 0xAA, 0x00, 0x0B, 0x00, 0x00});
    // Expects three rows: the ping's command line, its OK, and the checksum fault. They arrive
    // asynchronously, so the count is polled for up to 2 s.
    QTRY_COMPARE_WITH_TIMEOUT(dialog->EventLog().Model().rowCount(), 3, 2000);
    const kpx::app::LogModel& log = dialog->EventLog().Model();
    QCOMPARE(log.Text(0), QStringLiteral("KPX_CMD_PING"));
    QCOMPARE(log.Level(0), kpx::LOG_COMMAND);
    QCOMPARE(log.Level(1), kpx::LOG_OK);
    QCOMPARE(log.Text(2), QStringLiteral("Ошибка контрольной суммы в данных контроллера"));
    QCOMPARE(log.Level(2), kpx::LOG_FAULT);
    // Fault lines carry an icon in the decoration role.
    QVERIFY(!log.data(log.index(2, 0), Qt::DecorationRole).value<QIcon>().isNull());
  }

  void faultsAreNamedInTheTitleAndInTheFirstLogLine() {
    PtyPair pty;
    auto dialog = MakeDialog({Port(pty.path, "Line (A)", false)});
    std::string error;
    // Every second reply is lost, using seed 5. The rule is set before OnInitDialog so that the
    // window title and the first log line can name it.
    dialog->Line().SimulateLine({{*kpx::ParseFaultRule("lose-reply,every=2", error)}, 5}, false);
    dialog->OnInitDialog();
    QCOMPARE(dialog->windowTitle(), QStringLiteral("Эмулятор KPX — помехи"));
    pty.Write(MakeFrame(kpx::KPX_CMD_PING, {0x12, 0x34}));
    QCOMPARE(pty.Read(10), MakeFrame(kpx::KPX_REPLY_PING, {0xED, 0xCB, 0, 0}));
    pty.Write(MakeFrame(kpx::KPX_CMD_PING, {0x12, 0x34}));
    // The first row is the interference banner, and the sixth reports the lost reply.
    QTRY_COMPARE_WITH_TIMEOUT(dialog->EventLog().Model().rowCount(), 6, 2000);
    const kpx::app::LogModel& log = dialog->EventLog().Model();
    QCOMPARE(log.Text(0), QStringLiteral("Помехи на линии (--fault-seed 5): lose-reply,every=2"));
    QCOMPARE(log.Level(0), kpx::LOG_FAULT);
    QCOMPARE(log.Text(5), QStringLiteral("Помеха: ответ потерян"));
    // The second ping's reply was dropped, so nothing comes back within 100 ms.
    QVERIFY(pty.Read(1, std::chrono::milliseconds(100)).empty());
  }

  // One row for each way of leaving the dialog: the title bar, the Выход action, Enter and Esc.
  void everyRoadOutClosesThePortFirst_data() {
    QTest::addColumn<int>("road");
    QTest::newRow("title bar") << 0;
    QTest::newRow("Выход") << 1;
    QTest::newRow("Enter") << 2;
    QTest::newRow("Esc") << 3;
  }

  void everyRoadOutClosesThePortFirst() {
    QFETCH(int, road);
    PtyPair pty;
    auto dialog = MakeDialog({Port(pty.path, "Line (A)", false)});
    dialog->OnInitDialog();
    dialog->show();
    QVERIFY(dialog->Line().IsOpen());
    switch (road) {
      case 0: dialog->close(); break;
      case 1: dialog->ExitAction().trigger(); break;
      case 2: QTest::keyClick(dialog.get(), Qt::Key_Return); break;
      default: QTest::keyClick(dialog.get(), Qt::Key_Escape); break;
    }
    // Every way out hides the dialog and leaves the line closed with port control off.
    QVERIFY(!dialog->isVisible());
    QVERIFY(!dialog->Line().IsOpen());
    QVERIFY(!dialog->Line().PortControlOn());
  }

  void choosingAnotherPortReopensThere() {
    PtyPair first;
    PtyPair second;
    auto dialog = MakeDialog({Port(first.path, "First (A)", false), Port(second.path, "Second (B)", false)});
    dialog->OnInitDialog();
    // Changing the combo's index reopens the line on the second pty, which then answers a ping.
    dialog->PortCombo().setCurrentIndex(1);
    QVERIFY(dialog->Line().IsOpen());
    second.Write(MakeFrame(kpx::KPX_CMD_PING, {0x12, 0x34}));
    QCOMPARE(second.Read(10), MakeFrame(kpx::KPX_REPLY_PING, {0xED, 0xCB, 0, 0}));
  }

  // --control: the API tells the line that the window serves now, the operator's choice of port
  // included, and its faults change the next reply there.
  void controlApiSteersTheWindowsLine() {
    PtyPair own;  // made as --pty makes it
    PtyPair listed;
    std::string error;
    const auto control = kpx::control::ControlSteering::Bind(
        {{kpx::serial::NetworkLine::Role::Serve, kpx::serial::NetworkLine::Wire::Raw, "127.0.0.1", "0"}, std::nullopt},
        own.path, error);
    QVERIFY2(control, error.c_str());
    // The dialog is told that own.path is its virtual port and that this control steers its line.
    virtualPort = own.path;
    steering = control.get();
    auto dialog = MakeDialog({Port(listed.path, "Listed (A)", false)});
    dialog->OnInitDialog();
    const QString announcement = QStringLiteral("Управление: http://127.0.0.1:");
    const auto announced = [&] {
      const kpx::app::LogModel& log = dialog->EventLog().Model();
      for (int row = 0; row < log.rowCount(); ++row) {
        if (log.Text(row).startsWith(announcement)) return log.Text(row);
      }
      return QString();
    };
    // The announcement is logged asynchronously, so up to 5 s are allowed for it to appear.
    QTRY_VERIFY_WITH_TIMEOUT(!announced().isEmpty(), 5000);
    // The port number is the text after the announcement prefix with its last character dropped.
    kpx::test::HttpClient client("127.0.0.1", announced().mid(announcement.size()).chopped(1).toInt());
    const auto line = [&] {
      const auto status = client.Get("/api/status");
      // A failed request yields the client's error text instead, so a failing comparison shows the
      // reason.
      return status ? nlohmann::json::parse(status->body)["line"] : nlohmann::json(client.Error());
    };
    // Before any choice is made, the window serves the pty it was given, and the API reports it as
    // kind "pty".
    QCOMPARE(line(), (nlohmann::json{{"kind", "pty"}, {"name", own.path}, {"open", true}}));

    const auto ping = MakeFrame(kpx::KPX_CMD_PING, {0x12, 0x34});
    const auto refused = MakeFrame(kpx::KPX_REPLY_ERROR);
    // With the error-reply fault set, the next ping is answered with an error frame.
    QCOMPARE(client.Put("/api/faults", R"({"faults": ["error-reply"]})", "application/json")->status, 200);
    own.Write(ping);
    QCOMPARE(own.Read(refused.size()), refused);
    // Deleting the faults, sent here with the X-KPX-Control header, restores the normal ping
    // reply.
    QCOMPARE(client.Delete("/api/faults", {{"X-KPX-Control", "1"}})->status, 200);
    own.Write(ping);
    QCOMPARE(own.Read(10), MakeFrame(kpx::KPX_REPLY_PING, {0xED, 0xCB, 0, 0}));

    const auto& ports = dialog->PortCombo().ports;
    // The listed pty's row is found by its path instead of being assumed to sit at a fixed index.
    const auto chosen =
        std::find_if(ports.begin(), ports.end(), [&](const SSerInfo& port) { return port.portName == listed.path; });
    QVERIFY(chosen != ports.end());
    dialog->PortCombo().setCurrentIndex(static_cast<int>(chosen - ports.begin()));
    // After the operator's choice, the API reports the listed port as a serial line that is open.
    QCOMPARE(line(), (nlohmann::json{{"kind", "serial"}, {"name", listed.path}, {"open", true}}));
  }

  void comboDrawsTheMarkAndTheName() {
    kpx::app::CComboSerial combo;
    combo.resize(300, 24);
    combo.AddPort(Port("/dev/a", "COM1 free", false));
    combo.AddPort(Port("/dev/b", "COM3 held", true));
    combo.AddPort(Port("/dev/c", "COM4 free", false));
    QCOMPARE(combo.itemText(1), QStringLiteral("COM3 held"));
    QCOMPARE(combo.GetPortInfo(1).devicePath, std::string("/dev/b"));
    // An index beyond the list gives an empty SSerInfo.
    QCOMPARE(combo.GetPortInfo(7).friendlyName, std::string());

    const auto Draw = [&](int index, bool selected) {
      QImage image(200, 20, QImage::Format_RGB32);
      QPainter painter(&image);
      combo.DrawItem(painter, image.rect(), index, selected);
      return image;
    };
    // The mark at (8,10) is green for a free port and red for an unavailable one.
    QCOMPARE(Draw(0, false).pixelColor(8, 10), QColor(0, 255, 0));
    QCOMPARE(Draw(1, false).pixelColor(8, 10), QColor(255, 0, 0));
    const QImage selected = Draw(1, true);
    QCOMPARE(selected.pixelColor(8, 10), QColor(255, 0, 0));
    // A selected row is filled with the highlight colour away from the mark, while the mark keeps
    // its own colour.
    QCOMPARE(selected.pixelColor(195, 2), combo.palette().color(QPalette::Highlight));
    // Index -1 draws only the base background.
    QCOMPARE(Draw(-1, false).pixelColor(8, 10), combo.palette().color(QPalette::Base));

    combo.setCurrentIndex(2);
    // lastSelection follows the activated signal.
    emit combo.activated(2);
    QCOMPARE(combo.lastSelection, 2);
  }

  void imageCommandsReportWithTheirBoxes() {
    TempDir files;
    // Writes a firmware file too large to load and a journal file of the wrong size.
    kpx::test::WriteFileBytes(files / "huge.bin", std::vector<std::uint8_t>(262'209, 1));
    kpx::test::WriteFileBytes(files / "short.jur", std::vector<std::uint8_t>(100, 1));
    struct Case {
      QString chosen;
      bool journal;
      QMessageBox::Icon icon;
      QString title;
      QString text;
    };
    // The firmware case chooses "huge", yet huge.bin is the file that gets rejected. The missing
    // journal's message names absent.jur. Both show that the dialog adds the extension before it
    // opens the file.
    const Case cases[] = {
        {QString::fromStdString((files / "huge").string()), false, QMessageBox::Warning,
         QStringLiteral("Предупреждение"), QStringLiteral("Загруженый файл слишком велик!")},
        {QString::fromStdString((files / "short.jur").string()), true, QMessageBox::Warning,
         QStringLiteral("Предупреждение"), QStringLiteral("Указанный файл имеет неверный размер!")},
        {QString::fromStdString((files / "absent").string()), true, QMessageBox::Critical, QStringLiteral("Ошибка"),
         QStringLiteral("Невозможно открыть файл: ") + QString::fromStdString((files / "absent.jur").string())},
    };
    for (const Case& c : cases) {
      messages.clear();
      // Each case gets a fresh dialog whose chooser returns that case's file.
      auto dialog = MakeDialog({}, c.chosen);
      dialog->OnInitDialog();
      if (c.journal) {
        dialog->JournalLoadButton().click();
      } else {
        dialog->OnLoadFirmware();
      }
      // Each case must show exactly one box, with the expected icon, title and text.
      QCOMPARE(messages.size(), std::size_t{1});
      QCOMPARE(messages[0].icon, c.icon);
      QCOMPARE(messages[0].title, c.title);
      QCOMPARE(messages[0].text, c.text);
    }
    // The first chooser call must be the firmware one and the last a journal one, each with its
    // own filter.
    QCOMPARE(chooserCalls.first(), QStringLiteral("Загрузить прошивку | Файлы прошивок контроллера (*.bin)"));
    QCOMPARE(chooserCalls.last(), QStringLiteral("Загрузить журнал | Файлы журналов KPX (*.jur)"));
  }

  void cancelledChooserChangesNothingAndEraseTellsIt() {
    auto dialog = MakeDialog({});
    dialog->OnInitDialog();
    // The chooser returns an empty name, so the load changes nothing and shows no box.
    dialog->OnLoadJournal();
    QVERIFY(messages.empty());
    // The journal write cursor is set to 77 so the erase has something to reset; the next tick
    // must show it as 0.
    dialog->Line().ServedDevice().WithMemory([](kpx::MemoryStore& store) { store.AreaJ().header->writePos = 77; });
    dialog->EraseAction().trigger();
    QCOMPARE(messages.size(), std::size_t{1});
    QCOMPARE(messages[0].icon, QMessageBox::Information);
    QCOMPARE(messages[0].title, QStringLiteral("Сообщение"));
    QCOMPARE(messages[0].text, QStringLiteral("Память эмулятора KPX стёрта."));
    dialog->OnTimer();
    QCOMPARE(dialog->StatusEdit(kpx::op::kJournalWrite).text(), QStringLiteral("0"));
  }

  void savingTheLogWritesEveryLineWithItsTime() {
    auto dialog = MakeDialog({});
    dialog->OnInitDialog();
    // The save action's parent is the menu, whose five entries are checked in order.
    const auto* menu = qobject_cast<QMenu*>(dialog->SaveLogAction().parent());
    QVERIFY(menu != nullptr);
    const QList<QAction*> commands = menu->actions();
    QCOMPARE(commands.size(), 5);
    QCOMPARE(commands[0], &dialog->EraseAction());
    QCOMPARE(commands[1], &dialog->SaveLogAction());
    QCOMPARE(commands[2], &dialog->SaveJournalsAction());
    QVERIFY(commands[3]->isSeparator());
    QCOMPARE(commands[4], &dialog->ExitAction());
    QCOMPARE(dialog->SaveLogAction().text(), QStringLiteral("Сохранить журнал…"));

    for (const auto& frame :
         {MakeFrame(kpx::KPX_CMD_PING, {0x12, 0x34}), kpx::test::Bytes{0x55, 0xAA, 0x00, 0x0B, 0x00, 0x00}}) {
      // Frames are fed straight into the served device, with no port involved.
      dialog->Line().ServedDevice().OnReceive(frame.data(), static_cast<std::uint32_t>(frame.size()));
    }
    dialog->ShowPendingLog();
    const kpx::op::LogStore& store = dialog->EventLog().Model().Store();
    // Three lines: the ping, its OK and the checksum fault.
    QCOMPARE(store.Size(), std::size_t{3});

    TempDir files;
    savedFile = QString::fromStdString((files / "run.log").string());
    dialog->SaveLogAction().trigger();
    QCOMPARE(chooserCalls, QStringList{QStringLiteral("Сохранить журнал | Файлы журнала событий (*.log) | log")});
    QVERIFY(messages.empty());
    // Each line is formatted with its stored time, so the saved file must match byte for byte.
    const std::string expected =
        kpx::records::FormatLogLine(store.Time(0), kpx::LOG_COMMAND, "KPX_CMD_PING") +
        kpx::records::FormatLogLine(store.Time(1), kpx::LOG_OK, "OK") +
        kpx::records::FormatLogLine(store.Time(2), kpx::LOG_FAULT, "Ошибка контрольной суммы в данных контроллера");
    QCOMPARE(kpx::test::ReadText(files / "run.log"), expected);

    // A path inside a folder that does not exist: the box adds the system's reason on a second
    // line.
    savedFile = QString::fromStdString((files / "missing" / "run.log").string());
    dialog->OnSaveLog();
    QCOMPARE(messages.size(), std::size_t{1});
    QCOMPARE(messages[0].icon, QMessageBox::Critical);
    QCOMPARE(messages[0].title, QStringLiteral("Ошибка"));
    QCOMPARE(messages[0].text, QStringLiteral("Невозможно сохранить журнал в файл: ") + savedFile +
                                   QStringLiteral("\nNo such file or directory"));
  }

  // The journals come out of the chosen folder as the files that went in, newest first, and the box
  // says how many and where; none is said too, and a folder that cannot take them is an error.
  void savingTheJournalsWritesEachAsAFileAndTellsIt() {
    auto dialog = MakeDialog({});
    dialog->OnInitDialog();
    QCOMPARE(dialog->SaveJournalsAction().text(), QStringLiteral("Сохранить журналы…"));
    TempDir files;
    savedFile = QString::fromStdString((files / "out").string());
    std::filesystem::create_directories(files / "out");
    // With no journals in memory, the box says so.
    dialog->SaveJournalsAction().trigger();
    QCOMPARE(chooserCalls, QStringList{QStringLiteral("Папка для журналов")});
    QCOMPARE(messages.size(), std::size_t{1});
    QCOMPARE(messages[0].icon, QMessageBox::Information);
    QCOMPARE(messages[0].title, QStringLiteral("Сообщение"));
    QCOMPARE(messages[0].text, QStringLiteral("В памяти эмулятора нет журналов."));

    std::vector<kpx::test::Bytes> journals;
    for (std::uint32_t load = 0; load < 2; ++load) {
      // Two different patterns are loaded one after the other.
      journals.push_back(kpx::test::PatternBytes(kpx::KPX_JOURNAL_SIZE, load + 1));
      kpx::test::WriteFileBytes(files / "in.jur", journals.back());
      QCOMPARE(dialog->Line().ServedDevice().LoadJournalFile(files / "in.jur").status, kpx::ImageStatus::Done);
    }
    dialog->OnSaveJournals();
    QCOMPARE(messages.size(), std::size_t{2});
    QCOMPARE(messages[1].icon, QMessageBox::Information);
    QCOMPARE(messages[1].text, QStringLiteral("Сохранено журналов: 2, в папку ") + savedFile);
    // journal-01 holds the second load and journal-02 the first, so the newest comes first.
    QVERIFY(kpx::test::ReadFileBytes(files / "out" / "journal-01.jur") == journals[1]);
    QVERIFY(kpx::test::ReadFileBytes(files / "out" / "journal-02.jur") == journals[0]);

    // A plain file given as the folder makes the save fail. Only the start of the message is
    // checked.
    kpx::test::WriteFileBytes(files / "file", {1});
    savedFile = QString::fromStdString((files / "file").string());
    dialog->OnSaveJournals();
    QCOMPARE(messages.size(), std::size_t{3});
    QCOMPARE(messages[2].icon, QMessageBox::Critical);
    QCOMPARE(messages[2].title, QStringLiteral("Ошибка"));
    QVERIFY2(messages[2].text.startsWith(QStringLiteral("Невозможно сохранить файл: ") + savedFile),
             qPrintable(messages[2].text));
  }

  void statusShowsTheVersionAndTheCursors() {
    auto dialog = MakeDialog({});
    dialog->OnInitDialog();
    for (const auto& frame : {MakeFrame(kpx::KPX_CMD_FSTART), MakeFrame(kpx::KPX_CMD_RDBLOCK),
                              MakeFrame(kpx::KPX_CMD_WRBLOCK, {0x00, 0x2A, 0x01}), MakeFrame(kpx::KPX_CMD_JSTART)}) {
      dialog->Line().ServedDevice().OnReceive(frame.data(), static_cast<std::uint32_t>(frame.size()));
    }
    dialog->OnTimer();
    // After FSTART, RDBLOCK, WRBLOCK and JSTART, the tick shows the firmware version and the
    // cursors those commands moved.
    QCOMPARE(dialog->StatusEdit(kpx::op::kFirmwareVersion).text(), QStringLiteral("2.98"));
    QCOMPARE(dialog->StatusEdit(kpx::op::kFirmwareRead).text(), QStringLiteral("64"));
    QCOMPARE(dialog->StatusEdit(kpx::op::kFirmwareWrite).text(), QStringLiteral("3"));
    QCOMPARE(dialog->StatusEdit(kpx::op::kJournalSlot).text(), QStringLiteral("14"));
    QCOMPARE(dialog->StatusEdit(kpx::op::kJournalRead).text(), QStringLiteral("3673600"));
    QCOMPARE(dialog->StatusEdit(kpx::op::kJournalWrite).text(), QStringLiteral("0"));
    // No port is open, yet the state icon still has a pixmap.
    QVERIFY(!dialog->PortStateShowsOpen());
    QVERIFY(!dialog->PortStateIcon().pixmap().isNull());

    // The operator may select a cursor to copy it: ticks that change nothing keep the selection.
    QLineEdit& journalRead = dialog->StatusEdit(kpx::op::kJournalRead);
    journalRead.selectAll();
    dialog->OnTimer();
    QCOMPARE(journalRead.selectedText(), QStringLiteral("3673600"));
  }

  void serviceChordShowsTheFirmwareButton() {
    auto dialog = MakeDialog({});
    dialog->OnInitDialog();
    dialog->show();
    dialog->OnTimer();
    // F9, F11 and F12 held together show the firmware button. Two of them are not enough, and
    // releasing any one hides the button again on the next tick.
    QVERIFY(dialog->FirmwareLoadButton().isHidden());
    QTest::keyPress(dialog.get(), Qt::Key_F9);
    QTest::keyPress(dialog.get(), Qt::Key_F11);
    dialog->OnTimer();
    QVERIFY(dialog->FirmwareLoadButton().isHidden());
    QTest::keyPress(dialog.get(), Qt::Key_F12);
    dialog->OnTimer();
    QVERIFY(!dialog->FirmwareLoadButton().isHidden());
    QTest::keyRelease(dialog.get(), Qt::Key_F11);
    dialog->OnTimer();
    QVERIFY(dialog->FirmwareLoadButton().isHidden());
    // The remaining keys are released, so no key is left held down.
    QTest::keyRelease(dialog.get(), Qt::Key_F9);
    QTest::keyRelease(dialog.get(), Qt::Key_F12);
  }
};

// QTEST_MAIN provides main, along with the QApplication that the widgets need.
QTEST_MAIN(WindowTest)
#include "window_test.moc"
