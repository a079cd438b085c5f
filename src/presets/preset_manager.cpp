#include "presets/preset_manager.h"

#include <algorithm>
#include <array>
#include <system_error>

#include <fmt/format.h>

#include "base/files.h"
#include "base/strings.h"
#include "presets/preset_file.h"

namespace tidemill::presets {

namespace fs = std::filesystem;

namespace {

// Names that are reported as built in and can never be deleted. Not the same
// set as the built-in presets: "default" is built in but not protected.
constexpr std::array<std::string_view, 6> kBuiltInPresetNames = {"basic",     "good",            "best",
                                                                 "streaming", "audio-streaming", "custom"};

models::QualityProfile Level(std::string name, int64_t width, int64_t height, std::string video_bitrate,
                             std::string audio_bitrate) {
  return models::QualityProfile{.name = std::move(name),
                                .width = width,
                                .height = height,
                                .video_bitrate = std::move(video_bitrate),
                                .audio_bitrate = std::move(audio_bitrate)};
}

Preset BuiltIn(std::string name, std::string description, std::vector<models::QualityProfile> quality,
               std::map<std::string, std::string> metadata) {
  Preset p;
  p.name = std::move(name);
  p.description = std::move(description);
  p.quality = std::move(quality);
  p.format = "mp4";
  p.metadata = std::move(metadata);
  return p;
}

std::vector<Preset> BuiltInPresets() {
  return {
      BuiltIn("basic", "Low bandwidth, mobile-optimized quality",
              {Level("360p", 640, 360, "500k", "64k"), Level("480p", 854, 480, "800k", "96k")},
              {{"preset", "basic"}, {"optimized_for", "mobile"}}),
      BuiltIn("default", "Multi-tier quality preset with 540p, 720p, 1080p, and 4K",
              {Level("540p", 960, 540, "1200k", "96k"), Level("720p", 1280, 720, "2500k", "128k"),
               Level("1080p", 1920, 1080, "5000k", "192k"), Level("4K", 3840, 2160, "15000k", "256k")},
              {{"preset", "default"}, {"optimized_for", "comprehensive"}, {"adaptive", "true"}}),
      BuiltIn("best", "High quality, premium content",
              {Level("720p", 1280, 720, "3000k", "128k"), Level("1080p", 1920, 1080, "5000k", "192k"),
               Level("1440p", 2560, 1440, "8000k", "256k")},
              {{"preset", "best"}, {"optimized_for", "premium"}}),
  };
}

Error NotFound(std::string_view name) { return Error::NotFound(fmt::format("preset '{}' not found", name)); }

Error NotConfigured() { return Error("preset storage directory is not configured"); }

// The preset files of a folder, in ascending order of file name. A folder
// that is missing or cannot be listed has none.
std::vector<fs::path> PresetFiles(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (str::HasSuffix(name, ".yaml")) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  std::vector<fs::path> paths;
  paths.reserve(names.size());
  for (const auto& name : names) paths.push_back((dir / name).lexically_normal());
  return paths;
}

Result<Preset> LoadPresetFromFile(const fs::path& path) {
  auto data = files::ReadFile(path);
  if (!data) return FailWrap("failed to read file", data.error());
  auto preset = PresetFromYaml(*data);
  if (!preset) return FailWrap("failed to unmarshal preset", preset.error());
  return preset;
}

}  // namespace

Result<std::shared_ptr<PresetManager>> NewPresetManager(std::string presets_dir, logger::Logger log) {
  std::shared_ptr<PresetManager> pm(new PresetManager(std::move(presets_dir), std::move(log)));
  if (!pm->presets_dir_.empty()) {
    if (auto st = pm->LoadFromDir(); !st) return FailWrap("failed to load presets from directory", st.error());
  }
  pm->LoadDefaultsIfEmpty();
  return pm;
}

PresetManager::PresetManager(std::string presets_dir, logger::Logger log)
    : presets_dir_(std::move(presets_dir)), log_(log ? std::move(log) : logger::Discard()) {}

Status PresetManager::LoadFromDir() {
  // Temporary files of a save that was killed would otherwise stay for good.
  files::RemoveStaleTempsIn(presets_dir_, ".yaml");
  MutexLock lock(mu_);
  for (const auto& path : PresetFiles(presets_dir_)) {
    auto preset = LoadPresetFromFile(path);
    if (!preset) return FailWrap(fmt::format("failed to load preset from {}", path.string()), preset.error());
    // Loaded as written, not validated: level names are checked where they
    // become file names or playlist text, so a job using an unsafe one fails
    // there and the preset (and its file) stays.
    // A later file with the same name wins; the earlier stays on record so
    // that a delete removes it too and the preset does not come back.
    Entry& entry = presets_[preset->name];
    entry.preset = std::move(*preset);
    entry.files.push_back(path);
  }
  return Ok();
}

void PresetManager::LoadDefaultsIfEmpty() {
  MutexLock lock(mu_);
  if (!presets_.empty()) return;
  for (auto& preset : BuiltInPresets()) {
    std::string name = preset.name;
    presets_[name] = Entry{std::move(preset), {}};
  }
}

fs::path PresetManager::DefaultFile(const std::string& name) const {
  return (fs::path(presets_dir_) / (name + ".yaml")).lexically_normal();
}

Status PresetManager::CheckNotClaimed(const fs::path& file, const std::string& name) const {
  std::error_code ec;
  const bool exists = fs::exists(file, ec);
  for (const auto& [other, entry] : presets_) {
    if (other == name) continue;
    for (const auto& claimed : entry.files) {
      // equivalent() also catches another spelling of the same file on a
      // case-insensitive volume.
      if (claimed == file || (exists && fs::equivalent(claimed, file, ec))) {
        return Fail(Error::Invalid(fmt::format("preset file {} already holds preset '{}'", file.string(), other)));
      }
    }
  }
  return Ok();
}

Result<Preset> PresetManager::Save(const Preset& preset, const fs::path& file) const {
  if (auto st = files::MkdirAll(presets_dir_, 0755); !st) {
    return FailWrap("failed to create presets directory", st.error());
  }
  Preset copy = preset;
  auto text = PresetToYaml(copy);
  if (!text) return FailWrap("failed to marshal preset", text.error());
  if (auto st = files::WriteFileAtomic(file, *text, 0644); !st) {
    return FailWrap("failed to write preset file", st.error());
  }
  return copy;
}

Result<Preset> PresetManager::GetPreset(std::string_view name) const {
  ReaderLock lock(mu_);
  auto it = presets_.find(std::string(name));
  if (it == presets_.end()) return Fail(NotFound(name));
  return it->second.preset;
}

Status PresetManager::ReadPreset(std::string_view name,
                                const std::function<void(const Preset&, bool built_in)>& read) const {
  ReaderLock lock(mu_);
  auto it = presets_.find(std::string(name));
  if (it == presets_.end()) return Fail(NotFound(name));
  read(it->second.preset, IsBuiltIn(name));
  return Ok();
}

bool PresetManager::IsBuiltIn(std::string_view name) {
  return std::find(kBuiltInPresetNames.begin(), kBuiltInPresetNames.end(), name) != kBuiltInPresetNames.end();
}

std::vector<std::string> PresetManager::ListPresets() const {
  ReaderLock lock(mu_);
  std::vector<std::string> names;
  names.reserve(presets_.size());
  for (const auto& [name, entry] : presets_) names.push_back(name);
  return names;
}

std::vector<PresetSummary> PresetManager::ListPresetSummaries() const {
  ReaderLock lock(mu_);
  std::vector<PresetSummary> rows;
  rows.reserve(presets_.size());
  for (const auto& [name, entry] : presets_) {
    const Preset& p = entry.preset;
    rows.push_back(PresetSummary{.name = p.name,
                                 .description = p.description,
                                 .format = p.format,
                                 .media_type = p.media_type,
                                 .built_in = IsBuiltIn(name),
                                 .quality_count = static_cast<int64_t>(p.quality.size())});
  }
  return rows;
}

Result<Preset> PresetManager::CreatePreset(Preset preset) {
  if (presets_dir_.empty()) return Fail(NotConfigured());
  if (auto st = ValidatePreset(&preset); !st) return Fail(st.error());

  MutexLock lock(mu_);
  if (presets_.contains(preset.name)) {
    return Fail(Error::Invalid(fmt::format("preset '{}' already exists", preset.name)));
  }
  const fs::path file = DefaultFile(preset.name);
  if (auto st = CheckNotClaimed(file, preset.name); !st) return Fail(st.error());
  auto saved = Save(preset, file);
  if (!saved) return Fail(saved.error());
  presets_[saved->name] = Entry{*saved, {file}};
  return saved;
}

Result<Preset> PresetManager::UpdatePreset(std::string_view name, Preset preset) {
  if (presets_dir_.empty()) return Fail(NotConfigured());

  MutexLock lock(mu_);
  auto it = presets_.find(std::string(name));
  if (it == presets_.end()) return Fail(NotFound(name));
  if (auto st = ValidatePreset(&preset); !st) return Fail(st.error());
  if (preset.name != name) return Fail(Error::Invalid("preset name cannot be changed"));

  Entry& entry = it->second;
  // The preset is rewritten where it was read from, whatever that file is
  // called; otherwise a second file would shadow or be shadowed by it.
  const bool has_file = !entry.files.empty();
  const fs::path file = has_file ? entry.files.back() : DefaultFile(preset.name);
  if (!has_file) {
    if (auto st = CheckNotClaimed(file, preset.name); !st) return Fail(st.error());
  }
  auto saved = Save(preset, file);
  if (!saved) return Fail(saved.error());
  entry.preset = *saved;
  if (!has_file) entry.files.push_back(file);
  return saved;
}

Status PresetManager::DeletePreset(std::string_view name) {
  if (presets_dir_.empty()) return Fail(NotConfigured());
  if (IsBuiltIn(name)) return Fail(Error::Invalid(fmt::format("cannot delete built-in preset '{}'", name)));

  MutexLock lock(mu_);
  auto it = presets_.find(std::string(name));
  if (it == presets_.end()) return Fail(NotFound(name));
  // Shadowed files first and the preset's own file last: should a removal
  // fail, the preset still has its file and stays in the table, as on disk.
  for (const auto& file : it->second.files) {
    std::error_code ec;
    if (!fs::remove(file, ec) && ec && ec != std::errc::no_such_file_or_directory) {
      return FailWrap("failed to delete preset file", Error::FromErrno(ec.value(), "remove", file.string()));
    }
  }
  presets_.erase(it);
  return Ok();
}

Status PresetManager::ApplyPreset(std::string_view name, models::TranscodeRequest& request) const {
  Preset preset;
  {
    ReaderLock lock(mu_);
    auto it = presets_.find(std::string(name));
    if (it == presets_.end()) return Fail(NotFound(name));
    preset = it->second.preset;
  }

  if (request.quality.empty()) request.quality = preset.quality;
  if (request.format.empty()) request.format = preset.format;

  // Here the preset's values win over the request's, but a preset never
  // switches a stream kind off.
  if (preset.streaming) {
    const auto& ps = *preset.streaming;
    auto& rs = request.streaming ? *request.streaming : request.streaming.emplace();
    if (ps.enable_hls) rs.enable_hls = true;
    if (ps.enable_dash) rs.enable_dash = true;
    if (ps.segment_time > 0) rs.segment_time = ps.segment_time;
    if (!ps.playlist_type.empty()) rs.playlist_type = ps.playlist_type;
    if (ps.hls_version > 0) rs.hls_version = ps.hls_version;
  }

  // A streaming preset makes sure its stream kind is produced when the
  // request asked for neither.
  const bool hls = preset.format == "hls";
  if (hls || preset.format == "dash") {
    if (!request.streaming) {
      request.streaming = models::StreamingConfig{.enable_hls = hls, .enable_dash = !hls, .segment_time = 10};
    } else if (!request.streaming->enable_hls && !request.streaming->enable_dash) {
      (hls ? request.streaming->enable_hls : request.streaming->enable_dash) = true;
      if (request.streaming->segment_time == 0) request.streaming->segment_time = 10;
    }
  }

  for (const auto& [key, value] : preset.metadata) request.metadata.try_emplace(key, value);
  if (!preset.media_type.empty()) request.metadata["media_type"] = preset.media_type;
  return Ok();
}

}  // namespace tidemill::presets
