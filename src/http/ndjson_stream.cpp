#include "http/ndjson_stream.h"

#include <cmath>
#include <exception>
#include <memory>
#include <utility>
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

// Passes writes on to the writer of the step under way.
class StepWriter final : public StreamWriter {
 public:
  bool Write(std::string_view data) override { return to_ != nullptr && to_->Write(data); }
  void To(StreamWriter* to) { to_ = to; }

 private:
  StreamWriter* to_ = nullptr;
};

// A run given in steps and the stream all its steps write to.
struct SteppedRun {
  explicit SteppedRun(NDJSONStep s) : step(std::move(s)) {}
  StepWriter writer;
  NDJSONStream stream{writer};
  NDJSONStep step;
};

void SetNDJSONHeaders(RequestContext& c) {
  c.SetHeader("Cache-Control", "no-cache");
  c.SetHeader("X-Content-Type-Options", "nosniff");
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
  SetNDJSONHeaders(c);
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

void StreamNDJSONSteps(RequestContext& c, NDJSONStep step) {
  SetNDJSONHeaders(c);
  auto run = std::make_shared<SteppedRun>(std::move(step));
  c.StreamSteps(200, "application/x-ndjson", [run](StreamWriter& out) {
    run->writer.To(&out);
    try {
      const bool more = run->step(run->stream);
      run->writer.To(nullptr);
      return more;
    } catch (...) {
      run->stream.SendError(kStreamCrashMessage);
      run->writer.To(nullptr);
      throw;  // the stream's crash hooks report it
    }
  }, true);
}

}  // namespace tidemill::http
