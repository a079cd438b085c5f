// The built tidemill, run in a folder of its own for the benchmarks that
// measure the service from outside, and the percentiles they report.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/process.h"
#include "support/loopback_http.h"
#include "support/test_paths.h"

#if !defined(TIDEMILL_BINARY)
#error "TIDEMILL_BINARY must name the built executable"
#endif

namespace tidemill::bench {

// A running tidemill in a folder of its own; killed with its folder.
class Service {
 public:
  // `config` is the YAML configuration file's text, with "{data}", "{temp}"
  // and "{titles}" standing for folders inside the service's own; `prepare`
  // fills the data folder before the start. The request log is dropped.
  explicit Service(const std::string& config,
                   const std::function<void(const std::filesystem::path& data)>& prepare = {}) {
    namespace fs = std::filesystem;
    const fs::path data = dir_.path() / "data";
    fs::create_directories(data);
    std::string text = config;
    for (auto [key, value] : {std::pair{"{data}", data}, std::pair{"{temp}", dir_.path() / "temp"},
                              std::pair{"{titles}", dir_.path() / "titles"}}) {
      for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, std::string_view(key).size(), value.string());
    }
    testing::WriteFile(dir_.path() / "config", text);
    if (prepare) prepare(data);
    ProcessOptions o;
    o.program = TIDEMILL_BINARY;
    o.dir = dir_.path();
    o.env = {{"PORT", "0"}};  // the environment wins over the file
    o.out.on_line = [](std::string_view) {};
    o.err.capture = true;
    auto p = Process::Start(Context::Background(), o);
    if (!p) throw std::runtime_error(p.error().what());
    process_ = std::move(*p);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((port_ = testing::ListeningPort(process_->pid())) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        throw std::runtime_error("tidemill did not start listening within 30 s");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    client_ = testing::LoopbackClient(port_);
  }

  httplib::Client& client() { return *client_; }
  const std::filesystem::path& folder() const { return dir_.path(); }
  int port() const { return port_; }
  pid_t pid() const { return process_->pid(); }

 private:
  testing::TempDir dir_;
  std::unique_ptr<Process> process_;  // after dir_: killed before its folder goes
  int port_ = 0;
  std::unique_ptr<httplib::Client> client_;
};

struct Timings {
  std::vector<double> ms;
  void Add(std::chrono::steady_clock::duration d) { ms.push_back(std::chrono::duration<double, std::milli>(d).count()); }
  double Percentile(double p) const {
    std::vector<double> v = ms;
    std::sort(v.begin(), v.end());
    const size_t rank = static_cast<size_t>(std::ceil(p / 100 * static_cast<double>(v.size())));
    return v[std::clamp<size_t>(rank, 1, v.size()) - 1];
  }
  std::string Text() const { return fmt::format("p50 {:.2f} ms, p99 {:.2f} ms", Percentile(50), Percentile(99)); }
};

}  // namespace tidemill::bench
