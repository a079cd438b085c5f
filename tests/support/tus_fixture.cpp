#include "support/tus_fixture.h"

#include <chrono>
#include <condition_variable>

#include "base/mutex.h"
#include "base/strings.h"

namespace tidemill::testing {

namespace {

// The port line the launcher prints, handed from the reader thread.
struct PortWait {
  Mutex mu;
  std::condition_variable cv;
  int port TM_GUARDED_BY(mu) = 0;
  std::string output TM_GUARDED_BY(mu);
};

}  // namespace

Result<std::unique_ptr<TusServer>> TusServer::Start(Options options) {
  auto node = LookPath("node");
  if (!node) return FailWrap("the TUS server needs node", node.error());
  const auto support = SourceDir() / "tests" / "support";
  if (!std::filesystem::exists(support / "node_modules" / "@tus" / "server") ||
      !std::filesystem::exists(support / "node_modules" / "@tus" / "file-store")) {
    return Fail("@tus/server is not installed: run scripts/setup.sh --test");
  }
  std::unique_ptr<TusServer> s(new TusServer());
  auto wait = std::make_shared<PortWait>();
  ProcessOptions opts;
  opts.program = *node;
  opts.args = {(support / "tus_launch.js").string(), s->data_.path().string()};
  if (options.relative_location) opts.args.push_back("relative");
  opts.combine_output = true;
  opts.out.on_line = [wait](std::string_view line) {
    MutexLock lock(wait->mu);
    long long p = 0;
    if (line.starts_with("PORT ") && str::ParseInt(line.substr(5), p)) {
      wait->port = static_cast<int>(p);
      wait->cv.notify_all();
    } else if (wait->output.size() < 4096) {
      wait->output.append(line).append("\n");
    }
  };
  auto proc = Process::Start(s->ctx_, opts);
  if (!proc) return FailWrap("start the TUS server", proc.error());
  s->process_ = std::move(*proc);
  {
    CondLock lock(wait->mu);
    bool ok = lock.WaitFor(wait->cv, std::chrono::seconds(20), [&] {
      wait->mu.AssertHeld();
      return wait->port != 0;
    });
    if (!ok) return Fail("the TUS server did not start: " + wait->output);
    s->port_ = wait->port;
  }
  return s;
}

TusServer::~TusServer() {
  if (process_) {
    ctx_.Cancel();
    (void)process_->Wait();  // ended by the cancel: its error says so
  }
}

std::string TusServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

}  // namespace tidemill::testing
