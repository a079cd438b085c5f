#include "support/s3rver_fixture.h"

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

Result<std::unique_ptr<S3rver>> S3rver::Start(const std::vector<std::string>& buckets) {
  auto node = LookPath("node");
  if (!node) return FailWrap("s3rver needs node", node.error());
  const auto script = SourceDir() / "tests" / "support" / "s3rver_launch.js";
  if (!std::filesystem::exists(SourceDir() / "tests" / "support" / "node_modules" / "s3rver")) {
    return Fail("s3rver is not installed: run scripts/setup.sh --test");
  }
  std::unique_ptr<S3rver> s(new S3rver());
  auto wait = std::make_shared<PortWait>();
  ProcessOptions opts;
  opts.program = *node;
  opts.args = {script.string(), s->data_.path().string(), str::Join(buckets, ",")};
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
  if (!proc) return FailWrap("start s3rver", proc.error());
  s->process_ = std::move(*proc);
  {
    CondLock lock(wait->mu);
    bool ok = lock.WaitFor(wait->cv, std::chrono::seconds(20), [&] {
      wait->mu.AssertHeld();
      return wait->port != 0;
    });
    if (!ok) return Fail("s3rver did not start: " + wait->output);
    s->port_ = wait->port;
  }
  return s;
}

S3rver::~S3rver() {
  if (process_) {
    ctx_.Cancel();
    (void)process_->Wait();  // ended by the cancel: its error says so
  }
}

std::string S3rver::endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

}  // namespace tidemill::testing
