#include <algorithm>
#include <deque>

#include "base/mutex.h"
#include "base/process.h"
#include "base/redact.h"
#include "base/strings.h"
#include "ffmpeg/ffmpeg.h"
#include "ffmpeg/progress.h"

namespace tidemill::ffmpeg {

namespace {

std::string BinaryPath(const std::shared_ptr<const config::Config>& cfg) {
  return cfg ? cfg->ffmpeg.binary_path : "ffmpeg";
}

// How much of ffmpeg's own message a failed run keeps: its last lines, each
// cut short. ffmpeg ends with what went wrong ("...: Invalid data found when
// processing input"); the statistics lines before it say nothing.
constexpr size_t kTailLines = 4;
constexpr size_t kTailLineBytes = 300;

// The last message lines of a run's standard error.
class StderrTail {
 public:
  void Line(std::string_view raw) {
    std::string line = str::TrimSpace(raw);
    if (line.empty() || line.starts_with("frame=") || line.starts_with("size=") ||
        line.starts_with("ffmpeg stats and -progress period")) {
      return;
    }
    if (line.size() > kTailLineBytes) {
      size_t cut = kTailLineBytes;
      // Off the middle of a UTF-8 sequence.
      while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
      line = line.substr(0, cut) + "...";
    }
    MutexLock lock(mu_);
    lines_.push_back(std::move(line));
    if (lines_.size() > kTailLines) lines_.pop_front();
  }
  std::string Text() {
    MutexLock lock(mu_);
    return redact::MaskBearerTokens(str::Join(std::vector<std::string>(lines_.begin(), lines_.end()), " | "));
  }

 private:
  Mutex mu_;
  std::deque<std::string> lines_ TM_GUARDED_BY(mu_);
};

}  // namespace

Status FFmpeg::ExecuteCommand(const Context& ctx, const Args& args, const ProgressCallback& progress) const {
  ProgressReader reader(progress, log_);
  ProcessOptions options;
  options.program = BinaryPath(cfg_);
  options.args = args;
  if (int64_t nice = niceValue(); nice > 0) {
    // The kernel caps nice values at 19 anyway.
    options.nice = static_cast<int>(std::min<int64_t>(nice, 19));
  }
  StderrTail tail;
  options.err.on_line = [&reader, &tail](std::string_view line) {
    reader.Line(line);
    tail.Line(line);
  };
  options.max_line = 64 * 1024;

  auto process = Process::Start(ctx, std::move(options));
  if (!process) {
    if (process.error().FindPayload<PipeFailure>()) return FailWrap("failed to create stderr pipe", process.error());
    return FailWrap("failed to start FFmpeg", process.error());
  }
  // Wait drains standard error before it reaps the child, so no progress
  // callback runs after this returns.
  if (auto st = (*process)->Wait(); !st) {
    // A cancelled run's last words are of no interest; a failed one says why.
    const std::string said = st.error().IsCancelled() || st.error().IsTimeout() ? std::string() : tail.Text();
    if (said.empty()) return FailWrap("FFmpeg execution failed", st.error());
    return FailWrap("FFmpeg execution failed",
                    Error::WrapText(fmt::format("{}: {}", st.error().what(), said), st.error()));
  }
  return Ok();
}

Status FFmpeg::ExecuteWithProgress(const Context& ctx, const std::string& input_path, const std::string& output_path,
                                   const Metadata& metadata, const ProgressCallback& progress,
                                   const models::QualityProfile& quality) const {
  auto args = buildCommand(input_path, output_path, quality, metadata);
  if (!args) return Fail(args.error());
  log_->info("Executing FFmpeg command: {} {}", BinaryPath(cfg_), str::Join(*args, " "));
  return ExecuteCommand(ctx, *args, progress);
}

Result<models::MediaMetadata> FFmpeg::ExtractMetadata(const Context& ctx, const std::string& input_path) const {
  log_->info("Extracting metadata from: {}", input_path);
  // A path that is no regular file is not handed to ffmpeg at all; the
  // answer is the same record of zeros a failed read gives.
  auto input = ResolveInputPath(input_path);
  if (!input) return parseMetadata("");

  ProcessOptions options;
  options.program = BinaryPath(cfg_);
  options.args = {"-i", *input, "-f", "null", "-"};
  options.out.capture = true;
  options.combine_output = true;
  auto process = Process::Start(ctx, std::move(options));
  if (!process) {
    if (process.error().IsCancelled() || process.error().IsTimeout()) return Fail(process.error());
    return parseMetadata("");
  }
  // The exit status says nothing the output does not: ffmpeg fails on "-f
  // null" for inputs it could still describe. Only the context's end counts.
  if (auto st = (*process)->Wait(); !st && (st.error().IsCancelled() || st.error().IsTimeout())) {
    if (auto e = ctx.Err()) return Fail(*e);
    return Fail(st.error());
  }
  return parseMetadata((*process)->stdout_text());
}

}  // namespace tidemill::ffmpeg
