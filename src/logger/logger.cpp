/*
 * Builds the spdlog loggers of the process and formats their lines. Each formatter turns a message
 * into one output form, taking the text from Payload and, where the form shows a level, the word
 * from LevelText. The factories at the end pair a sink with a formatter through Build, which also
 * sets the level and the flushing; Discard bypasses it, as it writes nothing. The process-wide
 * logger is the one shared instance: Init replaces it and ProcessLogger hands it out, both under
 * process_mu.
 */
#include "logger/logger.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <mutex>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"

namespace tidemill::logger {

namespace {

// The seconds counter of the terminal form starts with the process.
const auto kProcessStart = std::chrono::system_clock::now();

// The words differ from spdlog's own in places: critical becomes "fatal". A level without a case,
// such as off, reads as "info".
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

// Drops one trailing newline, because the formatters add their own and the line would otherwise be
// followed by a blank one. Only the last is removed: "a\n\n" becomes "a\n".
std::string Payload(const spdlog::details::log_msg& msg) {
  std::string s(msg.payload.data(), msg.payload.size());
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Values made only of these characters are written bare; anything else is
// quoted, so the line stays one line of key=value pairs.
bool NeedsQuoting(std::string_view text) {
  // The bytes are read as unsigned, so those of a multi-byte UTF-8 character lie above 127, match
  // no range and force quoting.
  for (unsigned char ch : text) {
    bool bare = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
                ch == '.' || ch == '_' || ch == '/' || ch == '@' || ch == '^' || ch == '+';
    if (!bare) return true;
  }
  // Empty text gets here as well, so an empty message is written as a bare "msg=".
  return false;
}

std::string Value(std::string_view text) { return NeedsQuoting(text) ? textform::Quote(text) : std::string(text); }

void Append(spdlog::memory_buf_t& dest, const std::string& line) {
  dest.append(line.data(), line.data() + line.size());
}

// time="..." level=info msg="..."
class TextFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    Append(dest, "time=" + Value(TimeOf(msg).FormatSeconds()) + " level=" + LevelText(msg.level) +
                     " msg=" + Value(Payload(msg)) + "\n");
  }
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<TextFormatter>(); }
};

// INFO[0012] message, the level coloured, for a person watching a terminal.
class TerminalFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    // Info keeps this starting colour through the default case; the other levels replace it.
    int color = 36;
    switch (msg.level) {
      case spdlog::level::trace:
      case spdlog::level::debug: color = 37; break;
      case spdlog::level::warn: color = 33; break;
      case spdlog::level::err:
      case spdlog::level::critical: color = 31; break;
      default: break;
    }
    // Cutting to four letters keeps the column even: "warning" gives "WARN", "error" gives "ERRO"
    // and "fatal" gives "FATA".
    std::string level = str::ToUpper(LevelText(msg.level)).substr(0, 4);
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(msg.time - kProcessStart).count();
    // A message logged 75 seconds after the start shows [0075]. Text shorter than 44 characters is
    // padded with spaces, longer text is written whole.
    Append(dest, fmt::format("\x1b[{}m{}\x1b[0m[{:04d}] {:<44} \n", color, level, secs, Payload(msg)));
  }
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<TerminalFormatter>(); }
};

class JsonFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    json::Json j = json::Json::object();
    j["level"] = LevelText(msg.level);
    j["msg"] = Payload(msg);
    j["time"] = TimeOf(msg).FormatMillis();
    Append(dest, json::Dump(j) + "\n");
  }
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<JsonFormatter>(); }
};

// "YYYY/MM/DD hh:mm:ss message" in local time, e.g. "2024/05/01 10:00:00 started".
class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    std::time_t t = std::chrono::system_clock::to_time_t(msg.time);
    std::tm tm{};
    // localtime_r fills the caller's own tm, whereas localtime shares one static buffer between
    // threads.
    localtime_r(&t, &tm);
    // tm counts years from 1900 and months from 0, so 124 and 4 are written as 2024/05. The level
    // is not written in this form.
    Append(dest, fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} {}\n", tm.tm_year + 1900, tm.tm_mon + 1,
                             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, Payload(msg)));
  }
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(); }
};

