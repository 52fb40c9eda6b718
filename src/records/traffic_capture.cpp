#include "records/traffic_capture.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "records/stream_output.h"

namespace kpx::records {
namespace {

constexpr std::uint32_t kSnapLength = 65'535;
constexpr std::size_t kRecordHead = 16;  // the file's own header of each record
constexpr std::uint32_t kSerialHead = 12;

void PutLittle(std::vector<std::uint8_t>& out, std::uint32_t value, int bytes = 4) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void PutBig(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// A block that never left is marked as data lost, with its bytes: the capture then tells which
// replies the controller never got, where the log only counts them.
std::uint8_t EventOf(serial::TrafficRecorder::Direction direction) {
  switch (direction) {
    case serial::TrafficRecorder::Direction::Received: return kEventReceived;
    case serial::TrafficRecorder::Direction::Sent: return kEventSent;
    case serial::TrafficRecorder::Direction::Dropped: return kEventDataLost;
  }
  return kEventDataLost;
}

// Makes room first, so that a failure to grow leaves no half record behind; by doubling up to the
// bound, so that the reader copies each record about once and the queue never holds room for more.
void AppendRecord(std::vector<std::uint8_t>& out, std::chrono::system_clock::time_point when, std::uint8_t event,
                  const std::uint8_t* bytes, std::uint32_t count) {
  const std::uint32_t kept = std::min(count, kSnapLength - kSerialHead);
  const std::size_t needed = out.size() + kRecordHead + kSerialHead + kept;
  if (needed > out.capacity()) {
    out.reserve(std::max(needed, std::min(2 * out.capacity(), TrafficCapture::kMaxPendingBytes)));
  }
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count();
  const auto seconds = static_cast<std::uint32_t>(micros / 1'000'000);
  const auto fraction = static_cast<std::uint32_t>(micros % 1'000'000);
  PutLittle(out, seconds);
  PutLittle(out, fraction);
  PutLittle(out, kSerialHead + kept);
  PutLittle(out, kSerialHead + count);
  PutBig(out, seconds);
  PutBig(out, fraction);
  out.push_back(event);
  out.push_back(kRaisedLines);
  out.push_back(0);
  out.push_back(0);
  if (kept > 0) out.insert(out.end(), bytes, bytes + kept);
}

std::vector<std::uint8_t> FileHeader() {
  std::vector<std::uint8_t> header;
  PutLittle(header, 0xA1B2C3D4);  // microsecond time stamps; read back, it tells the byte order
  PutLittle(header, 2, 2);
  PutLittle(header, 4, 2);
  PutLittle(header, 0);  // time zone: the stamps are UTC
  PutLittle(header, 0);
  PutLittle(header, kSnapLength);
  PutLittle(header, kSerialLinkType);
  return header;
}

std::string_view Text(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

std::unique_ptr<TrafficCapture> TrafficCapture::Create(const std::filesystem::path& path,
                                                       std::function<void(const std::string&)> tell,
                                                       std::string& error) {
  std::string reason;
  FilePtr file = OpenRecordFile(path, FileMode::Replace, reason);
  const std::vector<std::uint8_t> header = FileHeader();
  if (file && !WriteToStream(file.get(), Text(header), kAtOnce, reason)) file.reset();
  if (!file) {
    error = "Невозможно открыть файл захвата '" + PathText(path) + "': " + reason;
    return nullptr;
  }
  return std::unique_ptr<TrafficCapture>(
      new TrafficCapture(std::move(file), header.size(), PathText(path), std::move(tell)));
}

TrafficCapture::TrafficCapture(FilePtr captureFile, std::uint64_t headerSize, std::string fileName,
                               std::function<void(const std::string&)> teller)
    : file(std::move(captureFile)),
      written(headerSize),
      name(std::move(fileName)),
      tell(std::move(teller)),
      writer([this](std::vector<std::uint8_t>& batch, const Dropped& dropped) { return WriteBatch(batch, dropped); }) {}

TrafficCapture::~TrafficCapture() = default;

void TrafficCapture::Record(Direction direction, const std::uint8_t* bytes, std::uint32_t count) noexcept {
  const auto now = std::chrono::system_clock::now();
  try {
    writer.Queue([&](std::vector<std::uint8_t>& pending, Dropped& dropped) {
      if (pending.size() + kRecordHead + kSerialHead + count <= kMaxPendingBytes) {
        try {
          AppendRecord(pending, now, EventOf(direction), bytes, count);
          return;
        } catch (const std::bad_alloc&) {
          // Out of memory: counted with the rest that could not be kept.
        }
      }
      if (dropped.records == 0) dropped.first = now;
      ++dropped.records;
      dropped.bytes += count;
    });
  } catch (...) {
    // Whatever fails here fails the capture, never the thread that serves the line.
  }
}

bool TrafficCapture::WriteBatch(std::vector<std::uint8_t>& batch, const Dropped& dropped) {
  // Where the records went missing, for whoever reads the capture; the whole count is told.
  if (dropped.records > 0) AppendRecord(batch, dropped.first, kEventDataLost, nullptr, 0);
  std::string reason;
  if (!WriteToStream(file.get(), Text(batch), [this] { return writer.Stopping(); }, reason)) {
    CutBack(file.get(), written);
    tell("Захват обмена больше не записывается в файл " + name + ": " + reason);
    return false;
  }
  written += batch.size();
  if (dropped.records > 0) {
    tell("Пропущено записей захвата обмена: " + std::to_string(dropped.records) + " (" +
         std::to_string(dropped.bytes) + " байт): файл не успевает их принимать");
  }
  return true;
}

}  // namespace kpx::records
