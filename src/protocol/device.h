#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "memory/image_commands.h"
#include "memory/memory_store.h"
#include "protocol/fault_plan.h"
#include "protocol/frame.h"
#include "protocol/line_counters.h"
#include "protocol/log_sink.h"
#include "protocol/receive_buffer.h"
#include "protocol/request_observer.h"

namespace kpx {

// Closes every report that the image files cannot be used.
inline constexpr const char* KPX_IMAGES_REQUIRED_TEXT =
    "Эмулятор KPX не может работать без всех трёх файлов образов памяти.";

// The three image files could not all be opened and mapped; the emulator cannot run without
// them. what() names the file and the system's reason.
class MemoryUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where the device's replies go, each as the bytes that go on the line and how long they are held
// back before they may leave (a reply that a fault delays).
//
// Threading: called with the device's receive lock held, on whichever thread fed the bytes; it
// must queue the reply and return, never wait for the line.
class ReplySink {
 public:
  virtual ~ReplySink() = default;
  virtual void Reply(const std::uint8_t* bytes, std::uint32_t count, std::chrono::milliseconds hold) = 0;
};

// Replies that stand in for the device's, as a session recorded before gave them.
//
// Threading: called with the device's receive lock held, on the feeding thread; never waits.
class ReplyScript {
 public:
  virtual ~ReplyScript() = default;
  // The recorded reply to `request` (empty where none was sent) while the script answers it;
  // nothing once it is done: from the first request that departs from it on, the device answers.
  virtual std::optional<std::span<const std::uint8_t>> ReplyTo(const FrameView& request) = 0;
};

// The KPX device over its memory: it takes received bytes with the time they came, cuts request
// frames out of them, executes each on the emulated memory, hands the replies to a reply sink and
// every exchange to a log sink. It has no thread and no line of its own: whoever owns a line feeds
// it (a serial port's reader, a test).
//
// Threading:
// - OnReceive and OnPeerChanged run on the feeding thread and hold the receive lock for the whole
//   call, frame execution included.
// - The loads, EraseMemory, the saves, JournalFiles and WithMemory may run on any other thread:
//   they take the receive lock around every change or copy of the memory, so each is one step
//   between two frames; files are read and written outside the lock.
// - A load or erase never moves the area or the cursors that the controller's transfer is using.
//   One that would change the data of that transfer is refused (TransferUnderWay) while the
//   transfer is under way; once it rests or stalls the change is made, and the controller's next
//   block request of that area is refused until it starts the area again, so that it never takes
//   a mix of the memory before and after the change for the device's.
// - CheckImages, ImagesLost and LostImage run on any thread.
// - The sinks are called with the receive lock held and never wait.
class Device {
 public:
  using Clock = std::chrono::steady_clock;

  // Opens (creating and formatting where needed) the three image files in `imageFolder`.
  // Throws MemoryUnavailable when any of them cannot be used.
  Device(const std::filesystem::path& imageFolder, LogSink& logSink, ReplySink& replySink);
  virtual ~Device() = default;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Bytes received at `when`. A chunk of any size is taken: one larger than the free room is taken
  // in pieces, frames being cut between them. The bytes of one frame come back to back: an
  // unfinished frame that the line has left alone for far longer than a whole frame takes is
  // dropped before the next bytes are taken.
  void OnReceive(const std::uint8_t* data, std::uint32_t count, Clock::time_point when = Clock::now());
  // A program opened or closed the other end of a virtual line: a frame left unfinished is
  // dropped, so that it cannot swallow the first requests of the next program.
  void OnPeerChanged();
  // A line opened anew: bytes left from an earlier line are dropped, since resynchronising on them
  // could swallow the first frame of the new line together with a stale frame start.
  void OnLineOpened();

  // Whether the image files still back the memory (another program may rename, remove or cut one
  // short). The first time one does not, the fault is logged once and the device stops: no frame
  // is executed or answered from then on. Owners call it at least once a second; the device looks
  // itself before it seals a journal and before every reply once an access has met a file cut
  // short.
  bool CheckImages();
  bool ImagesLost() const { return imagesLost.load(std::memory_order_acquire); }
  // What stopped the device, or empty while the images are intact.
  std::string LostImage() const;

  // `now` is the time the operator asked, on the clock of OnReceive's `when`.
  ImageOutcome LoadFirmwareFile(const std::filesystem::path& chosen, Clock::time_point now = Clock::now());
  ImageOutcome LoadJournalFile(const std::filesystem::path& chosen, Clock::time_point now = Clock::now());
  // The same loads from a file's content received whole (an upload).
  ImageOutcome LoadFirmware(std::span<const std::uint8_t> content, Clock::time_point now = Clock::now());
  ImageOutcome LoadJournal(std::span<const std::uint8_t> content, Clock::time_point now = Clock::now());
  ImageOutcome EraseMemory(Clock::time_point now = Clock::now());
  // When stores go on the disk, from the next request or change on; Acknowledged unless set: a
  // journal's finish, the write that completes a U block (or F), and every load and erase are
  // answered or told done only once on the disk, and a sync that fails is an error reply or
  // NotOnDisk with a fault line, never an OK. Any thread.
  void SetSync(SyncMode mode);
  // Every journal that J holds, newest first, as journal files in `folder`.
  SavedJournals SaveJournals(const std::filesystem::path& folder);
  ImageOutcome SaveNewestJournal(const std::filesystem::path& chosen);
  ImageOutcome SaveFirmware(const std::filesystem::path& chosen);
  // Every journal that J holds, newest first, as a journal file's content.
  std::vector<std::vector<std::uint8_t>> JournalFiles();

