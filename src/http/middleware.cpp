#include "http/middleware.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <memory>

#include "base/text_form.h"
#include "base/strings.h"
#include "http/head_parser.h"
#include "logger/logger.h"

namespace tidemill::http {

namespace {

std::string LocalStamp(std::chrono::system_clock::time_point tp) {
  // Many requests share a second: format it once per thread and second.
  thread_local std::time_t cached_sec = -1;
  thread_local std::string cached;
  std::time_t t = std::chrono::system_clock::to_time_t(tp);
  if (t != cached_sec) {
    std::tm tm{};
    localtime_r(&t, &tm);
    cached = fmt::format("{:04d}/{:02d}/{:02d} - {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                         tm.tm_hour, tm.tm_min, tm.tm_sec);
    cached_sec = t;
  }
  return cached;
}

// A duration in the largest unit that keeps it at least 1, trailing zeros
// of the fraction dropped: "850ns", "12.3µs", "1.234567ms", "2.5s", "1m3s",
// "2h0m5s". Negative durations print as "0ns".
std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns < 0) ns = 0;
  auto fraction = [](int64_t whole, int64_t frac, int digits) {
    std::string f = fmt::format("{:0{}d}", frac, digits);
    while (!f.empty() && f.back() == '0') f.pop_back();
    return f.empty() ? std::to_string(whole) : std::to_string(whole) + "." + f;
  };
  if (ns < 1000) return std::to_string(ns) + "ns";
  if (ns < 1000000) return fraction(ns / 1000, ns % 1000, 3) + "µs";
  if (ns < 1000000000) return fraction(ns / 1000000, ns % 1000000, 6) + "ms";
  int64_t secs = ns / 1000000000;
  std::string s = fraction(secs % 60, ns % 1000000000, 9) + "s";
  int64_t mins = secs / 60;
  if (mins == 0) return s;
  s = std::to_string(mins % 60) + "m" + s;
  if (mins >= 60) s = std::to_string(mins / 60) + "h" + s;
  return s;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Where the name of a query pair ends in `pair`, as the head parser reads it:
// blanks around "="-separated pieces dropped and empty pieces skipped, so
// "\tauth_token=x" and "=auth_token=x" both name auth_token. 0 when the
// pair has no name.
size_t NameEnd(std::string_view pair) {
  size_t begin = 0;
  while (begin <= pair.size()) {
    size_t eq = pair.find('=', begin);
    size_t end = eq == std::string_view::npos ? pair.size() : eq;
    size_t b = begin;
    size_t e = end;
    while (b < e && IsBlank(pair[b])) ++b;
    while (e > b && IsBlank(pair[e - 1])) --e;
    if (b < e) return e;
    if (eq == std::string_view::npos) break;
    begin = eq + 1;
  }
  return 0;
}

bool IsTokenName(std::string_view name) { return name == "auth_token" || name == "access_token" || name == "token"; }

// The request target with token values masked: path as sent, masked query.
std::string MaskedTarget(const Request& req) {
  std::string_view t = req.target;
  size_t q = t.find('?');
  if (q == std::string_view::npos) return std::string(t);
  return std::string(t.substr(0, q)) + "?" + MaskTokenQuery(t.substr(q + 1));
}

// Line breaks inside an error text would split the log line.
std::string OneLine(std::string_view s) { return str::ReplaceAll(str::ReplaceAll(s, "\r", "\\r"), "\n", "\\n"); }

}  // namespace

std::string CrashReport(const Request& req, std::string_view what) {
  std::string r = "[crash] " + LocalStamp(std::chrono::system_clock::now()) + " request handler failed:\n";
  r += req.method + " " + MaskedTarget(req) + " " + req.version + "\n";
  for (const auto& [name, value] : req.headers) {
    r += name + ": " + (str::EqualFold(name, "Authorization") ? std::string("*") : value) + "\n";
  }
  r += "\n";
  r += what;
  return r;
}


LineWriter FdWriter(int fd) {
  return [fd](std::string_view line) {
    std::string s;
    s.reserve(line.size() + 1);
    s.append(line);
    s.push_back('\n');
    size_t done = 0;
    while (done < s.size()) {
      ssize_t n = ::write(fd, s.data() + done, s.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // nowhere to log to: the request goes on
      done += static_cast<size_t>(n);
    }
  };
}

LineWriter StdoutWriter() { return FdWriter(STDOUT_FILENO); }
LineWriter StderrWriter() { return FdWriter(STDERR_FILENO); }

std::string MaskTokenQuery(std::string_view raw_query) {
  std::string out;
  out.reserve(raw_query.size());
  // Pairs are judged by the name the server itself files them under, using
  // the head parser's own query reading (its decoding takes "%uXXXX" too). A
  // further "?" splits pairs as well: the server drops empty pieces between
  // "?"s, so "??auth_token=x" carries a token.
  size_t start = 0;
  for (size_t i = 0; i <= raw_query.size(); ++i) {
    if (i < raw_query.size() && raw_query[i] != '&' && raw_query[i] != '?') continue;
    std::string_view pair = raw_query.substr(start, i - start);
    if (IsTokenName(QueryPairName(pair))) {
      out.append(pair.substr(0, NameEnd(pair)));
      out.push_back('=');
      out.append(kTokenMask);
    } else {
      out.append(pair);
    }
    if (i < raw_query.size()) out.push_back(raw_query[i]);
    start = i + 1;
  }
  return out;
}

HandlerFunc RequestLogger(LineWriter out) {
  return [out = std::move(out)](RequestContext& c) {
    auto start = std::chrono::steady_clock::now();
    auto stamp = std::chrono::system_clock::now();
    c.Next();
    std::string path = c.path();
    if (std::string_view q = c.raw_query(); !q.empty()) path += "?" + MaskTokenQuery(q);
    std::string line_start = "[HTTP] " + LocalStamp(stamp) + " | ";
    std::string line_rest = fmt::format(" | {:>15} | {:<7} {}", c.client_ip(), c.method(), textform::Quote(path));
    for (size_t i = 0; i < c.errors().size(); ++i) {
      line_rest += fmt::format(" Error #{:02d}: {}", i + 1, OneLine(c.errors()[i]));
    }
    auto write = [out, start, line_start = std::move(line_start), line_rest = std::move(line_rest)](int status) {
      auto took = std::chrono::steady_clock::now() - start;
      out(line_start + fmt::format("{:3d} | {:>13}", status, FormatDuration(took)) + line_rest);
    };
    if (c.streaming()) {
      // The stream is written after the chain returns: log when it ends.
      int status = c.status();
      c.OnStreamEnd([write, status] { write(status); });
    } else {
      write(c.status());
    }
  };
}

HandlerFunc Recovery(LineWriter out) {
  return [out = std::move(out)](RequestContext& c) {
    std::string what;
    try {
      c.Next();
    } catch (const std::exception& e) {
      what = e.what();
      if (what.empty()) what = "exception";
    } catch (...) {
      what = "unknown exception";
    }
    if (!what.empty()) {
      out(CrashReport(c.request(), what));
      c.ResetAnswer();
      c.AbortWithStatus(500);
      return;
    }
    if (c.streaming()) {
      std::string head = CrashReport(c.request(), "");
      c.OnStreamCrash([out, head](const std::string& failure) { out(head + failure); });
    }
  };
}

HandlerFunc CORS(AccessSettings settings) {
  auto policy = std::make_shared<const AccessPolicy>(std::move(settings));
  return [policy](RequestContext& c) {
    const std::string host = c.Header("Host");
    const std::string origin = c.Header("Origin");
    const std::string fetch_site = c.Header("Sec-Fetch-Site");
    const std::string fetch_mode = c.Header("Sec-Fetch-Mode");
    const std::string referer = c.Header("Referer");
    AccessDecision d = policy->Decide({.method = c.method(),
                                       .path = c.path(),
                                       .host = host,
                                       .origin = origin,
                                       .fetch_site = fetch_site,
                                       .fetch_mode = fetch_mode,
                                       .referer = referer});
    if (!d.allowed()) {
      c.JSON(kRefusalStatus, json::Json{{"error", d.error()}});
      c.Abort();
      return;
    }
    for (const auto& [name, value] : d.headers) c.SetHeader(name, value);
    if (c.method() == "OPTIONS") {
      c.AbortWithStatus(204);
      return;
    }
    c.Next();
  };
}

}  // namespace tidemill::http
