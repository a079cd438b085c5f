// Writing answers on a connection: the status line, the headers (the
// transport's defaults, the handler's own, then framing and keep-alive), and
// the body whole, sized on demand (files) or in chunks as a stream produces
// it. Answers are never compressed nor cut by the request's Range header:
// handlers that serve ranges do so themselves.
//
// Thread-safety: WriteAnswer and WriteContinue are used by the request's
// thread only; the rest builds bytes and may run on any thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/conn_stream.h"
#include "http/request.h"
#include "http/router.h"

namespace tidemill::http {

// The reason phrase of a status code ("Not Found").
std::string_view StatusText(int status);
// The plain-text body of an answer the transport gives on its own.
std::string RefusalBody(int status);

struct AnswerOptions {
  // Headers every answer carries unless the handler set its own.
  const std::vector<std::pair<std::string, std::string>>* default_headers = nullptr;
  // Announced on answers that keep the connection open.
  std::chrono::milliseconds idle_timeout{};
  size_t max_requests = 0;
};

// An answer as the transport sends it without a thread: the head in
// `bytes`, the body held in memory as the handler built it (never copied
// onto the head), then `length` bytes of `file` from `offset` when it has
// one.
struct Wire {
  std::string bytes;
  std::string body;
  std::shared_ptr<const AnswerFile> file;
  uint64_t offset = 0;
  uint64_t length = 0;
};

// Whether `answer` needs no handler work to be written: its body is held in
// memory or is an open file (streamed answers and other written bodies run
// on the request's thread).
bool WritesItself(const Request& req, const Answer& answer);
// `answer` as bytes to send, when WritesItself; `close` as for WriteAnswer.
Wire AnswerWire(const Request& req, Answer& answer, bool close, const AnswerOptions& options);

// Writes `answer` to the request `req`; `close` announces that the
// connection ends after it. False when the client went away or stalled, or
// a body writer gave up. A streamed answer's end hooks have run on return.
bool WriteAnswer(ConnStream& stream, const Request& req, Answer& answer, bool close, const AnswerOptions& options);

// `data` framed as one chunk of a chunked body; the chunk that ends one.
std::string ChunkOf(std::string_view data);
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

// A refusal of the transport's own (status, default headers, a plain-text
// body) that announces the connection's end.
std::string RefusalBytes(int status, const AnswerOptions& options);

// The interim "100 Continue" to a client that waits for it before its body.
bool WriteContinue(ConnStream& stream);

}  // namespace tidemill::http
