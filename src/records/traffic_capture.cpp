#include "records/traffic_capture.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "records/stream_output.h"

namespace kpx::records {
namespace {

constexpr auto kBatchPause = std::chrono::milliseconds(20);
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
      writer([this] { WriteBatches(); }) {}

TrafficCapture::~TrafficCapture() {
  {
    std::scoped_lock guard(mutex);
    stopping = true;
  }
  wake.notify_one();
  writer.join();
}

void TrafficCapture::Record(Direction direction, const std::uint8_t* bytes, std::uint32_t count) noexcept {
  const auto now = std::chrono::system_clock::now();
  bool wakeWriter = false;
  {
    std::scoped_lock guard(mutex);
    if (refused) return;
    bool kept = false;
    if (pending.size() + kRecordHead + kSerialHead + count <= kMaxPendingBytes) {
      wakeWriter = writerIdle && pending.empty();
      try {
        AppendRecord(pending, now, EventOf(direction), bytes, count);
        kept = true;
      } catch (const std::bad_alloc&) {
        // Out of memory: counted with the rest that could not be kept.
      }
    }
    if (!kept) {
      if (droppedRecords == 0) firstDropped = now;
      ++droppedRecords;
      droppedBytes += count;
      return;
    }
  }
  if (wakeWriter) wake.notify_one();
}

bool TrafficCapture::Stopping() {
  std::scoped_lock guard(mutex);
  return stopping;
}

void TrafficCapture::WriteBatches() {
  std::vector<std::uint8_t> batch;
  std::unique_lock guard(mutex);
  for (;;) {
    writerIdle = true;
    wake.wait(guard, [this] { return stopping || !pending.empty(); });
    writerIdle = false;
    if (pending.empty() && droppedRecords == 0) return;
    batch.clear();
    batch.swap(pending);
    const std::uint64_t lostRecords = std::exchange(droppedRecords, 0);
    const std::uint64_t lostBytes = std::exchange(droppedBytes, 0);
    const auto lostFrom = firstDropped;
    guard.unlock();
    // Where the records went missing, for whoever reads the capture; the whole count is told.
    if (lostRecords > 0) AppendRecord(batch, lostFrom, kEventDataLost, nullptr, 0);
    std::string reason;
    const auto ending = [this] { return Stopping(); };
    if (!WriteToStream(file.get(), Text(batch), ending, reason)) {
      CutBack(file.get(), written);
      guard.lock();
      refused = true;
      std::vector<std::uint8_t>().swap(pending);
      guard.unlock();
      tell("Захват обмена больше не записывается в файл " + name + ": " + reason);
      return;
    }
    written += batch.size();
    if (lostRecords > 0) {
      tell("Пропущено записей захвата обмена: " + std::to_string(lostRecords) + " (" + std::to_string(lostBytes) +
           " байт): файл не успевает их принимать");
    }
    guard.lock();
    wake.wait_for(guard, kBatchPause, [this] { return stopping; });
  }
}

}  // namespace kpx::records
