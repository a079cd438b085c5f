// The service logger and the process-wide logger. One service logger is built
// at start-up and passed to every component; components log printf-style
// messages through fmt ("Starting job {} (attempt {}/{})"). spdlog loggers are
// thread-safe.
#pragma once

#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

namespace tidemill::logger {

using Logger = std::shared_ptr<spdlog::logger>;

// The service logger: plain-text key=value lines on standard error at level
// info, whatever log_level says.
Logger NewServiceLogger();
// A logger that writes nothing (tests and tools).
Logger Discard();
// A logger that writes its lines into `sink` (tests), at level debug.
Logger ToStream(std::shared_ptr<std::ostringstream> sink);

// Configures the process-wide JSON logger from log_level (case-insensitive:
// panic, fatal, error, warn or warning, info, debug, trace; anything else
// gives info). It writes JSON lines with millisecond RFC 3339 times to
// standard output.
void Init(std::string_view level);
// The process-wide logger configured by Init.
Logger ProcessLogger();

}  // namespace tidemill::logger
