#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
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

// An optional sign and decimal digits as an integer; 0 for any other text
// (blanks, units, a fraction) and on overflow.
long long AtoiOrZero(std::string_view s) {
  long long v = 0;
  return str::ParseInt(s, v) ? v : 0;
}

// Bitrates come from preset files, so a product may not fit: it wraps
// around modulo 2^64, which is defined where signed overflow is not.
int64_t WrappingTimes(int64_t v, int64_t factor) {
  return static_cast<int64_t>(static_cast<uint64_t>(v) * static_cast<uint64_t>(factor));
}

int64_t SegmentTime(const std::optional<models::StreamingConfig>& streaming) {
  return streaming && streaming->segment_time > 0 ? streaming->segment_time : 10;
}

// libx264 places key frames by its own GOP length and scene cuts (every 250
// frames: 8.33 s at 30 fps), and the segmenters can cut only at key frames.
// Forcing one at every segment boundary keeps segments at the configured
// length at any frame rate, variable rates included.
Args KeyFramesOnSegments(int64_t segment_time) {
  return {"-force_key_frames", fmt::format("expr:gte(t,n_forced*{})", segment_time)};
}

// The audio-only run encodes a blank or "0k" level at 128k.
std::string AudioOnlyBitrate(const models::QualityProfile& quality) {
  if (str::TrimSpace(quality.audio_bitrate).empty() || quality.audio_bitrate == "0k") return "128k";
  return quality.audio_bitrate;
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

std::optional<double> ParseBitrate(std::string_view text) {
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || !std::isfinite(value)) return std::nullopt;
  std::string_view rest(end, static_cast<size_t>(text.data() + text.size() - end));
  // ffmpeg's SI prefixes, "i" for powers of 1024, "B" for bytes.
  static constexpr std::string_view kPrefixes = "kMGT";
  int power = 0;
  if (!rest.empty() && (rest[0] == 'K' || kPrefixes.find(rest[0]) != std::string_view::npos)) {
    power = rest[0] == 'K' ? 1 : static_cast<int>(kPrefixes.find(rest[0])) + 1;
    rest.remove_prefix(1);
  }
  double base = 1000;
  if (power > 0 && !rest.empty() && rest[0] == 'i') {
    base = 1024;
    rest.remove_prefix(1);
  }
  double unit = 1;
  if (!rest.empty() && rest[0] == 'B') {
    unit = 8;
    rest.remove_prefix(1);
  }
  if (!rest.empty()) return std::nullopt;
  double rate = value * std::pow(base, power) * unit;
  if (!std::isfinite(rate)) return std::nullopt;
  return rate;
}

int64_t AacDefaultBitrate(int64_t channels) {
  // aac gives each element of the layout a share: 69k a single channel,
  // 128k a pair, 16k the LFE (2.1 is a pair and an LFE, 5.1 a centre, two
  // pairs and an LFE, ...). Measured on ffmpeg 5.1 with "-b:a 0k".
  static constexpr std::array<int64_t, 8> kByChannels = {69000,  128000, 144000, 266000,
                                                        325000, 341000, 463000, 469000};
  if (channels < 1) channels = 2;
  return kByChannels[static_cast<size_t>(std::min<int64_t>(channels, kByChannels.size()) - 1)];
}

namespace {

// What the HLS rendition of a level adds up to, as ffmpeg 5.1's hls muxer
// writes it (MPEG-TS with the mpegts muxer's defaults).
constexpr double kTsPacketBytes = 188;
constexpr double kTsPayloadBytes = 184;
// Most a PES packet costs beyond its payload: a header with PTS and DTS (19
// bytes), a PCR adaptation field (8), the access unit delimiter added to
// each H.264 frame (6) and up to 183 bytes of stuffing in its last TS packet.
constexpr double kPesOverheadBytes = 19 + 8 + 6 + 183;
// Every video frame is a PES packet of its own; no source we take in runs
// faster than this.
constexpr double kMaxFrameRate = 60;
// PAT and PMT go out at most every 0.1 s, and again at each key frame that
// follows a non-key frame (forced ones plus at most one scene cut per 25
// frames, libx264's shortest GOP); the SDT at most every 0.5 s; each segment
// starts with all three.
constexpr double kPatPeriodsPerSecond = 10;
constexpr double kSceneCutsPerSecond = kMaxFrameRate / 25;
constexpr double kSdtPeriodsPerSecond = 2;
// SPS, PPS and the encoder's SEI in front of each segment's first frame,
// allowed for apart from the VBV budget.
constexpr double kKeyFrameExtraBytes = 1024;
// The aac encoder averages its rate over many frames; a segment can run a
// little above it (about 1% measured).
constexpr double kAudioOvershoot = 1.05;
// ADTS header on every aac frame of 1024 samples.
constexpr double kAdtsHeaderBytes = 7;
constexpr double kAacFrameSamples = 1024;
// Sample rate assumed where the run keeps the source's.
constexpr double kAssumedSampleRate = 48000;
// The mpegts muxer ends an audio PES before it would pass this payload or
// when its first frame is this old (half of ffmpeg's default -max_delay).
constexpr double kAudioPesPayloadBytes = 2930;
constexpr double kAudioPesDelaySeconds = 0.35;

}  // namespace

