/*
 * Starts a node script as a child process and learns its port from a line it prints. Start looks
 * for node and the packages first, so a missing install is reported at once instead of as a
 * time-out. The output callback then fills a PortWait while Start sleeps on its condition
 * variable.
 */
#include "support/node_peer.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>

#include "base/mutex.h"
#include "base/strings.h"
#include "support/test_paths.h"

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

Result<std::unique_ptr<NodePeer>> NodePeer::Start(const std::string& name, const std::string& script,
                                                  const std::vector<std::string>& packages,
                                                  const std::vector<std::string>& args) {
  auto node = LookPath("node");
  if (!node) return FailWrap(name + " needs node", node.error());
  const auto support = SourceDir() / "tests" / "support";
  for (const auto& package : packages) {
    if (!std::filesystem::exists(support / "node_modules" / package)) {
      return Fail(package + " is not installed: run scripts/setup.sh --test");
    }
  }
  std::unique_ptr<NodePeer> peer(new NodePeer());
  // Shared with the callback, which can still get lines after Start has returned.
  auto wait = std::make_shared<PortWait>();
  ProcessOptions opts;
  opts.program = *node;
  opts.args = {(support / script).string()};
  opts.args.insert(opts.args.end(), args.begin(), args.end());
  opts.combine_output = true;
  opts.out.on_line = [wait](std::string_view line) {
    MutexLock lock(wait->mu);
    long long p = 0;
    // "PORT 4568" gives 4568; a line whose number does not parse is kept as ordinary output.
    if (line.starts_with("PORT ") && str::ParseInt(line.substr(5), p)) {
      wait->port = static_cast<int>(p);
      wait->cv.notify_all();
    } else if (wait->output.size() < 4096) {
      wait->output.append(line).append("\n");
    }
  };
  auto proc = Process::Start(peer->ctx_, opts);
  if (!proc) return FailWrap("start " + name, proc.error());
  peer->process_ = std::move(*proc);
  // Declared after `peer`, so on a failed return the lock is released before the peer's destructor
  // waits for the process. Held through that wait, it would block a callback that still has a line
  // to deliver.
  CondLock lock(wait->mu);
  bool ok = lock.WaitFor(wait->cv, std::chrono::seconds(20), [&] {
    wait->mu.AssertHeld();
    return wait->port != 0;
  });
  if (!ok) return Fail(name + " did not start: " + wait->output);
  peer->port_ = wait->port;
  return peer;
}

NodePeer::~NodePeer() {
  // Null when Start failed before there was a process to end.
  if (process_) {
    ctx_.Cancel();
    (void)process_->Wait();  // ended by the cancel: its error says so
  }
}

}  // namespace tidemill::testing
