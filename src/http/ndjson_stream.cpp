#include "http/ndjson_stream.h"

#include <cmath>
#include <exception>
#include <string>

namespace tidemill::http {

namespace {

// JSON has no text for NaN and the infinities: a value holding one anywhere
// is not written at all rather than written with a number changed.
bool Writable(const json::Json& v) {
  if (v.is_number_float()) return std::isfinite(v.get<double>());
  if (v.is_structured()) {
    for (const auto& item : v) {
      if (!Writable(item)) return false;
    }
  }
  return true;
}

}  // namespace

bool NDJSONStream::Send(const json::Json& event) {
  if (gone_ || !Writable(event)) {
    ++dropped_;
    return false;
  }
  if (!out_.Write(json::Dump(event) + "\n")) {
    gone_ = true;
    ++dropped_;
    return false;
  }
  return true;
}

bool NDJSONStream::SendError(std::string_view message) {
  return Send(json::Json{{"type", "error"}, {"message", std::string(message)}});
}

void StreamNDJSON(RequestContext& c, NDJSONRun run) {
  c.SetHeader("Cache-Control", "no-cache");
  c.SetHeader("X-Content-Type-Options", "nosniff");
  c.Stream(200, "application/x-ndjson", [run = std::move(run)](StreamWriter& out) {
    NDJSONStream stream(out);
    try {
      run(stream);
    } catch (...) {
      stream.SendError(kStreamCrashMessage);
      throw;  // the stream's crash hooks report it
    }
  });
}

}  // namespace tidemill::http