  // Puts `lineFaults` on the requests and replies from the next frame on; none: served as it is.
  // Any thread, while frames are served too.
  void SimulateFaults(const FaultOptions& lineFaults);
  bool FaultsOn() const { return faultsOn.load(std::memory_order_relaxed); }
  // Shows every request to `watcher` from the next frame on, which must outlive the device or be
  // replaced first; null: none, and a frame costs nothing for it. Any thread.
  void ObserveRequests(RequestObserver* watcher);
  // Stops showing the requests to `watcher` when it is the one shown them; any thread.
  void StopObserving(const RequestObserver* watcher);
  RequestObserver* Observer();

  // What the device and its line carried; the device counts the frames, the line's owner the rest.
  // Any thread.
  TrafficCounters& Counters() { return counters; }
  const TrafficCounters& Counters() const { return counters; }

  // Before the line is served: each request that `script` answers is executed as ever, so that the
  // memory follows the controller, but the script's reply goes on the line in place of the
  // device's; null for none. The script outlives the serving.
  void ReplayFrom(ReplyScript* script);

  // What the clock command reads, in seconds since 1970-01-01T00:00:00Z: the PC's clock unless set.
  void SetClock(std::function<std::int64_t()> secondsSince1970);

  // Runs `action` on the memory store between two frames.
  template <typename Action>
  decltype(auto) WithMemory(Action&& action) {
    std::scoped_lock guard(receiveBuffer.Lock());
    return std::forward<Action>(action)(memory);
  }

 protected:
  // Executes one complete, checksum-valid frame in place in the receive buffer.
  virtual void ProcessFrame(const std::uint8_t* frame);

  // Builds one frame and hands it to the reply sink; `data` may be null when `length` is 0.
  void SendFrame(std::uint8_t length, std::uint8_t status, const std::uint8_t* data);

  // Formats a line printf-style and hands it to the log sink without waiting.
  void PostLog(LogLevel level, const char* format, ...) KPX_PRINTF_FORMAT(3, 4);

 private:
  void ScanFrames();
  // The request's command line, or for an unknown code its fault line; false for an unknown code.
  bool PostCommand(const FrameView& request);
  // Everything after the command line: the effect on the memory, the reply and the outcome line.
  void Execute(const FrameView& request);
  void ExecuteCommand(const FrameView& request);
  // ProcessFrame with the faults that hit the request, the observer's first, and one fault line
  // that says what they did.
  void ProcessWithFaults(const std::uint8_t* frame);
  // ProcessFrame with the script's reply on the line instead of the device's; false, nothing done,
  // when the script does not answer the request.
  bool Replayed(const std::uint8_t* frame);
  ObservedRequest Observed(const FrameView& request);
  // Drops the bytes held; those from a frame's beginning on are logged, once, as a fault.
  void DropUnfinishedFrame(const char* why);
  void ReplyOutcome(bool succeeded);
  void ReadAndReply(std::uint8_t requested, bool repeat);
  void WriteAndReply(std::uint8_t length, const std::uint8_t* payload, bool repeat);
  // The area's stores since its last sync on the disk; false after the fault line.
  bool SyncArea(MemoryArea& area);
  // FINISHWR, on the disk unless syncing is off; false after the fault line, the journal unfinished.
  bool FinishDurably();
  // `done`, once the area's stores are on the disk unless syncing is off; else NotOnDisk.
  ImageOutcome OnDisk(MemoryArea& area, ImageOutcome done);
  // Stores what a load read, one step between two frames.
  ImageOutcome Store(const FirmwareFile& file, Clock::time_point now);
  ImageOutcome Store(const JournalFile& file, Clock::time_point now);
  // Whether the operator may change `area` now; when the controller's transfer of it rests or
  // has stalled, the transfer is ended by the change. Under the receive lock.
  ImageOutcome AdmitChange(AreaId area, Clock::time_point now);
  // Tracks the transfer that a start or block request belongs to; false, after the error reply,
  // for a block request of a transfer that an operator's change ended.
  bool TransferGoesOn(const FrameView& request);
  void NoteTransferStep(std::uint8_t code, std::uint32_t readBefore, std::uint32_t writeBefore);
  // Marks the images lost and logs `fault`, once; on any thread.
  void LoseImages(const std::string& fault);

  LogSink& logSink;
  // Swapped, while a recorded reply stands in, for one that keeps the device's; guarded by the receive lock.
  ReplySink* replySink;
  mutable std::mutex lostLock;  // guards lostImage; set once, before imagesLost
  std::string lostImage;
  std::atomic<bool> imagesLost{false};
  ReceiveBuffer receiveBuffer;
  Clock::time_point lastReceived{};          // guarded by the receive lock
  std::unique_ptr<FaultPlan> faults;         // guarded by the receive lock
  std::atomic<bool> faultsOn{false};         // whether there are faults, for threads without the lock
  RequestObserver* observer = nullptr;       // guarded by the receive lock
  FaultPlan* servedPlan = nullptr;           // the plan that hit the request being served, if any
  std::function<std::int64_t()> secondsNow;  // guarded by the receive lock
  ReplyScript* replay = nullptr;             // guarded by the receive lock
  SyncMode syncMode = SyncMode::Acknowledged;  // guarded by the receive lock
  // The transfer that the controller's last start command began; guarded by the receive lock.
  struct Transfer {
    AreaId area;
    Clock::time_point lastRequest;
    // Between two pieces of the area's data: right after the start, after a journal slot's end or
    // FINISHWR, once F has been gone through to its end.
    bool resting = true;
    bool passedEnd = false;
    bool ended = false;  // by an operator's change: block requests are refused until a start
    bool refusalTold = false;
  };
  std::optional<Transfer> transfer;
  TrafficCounters counters;
  MemoryStore memory;
};

}  // namespace kpx
