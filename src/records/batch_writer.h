#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace kpx::records {

// A thread of its own that writes what other threads queue, in batches at most every few tens of
// milliseconds: a thread that queues (the serial reader, in the middle of a frame) never waits for
// a slow terminal, pipe or disk, and on a busy line wakes the writer once per batch instead of once
// per item. What the queue refuses is counted in `Dropped`, handed to the writer with the next
// batch.
//
// Threading: Queue and Stopping on any thread; the write function on the writer thread. The
// destructor writes what was queued before it, then stops the writer.
template <typename Batch, typename Dropped>
class BatchWriter {
 public:
  // Writes one batch with what was dropped since the one before; false when the output takes
  // nothing more, after which everything queued is dropped unwritten.
  using WriteBatch = std::function<bool(Batch& batch, const Dropped& dropped)>;

  explicit BatchWriter(WriteBatch write) : writeBatch(std::move(write)), writer([this] { Run(); }) {}
  BatchWriter(const BatchWriter&) = delete;
  BatchWriter& operator=(const BatchWriter&) = delete;
  ~BatchWriter() {
    {
      std::scoped_lock guard(mutex);
      stopping = true;
    }
    wake.notify_one();
    writer.join();
  }

  // Runs `add(pending, dropped)` under the queue's lock: it adds to the pending batch, or counts
  // in `dropped` what it cannot keep. Nothing runs once the output has refused a batch.
  template <typename Add>
  void Queue(Add&& add) {
    bool wakeWriter = false;
    {
      std::scoped_lock guard(mutex);
      if (closed) return;
      const bool wasEmpty = pending.empty();
      std::forward<Add>(add)(pending, dropped);
      wakeWriter = writerIdle && wasEmpty && !pending.empty();
    }
    if (wakeWriter) wake.notify_one();
  }

  // Whether the owner is going: a write that waits for a slow output may give up.
  bool Stopping() {
    std::scoped_lock guard(mutex);
    return stopping;
  }

 private:
  static constexpr auto kBatchPause = std::chrono::milliseconds(20);

  void Run() {
    Batch batch;
    std::unique_lock guard(mutex);
    for (;;) {
      writerIdle = true;
      wake.wait(guard, [this] { return stopping || !pending.empty(); });
      writerIdle = false;
      if (pending.empty() && dropped == Dropped{}) return;
      batch = Batch{};
      std::swap(batch, pending);
      const Dropped lost = std::exchange(dropped, Dropped{});
      guard.unlock();
      const bool written = writeBatch(batch, lost);
      guard.lock();
      if (!written) {
        closed = true;
        pending = Batch{};
        return;
      }
      wake.wait_for(guard, kBatchPause, [this] { return stopping; });
    }
  }

  WriteBatch writeBatch;
  std::mutex mutex;
  std::condition_variable wake;
  Batch pending{};
  Dropped dropped{};
  bool stopping = false;
  bool closed = false;
  bool writerIdle = false;  // waiting for the first item of the next batch
  std::thread writer;
};

}  // namespace kpx::records