Logger Build(std::string name, spdlog::sink_ptr sink, spdlog::level::level_enum level,
             std::unique_ptr<spdlog::formatter> formatter) {
  sink->set_formatter(std::move(formatter));
  auto l = std::make_shared<spdlog::logger>(std::move(name), std::move(sink));
  l->set_level(level);
  // Trace is the lowest level, so every message that passes the logger's own level is flushed at
  // once. Main's Exit ends the process without running destructors, so nothing may wait in a
  // buffer.
  l->flush_on(spdlog::level::trace);
  return l;
}

// Keeps the streams of test loggers alive as long as the process.
void KeepStream(std::shared_ptr<std::ostringstream> sink) {
  static std::mutex keep_mu;
  static std::vector<std::shared_ptr<std::ostringstream>> keep;
  std::lock_guard lock(keep_mu);
  // Entries are never removed, so each stream given here stays allocated until the process ends.
  keep.push_back(std::move(sink));
}

std::mutex process_mu;
Logger process_logger;  // guarded by process_mu

}  // namespace

Logger NewServiceLogger() {
  std::unique_ptr<spdlog::formatter> f;
  // Decided once, when the logger is built; the form does not change afterwards.
  if (isatty(STDERR_FILENO)) {
    f = std::make_unique<TerminalFormatter>();
  } else {
    f = std::make_unique<TextFormatter>();
  }
  return Build("service", std::make_shared<spdlog::sinks::stderr_sink_mt>(), spdlog::level::info, std::move(f));
}

Logger Discard() {
  auto l = std::make_shared<spdlog::logger>("discard", std::make_shared<spdlog::sinks::null_sink_mt>());
  // With the level off, messages are dropped before they reach the null sink.
  l->set_level(spdlog::level::off);
  return l;
}

Logger ToStream(std::shared_ptr<std::ostringstream> sink) {
  // The sink holds only a reference to the stream, not a share in its ownership. KeepStream
  // therefore takes the pointer, which is moved only after this dereference.
  auto s = std::make_shared<spdlog::sinks::ostream_sink_mt>(*sink);
  auto l = Build("test", s, spdlog::level::debug, std::make_unique<TextFormatter>());
  KeepStream(std::move(sink));
  return l;
}

void Init(std::string_view level) {
  std::string l = str::ToLower(level);
  spdlog::level::level_enum lv = spdlog::level::info;
  if (l == "panic" || l == "fatal")
    lv = spdlog::level::critical;
  else if (l == "error")
    lv = spdlog::level::err;
  else if (l == "warn" || l == "warning")
    lv = spdlog::level::warn;
  else if (l == "debug")
    lv = spdlog::level::debug;
  else if (l == "trace")
    lv = spdlog::level::trace;
  // The level is worked out before the lock is taken; the lock covers the replacement of the
  // shared pointer.
  std::lock_guard lock(process_mu);
  process_logger =
      Build("process", std::make_shared<spdlog::sinks::stdout_sink_mt>(), lv, std::make_unique<JsonFormatter>());
}

Logger ProcessLogger() {
  std::lock_guard lock(process_mu);
  // Before Init, each call gets a new silent logger. A caller that keeps it stays silent even
  // after Init, so the logger should be fetched again then.
  if (!process_logger) return Discard();
  return process_logger;
}

Logger NewLineLogger() {
  // Level trace lets every message through, as the start-up lines have no configured level yet.
  return Build("line", std::make_shared<spdlog::sinks::stderr_sink_mt>(), spdlog::level::trace,
               std::make_unique<LineFormatter>());
}

Logger LineLoggerToStream(std::shared_ptr<std::ostringstream> sink) {
  auto s = std::make_shared<spdlog::sinks::ostream_sink_mt>(*sink);
  auto l = Build("line-test", s, spdlog::level::trace, std::make_unique<LineFormatter>());
  KeepStream(std::move(sink));
  return l;
}

}  // namespace tidemill::logger
