// POST /transcode: a JSON request or an uploaded file becomes a job.
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "api/job_routes_internal.h"
#include "api/server.h"
#include "base/text_form.h"
#include "http/multipart.h"
#include "base/files.h"
#include "base/strings.h"
#include "base/time.h"
#include "base/uuid.h"
#include "config/paths.h"
#include "presets/preset.h"
#include "presets/preset_manager.h"
#include "processor/processor.h"

namespace tidemill::api {

std::vector<models::QualityProfile> getDefaultQualityProfiles() { return models::DefaultVideoQualities(); }

namespace jobapi {

namespace {

constexpr const char* kInvalidFileName =
    "Invalid file name: the uploaded file needs a name other than \"\", \".\" or \"..\"";

constexpr int kMaxNameTries = 10000;

// "talk.mp4" as the n-th file of that name: "talk (2).mp4"; a name without
// an extension (or only a leading dot) gets the number at its end.
std::string NumberedName(const std::string& name, int n) {
  if (n <= 1) return name;
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return fmt::format("{} ({})", name, n);
  return fmt::format("{} ({}){}", name.substr(0, dot), n, name.substr(dot));
}

// Whether the file at `path` is one an active job reads, however the job's
// path spells it.
bool ReadByActiveJob(const processor::Processor& jobs, const std::string& path) {
  struct stat candidate;
  if (::stat(path.c_str(), &candidate) != 0) return false;
  for (const auto& input : jobs.ActiveInputPaths()) {
    struct stat st;
    if (::stat(input.c_str(), &st) == 0 && st.st_dev == candidate.st_dev && st.st_ino == candidate.st_ino) {
      return true;
    }
  }
  return false;
}

// Gives a path taken from UploadNames back when the request is done.
class TakenPath {
 public:
  TakenPath() = default;
  TakenPath(std::shared_ptr<UploadNames> names, std::string path) : names_(std::move(names)), path_(std::move(path)) {}
  TakenPath(TakenPath&& other) noexcept
      : names_(std::exchange(other.names_, nullptr)), path_(std::move(other.path_)) {}
  TakenPath& operator=(TakenPath&& other) noexcept {
    if (this != &other) {
      reset();
      names_ = std::exchange(other.names_, nullptr);
      path_ = std::move(other.path_);
    }
    return *this;
  }
  ~TakenPath() { reset(); }

