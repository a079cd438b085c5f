// FFmpeg turns quality levels into argument lists of the external `ffmpeg`
// program (MP4, HLS, audio-only HLS, DASH), runs them with a lowered
// priority under a cancellable Context while reporting progress, probes
// media files and writes the HLS master playlist of a job.
//
// Thread-safety: an FFmpeg keeps no state besides the shared configuration,
// which it reads at every call, so one instance serves every job task at
// once. Progress callbacks run on the reader thread of the run, never after
// the run has returned.
//
// Every input path reaches the program as the absolute path of an existing
// regular file, so a name such as "concat:a|b" or a URL is never opened as a
// protocol; level names must be safe file-name parts (files::IsSafeLevelName);
// the request's bearer token (metadata "auth_token") never reaches a command
// line.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "logger/logger.h"
#include "models/job.h"

namespace tidemill::ffmpeg {

using Metadata = std::map<std::string, std::string>;
using Args = std::vector<std::string>;
// Receives a rendition's progress in percent, 0 to 100.
using ProgressCallback = std::function<void(double percent)>;

// Logical processors available to the process, read once at first use.
int CpuCount();
// Encoder threads for these settings: `configured` when above 0, else the
// usable processors (cpu_count - 1, at least 1) divided by `max_jobs` (0 or
// less counts as 1), at least 1; never above the usable processors.
int64_t ThreadCount(int64_t configured, int64_t max_jobs, int cpu_count);

// The input as ffmpeg must see it: the absolute, clean path of an existing
// regular file. Errors begin with "invalid input file: ".
Result<std::string> ResolveInputPath(const std::string& input_path);

// "2500k" -> "5000k"; other texts unchanged; "" -> "".
std::string getBufferSize(std::string_view bitrate);
// "2500k" -> 2500000; "" and texts not ending in "k" -> 1000000.
int64_t getBandwidth(std::string_view bitrate);

// A bit rate option as ffmpeg reads it ("2500k", "5M", "1.5Mi", "16kB"), in
// bits per second; nullopt for any other text.
std::optional<double> ParseBitrate(std::string_view text);
// The rate ffmpeg's aac encoder targets when given none ("-b:a 0k"), for the
// default channel layout of `channels`.
int64_t AacDefaultBitrate(int64_t channels);
// The master playlist's BANDWIDTH of a level: an upper bound, in bits per
// second, of the bit rate of any whole segment of `segment_time` seconds of
// its HLS rendition, audio and MPEG-TS overhead included.
int64_t VariantBandwidth(const models::QualityProfile& quality, int64_t segment_time);

class FFmpeg {
 public:
  // `cfg` may be null: the built-in defaults apply then. `cpu_count` 0 means
  // CpuCount().
  FFmpeg(std::shared_ptr<const config::Config> cfg, logger::Logger log, int cpu_count = 0);

  // Argument lists (without the program). They fail only for an input that
  // is not an existing regular file and for an unsafe level name.
  Result<Args> buildCommand(const std::string& input_path, const std::string& output_path,
                            const models::QualityProfile& quality, const Metadata& metadata) const;
  // Hands over to buildAudioHLSCommand when metadata "media_type" is "audio"
  // or the level has neither width nor height. Writes
  // <output_dir>/playlist_<level>.m3u8 and segment_<level>_NNN.ts.
  Result<Args> BuildHLSCommand(const std::string& input_path, const std::string& output_dir,
                               const models::QualityProfile& quality,
                               const std::optional<models::StreamingConfig>& streaming,
                               const Metadata& metadata) const;
  Result<Args> buildAudioHLSCommand(const std::string& input_path, const std::string& output_dir,
                                    const models::QualityProfile& quality,
                                    const std::optional<models::StreamingConfig>& streaming,
                                    const Metadata& metadata) const;
  // Writes <output_dir>/manifest_<level>.mpd and segments named after the
  // level (<level>_init-stream0.m4s, <level>_chunk-stream0-00001.m4s), so
  // renditions of several levels can share a folder.
  Result<Args> BuildDASHCommand(const std::string& input_path, const std::string& output_dir,
                                const models::QualityProfile& quality,
                                const std::optional<models::StreamingConfig>& streaming,
                                const Metadata& metadata) const;

  // Replaces <output_dir>/master.m3u8 atomically with the master playlist of
  // the levels.
  Status GenerateMasterPlaylist(const std::string& output_dir, const std::vector<models::QualityProfile>& qualities,
                                const std::optional<models::StreamingConfig>& streaming) const;
  // The text GenerateMasterPlaylist writes.
  static Result<std::string> MasterPlaylistText(const std::vector<models::QualityProfile>& qualities,
                                                const std::optional<models::StreamingConfig>& streaming);
  static Status writeFile(const std::string& path, std::string_view content);

  int64_t threadCount() const;
  Args videoEncodeArgs(const models::QualityProfile& quality) const;
  std::string presetName() const;
  int64_t niceValue() const;

  // Runs ffmpeg with `args`. Errors: "failed to create stderr pipe: <cause>",
  // "failed to start FFmpeg: <cause>", "FFmpeg execution failed: <cause>" (a non-zero
  // exit, or "signal: killed" when the context ended during the run).
  Status ExecuteCommand(const Context& ctx, const Args& args, const ProgressCallback& progress) const;
  // Builds the MP4 list with buildCommand and runs it as ExecuteCommand.
  Status ExecuteWithProgress(const Context& ctx, const std::string& input_path, const std::string& output_path,
                             const Metadata& metadata, const ProgressCallback& progress,
                             const models::QualityProfile& quality) const;

  // Reads the whole input with "ffmpeg -i PATH -f null -" and parses what it
  // prints. A missing, unreadable or unrecognisable input gives a record of
  // zeros, not an error; only the context's end does (its error).
  Result<models::MediaMetadata> ExtractMetadata(const Context& ctx, const std::string& input_path) const;

 private:
  std::shared_ptr<const config::Config> cfg_;
  logger::Logger log_;
  int cpu_count_;
};

// Probe output parsing.
models::MediaMetadata parseMetadata(std::string_view output);
// "01:02:03.50" -> 3723.5; anything but three ":"-separated parts -> 0.
double parseDuration(std::string_view text);

}  // namespace tidemill::ffmpeg
