// Streamed progress of long routes as NDJSON: the answer's head (status 200,
// "application/x-ndjson", no caching, no sniffing) goes out first, then one
// JSON event per line, each sent to the client as soon as it is written;
// failures after the start are events too, since the status is gone by then.
// The work belongs to the service, not to the client: once the client has
// gone away its events are dropped without further tries and the work runs
// to its end, so a closed browser tab never leaves a run half done.
//
// Thread-safety: the stream and its run belong to the thread running the
// run, or its current step.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "base/json.h"
#include "http/router.h"

namespace tidemill::http {

class NDJSONStream {
 public:
  explicit NDJSONStream(StreamWriter& out) : out_(out) {}
  NDJSONStream(const NDJSONStream&) = delete;
  NDJSONStream& operator=(const NDJSONStream&) = delete;

  // Sends one event as a line. False when it did not reach the client: the
  // client is gone, or the event holds a number JSON cannot write (NaN, an
  // infinity), which is then left out. The caller goes on either way.
  bool Send(const json::Json& event);
  // The failure event {"type": "error", "message": message}.
  bool SendError(std::string_view message);

  // Whether the client went away; nothing is sent to it any more.
  bool client_gone() const { return gone_; }
  // Events that did not reach the client.
  size_t dropped() const { return dropped_; }

 private:
  StreamWriter& out_;
  bool gone_ = false;
  size_t dropped_ = 0;
};

using NDJSONRun = std::function<void(NDJSONStream&)>;
// One step of a run given in steps: a short piece of its work and the
// events of that piece; false once the run is over. The same stream comes
// to every step.
using NDJSONStep = std::function<bool(NDJSONStream&)>;

// The text of the event a run that throws ends with; what it threw goes to
// the crash report, never to the client.
inline constexpr std::string_view kStreamCrashMessage = "internal server error";

// Answers the request with an NDJSON stream. `run` runs on a producer's
// thread of the transport after the handler chain has returned and the head
// has gone out;
// checks that answer plainly (a bad body, a missing sign-in) belong before
// this call. A run that throws ends the stream with an error event, and the
// exception is reported as a crash of the stream.
void StreamNDJSON(RequestContext& c, NDJSONRun run);
// The same with the run given in steps: while the client has not taken the
// events of the last steps, the run waits without holding a thread. A client that went away stops no step: the run goes on
// to its end without it.
void StreamNDJSONSteps(RequestContext& c, NDJSONStep step);

}  // namespace tidemill::http
