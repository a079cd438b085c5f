#include "http/answer_pipe.h"

#include "http/answer_writer.h"

namespace tidemill::http {

bool AnswerPipe::Write(std::string_view data, bool wait) {
  bool wake = false;
  {
    CondLock lock(mu_);
    mu_.AssertHeld();
    // A write larger than the whole buffer goes in once the buffer is
    // empty, so every write fits eventually.
    if (wait) {
      lock.Wait(room_, [&] {
        mu_.AssertHeld();
        return closed_ || buf_.empty() || buf_.size() + data.size() <= capacity_;
      });
    }
    mu_.AssertHeld();
    if (closed_) return false;
    buf_.append(data);
    wake = reader_waiting_;
    reader_waiting_ = false;
  }
  if (wake && on_data_) on_data_(this);
  return true;
}

void AnswerPipe::Finish() {
  bool wake = false;
  {
    MutexLock lock(mu_);
    finished_ = true;
    wake = reader_waiting_;
    reader_waiting_ = false;
  }
  if (wake && on_data_) on_data_(this);
}

bool AnswerPipe::RoomOr(std::function<void()> on_room) {
  MutexLock lock(mu_);
  if (closed_ || buf_.size() < capacity_) return true;
  on_room_ = std::move(on_room);
  return false;
}

bool AnswerPipe::closed() const {
  MutexLock lock(mu_);
  return closed_;
}

AnswerPipe::Take AnswerPipe::TakeInto(std::string& out) {
  bool had_room_waiters = false;
  std::function<void()> on_room;
  Take take = Take::kData;
  {
    MutexLock lock(mu_);
    if (!buf_.empty()) {
      out.clear();
      out.swap(buf_);
      had_room_waiters = true;
      on_room.swap(on_room_);
    } else if (finished_) {
      take = Take::kDone;
    } else {
      reader_waiting_ = true;
      take = Take::kWaiting;
    }
  }
  if (had_room_waiters) room_.notify_one();
  if (on_room) on_room();
  return take;
}

void AnswerPipe::Close() {
  std::function<void()> on_room;
  {
    MutexLock lock(mu_);
    closed_ = true;
    std::string().swap(buf_);
    on_room.swap(on_room_);
  }
  room_.notify_all();
  if (on_room) on_room();
}

bool PipeWriter::Write(std::string_view data) {
  if (!ok_) return false;
  if (data.empty()) return true;
  ok_ = pipe_.Write(ChunkOf(data), wait_);
  return ok_;
}

void PendingStream::Run() {
  const bool stepped = body->step != nullptr;
  // Once the client has gone, RoomOr always finds room: steps that outlive
  // it run on here to their end.
  if (!pipe->closed() || (stepped && body->outlives_client)) {
    PipeWriter writer(*pipe, !stepped);
    if (!stepped) {
      body->Run(writer);
    } else {
      while (body->RunStep(writer)) {
        // A client that has not taken the last pieces holds no thread.
        if (!pipe->RoomOr([self = *this] { self.run_later([self]() mutable { self.Run(); }); })) return;
      }
    }
    if (writer.ok()) (void)pipe->Write(kLastChunk, !stepped);
  }
  pipe->Finish();
  body->End();
}

}  // namespace tidemill::http
