#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <thread>

#include "base/files.h"
#include "base/strings.h"
#include "ffmpeg/ffmpeg.h"

namespace tidemill::ffmpeg {

namespace fs = std::filesystem;

namespace {

const config::Config& Defaults() {
  static const config::Config kDefaults;
  return kDefaults;
}

// Go's strconv.Atoi, 0 for text that is no integer.
long long AtoiOrZero(std::string_view s) {
  long long v = 0;
  return str::ParseInt(s, v) ? v : 0;
}

// Bitrates come from preset files: a huge number wraps around as Go's int64
// arithmetic does instead of overflowing.
int64_t WrappingTimes(int64_t v, int64_t factor) {
  return static_cast<int64_t>(static_cast<uint64_t>(v) * static_cast<uint64_t>(factor));
}

int64_t SegmentTime(const std::optional<models::StreamingConfig>& streaming) {
  return streaming && streaming->segment_time > 0 ? streaming->segment_time : 10;
}

}  // namespace

// Anything but an existing regular file could be read by ffmpeg as a
// protocol ("concat:...", "http://...") or a device.
Result<std::string> ResolveInputPath(const std::string& input_path) {
  if (input_path.empty()) return Fail(Error::Invalid("invalid input file: empty path"));
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(input_path), ec);
  if (ec) return FailWrap("invalid input file", Error::FromErrno(ec.value(), "abs", input_path));
  std::string path = abs.lexically_normal().string();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return FailWrap("invalid input file", Error::FromErrno(errno, "stat", path));
  }
  if (!S_ISREG(st.st_mode)) return Fail(Error::Invalid(fmt::format("invalid input file: {} is not a regular file", path)));
  return path;
}

namespace {

Status CheckLevelName(const std::string& name) {
  if (files::IsSafeLevelName(name)) return Ok();
  return Fail(Error::Invalid(fmt::format("invalid quality level name \"{}\"", name)));
}

// Every builder checks the level name before it becomes a file name, and
// hands ffmpeg only an absolute path of an existing regular file.
Result<std::string> LevelInput(const models::QualityProfile& quality, const std::string& input_path) {
  if (auto st = CheckLevelName(quality.name); !st) return Fail(st.error());
  return ResolveInputPath(input_path);
}

// "-metadata" "key=value" for each entry but the bearer token.
void AppendMetadata(Args& args, const Metadata& metadata) {
  for (const auto& [key, value] : metadata) {
    if (key == models::kAuthTokenKey) continue;
    args.push_back("-metadata");
    args.push_back(key + "=" + value);
  }
}

}  // namespace

int CpuCount() {
  static const int kCount = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
      int n = CPU_COUNT(&set);
      if (n > 0) return n;
    }
    unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? static_cast<int>(n) : 1;
  }();
  return kCount;
}

int64_t ThreadCount(int64_t configured, int64_t max_jobs, int cpu_count) {
  int64_t usable = std::max<int64_t>(1, static_cast<int64_t>(cpu_count) - 1);
  int64_t count;
  if (configured > 0) {
    count = configured;
  } else {
    count = std::max<int64_t>(1, usable / (max_jobs > 0 ? max_jobs : 1));
  }
  return std::min(count, usable);
}

std::string getBufferSize(std::string_view bitrate) {
  if (bitrate.empty()) return "";
  if (!str::HasSuffix(bitrate, "k")) return std::string(bitrate);
  return fmt::format("{}k", WrappingTimes(AtoiOrZero(bitrate.substr(0, bitrate.size() - 1)), 2));
}

int64_t getBandwidth(std::string_view bitrate) {
  if (bitrate.empty() || !str::HasSuffix(bitrate, "k")) return 1000000;
  return WrappingTimes(AtoiOrZero(bitrate.substr(0, bitrate.size() - 1)), 1000);
}

FFmpeg::FFmpeg(std::shared_ptr<const config::Config> cfg, logger::Logger log, int cpu_count)
    : cfg_(std::move(cfg)), log_(log ? std::move(log) : logger::Discard()), cpu_count_(cpu_count > 0 ? cpu_count : CpuCount()) {}

