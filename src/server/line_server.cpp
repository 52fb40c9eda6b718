#include "server/line_server.h"

#include <memory>
#include <thread>

#include "serial/port_enumeration.h"

namespace kpx {

LineServer::LineServer(const std::filesystem::path& imageFolder, LogSink& sink,
                       std::unique_ptr<serial::PortBackend> portBackend)
    : logSink(sink), device(imageFolder, sink, *this), port(*this, std::move(portBackend)) {}

// The reader executes frames on the device: it must have ended before the device goes, whether or
// not the port counts as open.
LineServer::~LineServer() { StopServing(); }

LineServer::ServedPort::~ServedPort() {
  StopReader();
  CloseDevice();
}

void LineServer::StopServing() {
  std::scoped_lock control(portControl);
  CloseSteps();
  portOpen = false;
}

void LineServer::CloseSteps() {
  port.StopReader();
  port.CloseDevice();
}

void LineServer::OpenNamedPort(const std::string& name) {
  std::scoped_lock control(portControl);
  ClosePort();
  {
    std::scoped_lock guard(nameLock);
    portName = name;
  }
  if (device.ImagesLost()) {
    PostLog(logSink, LOG_FAULT, "%s", device.LostImage().c_str());
    return;
  }
  port.portName = name;
  port.baudRate = 115'200;
  port.parity = 0;
  port.byteSize = 8;
  port.stopBits = 0;
  // No line event is watched, though the port's default asks for the modem lines and a break:
  // nothing here acts on one, and on Linux watching the modem lines wakes the reader every 20 ms.
  port.eventMask = 0;
  port.CalcTimeouts();
  port.bufferSize = 1'024;
  if (port.OpenPort()) {
    if (awaitingReopen.exchange(false)) device.Counters().LineReopened();
    const auto timer = serial::DescribePort(name).latencyTimerMs;
    if (timer && *timer > serial::kSlowLatencyTimerMs) {
      PostLog(logSink, LOG_FAULT, "%s", serial::SlowLatencyTimerText(name, *timer).c_str());
    }
  }
  portOpen = true;
}

void LineServer::ClosePort() {
  std::scoped_lock control(portControl);
  if (portOpen) CloseSteps();
  portOpen = false;
}

bool LineServer::DropLine(std::chrono::milliseconds span, std::string& why) {
  if (port.DropLine(span)) return true;
  why = "the line is not open";
  return false;
}

std::string LineServer::PortName() const {
  std::scoped_lock guard(nameLock);
  return portName;
}

bool LineServer::CheckImages() {
  if (device.CheckImages()) return true;
  ClosePort();
  return false;
}

void LineServer::SimulateLine(const FaultOptions& lineFaults, bool pace) {
  port.paceOutput = pace;
  ChangeFaults(lineFaults);
}

void LineServer::ChangeFaults(const FaultOptions& lineFaults) {
  // Under the one lock, so that two changes at once leave the description of the faults in use.
  std::scoped_lock guard(simulationLock);
  device.SimulateFaults(lineFaults);
  simulation = DescribeLine(lineFaults, port.paceOutput);
}

std::string LineServer::SetDeviceClock(const ClockSetting& setting) {
  auto clock = std::make_shared<const DeviceClock>(setting);
  std::scoped_lock guard(simulationLock);
  clockText = clock->Description();
  device.SetClock([clock] { return clock->Now(); });
  return clockText;
}

LineServer::Simulation LineServer::Simulated() const {
  std::scoped_lock guard(simulationLock);
  return {simulation, clockText};
}

void LineServer::LogSimulation() {
  const auto [line, clock] = Simulated();
  // One line, so that the clock is on the first line too when faults are.
  const std::string text = line + (line.empty() || clock.empty() ? "" : ". ") + clock;
  if (!text.empty()) PostLog(logSink, FaultsOn() ? LOG_FAULT : LOG_OK, "%s", text.c_str());
}

void LineServer::Reply(const std::uint8_t* bytes, std::uint32_t count, std::chrono::milliseconds hold) {
  port.SendBlock(bytes, count, hold);
}

void LineServer::ClosedByError(const std::string& text) {
  {
    // On the reader thread the owner may hold the control lock: either to wait for this very
    // reader, having asked it to stop (then the owner closes), or for the short rest of an open
    // (then the lock comes free). Waiting for the lock outright could deadlock in the first case.
    std::unique_lock control(portControl, std::defer_lock);
    while (!control.try_lock() && !port.StopRequested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (control.owns_lock()) {
      if (portOpen) CloseSteps();
      portOpen = false;
    }
  }
  PostLog(logSink, LOG_FAULT, "%s", text.c_str());
}

void LineServer::ServedPort::OnReceive(const std::uint8_t* data, std::uint32_t count) {
  server.device.Counters().BytesIn(count);
  server.device.OnReceive(data, count, Device::Clock::now());
}

void LineServer::ServedPort::OnWritten(std::uint32_t count) { server.device.Counters().BytesOut(count); }

void LineServer::ServedPort::OnPeerChanged() { server.device.OnPeerChanged(); }

void LineServer::ServedPort::OnPortOpened() { server.device.OnLineOpened(); }

void LineServer::ServedPort::OnPortError(const serial::PortError& error) {
  using Kind = serial::PortError::Kind;
  if (error.kind == Kind::LineLost || error.kind == Kind::WriteFailed) {
    server.device.Counters().LineLost();
    server.awaitingReopen = true;
  }
  server.ClosedByError(error.text);
}

void LineServer::ServedPort::OnLineDropped() {
  server.device.Counters().LineLost();
  server.awaitingReopen = true;
  if (const std::string peer = PeerAddress(); !peer.empty()) {
    PostLog(server.logSink, LOG_FAULT, "Соединение %s закрыто: линия отключена", peer.c_str());
  }
}

void LineServer::ServedPort::OnLineBack() {
  // Whatever was left of a frame from before is no start for the controller's next one.
  server.device.OnLineOpened();
  if (server.awaitingReopen.exchange(false)) server.device.Counters().LineReopened();
  PostLog(server.logSink, LOG_OK, "Линия снова подключена");
}

void LineServer::ServedPort::OnBlocksDropped(std::uint32_t blocks) {
  server.device.Counters().FramesDropped(blocks);
  PostLog(server.logSink, LOG_FAULT, "Очередь передачи переполнена: ответов отброшено: %u", blocks);
}

void LineServer::ServedPort::LineNotice(bool fault, const std::string& text) {
  PostLog(server.logSink, fault ? LOG_FAULT : LOG_OK, "%s", text.c_str());
}

void LineServer::ServedPort::OnLineLost() {
  if (server.lineLost) server.lineLost();
}

}  // namespace kpx
