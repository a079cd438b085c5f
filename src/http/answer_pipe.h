// The bounded buffer between a streamed answer's producer and the reactor
// that sends it: the producer's thread appends the answer's bytes (chunks
// already framed) and waits while the buffer is full; the reactor takes
// what is there whenever the client has taken the last of it. A producer
// given in steps asks for room instead of waiting, so a client that never
// reads holds no thread while it pauses; once the connection is gone the
// producer's writes fail at once.
//
// Thread-safety: one producer thread and the reactor use it at once; every
// operation takes the pipe's own lock only for a copy or a swap.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "http/router.h"

namespace tidemill::http {

class AnswerPipe {
 public:
  // `on_data` runs on the producer's thread, without the pipe's lock, when
  // bytes (or the end) arrive while the reactor waits for them.
  AnswerPipe(size_t capacity, std::function<void(const AnswerPipe*)> on_data)
      : capacity_(capacity), on_data_(std::move(on_data)) {}
  AnswerPipe(const AnswerPipe&) = delete;
  AnswerPipe& operator=(const AnswerPipe&) = delete;

  // --- the producer ---
  // Appends `data`, waiting while the buffer is full unless `wait` is
  // false (a producer that asked for room first). False once the reader is
  // gone.
  bool Write(std::string_view data, bool wait = true);
  // Whether less than the capacity is buffered (or the reader is gone).
  // When not, `on_room` runs once, as soon as the reactor has taken the
  // buffer or the reader went, on that thread and without the pipe's lock.
  bool RoomOr(std::function<void()> on_room);
  // No more bytes come.
  void Finish();
  bool closed() const;

  // --- the reactor ---
  enum class Take { kData, kWaiting, kDone };
  // Swaps what is buffered into `out` (kData); kWaiting when nothing is
  // there yet (`on_data` tells when there is), kDone when nothing more
  // comes.
  Take TakeInto(std::string& out);
  // The reader is gone: writes fail from now on, a waiting one at once.
  void Close();

 private:
  const size_t capacity_;
  const std::function<void(const AnswerPipe*)> on_data_;
  mutable Mutex mu_;
  std::condition_variable room_;
  std::string buf_ TM_GUARDED_BY(mu_);
  bool closed_ TM_GUARDED_BY(mu_) = false;
  bool finished_ TM_GUARDED_BY(mu_) = false;
  bool reader_waiting_ TM_GUARDED_BY(mu_) = false;
  std::function<void()> on_room_ TM_GUARDED_BY(mu_);
};

// A StreamWriter that frames each write as a chunk into a pipe.
// Writes wait for room unless `wait` is false.
class PipeWriter final : public StreamWriter {
 public:
  explicit PipeWriter(AnswerPipe& pipe, bool wait = true) : pipe_(pipe), wait_(wait) {}
  bool Write(std::string_view data) override;
  bool ok() const { return ok_; }

 private:
  AnswerPipe& pipe_;
  const bool wait_;
  bool ok_ = true;
};

// A streamed answer whose head has been handed to the reactor: its
// producer runs on the request's thread afterwards, into `pipe`.
struct PendingStream {
  std::shared_ptr<StreamedBody> body;
  std::shared_ptr<AnswerPipe> pipe;
  // Runs a task on a producer's thread later: a stepped answer goes on there
  // once the reactor has taken what was buffered.
  std::function<void(std::function<void()>)> run_later;

  // Runs the producer (unless the client left before the head went out, or
  // before a step of a stepped answer that does not outlive it), ends the
  // chunks when every write got through, and runs the end hooks.
  // A stepped answer returns early, with the rest left to `run_later`,
  // whenever the buffer is full.
  void Run();
};

}  // namespace tidemill::http