int64_t FFmpeg::threadCount() const {
  const config::Config& c = cfg_ ? *cfg_ : Defaults();
  return ThreadCount(c.ffmpeg.threads, c.MaxConcurrentJobs(), cpu_count_);
}

std::string FFmpeg::presetName() const {
  const config::Config& c = cfg_ ? *cfg_ : Defaults();
  if (str::TrimSpace(c.ffmpeg.preset).empty()) return "fast";
  return c.ffmpeg.preset;
}

int64_t FFmpeg::niceValue() const { return cfg_ ? cfg_->ffmpeg.nice : 10; }

Args FFmpeg::videoEncodeArgs(const models::QualityProfile& q) const {
  int64_t threads = threadCount();
  return {
      "-c:v",
      "libx264",
      "-preset",
      presetName(),
      "-crf",
      "23",
      "-maxrate",
      q.video_bitrate,
      "-bufsize",
      getBufferSize(q.video_bitrate),
      "-vf",
      fmt::format("scale={}:{}", q.width, q.height),
      "-threads",
      std::to_string(threads),
      "-filter_threads",
      "1",
      "-x264-params",
      fmt::format("threads={}:lookahead-threads=1", threads),
  };
}

Result<Args> FFmpeg::buildCommand(const std::string& input_path, const std::string& output_path,
                                  const models::QualityProfile& quality, const Metadata& metadata) const {
  // The caller names the MP4 file after the level.
  auto input = LevelInput(quality, input_path);
  if (!input) return Fail(input.error());
  Args args = {"-stats_period", "0.5", "-i", *input};
  auto video = videoEncodeArgs(quality);
  args.insert(args.end(), video.begin(), video.end());
  args.insert(args.end(), {"-c:a", "aac", "-b:a", quality.audio_bitrate, "-movflags", "+faststart"});
  AppendMetadata(args, metadata);
  args.insert(args.end(), {"-y", output_path});
  return args;
}

Result<Args> FFmpeg::BuildHLSCommand(const std::string& input_path, const std::string& output_dir,
                                     const models::QualityProfile& quality,
                                     const std::optional<models::StreamingConfig>& streaming,
                                     const Metadata& metadata) const {
  auto media_type = metadata.find("media_type");
  if ((media_type != metadata.end() && media_type->second == "audio") || (quality.width == 0 && quality.height == 0)) {
    return buildAudioHLSCommand(input_path, output_dir, quality, streaming, metadata);
  }
  auto input = LevelInput(quality, input_path);
  if (!input) return Fail(input.error());
  int64_t version = streaming && streaming->hls_version > 0 ? streaming->hls_version : 3;

  Args args = {"-stats_period", "0.5", "-i", *input};
  auto video = videoEncodeArgs(quality);
  args.insert(args.end(), video.begin(), video.end());
  args.insert(args.end(), {"-c:a", "aac", "-b:a", quality.audio_bitrate});
  args.insert(args.end(), {"-f", "hls", "-hls_time", std::to_string(SegmentTime(streaming)), "-hls_list_size", "0",
                           "-hls_segment_filename", fmt::format("{}/segment_{}_%03d.ts", output_dir, quality.name)});
  if (version > 3) args.insert(args.end(), {"-hls_flags", "independent_segments"});
  AppendMetadata(args, metadata);
  args.insert(args.end(), {"-y", fmt::format("{}/playlist_{}.m3u8", output_dir, quality.name)});
  return args;
}

