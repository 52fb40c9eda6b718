#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "protocol/device.h"
#include "protocol/device_clock.h"
#include "protocol/fault_plan.h"
#include "protocol/line_counters.h"
#include "protocol/log_sink.h"
#include "serial/port_backend.h"
#include "serial/serial_port.h"
#include "serial/traffic_recorder.h"

namespace kpx {

// One served line and the device behind it: opens, closes and re-opens the line, feeds the device
// what the line receives and puts its replies on the line (held and paced ones in their time),
// closes the line on its errors and logs them, and stops serving when the images are lost. The
// headless program and both windows hold one.
//
// Threading:
// - OpenNamedPort, ClosePort, StopServing, CheckImages and the destructor run on the owner's
//   thread and hold the port control lock.
// - The line's reader thread feeds the device and reports the line's errors: OnPortError closes
//   the line from whichever thread reports; on the reader thread it keeps trying the control lock
//   until it gets it or is asked to stop, because an owner holding it may be waiting for this very
//   reader to end: the owner then does the close.
// - ServedDevice() may be used from any thread as the device allows. Counters, ResetCounters,
//   DropLine and PeerAddress may be used from any thread but the line's reader.
// - Lock order: the device's receive lock, then the line's locks.
class LineServer : private ReplySink {
 public:
  // Opens the device's images in `imageFolder` (throws MemoryUnavailable as the device does); the
  // line stays closed until OpenNamedPort.
  LineServer(const std::filesystem::path& imageFolder, LogSink& logSink,
             std::unique_ptr<serial::PortBackend> portBackend = serial::MakePortBackend());
  ~LineServer() override;
  LineServer(const LineServer&) = delete;
  LineServer& operator=(const LineServer&) = delete;

  Device& ServedDevice() { return device; }

  // Opens the named port with the fixed line settings (115,200 baud, 8N1, DTR and RTS raised).
  // A failure is logged, not returned.
  void OpenNamedPort(const std::string& name);
  void ClosePort();
  // The port last named to OpenNamedPort, open or not; empty before. On any thread.
  std::string PortName() const;
  // Ends the reader and closes the port whatever portOpen says; for an owner about to go.
  void StopServing();
  // Port control is on (the flag `portOpen` of the port control rules): set after every open
  // attempt, whatever came of it, and cleared by every close, the close after a lost line
  // included. Whether the line is open, which the window's port light shows, IsOpen tells.
  bool PortControlOn() const { return portOpen.load(); }
  bool IsOpen() const { return port.IsOpen(); }

  // What the line carried since the counters were last reset. A line that DropLine takes away
  // counts as lost and, once back, as opened again.
  LineCounters Counters() const { return device.Counters().Read(); }
  void ResetCounters() { device.Counters().Reset(); }

  // Takes the open line away for `span` as if its adapter were pulled out: nothing is read or
  // answered meanwhile and what the controller sends is lost. A serial port is closed and opened
  // again; a network connection is closed (a served line takes no client until the time is up, a
  // reached one connects again after it); a pseudo-terminal stays open, since a new one would be a
  // new device, and what arrives is thrown away. Returns once the line is away; a drop while one
  // lasts makes it last until the later end. False, with the reason in `why`, when the line is not
  // open. The line counts as open throughout.
  bool DropLine(std::chrono::milliseconds span, std::string& why);
  // The connected client's address on a served network line, the device server's on a reached
  // one; empty on any other line and while there is none.
  std::string PeerAddress() const { return port.PeerAddress(); }

  // The device's image check; once the images are lost the line is closed and never opened again.
  bool CheckImages();
  std::string LostImage() const { return device.LostImage(); }

  // Puts `lineFaults` on the line, and with `pace` lets replies leave no faster than the line
  // carries them where the line itself would pass them at once; before the port is opened.
  // Without it the line is served as it is.
  void SimulateLine(const FaultOptions& lineFaults, bool pace);
  // Puts `lineFaults` on the line from the next frame on, on any thread while the line is served;
  // none: served as it is. Logs nothing: whoever changes them says so.
  void ChangeFaults(const FaultOptions& lineFaults);
  bool FaultsOn() const { return device.FaultsOn(); }
  // Gives the device the clock that `setting` asks for, started now; on any thread, from the next
  // frame on. Returns what the clock is, as LogSimulation tells it (empty for the PC's clock).
  std::string SetDeviceClock(const ClockSetting& setting);
  // What is put on the line and the device's clock, as LogSimulation tells them; empty parts for
  // none.
  struct Simulation {
    std::string line;
    std::string clock;
  };
  Simulation Simulated() const;
  // Logs what SimulateLine put on the line and the device's clock when it is not the PC's, when
  // anything: the run's first log line, so that a failing run can be repeated from it.
  void LogSimulation();

  // Before the port is opened: every chunk received and sent goes to `recorder` (null: none),
  // which must outlive the line; the reader asks for real-time scheduling; `onLineLost` runs on the
  // reader thread just before the report that the line is lost (a desktop's bell).
  void RecordTraffic(serial::TrafficRecorder* recorder) { port.RecordTraffic(recorder); }
  // Before the port is opened: the line gets the script's replies for as long as it gives them
  // (see Device::ReplayFrom); without one, the device's.
  void ReplayFrom(std::unique_ptr<ReplyScript> script) {
    replay = std::move(script);
    device.ReplayFrom(replay.get());
  }
  void ServeInRealTime(bool realTime) { port.realTimeReader = realTime; }
  void OnLineLost(std::function<void()> action) { lineLost = std::move(action); }

 private:
  // The serial port of the line, whose callbacks are the server's.
  class ServedPort final : public serial::CSerialPort {
   public:
    ServedPort(LineServer& owner, std::unique_ptr<serial::PortBackend> portBackend)
        : CSerialPort(std::move(portBackend)), server(owner) {}
    ~ServedPort() override;
    using CSerialPort::StopRequested;

   protected:
    void OnReceive(const std::uint8_t* data, std::uint32_t count) override;
    void OnPeerChanged() override;
    void OnPortOpened() override;
    // Closes the port and logs the report as a fault.
    void OnPortError(const serial::PortError& error) override;
    // Replies that never reached the line: a fault of the line, said once per overflow.
    void OnBlocksDropped(std::uint32_t blocks) override;
    void OnLineLost() override;
    void LineNotice(bool fault, const std::string& text) override;
    void OnWritten(std::uint32_t count) override;
    void OnLineDropped() override;
    void OnLineBack() override;

   private:
    LineServer& server;
  };

  void Reply(const std::uint8_t* bytes, std::uint32_t count, std::chrono::milliseconds hold) override;
  void ClosedByError(const std::string& text);
  void CloseSteps();

  LogSink& logSink;
  Device device;
  std::recursive_mutex portControl;
  std::atomic<bool> portOpen{false};
  mutable std::mutex simulationLock;  // guards simulation and clockText
  std::string simulation;
  std::string clockText;
  std::function<void()> lineLost;
  // The line was lost or dropped and has not been opened since: its next open is a reopening.
  std::atomic<bool> awaitingReopen{false};
  mutable std::mutex nameLock;  // guards portName, which threads other than the owner's read
  std::string portName;
  std::unique_ptr<ReplyScript> replay;
  // Last: the port's reader ends before anything that it calls into goes.
  ServedPort port;
};

}  // namespace kpx