int64_t VariantBandwidth(const models::QualityProfile& q, int64_t segment_time) {
  const double seg = static_cast<double>(segment_time > 0 ? segment_time : 10);
  const bool audio_only = q.width == 0 && q.height == 0;

  // Video: under libx264's VBV model the bits of any stretch of T seconds
  // stay below bufsize + maxrate * T, so a whole segment averages at most
  // maxrate + bufsize / segment time. The first segment comes close: the
  // buffer starts 90% full. Without a working cap (no or a zero rate) CRF
  // alone rules, and nothing bounds it: the old 1 Mbit/s estimate stays.
  double video = 0;
  double video_pes = 0;
  if (!audio_only) {
    auto maxrate = ParseBitrate(q.video_bitrate);
    auto bufsize = ParseBitrate(getBufferSize(q.video_bitrate));
    if (maxrate && bufsize && *maxrate > 0 && *bufsize > 0) {
      video = *maxrate + (*bufsize + kKeyFrameExtraBytes * 8) / seg;
    } else {
      video = 1000000;
    }
    video_pes = kMaxFrameRate;
  }

  // Audio: the rate the run asks for, or the encoder's own for "0k" (video
  // runs pass it on; audio-only ones only "0" and the like). A run that keeps
  // the source's channels counts as stereo.
  std::string audio_text = audio_only ? AudioOnlyBitrate(q) : q.audio_bitrate;
  auto audio_rate = ParseBitrate(audio_text);
  double audio = audio_rate && *audio_rate > 0 ? *audio_rate
                                               : static_cast<double>(AacDefaultBitrate(audio_only ? q.channels : 2));
  double sample_rate = audio_only && q.sample_rate > 0 ? static_cast<double>(q.sample_rate) : kAssumedSampleRate;
  double audio_frames = sample_rate / kAacFrameSamples;
  audio = audio * kAudioOvershoot + kAdtsHeaderBytes * 8 * audio_frames;
  double frame_bytes = audio / 8 / audio_frames;
  double audio_pes = audio_frames;
  if (frame_bytes * 2 < kAudioPesPayloadBytes && 1 / audio_frames < kAudioPesDelaySeconds) {
    audio_pes = std::min(audio_frames, audio / 8 / (kAudioPesPayloadBytes - frame_bytes) +
                                           1 / (kAudioPesDelaySeconds - 1 / audio_frames) + 1 / seg);
  }

  double pes = video_pes + audio_pes;
  double tables = 2 * (std::min(kPatPeriodsPerSecond, pes) + (audio_only ? 0 : kSceneCutsPerSecond)) +
                  std::min(kSdtPeriodsPerSecond, pes) + 3 / seg;
  double total = (video + audio) * kTsPacketBytes / kTsPayloadBytes +
                 pes * kPesOverheadBytes * kTsPacketBytes / kTsPayloadBytes * 8 + tables * kTsPacketBytes * 8;
  // Preset files may hold absurd rates; the text must stay a number.
  constexpr double kMax = 9e18;
  return static_cast<int64_t>(std::ceil(std::min(total, kMax)));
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
  // Without use_metadata_tags the mp4 muxer keeps only the iTunes keys it
  // knows (title, ...) and drops title_uuid and track_id; media_type it even
  // turns into a number.
  args.insert(args.end(),
              {"-c:a", "aac", "-b:a", quality.audio_bitrate, "-movflags", "+faststart+use_metadata_tags"});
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
  auto key_frames = KeyFramesOnSegments(SegmentTime(streaming));
  args.insert(args.end(), key_frames.begin(), key_frames.end());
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
  std::string bitrate = AudioOnlyBitrate(quality);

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
  auto key_frames = KeyFramesOnSegments(SegmentTime(streaming));
  args.insert(args.end(), key_frames.begin(), key_frames.end());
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
  int64_t segment_time = SegmentTime(streaming);
  std::string text = fmt::format("#EXTM3U\n#EXT-X-VERSION:{}\n\n", version);
  for (const auto& q : qualities) {
    if (auto st = CheckLevelName(q.name); !st) return Fail(st.error());
    // Players pick a variant by BANDWIDTH: it must not understate the peak.
    int64_t bandwidth = VariantBandwidth(q, segment_time);
    if (q.width != 0 || q.height != 0) {
      text += fmt::format("#EXT-X-STREAM-INF:BANDWIDTH={},RESOLUTION={}x{},NAME=\"{}\"\n", bandwidth, q.width,
                          q.height, q.name);
    } else {
      text += fmt::format("#EXT-X-STREAM-INF:BANDWIDTH={},CODECS=\"mp4a.40.2\",NAME=\"{}\"\n", bandwidth, q.name);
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
