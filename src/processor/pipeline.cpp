// The rendition pipeline: one input of a run rendered once per quality into
// an MP4 file or HLS/DASH renditions, each recorded in the export log and on
// the job, and the HLS master playlist after the last quality.
#include <algorithm>

#include "base/filepath.h"
#include "base/strings.h"
#include "processor/processor.h"

namespace tidemill::processor {

namespace {

// A streaming config with both flags off counts as no streaming, and the job then gets MP4 files.
// The streaming path relies on this test: it dereferences the config and needs at least one flag
// on.
bool StreamingOn(const models::TranscodeRequest& r) {
  return r.streaming && (r.streaming->enable_hls || r.streaming->enable_dash);
}

// Builds the record of a file that lies on local disk: path and local_path are equal, and creation
// and export share one time. The checksum stays unset; the MP4 path fills it in afterwards.
models::OutputFile Record(const std::string& path, int64_t size, const std::string& format,
                          const std::string& quality, Time now, std::map<std::string, std::string> metadata) {
  models::OutputFile f;
  f.path = path;
  f.local_path = path;
  f.size = size;
  f.format = format;
  f.quality = quality;
  f.created_at = now;
  f.exported_at = now;
  f.metadata = std::move(metadata);
  return f;
}

// An export entry's metadata: its own keys, then the request's platform
// context (title, track, app) so that a job known only from the log after a
// restart is published where its first upload went. The token never goes in.
std::map<std::string, std::string> EntryMetadata(const models::TranscodeRequest& request,
                                                 std::map<std::string, std::string> own) {
  // The request's app comes before a metadata app id, as for the media record.
  if (!request.app_name.empty()) own.emplace("app_id", request.app_name);
  // emplace never replaces a key, so the order of insertion decides who wins: the entry's own
  // keys, then app_name, then the request's metadata. With app_name "a" and a metadata app_id of
  // "b", the entry holds "a".
  for (const auto& [key, value] : request.metadata) {
    if (key != models::kAuthTokenKey) own.emplace(key, value);
  }
  return own;
}

}  // namespace

// What sets an HLS rendition apart from a DASH one. HLS reports its segment
// search line by line in the service log; DASH passes over the same steps
// silently.
struct StreamingForm {
  std::string_view name;    // "HLS", "DASH": error texts
  std::string_view format;  // "hls", "dash": records and export entries
  // Pointer to the command builder, called on the processor's FFmpeg object in generateStreaming.
  // Both builders must keep this one signature for the shared code to work.
  Result<ffmpeg::Args> (ffmpeg::FFmpeg::*build)(const std::string&, const std::string&, const models::QualityProfile&,
                                                const std::optional<models::StreamingConfig>&,
                                                const ffmpeg::Metadata&) const;
  // The pattern must give the file name the builder's command writes, since the result is looked
  // up under it: quality "720p" gives "playlist_720p.m3u8" for HLS.
  std::string_view main_name;  // fmt pattern of the playlist or manifest, by quality name
  std::string_view main_type;  // "playlist", "manifest": its file_type and its error text
  std::string_view segment_ext;
  bool log_segments;
};

const StreamingForm kHLS{.name = "HLS",
                         .format = "hls",
                         .build = &ffmpeg::FFmpeg::BuildHLSCommand,
                         .main_name = "playlist_{}.m3u8",
                         .main_type = "playlist",
                         .segment_ext = ".ts",
                         .log_segments = true};
const StreamingForm kDASH{.name = "DASH",
                          .format = "dash",
                          .build = &ffmpeg::FFmpeg::BuildDASHCommand,
                          .main_name = "manifest_{}.mpd",
                          .main_type = "manifest",
                          .segment_ext = ".m4s",
                          .log_segments = false};

// Lets a request ask for streaming through its format alone. The format is trimmed and lower-cased
// first, so " HLS " works too. It changes the request in place and ignores null, and any format
// other than these two leaves the request untouched.
void ensureRequestStreaming(models::TranscodeRequest* request) {
  if (request == nullptr) return;
  const std::string format = str::ToLower(str::TrimSpace(request->format));
  if (format != "hls" && format != "dash") return;
  if (!request->streaming) request->streaming = models::StreamingConfig{};
  auto& s = *request->streaming;
  // Flags the caller already set win over the format: a "dash" request with enable_hls on stays as
  // it is, and its segment_time is not filled in either.
  if (s.enable_hls || s.enable_dash) return;
  if (format == "hls") {
    s.enable_hls = true;
  } else {
    s.enable_dash = true;
  }
  if (s.segment_time == 0) s.segment_time = 10;
}

// Takes the lock itself, so it must be called without job.mu held. Gives 0 when no probe result is
// stored; the value is that of the job's first input, whichever input is being rendered.
double Processor::mediaDurationFromJob(Job& job) {
  ReaderLock lock(job.mu);
  return job.media_metadata ? job.media_metadata->duration : 0;
}

// Renders input i of n through the quality ladder in order and stops at the first failure. The
// result holds one record per quality, plus the master playlist when HLS is on; segments are not
// in it, as they go only into the job's streaming_files. An empty ladder gives an empty result.
Result<std::vector<models::OutputFile>> Processor::transcodeFile(const RunView& run, const std::string& input,
                                                                 int64_t i, int64_t n) {
  Job& job = *run.job;
  logger_->info("Transcoding file {} for job {}", input, job.id);
  const std::string out_dir = storage_->GetOutputPath(job.id);
  if (auto st = storage_->CreateDir(out_dir); !st) return FailWrap("failed to create output directory", st.error());

  std::vector<models::OutputFile> files;
  const auto& ladder = run.request.quality;
  for (size_t level = 0; level < ladder.size(); ++level) {
    const auto& quality = ladder[level];
    // Cancellation is checked before each quality, so a cancelled run starts no further encode.
    // During an encode the same context is passed on to FFmpeg.
    if (run.ctx.Done()) return Fail(Error::Cancelled("job cancelled"));
    {
      MutexLock lock(job.mu);
      job.current_quality = quality.name;
      // Passes the job's present progress back in, so moving to the next quality does not reset
      // it.
      updateJobStatusLocked(job, models::kJobProcessing, job.progress);
    }
    auto rec = transcodeWithQuality(run, input, quality, static_cast<int64_t>(level), out_dir, i, n);
    if (!rec) return FailWrap(fmt::format("failed to transcode with quality {}", quality.name), rec.error());
    files.push_back(std::move(*rec));
  }
  // The master playlist covers the whole ladder, so it is written only after every quality has
  // succeeded.
  if (run.request.streaming && run.request.streaming->enable_hls && !ladder.empty()) {
    auto master = attachHLSMasterPlaylist(run, out_dir);
    if (!master) return Fail(master.error());
    files.push_back(std::move(*master));
  }
  return files;
}

// Makes one rendition of one input. Streaming requests branch off at once; the rest writes a
// single MP4, then measures it, logs it and returns its record. A failed encode, size lookup or
// log entry fails the rendition, but a failed checksum does not.
Result<models::OutputFile> Processor::transcodeWithQuality(const RunView& run, const std::string& input,
                                                           const models::QualityProfile& quality, int64_t level,
                                                           const std::string& out_dir, int64_t i, int64_t n) {
  if (StreamingOn(run.request)) return transcodeForStreaming(run, input, quality, level, out_dir, i, n);

  Job& job = *run.job;
  // The job id and the quality make up the name, as in "j1_720p.mp4" for job "j1".
  const std::string output = filepath::Join(out_dir, fmt::format("{}_{}.mp4", job.id, quality.name));
  const std::string base = AfterLastSlash(input);
  const int64_t levels = static_cast<int64_t>(run.request.quality.size());
  const Time start = Now();
  {
    MutexLock lock(job.mu);
    job.current_file = base;
    job.current_quality = quality.name;
    updateJobStatusLocked(job, models::kJobProcessing, job.progress);
  }
  // The callback holds references to locals of this call and must not outlive it. It takes job.mu
  // itself, so the encode has to run with the lock released.
  auto on_progress = [this, &job, &base, &quality, level, levels, i, n](double p) {
    MutexLock lock(job.mu);
    job.current_file = base;
    job.current_quality = quality.name;
    job.metadata["current_operation"] = fmt::format("Processing {} at {} quality ({:.1f}%)", base, quality.name, p);
    job.metadata["file_progress"] = fmt::format("{:.1f}", p);
    // This is the rendition's share of the ladder, not the position within it: at 50% with four
    // qualities it reads "12.5", whichever quality is running.
    job.metadata["quality_progress"] = fmt::format("{:.1f}", p / static_cast<double>(levels));
    updateJobStatusLocked(job, models::kJobProcessing, JobProgress(i, n, level, levels, 0, 1, p));
  };
  if (auto st = ffmpeg_->ExecuteWithProgress(run.ctx, input, output, run.request.metadata, on_progress, quality);
      !st) {
    return FailWrap("ffmpeg execution failed", st.error());
  }
  // Taken before the file is measured and hashed, so the logged time span leaves that work out.
  const Time end = Now();
  auto info = storage_->GetFileInfo(output);
  if (!info) return FailWrap("failed to get file info", info.error());
  std::string checksum;
  if (auto sum = storage_->CalculateChecksum(output)) {
    checksum = *sum;
  } else {
    // The rendition goes on with an empty checksum, both in the export entry and in the record.
    logger_->warn("Failed to calculate checksum for {}: {}", output, sum.error().what());
  }
  // The rendition counts as made only once its entry is on disk.
  auto logged = file_tracker_->LogFileExportWithTiming(
      job.id, input, output, "mp4", quality.name, info->size, mediaDurationFromJob(job), checksum, start, end,
      EntryMetadata(run.request,
                    {{"preset", "custom"}, {"job_id", job.id.str()}, {"quality", quality.name}, {"input_file", base}}));
  if (!logged) return FailWrap("failed to log export", logged.error());
  const std::string export_id = std::move(*logged);
  auto rec = Record(output, info->size, "mp4", quality.name, Now(),
                    {{"export_id", export_id}, {"job_id", job.id.str()}});
  rec.checksum = checksum;
  return rec;
}

// Runs HLS and then DASH for one quality, each when enabled, into a folder named after the
// quality. Both add their files to the same streaming_files entry. A failure in either fails the
// quality, even if the other has finished.
Result<models::OutputFile> Processor::transcodeForStreaming(const RunView& run, const std::string& input,
                                                            const models::QualityProfile& quality, int64_t level,
                                                            const std::string& out_dir, int64_t i, int64_t n) {
  Job& job = *run.job;
  const std::string quality_dir = filepath::Join(out_dir, quality.name);
  if (auto st = storage_->CreateDir(quality_dir); !st) {
    return FailWrap("failed to create quality directory", st.error());
  }
  const bool hls = run.request.streaming->enable_hls;
  const bool dash = run.request.streaming->enable_dash;
  // The number of encodes that share this quality's progress. With both enabled, HLS is step 0 of
  // 2 and DASH step 1 of 2; with DASH alone it is step 0 of 1.
  const int64_t steps = (hls ? 1 : 0) + (dash ? 1 : 0);
  std::optional<models::OutputFile> hls_rec;
  std::optional<models::OutputFile> dash_rec;
  if (hls) {
    auto r = generateStreaming(kHLS, run, input, quality, level, quality_dir, i, n, 0, steps);
    if (!r) return FailWrap("HLS generation failed", r.error());
    hls_rec = std::move(*r);
  }
  if (dash) {
    auto r = generateStreaming(kDASH, run, input, quality, level, quality_dir, i, n, hls ? 1 : 0, steps);
    if (!r) return FailWrap("DASH generation failed", r.error());
    dash_rec = std::move(*r);
  }
  size_t listed = 0;
  {
    ReaderLock lock(job.mu);
    auto it = job.streaming_files.find(quality.name);
    if (it != job.streaming_files.end()) listed = it->second.size();
  }
  logger_->info("=== FIX: StreamingFiles[{}] already has {} files, not overwriting ===", quality.name, listed);
  // Only one record can be returned, and HLS comes first; with both enabled the DASH manifest is
  // found only in streaming_files. One of the two is set because the caller checked that streaming
  // is on.
  return hls_rec ? std::move(*hls_rec) : std::move(*dash_rec);
}

// The shared body of the HLS and DASH encodes, with the differences taken from the form. It builds
// and runs the command, finds the main file, logs the export, and then adds the main file and its
// segments to the job. Segments are best effort: if they cannot be listed or measured they are
// left out, while a missing main file or a failed log entry is an error.
Result<models::OutputFile> Processor::generateStreaming(const StreamingForm& form, const RunView& run,
                                                        const std::string& input, const models::QualityProfile& quality,
                                                        int64_t level, const std::string& quality_dir, int64_t i,
                                                        int64_t n, int64_t step, int64_t steps) {
  Job& job = *run.job;
  // One text serves both a command that could not be built and one that failed to run, so only the
  // wrapped error tells them apart.
  const std::string failed = fmt::format("{} FFmpeg execution failed", form.name);
  if (form.log_segments) logger_->info("=== generateHLS called for quality {} ===", quality.name);
  auto args = ((*ffmpeg_).*form.build)(input, quality_dir, quality, run.request.streaming, run.request.metadata);
  if (!args) return FailWrap(failed, args.error());
  const int64_t levels = static_cast<int64_t>(run.request.quality.size());
  auto on_progress = [this, &job, level, levels, i, n, step, steps](double p) {
    updateJobStatus(job, models::kJobProcessing, JobProgress(i, n, level, levels, step, steps, p));
  };
  const Time start = Now();
  if (auto st = ffmpeg_->ExecuteCommand(run.ctx, *args, on_progress); !st) return FailWrap(failed, st.error());
  const Time end = Now();
  // The pattern is a field, not a literal, so fmt cannot check it at compile time and needs
  // fmt::runtime.
  const std::string main_file = filepath::Join(quality_dir, fmt::format(fmt::runtime(form.main_name), quality.name));
  auto info = storage_->GetFileInfo(main_file);
  if (!info) return FailWrap(fmt::format("failed to get {} info", form.main_type), info.error());

  // Listed after the encode so that the new segments are seen. A failed listing is not an error
  // here: the total is then the main file's size alone.
  auto listing = storage_->ListFiles(quality_dir);
  int64_t total = info->size;
  // Sizes read once serve the export entry's total and the segment records.
  std::map<std::string, Result<storage::FileInfo>> segment_info;
  if (listing) {
    for (const auto& path : *listing) {
      // HLS and DASH share the quality folder, so the suffix keeps one form's segments out of the
      // other's total.
      if (!str::HasSuffix(path, form.segment_ext)) continue;
      auto seg = storage_->GetFileInfo(path);
      // A playlist of 500 bytes with segments of 2000 and 1500 is logged with a total of 4000,
      // while its own record below keeps 500. A segment whose size cannot be read adds nothing;
      // its error is kept for the second pass.
      if (seg) total += seg->size;
      segment_info.emplace(path, std::move(seg));
    }
  }
  const std::string base = AfterLastSlash(input);
  const std::string format(form.format);
  auto logged = file_tracker_->LogFileExportWithTiming(
      job.id, input, main_file, format, quality.name, total, mediaDurationFromJob(job), "", start, end,
      EntryMetadata(run.request, {{"preset", "streaming"},
                                  {"format", format},
                                  {"job_id", job.id.str()},
                                  {"quality", quality.name},
                                  {"input_file", base}}));
  // Returning here leaves streaming_files without this rendition, so the job lists no streaming
  // file whose export was not logged.
  if (!logged) return FailWrap("failed to log export", logged.error());
  const std::string export_id = std::move(*logged);
  auto rec = Record(main_file, info->size, format, quality.name, Now(),
                    {{"format", format}, {"file_type", std::string(form.main_type)}, {"export_id", export_id},
                     {"job_id", job.id.str()}});
  {
    MutexLock lock(job.mu);
    // Appends rather than assigns, because a DASH run must keep what HLS stored under the same
    // quality. The main file goes in before its segments, and a reader may see it alone until they
    // are added below.
    job.streaming_files[quality.name].push_back(rec);
  }

  const bool log = form.log_segments;
  if (log) logger_->info("Looking for segment files in directory: {}", quality_dir);
  std::vector<models::OutputFile> segments;
  if (!listing) {
    if (log) logger_->warn("Failed to list files in output directory {}: {}", quality_dir, listing.error().what());
  } else {
    if (log) {
      logger_->info("Found {} files in output directory {}", listing->size(), quality_dir);
      for (size_t k = 0; k < listing->size(); ++k) logger_->info("  File {}: {}", k, (*listing)[k]);
    }
    for (const auto& path : *listing) {
      const bool is_segment = str::HasSuffix(path, form.segment_ext);
      if (log) logger_->info("Checking file: {} (ends with {}: {})", path, form.segment_ext, is_segment);
      if (!is_segment) continue;
      // at() cannot throw here: the first pass stored an entry for each path of this same listing
      // with this same suffix.
      const auto& seg = segment_info.at(path);
      if (!seg) {
        if (log) logger_->warn("Failed to get file info for segment {}: {}", path, seg.error().what());
        continue;
      }
      segments.push_back(Record(path, seg->size, format, quality.name, Now(),
                                {{"format", format}, {"file_type", "segment"}, {"export_id", export_id},
                                 {"job_id", job.id.str()}}));
      if (log) logger_->info("Added segment file: {} (size: {})", path, seg->size);
    }
  }
  std::vector<models::OutputFile> listed;
  {
    MutexLock lock(job.mu);
    auto& list = job.streaming_files[quality.name];
    // The segments were gathered without the lock and go in together, so a reader sees none or all
    // of this batch.
    list.insert(list.end(), segments.begin(), segments.end());
    // Copied under the lock so that the log lines below can be written after it is released.
    if (log) listed = list;
  }
  if (log) {
    logger_->info("Added {} segment files for quality {}", segments.size(), quality.name);
    logger_->info("Total files in StreamingFiles[{}]: {}", quality.name, listed.size());
    for (size_t k = 0; k < listed.size(); ++k) {
      auto type = listed[k].metadata.find("file_type");
      logger_->info("  StreamingFiles[{}][{}]: {} (type: {})", quality.name, k, listed[k].path,
                    type == listed[k].metadata.end() ? std::string() : type->second);
    }
  }
  return rec;
}

// Writes the master playlist from the request's ladder and reads its size back. The record carries
// no export_id, since the master gets no export-log entry of its own.
Result<models::OutputFile> Processor::attachHLSMasterPlaylist(const RunView& run, const std::string& out_dir) {
  Job& job = *run.job;
  if (auto st = ffmpeg_->GenerateMasterPlaylist(out_dir, run.request.quality, run.request.streaming); !st) {
    return FailWrap("failed to write HLS master playlist", st.error());
  }
  const std::string master = filepath::Join(out_dir, "master.m3u8");
  auto info = storage_->GetFileInfo(master);
  if (!info) return FailWrap("failed to stat HLS master playlist", info.error());
  auto rec = Record(master, info->size, "hls", "master", Now(),
                    {{"format", "hls"}, {"file_type", "master_playlist"}, {"job_id", job.id.str()}});
  {
    MutexLock lock(job.mu);
    // Assigned, not appended: each further input of the run writes the master again at the same
    // path, and the entry must still hold one record.
    job.streaming_files["master"] = {rec};
  }
  return rec;
}

}  // namespace tidemill::processor