Result<Args> FFmpeg::buildAudioHLSCommand(const std::string& input_path, const std::string& output_dir,
                                          const models::QualityProfile& quality,
                                          const std::optional<models::StreamingConfig>& streaming,
                                          const Metadata& metadata) const {
  auto input = LevelInput(quality, input_path);
  if (!input) return Fail(input.error());
  std::string bitrate = quality.audio_bitrate;
  if (str::TrimSpace(bitrate).empty() || bitrate == "0k") bitrate = "128k";

  Args args = {"-stats_period", "0.5", "-i", *input, "-vn", "-c:a", "aac", "-profile:a", "aac_low", "-b:a", bitrate};
  if (quality.sample_rate > 0) args.insert(args.end(), {"-ar", std::to_string(quality.sample_rate)});
  if (quality.channels > 0) args.insert(args.end(), {"-ac", std::to_string(quality.channels)});
  args.insert(args.end(), {"-threads", std::to_string(threadCount()), "-filter_threads", "1"});
  args.insert(args.end(), {"-f", "hls", "-hls_time", std::to_string(SegmentTime(streaming)), "-hls_list_size", "0",
                           "-hls_segment_filename", fmt::format("{}/segment_{}_%03d.ts", output_dir, quality.name)});
  if (streaming && str::EqualFold(streaming->playlist_type, "vod")) {
    args.insert(args.end(), {"-hls_playlist_type", "vod"});
  }
  if (streaming && streaming->hls_version > 3) args.insert(args.end(), {"-hls_flags", "independent_segments"});
  AppendMetadata(args, metadata);
  args.insert(args.end(), {"-y", fmt::format("{}/playlist_{}.m3u8", output_dir, quality.name)});
  return args;
}

Result<Args> FFmpeg::BuildDASHCommand(const std::string& input_path, const std::string& output_dir,
                                      const models::QualityProfile& quality,
                                      const std::optional<models::StreamingConfig>& streaming,
                                      const Metadata& metadata) const {
  auto input = LevelInput(quality, input_path);
  if (!input) return Fail(input.error());

  Args args = {"-i", *input};
  auto video = videoEncodeArgs(quality);
  args.insert(args.end(), video.begin(), video.end());
  args.insert(args.end(), {"-c:a", "aac", "-b:a", quality.audio_bitrate});
  args.insert(args.end(), {"-f", "dash", "-seg_duration", std::to_string(SegmentTime(streaming)), "-use_template", "1",
                           "-use_timeline", "1"});
  // ffmpeg's default segment names are the same for every level; levels that
  // share a folder or a storage prefix would overwrite each other.
  args.insert(args.end(), {"-init_seg_name", quality.name + "_init-stream$RepresentationID$.m4s", "-media_seg_name",
                           quality.name + "_chunk-stream$RepresentationID$-$Number%05d$.m4s"});
  AppendMetadata(args, metadata);
  args.insert(args.end(), {"-y", fmt::format("{}/manifest_{}.mpd", output_dir, quality.name)});
  return args;
}

Result<std::string> FFmpeg::MasterPlaylistText(const std::vector<models::QualityProfile>& qualities,
                                               const std::optional<models::StreamingConfig>& streaming) {
  int64_t version = streaming && streaming->hls_version > 0 ? streaming->hls_version : 3;
  std::string text = fmt::format("#EXTM3U\n#EXT-X-VERSION:{}\n\n", version);
  for (const auto& q : qualities) {
    if (auto st = CheckLevelName(q.name); !st) return Fail(st.error());
    if (q.width != 0 || q.height != 0) {
      text += fmt::format("#EXT-X-STREAM-INF:BANDWIDTH={},RESOLUTION={}x{},NAME=\"{}\"\n",
                          getBandwidth(q.video_bitrate), q.width, q.height, q.name);
    } else {
      text += fmt::format("#EXT-X-STREAM-INF:BANDWIDTH={},CODECS=\"mp4a.40.2\",NAME=\"{}\"\n",
                          getBandwidth(q.audio_bitrate), q.name);
    }
    text += fmt::format("playlist_{}.m3u8\n\n", q.name);
  }
  return text;
}

Status FFmpeg::GenerateMasterPlaylist(const std::string& output_dir,
                                      const std::vector<models::QualityProfile>& qualities,
                                      const std::optional<models::StreamingConfig>& streaming) const {
  auto text = MasterPlaylistText(qualities, streaming);
  if (!text) return Fail(text.error());
  return writeFile(fmt::format("{}/master.m3u8", output_dir), *text);
}

Status FFmpeg::writeFile(const std::string& path, std::string_view content) {
  // Replaced atomically: players and the caption step read the master while
  // a retried run may write it again.
  return files::WriteFileAtomic(path, content);
}

}  // namespace tidemill::ffmpeg
