/*
 * Tests the operator side of the emulator. It covers choosing the start-up serial port from a
 * listing, a virtual port, a named port and a probe, along with the status texts and the line
 * light. It also covers the message boxes for image outcomes, the log queue that feeds the log
 * store and the run's log file, saving the log to a full disk, and the main dialog's layout. Port
 * choices go through ChooseStartupPort, or through ListStartupPorts, which wraps a listing
 * callback and an optional probe. Log lines flow from LogQueue::Post through Take into
 * LogStore::Append. The disk-filling tests mount a small file system and skip themselves when
 * mounting is not possible.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <thread>

#include "operator/dialog_template.h"
#include "operator/log_store.h"
#include "operator/messages.h"
#include "operator/port_choice.h"
#include "operator/saved_log.h"
#include "operator/status.h"
#include "support/recording_device.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"

namespace kpx::op {
namespace {

// Builds a port entry whose names all equal the given name, marked as held elsewhere when
// unavailable is true.
serial::SSerInfo Port(const std::string& name, bool unavailable) { return {name, name, name, false, "", unavailable}; }

TEST(StartupPort, TheVirtualPortThenTheNamedOneThenTheFirstFree) {
  const serial::PortList machine{Port("COM1", true), Port("COM3", false), Port("COM4", false)};
  struct Case {
    const char* name;
    serial::PortList listed;
    std::optional<std::string> virtualPort;
    std::optional<std::string> namedPort;
    std::size_t count;
    int chosen;
    std::string chosenName;
  };
  // Each row gives the listing, a virtual port, a named port, the expected list size, the chosen
  // index and its shown name. A port that is added goes at the end, so with three listed ports it
  // lands at index 3. The first free port in machine is COM3, at index 1, because COM1 is held.
  // When no port is free, chosen is -1.
  const Case cases[] = {
      {"first free", machine, {}, {}, 3, 1, "COM3"},
      {"every port held", {Port("COM1", true), Port("COM2", true)}, {}, {}, 2, -1, ""},
      {"no port at all", {}, {}, {}, 0, -1, ""},
      {"named and listed, even when held", machine, {}, "COM1", 3, 0, "COM1"},
      {"named and missing: added", machine, {}, "COM9", 4, 3, "COM9"},
      {"virtual port: added and chosen", machine, "/dev/pts/4", {}, 4, 3, "Виртуальный порт (/dev/pts/4)"},
      {"served over TCP: shown by its address", machine, "tcp-listen://127.0.0.1:5000", {}, 4, 3, "TCP 127.0.0.1:5000"},
      {"served over RFC 2217", machine, "rfc2217-listen://[::1]:5000", {}, 4, 3, "RFC 2217 [::1]:5000"},
      {"a device server named", machine, {}, "rfc2217://bench-7:2001", 4, 3, "rfc2217://bench-7:2001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PortChoice choice = ChooseStartupPort(c.listed, c.virtualPort, c.namedPort);
    ASSERT_EQ(choice.ports.size(), c.count);
    EXPECT_EQ(choice.chosen, c.chosen);
    // Only a real choice has an entry to read; an index of -1 would fall outside the list.
    if (c.chosen >= 0) {
      EXPECT_EQ(choice.ports[static_cast<std::size_t>(c.chosen)].friendlyName, c.chosenName);
    }
  }
}

// A listing that fails half-way still offers what it found, and says why for the log.
TEST(StartupPort, AListingThatFailsKeepsWhatItFoundAndSaysWhy) {
  // The listing callback adds one port before throwing, so the partial list must survive the
  // exception.
  const PortChoice choice = ListStartupPorts(
      [](serial::PortList& list) {
        list.push_back(Port("COM3", false));
        throw serial::PortListingFailure("Не удалось получить список портов");
      },
      {}, {});
  ASSERT_EQ(choice.ports.size(), 1u);
  EXPECT_EQ(choice.chosen, 0);
  EXPECT_EQ(choice.listingFailure, "Не удалось получить список портов");
  // A listing that does not throw leaves listingFailure empty, even when a missing named port is
  // probed and added.
  EXPECT_EQ(ListStartupPorts([](serial::PortList&) {}, {}, "COM9", [](const std::string&) { return true; }).listingFailure,
            "");
}

// A named port that the list lacks is probed as the listed ones are; one that is listed keeps its
// listed state, and a failed listing still offers it.
TEST(StartupPort, ANamedPortTheListLacksIsProbed) {
  struct Case {
    const char* name;
    const char* named;
    bool listingFails;
    bool opens;
    bool held;
  };
  // In every row the chosen entry is the named port. It is held as listed, or as the probe found
  // it, where a port that would not open counts as held. A device server address is added without
  // a probe, so it shows as free.
  const Case cases[] = {
      {"missing and free", "COM9", false, true, false},
      {"missing and held", "COM9", false, false, true},
      {"held, after a failed listing", "COM9", true, false, true},
      {"listed: not probed again", "COM1", false, true, true},
      // A device server takes one connection: a probe would take the line's place.
      {"a device server: never probed", "socket://127.0.0.1:2001", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int probes = 0;
    const PortChoice choice = ListStartupPorts(
        [&](serial::PortList& list) {
          list.push_back(Port("COM1", true));
          if (c.listingFails) throw serial::PortListingFailure("no list");
        },
        {}, std::string(c.named),
        [&](const std::string& name) {
          ++probes;
          EXPECT_EQ(name, c.named);
          return c.opens;
        });
    ASSERT_GE(choice.chosen, 0);
    const serial::SSerInfo& chosen = choice.ports[static_cast<std::size_t>(choice.chosen)];
    EXPECT_EQ(chosen.portName, c.named);
    EXPECT_EQ(chosen.unavailable, c.held);
    // Only the missing COM9 is probed, once; rfind at position 0 tests whether the name begins
    // with COM9.
    EXPECT_EQ(probes, std::string(c.named).rfind("COM9", 0) == 0 ? 1 : 0);
  }
}

TEST(Status, VersionAndCursorTexts) {
  // The two bytes read as a little-endian count of hundredths. For example, 0x2A, 0x01 make 0x012A
  // = 298, shown as 2.98, and 0xFE, 0xFF make 65534, shown as 655.34. Both bytes 0xFF give no
  // version at all.
  const std::pair<std::pair<std::uint8_t, std::uint8_t>, const char*> versions[] = {
      {{0xFF, 0xFF}, "нет"},    {{0x00, 0x00}, "0.00"}, {{0xFF, 0x00}, "2.55"},
      {{0xFE, 0xFF}, "655.34"}, {{0x2A, 0x01}, "2.98"}, {{0x05, 0x00}, "0.05"},
  };
  for (const auto& [bytes, shown] : versions) EXPECT_EQ(FirmwareVersionText(bytes.first, bytes.second), shown);

  StatusSnapshot status;
  status.versionLow = 0x2A;
  status.versionHigh = 0x01;
  status.firmwareRead = 64;
  status.firmwareWrite = 3;
  status.journalSlot = -1;  // a foreign header's: shown as the unsigned widening it always was
  status.journalRead = 3'673'600;
  status.journalWrite = 0;
  // The six texts follow the version, the firmware cursors and the journal fields in that order. A
  // journal slot of -1 shows as 2^32 - 1 = 4294967295.
  const std::array<std::string, 6> expected{"2.98", "64", "3", "4294967295", "3673600", "0"};
  EXPECT_EQ(StatusTexts(status), expected);
  // The chord counts as held only when all three inputs are true.
  EXPECT_TRUE(ServiceChordHeld(true, true, true));
  EXPECT_FALSE(ServiceChordHeld(true, true, false));
}

// The light shows the line, not port control: an attempt that failed leaves control on.
TEST(Status, APortThatWouldNotOpenLeavesTheLightOff) {
  test::TempDir images;
  test::RecordingSink log;
  LineServer line(images.path, log);
  EXPECT_FALSE(ReadStatus(line).lineOpen);
  // No such port file exists, so the open fails. Control stays on, yet the status must still
  // report the line as closed.
  line.OpenNamedPort((images.path / "no-such-port").string());
  ASSERT_TRUE(line.PortControlOn());
  EXPECT_FALSE(ReadStatus(line).lineOpen);
}

TEST(Messages, OutcomesBecomeTheirBoxes) {
  struct Case {
    ImageStatus status;
    std::optional<MessageIcon> icon;
    std::string title;
    std::string text;
  };
  const Case cases[] = {
      {ImageStatus::Done, {}, "", ""},
      {ImageStatus::CannotOpen, MessageIcon::Error, "Ошибка", "Невозможно открыть файл: /x/fw.bin"},
      {ImageStatus::FirmwareTooLarge, MessageIcon::Warning, "Предупреждение", "Загруженый файл слишком велик!"},
      {ImageStatus::JournalWrongSize, MessageIcon::Warning, "Предупреждение", "Указанный файл имеет неверный размер!"},
  };
  for (const Case& c : cases) {
    // The path given with the outcome is put into the CannotOpen text, and a Done outcome yields
    // no box at all.
    const auto message = OutcomeMessage({c.status, "/x/fw.bin", ""});
    ASSERT_EQ(message.has_value(), c.icon.has_value());
    if (!message) continue;
    EXPECT_EQ(message->icon, *c.icon);
    EXPECT_EQ(message->title, c.title);
    EXPECT_EQ(message->text, c.text);
  }
  EXPECT_EQ(ErasedMessage().text, "Память эмулятора KPX стёрта.");
  EXPECT_EQ(ErasedMessage().icon, MessageIcon::Information);
}

TEST(Log, LinesKeepTheirOrderLevelAndTimeAndOneNoticeWakesABatch) {
  int notices = 0;
  // Counts wake-ups. The first Post into an empty queue notifies, and later Posts before Take do
  // not. So three posts give one notice, and the post after Take gives a second.
  LogQueue queue([&] { ++notices; });
  queue.Post(LOG_COMMAND, "KPX_CMD_PING");
  queue.Post(LOG_OK, "OK");
  queue.Post(LOG_FAULT, "");
  EXPECT_EQ(notices, 1);
  LogStore store;
  store.Append(queue.Take());
  queue.Post(LOG_ERROR, "ERROR");
  EXPECT_EQ(notices, 2);
  store.Append(queue.Take());
  ASSERT_EQ(store.Size(), 4u);
  EXPECT_EQ(store.Text(0), "KPX_CMD_PING");
  EXPECT_EQ(store.Text(2), "");
  EXPECT_EQ(store.Text(3), "ERROR");
  EXPECT_EQ(store.Level(1), LOG_OK);
  EXPECT_EQ(store.Level(2), LOG_FAULT);
  // Times are taken when a line is posted, so an earlier line never carries a later time.
  EXPECT_LE(store.Time(0), store.Time(3));
}

// The window's log is the run's log: its lines go to the log file as well, and the file's trouble
// shows among them, once.
TEST(Log, TheWindowsLinesGoToTheRunsLogFileWhoseTroubleShowsAmongThem) {
  test::TempDir dir;
  // A small file system, made with 4,096, so that 100 lines of 100 characters, over 10,000 bytes,
  // are sure to fill it.
  test::SmallDisk disk(dir.path, 4'096);
  if (!disk.mounted) GTEST_SKIP() << "a small file system to fill needs mounting, which needs root";
  records::RunRecords records;
  std::string error;
  ASSERT_TRUE(records.Open({disk.path / "run.log", {}}, "kpx-emulator", error)) << error;
  const std::string told =
      "Журнал больше не записывается в файл " + (disk.path / "run.log").string() + ": " + std::strerror(ENOSPC);
  std::vector<LogLine> shown;
  {
    // There is no notifier. The queue also writes each line to records, and the write failure
    // comes back through Take as a LOG_FAULT line.
    LogQueue queue({}, &records);
    for (int i = 0; i < 100; ++i) queue.Post(LOG_OK, std::string(100, 'x'));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The failure may surface only after the posts, so Take is polled every 10 ms for up to 5
    // seconds until the failure line appears.
    while (std::none_of(shown.begin(), shown.end(), [&](const LogLine& line) { return line.text == told; }) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      for (LogLine& line : queue.Take()) shown.push_back(std::move(line));
    }
    queue.Post(LOG_OK, "after the disk filled");
    for (LogLine& line : queue.Take()) shown.push_back(std::move(line));
  }
  // The total is the 100 posted lines, the single failure line and the line posted afterwards. The
  // failure is reported once, and later lines are still shown.
  ASSERT_EQ(shown.size(), 102u);
  EXPECT_EQ(std::count_if(shown.begin(), shown.end(),
                          [&](const LogLine& line) { return line.level == LOG_FAULT && line.text == told; }),
            1);
  EXPECT_EQ(shown.back().text, "after the disk filled");
}

// The operator is told, with the file and the system's reason, whether the disk refuses a piece
// of the log or only what the C library still held at the end.
TEST(SavedLog, ADiskThatFillsIsToldWithTheFileAndTheReason) {
  test::TempDir dir;
  test::SmallDisk disk(dir.path, 0);
  if (!disk.mounted) GTEST_SKIP() << "a small file system to fill needs mounting, which needs root";
  // One short line and 2,000 lines of 100 bytes, about 200,000 bytes, must both end in the same
  // error box.
  for (const std::size_t lines : {std::size_t{1}, std::size_t{2'000}}) {
    SCOPED_TRACE(lines);
    LogStore store;
    store.Append(std::vector<LogLine>(lines, {LOG_OK, std::string(100, 'x'), std::chrono::system_clock::now()}));
    const auto box = SaveLog(store, disk.path / "run.log");
    ASSERT_TRUE(box.has_value());
    EXPECT_EQ(box->icon, MessageIcon::Error);
    EXPECT_EQ(box->title, "Ошибка");
    // The text joins the fixed prefix, the file path, a newline and strerror(ENOSPC).
    EXPECT_EQ(box->text,
              "Невозможно сохранить журнал в файл: " + (disk.path / "run.log").string() + "\n" + std::strerror(ENOSPC));
  }
}

TEST(DialogTemplate, EveryControlHasItsPlaceOnce) {
  const DialogTemplate& dialog = MainDialog();
  std::set<int> ids;
  // Controls that share kStaticId may repeat; every other id must be unique, and every control
  // must fit within the dialog's width.
  for (const ControlTemplate& control : dialog.controls) {
    if (control.id != kStaticId) {
      EXPECT_TRUE(ids.insert(control.id).second) << control.id;
    }
    EXPECT_LE(control.place.x + control.place.width, dialog.width) << control.text;
    // A combo box's height includes its dropped-down list, so only it may reach past the dialog's
    // bottom.
    if (control.kind != ControlKind::PortCombo) {
      EXPECT_LE(control.place.y + control.place.height, dialog.height) << control.text;
    }
  }
  EXPECT_EQ(ids, (std::set<int>{1000, 1001, 1002, 1003, 1004, 1005, 1006, 1007, 1008, 1009, 1010, 1011}));
  for (const ControlId edit : kStatusEdits) EXPECT_EQ(FindControl(edit)->kind, ControlKind::StatusEdit);
  EXPECT_FALSE(FindControl(kFirmwareLoad)->visible);
  // The shared static id names no single control, so the lookup finds none.
  EXPECT_EQ(FindControl(kStaticId), nullptr);
}

}  // namespace
}  // namespace kpx::op