 private:
  void reset() {
    if (names_) names_->Release(path_);
    names_ = nullptr;
  }
  std::shared_ptr<UploadNames> names_;
  std::string path_;
};

// What the upload form of the request settled; `status` is 0 while nothing
// went wrong.
struct UploadOutcome {
  int status = 0;
  std::string error;
  std::string path;       // the saved file
  std::string file_name;  // its name as sent (last element)
  std::string auth_token;
  TakenPath taken;  // holds `path` until the job is registered
};

}  // namespace

// The last element of an uploaded file's name as the client sent it; both
// separators count, since browsers on Windows may send a whole path.
std::string UploadBaseName(std::string_view name) {
  while (!name.empty() && (name.back() == '/' || name.back() == '\\')) name.remove_suffix(1);
  size_t cut = name.find_last_of("/\\");
  if (cut != std::string_view::npos) name.remove_prefix(cut + 1);
  return std::string(name);
}

Result<std::string> UploadNames::Take(const std::string& folder, const std::string& name,
                                      const std::function<bool(const std::string& path)>& in_use) {
  MutexLock lock(mu_);
  for (int n = 1; n <= kMaxNameTries; ++n) {
    std::string path = (std::filesystem::path(folder) / NumberedName(name, n)).string();
    if (taken_.contains(path) || in_use(path)) continue;
    taken_.insert(path);
    return path;
  }
  return Fail(Error::Unavailable(fmt::format("no free name for {} in {}", textform::Quote(name), folder)));
}

void UploadNames::Release(const std::string& path) {
  MutexLock lock(mu_);
  taken_.erase(path);
}

namespace {

// Reads the upload form: the first file part of field "file" is streamed
// into the drop folder under a temporary name and renamed onto its own name
// once whole, replacing an earlier file of that name unless a pending or
// running job reads that file: then it goes under the first free numbered
// name ("talk (2).mp4").
UploadOutcome receiveUpload(const Server& s, http::RequestContext& c) {
  UploadOutcome out;
  const config::Config& cfg = *s.config();
  const std::string drop = config::DropInputPath(cfg.IngestPath(), cfg.storage.local_path);
  bool taken = false;
  http::FormOptions options;
  options.file_folder = [&](const http::MultipartPart& part) -> Result<std::optional<std::string>> {
    if (part.name != "file" || taken) return std::optional<std::string>();
    taken = true;
    std::string name = UploadBaseName(*part.filename);
    if (!files::IsSafePathElement(name)) {
      Error refused = Error::Invalid(fmt::format("invalid upload file name {}", textform::Quote(*part.filename)));
      s.logger()->error("Failed to get uploaded file: {}", refused.what());
      out.status = 400;
      out.error = kInvalidFileName;
      return Fail(refused);
    }
    if (auto st = files::MkdirAll(drop, 0755); !st) {
      s.logger()->error("Failed to create ingest directory: {}", st.error().what());
      out.status = 500;
      out.error = "Failed to create ingest directory";
      return Fail(st.error());
    }
    out.file_name = std::move(name);
    return std::optional<std::string>(drop);
  };
  auto form = http::ReadMultipartForm(c, options);
  if (!form) {
    if (out.status != 0) return out;  // refused or answered above
    if (http::IsFormDiskError(form.error())) {
      s.logger()->error("Failed to save uploaded file: {}", form.error().what());
      out.status = 500;
      out.error = "Failed to save file";
    } else {
      // Not a form, or one that did not arrive whole; a partial file is
      // gone with the form.
      s.logger()->error("Failed to get uploaded file: {}", form.error().what());
      out.status = 400;
      out.error = "No file uploaded";
    }
    return out;
  }
  const http::FormFile* file = (*form)->File("file");
  if (file == nullptr) {
    s.logger()->error("Failed to get uploaded file: {}", "no file in the form");
    out.status = 400;
    out.error = "No file uploaded";
    return out;
  }
  auto dest = s.upload_names()->Take(
      drop, out.file_name, [&](const std::string& path) { return ReadByActiveJob(*s.processor(), path); });
  if (!dest) {
    s.logger()->error("Failed to save uploaded file: {}", dest.error().what());
    out.status = 500;
    out.error = "Failed to save file";
    return out;
  }
  out.taken = TakenPath(s.upload_names(), *dest);
  if (auto st = (*form)->Commit(*file, *dest); !st) {
    s.logger()->error("Failed to save uploaded file: {}", st.error().what());
    out.status = 500;
    out.error = "Failed to save file";
    return out;
  }
  out.path = *dest;
  out.auth_token = (*form)->Value("auth_token");
  return out;
}

// Applies the query parameters that tune the ladder and the streaming
// switches; a qualities filter that keeps no level fails with the answer's
// text.
Status applyTranscodeQueryOverrides(http::RequestContext& c, models::TranscodeRequest& req) {
  auto streaming = [&req]() -> models::StreamingConfig& {
    if (!req.streaming) req.streaming = models::StreamingConfig{};
    return *req.streaming;
  };
  if (std::string v = c.Query("enable_hls"); !v.empty()) streaming().enable_hls = v == "true";
  if (std::string v = c.Query("enable_dash"); !v.empty()) streaming().enable_dash = v == "true";
  if (std::string v = c.Query("segment_time"); !v.empty()) {
    models::StreamingConfig& sc = streaming();
    if (long long n = 0; str::ParseInt(v, n)) sc.segment_time = n;
  }
  if (std::string v = c.Query("hls_version"); !v.empty()) {
    models::StreamingConfig& sc = streaming();
    if (long long n = 0; str::ParseInt(v, n)) sc.hls_version = n;
  }
  const std::string qualities = c.Query("qualities");
  const std::vector<std::string> names = presets::ParseQualityNames(qualities);
  if (!names.empty()) {
    auto kept = presets::FilterQualities(req.quality, names);
    if (kept.empty()) return Fail(Error::Invalid("no matching quality levels for: " + qualities));
    req.quality = std::move(kept);
  }
  return Ok();
}

}  // namespace

}  // namespace jobapi

using namespace jobapi;  // the upload pieces above

void handleTranscode(Server& s, http::RequestContext& c) {
  models::TranscodeRequest req;
  std::string form_token;
  // An upload's file, kept from other uploads until its job is registered.
  TakenPath upload_path;
  bool uploaded = false;

  if (!str::Contains(c.Header("Content-Type"), "multipart/form-data")) {
    auto doc = ReadJSONBody(c);
    if (!doc) return ErrorAnswer(c, 400, doc.error().what());
    if (auto st = doc->Decode(req); !st) return ErrorAnswer(c, 400, st.error().what());
    std::vector<std::string> missing;
    if (!HasValue(doc->root(), "input_paths")) {
      missing.push_back(json::RequiredFieldError("TranscodeRequest", "InputPaths"));
    }
    if (req.format.empty()) missing.push_back(json::RequiredFieldError("TranscodeRequest", "Format"));
    if (!missing.empty()) return ErrorAnswer(c, 400, str::Join(missing, "\n"));
    if (req.input_paths.empty()) return ErrorAnswer(c, 400, "at least one input path is required");
    // The job reads these files: only existing regular files go on, by
    // their absolute paths.
    for (auto& path : req.input_paths) {
      auto abs = CheckInputFile(path);
      if (!abs) return ErrorAnswer(c, 400, abs.error().what());
      path = std::move(*abs);
    }
  } else {
    UploadOutcome up = receiveUpload(s, c);
    if (up.status != 0) {
      ErrorAnswer(c, up.status, up.error);
      return;
    }
    req.input_paths = {up.path};
    req.metadata = {{"description", "Uploaded via web UI"}, {"title", up.file_name}};
    form_token = std::move(up.auth_token);
    upload_path = std::move(up.taken);
    uploaded = true;
  }

  std::string preset = c.Query("preset");
  if (preset.empty()) preset = s.config()->presets.default_preset;
  req.preset = preset;

  if (req.quality.empty() && s.preset_manager()) {
    if (auto st = s.preset_manager()->ApplyPreset(preset, req); !st) {
      s.logger()->warn("Failed to apply preset {}: {}", preset, st.error().what());
    }
  }

  if (auto st = applyTranscodeQueryOverrides(c, req); !st) return ErrorAnswer(c, 400, st.error().what());

  if (req.streaming) {
    s.logger()->info("Transcode request preset={} format={} hls={} dash={} qualities={}", req.preset, req.format,
                       req.streaming->enable_hls, req.streaming->enable_dash, req.quality.size());
  } else if (str::EqualFold(req.format, "hls") || str::EqualFold(req.format, "dash")) {
    s.logger()->warn("Transcode request preset={} format={} has no streaming config", req.preset, req.format);
  }

  if (req.quality.empty()) req.quality = getDefaultQualityProfiles();
  // Level names become folder and file names of the job's output.
  if (auto st = presets::ValidateQualityNames(req.quality); !st) return ErrorAnswer(c, 400, st.error().what());

  if (req.record_id.empty()) req.record_id = c.Query("record_id");
  if (req.app_name.empty()) {
    req.app_name = c.Query("app_name");
    if (req.app_name.empty()) req.app_name = c.Query("app_id");
  }
  if (req.resource.empty()) req.resource = c.Query("resource");
  if (!req.upload_to_s3 && c.Query("upload_to_s3") == "true") req.upload_to_s3 = true;
  if (std::string uuid = c.Query("title_uuid"); !uuid.empty()) {
    req.metadata["title_uuid"] = uuid;
    if (std::string name = c.Query("title_name"); !name.empty()) req.metadata["title_name"] = name;
  }
  if (!form_token.empty()) req.metadata[models::kAuthTokenKey] = form_token;

  req.id = NewUUID();
  req.created_at = Time::Now();
  req.updated_at = Time::Now();

  std::vector<std::string> input_paths = req.input_paths;
  auto resp = s.processor()->StartJob(std::move(req));
  if (!resp) {
    s.logger()->error("Failed to start job: {}", resp.error().what());
    // A request the processor refuses as such is the client's to fix.
    if (resp.error().kind() == Error::Kind::kInvalid) return ErrorAnswer(c, 400, resp.error().what());
    ErrorAnswer(c, 500, "Failed to start transcoding job");
    return;
  }
  // The saved name may differ from the one sent: the answer says which
  // file the job reads.
  if (uploaded) resp->input_paths = std::move(input_paths);
  c.JSON(202, json::ToJson(*resp));
}

}  // namespace tidemill::api
