#include "logger/logger.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"

namespace tidemill::logger {

namespace {

std::string LevelText(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::trace: return "trace";
    case spdlog::level::debug: return "debug";
    case spdlog::level::info: return "info";
    case spdlog::level::warn: return "warning";
    case spdlog::level::err: return "error";
    case spdlog::level::critical: return "fatal";
    default: return "info";
  }
}

Time TimeOf(const spdlog::details::log_msg& msg) { return Time::FromSys(msg.time); }

// time="..." level=info msg="..."
class TextFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    std::string payload(msg.payload.data(), msg.payload.size());
    std::string line = "time=\"" + TimeOf(msg).FormatSeconds() + "\" level=" + LevelText(msg.level) +
                       " msg=" + json::Dump(json::Json(payload)) + "\n";
    dest.append(line.data(), line.data() + line.size());
  }
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<TextFormatter>(); }
};

class JsonFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    json::Json j = json::Json::object();
    j["level"] = LevelText(msg.level);
    j["msg"] = std::string(msg.payload.data(), msg.payload.size());
    j["time"] = TimeOf(msg).FormatMillis();
    std::string line = json::Dump(j) + "\n";
    dest.append(line.data(), line.data() + line.size());
  }
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<JsonFormatter>(); }
};

Logger Build(std::string name, spdlog::sink_ptr sink, spdlog::level::level_enum level,
             std::unique_ptr<spdlog::formatter> formatter) {
  sink->set_formatter(std::move(formatter));
  auto l = std::make_shared<spdlog::logger>(std::move(name), std::move(sink));
  l->set_level(level);
  l->flush_on(spdlog::level::trace);
  return l;
}

std::mutex process_mu;
Logger process_logger;  // guarded by process_mu

}  // namespace

Logger NewServiceLogger() {
  return Build("service", std::make_shared<spdlog::sinks::stderr_sink_mt>(), spdlog::level::info,
               std::make_unique<TextFormatter>());
}

Logger Discard() {
  auto l = std::make_shared<spdlog::logger>("discard", std::make_shared<spdlog::sinks::null_sink_mt>());
  l->set_level(spdlog::level::off);
  return l;
}

Logger ToStream(std::shared_ptr<std::ostringstream> sink) {
  auto s = std::make_shared<spdlog::sinks::ostream_sink_mt>(*sink);
  // Keep the stream alive as long as the logger.
  auto l = Build("test", s, spdlog::level::debug, std::make_unique<TextFormatter>());
  static std::mutex keep_mu;
  static std::vector<std::shared_ptr<std::ostringstream>> keep;
  std::lock_guard lock(keep_mu);
  keep.push_back(std::move(sink));
  return l;
}

void Init(std::string_view level) {
  std::string l = str::ToLower(str::TrimSpace(level));
  spdlog::level::level_enum lv = spdlog::level::info;
  if (l == "panic" || l == "fatal") lv = spdlog::level::critical;
  else if (l == "error") lv = spdlog::level::err;
  else if (l == "warn" || l == "warning") lv = spdlog::level::warn;
  else if (l == "debug") lv = spdlog::level::debug;
  else if (l == "trace") lv = spdlog::level::trace;
  std::lock_guard lock(process_mu);
  process_logger = Build("process", std::make_shared<spdlog::sinks::stdout_sink_mt>(), lv,
                         std::make_unique<JsonFormatter>());
}

Logger ProcessLogger() {
  std::lock_guard lock(process_mu);
  if (!process_logger) return Discard();
  return process_logger;
}

}  // namespace tidemill::logger
