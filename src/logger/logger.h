// The service logger, the process-wide logger and the start-up line logger.
// One service logger is built at start-up and passed to every component;
// components log printf-style messages through fmt ("Starting job {} (attempt
// {}/{})"). spdlog loggers are thread-safe; so is every function here.
#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include "base/text_form.h"

namespace tidemill::logger {

using Logger = std::shared_ptr<spdlog::logger>;

// The service logger: key=value lines (time="..." level=info msg="...") on
// standard error, or the short coloured form ("INFO[0000] msg") when standard
// error is a terminal. Always at level info, whatever log_level says.
Logger NewServiceLogger();
// A logger that writes nothing (tests and tools).
Logger Discard();
// A logger that writes its key=value lines into `sink` (tests), at level debug.
Logger ToStream(std::shared_ptr<std::ostringstream> sink);

// Configures the process-wide JSON logger from log_level (case-insensitive:
// panic, fatal, error, warn or warning, info, debug, trace; anything else
// gives info). It writes JSON lines with millisecond RFC 3339 times to
// standard output.
void Init(std::string_view level);
// The process-wide logger configured by Init.
Logger ProcessLogger();

// The plain line logger used before the service logger exists: lines on
// standard error prefixed with the local "YYYY/MM/DD HH:MM:SS ".
Logger NewLineLogger();
// The same, writing into `sink` (tests).
Logger LineLoggerToStream(std::shared_ptr<std::ostringstream> sink);

}  // namespace tidemill::logger
