// The caption routes: caption and audio-HLS enqueues, the caption settings,
// the remote playback fetch, the listing and serving of a track's WebVTT
// files and their sync to the platform media record.
#include "api/caption_routes.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "api/title_routes_internal.h"
#include "app/track_work.h"
#include "base/context.h"
#include "base/files.h"
#include "base/text_form.h"
#include "base/json.h"
#include "base/strings.h"
#include "captions/media_source.h"
#include "captions/webvtt.h"
#include "http/static_files.h"
#include "processor/processor.h"
#include "queues/queue_manager.h"
#include "queues/queue_processor.h"
#include "queues/worker_util.h"
#include "titles/manager.h"
#include "titles/media.h"

namespace tidemill::api {

namespace {

namespace fs = std::filesystem;

using titleapi::BindBody;
using titleapi::StartedTitleServices;
using titleapi::DataAnswer;
using titleapi::kProjectNotFound;
using titleapi::LoadTrack;
using titleapi::RefusePathElement;
using titleapi::RefuseSlugOrTrack;
using titleapi::RefuseTrackRequest;
using titles::Project;
using titles::Track;

// Sent with a successful sync, to point the caller at the chapter's attributes when checking that
// the subtitles arrived.
constexpr const char* kVerifyHint =
    "GET /api/v1/chapters/{chapter_id} → attributes.streaming.subtitles (not title.attributes.subtitle)";

// Body of the caption enqueue. The languages are taken as sent; they are normalised and checked in
// queueTrackCaptions, not while the body is read.
struct queueCaptionsRequest {
  static constexpr const char* kTypeName = "queueCaptionsRequest";

  std::string track_id{};
  std::vector<std::string> languages{};

  template <class V>
  void Fields(V& v) {
    v("track_id", track_id);
    v("languages", languages);
  }
};

struct queueAudioHLSRequest {
  static constexpr const char* kTypeName = "queueAudioHLSRequest";

  std::string track_id{};
  // Unset differs from false: unset takes the project's upload_on_transcode, while false keeps the
  // result local even in a project that uploads by default.
  std::optional<bool> upload_after{};

  template <class V>
  void Fields(V& v) {
    v("track_id", track_id);
    v("upload_after", upload_after);
  }
};

// One entry of a track's caption listing.
struct CaptionFile {
  static constexpr const char* kTypeName = "CaptionFile";

  std::string language{};
  std::string name{};
  std::string url{};

  template <class V>
  void Fields(V& v) {
    v("language", language);
    v("name", name);
    v("url", url);
  }
};

// ---------------------------------------------------------------- enqueues

}  // namespace

// Every refusal comes before the enqueue, so a bad request leaves nothing in the queue. The answer
// is 202 with the queue item, because the captions are made later by the queue processor.
void queueTrackCaptions(Server& s, http::RequestContext& c) {
  // An empty result means that the refusal has already been answered, so the handler only returns.
  // BindBody, LoadTrack and the Refuse helpers are used by the same convention; answering again
  // after one of them would write a second answer.
  const auto started = StartedTitleServices(s, c);
  if (!started) return;
  // Refers into `started`, which has to stay in scope for as long as t is used.
  const app::TitleServices& t = *started;
  // The AI tools must be switched on and runnable before a caption job is
  // queued; the check runs on a client of this request only.
  if (auto unavailable = s.app().analysisUnavailable(app::kAIToolsDisabledInConfig)) {
    return ErrorAnswer(c, 400, unavailable->what());
  }
  queueCaptionsRequest req;
  if (!BindBody(c, req)) return;
  const std::string slug = c.Param("slug");
  if (RefuseTrackRequest(c, req.kTypeName, slug, req.track_id)) return;
  // Each code becomes a file name, a folder name and playlist text.
  const std::vector<std::string> languages = captions::NormalizeJobLanguages(req.languages);
  // The check runs on the normalised list, the same one that is queued below. One bad code among
  // several refuses the whole request.
  for (const std::string& code : languages) {
    if (!captions::IsValidLanguageCode(code)) {
      return ErrorAnswer(c, 400, fmt::format("invalid language code {}: two or three letters, optionally a script and a "
                                     "region (en, pt-br, zh-hant)",
                                     textform::Quote(code)));
    }
  }

  const std::optional<Track> track = LoadTrack(c, *t.manager, slug, req.track_id);
  if (!track) return;
  // The media type is known only once the track is loaded, so this refusal cannot join the earlier
  // ones.
  if (titles::IsDocumentMediaType(track->media_type)) return ErrorAnswer(c, 400, "documents do not support captions");

  // Any refusal of the enqueue is the request's here.
  auto item = app::QueueTrackCaptions(t, slug, req.track_id, languages);
  if (!item) return ErrorAnswer(c, 400, item.error().what());
  // Woken after the item is queued, so the processor finds it when it looks.
  t.queue_processor->ProcessNowInBackground();
  DataAnswer(c, 202, *item);
}

// Follows the caption enqueue without the AI tools check. It also asks LoadTrack for the project,
// which supplies the upload default and is needed to judge whether an upload is allowed.
void queueTrackAudioHLS(Server& s, http::RequestContext& c) {
  const auto started = StartedTitleServices(s, c);
  if (!started) return;
  const app::TitleServices& t = *started;
  queueAudioHLSRequest req;
  if (!BindBody(c, req)) return;
  const std::string slug = c.Param("slug");
  if (RefuseTrackRequest(c, req.kTypeName, slug, req.track_id)) return;

  // Filled by LoadTrack along with the track and dereferenced below without a test of its own, so
  // it may be used only after the track has been checked.
  std::optional<Project> project;
  const std::optional<Track> track = LoadTrack(c, *t.manager, slug, req.track_id, &project);
  if (!track) return;
  if (!captions::TrackNeedsAudioHLS(&*track)) return ErrorAnswer(c, 400, "track does not need audio HLS conversion");

  // With upload_on_transcode true, a body without upload_after gives true and a body with
  // upload_after false gives false.
  const bool upload_after = req.upload_after.value_or(project->upload_on_transcode);
  // Permission to upload is asked for only when the job will upload, so a conversion that stays
  // local is not refused for want of a token.
  if (upload_after && titleapi::RefuseUpload(c, http::getAuthTokenFromRequest(c), *project)) return;

  // Any refusal of the enqueue is the request's here.
  auto item = app::QueueTrackTranscode(t, slug, req.track_id, "audio-streaming", upload_after);
  if (!item) return ErrorAnswer(c, 400, item.error().what());
  t.queue_processor->ProcessNowInBackground();
  DataAnswer(c, 202, *item);
}

// ---------------------------------------------------------------- settings

void getCaptionsConfig(Server& s, http::RequestContext& c) {
  const config::CaptionsConfig& cc = s.config()->captions;
  // An empty setting stands for the default languages. The resulting list is answered under both
  // available_languages and languages, while default_job_languages is fixed to "en" whatever the
  // configuration says.
  const std::vector<std::string>& languages = cc.languages.empty() ? captions::DefaultLanguages() : cc.languages;
  json::Json list = json::Json::array();
  for (const std::string& code : languages) list.push_back(code);
  c.JSON(200, json::Json{{"data",
                          {
                              {"available_languages", list},
                              {"default_job_languages", json::Json::array({"en"})},
                              {"languages", list},
                              {"max_concurrent", cc.max_concurrent},
                              {"pause_other_queues", cc.pause_other_queues},
                              {"remote_fetch_enabled", cc.remote_fetch_enabled},
                              {"stt_language", cc.stt_language},
                              {"translate_batch_delay_ms", cc.translate_batch_delay_ms},
                              {"translate_enabled", cc.translate_enabled},
                              {"upload_enabled", cc.upload_enabled},
                              {"whisper_model", cc.whisper_model},
                          }}});
}

// ---------------------------------------------------------------- remote fetch

void fetchTrackRemoteMedia(Server& s, http::RequestContext& c) {
  const auto started = StartedTitleServices(s, c);
  if (!started) return;
  const app::TitleServices& t = *started;
  // Tested before the token, so a service with the fetch switched off answers 400 even to a
  // request that is not signed in.
  if (!s.config()->captions.remote_fetch_enabled) {
    return ErrorAnswer(c, 400, "remote media fetch is disabled (captions.remote_fetch_enabled)");
  }
  const std::string token = http::getAuthTokenFromRequest(c);
  if (token.empty()) return ErrorAnswer(c, 401, "authentication required");
  const std::string slug = c.Param("slug");
  const std::string track_id = c.Param("trackId");
  if (RefuseSlugOrTrack(c, slug, track_id)) return;

  std::optional<Project> project;
  const std::optional<Track> track = LoadTrack(c, *t.manager, slug, track_id, &project);
  if (!track) return;
  if (track->remote_media_id.empty()) return ErrorAnswer(c, 400, "track has no remote media id");

  // The file goes into a folder beside the captions folder: for captions in "t1/captions" the
  // destination is "t1/remote".
  const std::string dest = (fs::path(t.manager->GetTrackCaptionsDir(slug, track_id)).parent_path() / "remote").string();
  auto url = track->metadata.find("remote_playback_url");
  // The fetch runs under the background context, so it takes no deadline or cancellation from this
  // request. A playback address kept in the track's metadata is passed along, else an empty
  // string.
  auto fetched = s.processor()->FetchRemotePlayback(Context::Background(), track->remote_media_id, project->app_id,
                                                    token, url == track->metadata.end() ? "" : url->second, dest);
  if (!fetched) return ErrorAnswer(c, 400, fetched.error().what());

  // Recording the path is best effort. When the fetched file has no path relative to the project,
  // or the update fails, `track` in the answer stays null and the status is still 200 with the
  // fetched path.
  json::Json saved = nullptr;
  if (const std::string rel = queues::RelativePath(t.manager->ProjectPath(slug), *fetched); !rel.empty()) {
    // The change is made on the record the manager hands to the callback, not on the copy loaded
    // earlier. The metadata gets the path relative to the project, while the answer gives it as
    // fetched.
    auto updated = t.manager->UpdateTrack(slug, track_id, [&](Track& tr) -> Status {
      tr.metadata["remote_audio_path"] = rel;
      return Ok();
    });
    if (updated) saved = json::ToJson(*updated);
  }
  c.JSON(200, json::Json{{"data", {{"path", *fetched}, {"track", std::move(saved)}}}});
}

// ---------------------------------------------------------------- caption files

void listTrackCaptions(Server& s, http::RequestContext& c) {
  const auto started = StartedTitleServices(s, c);
  if (!started) return;
  const app::TitleServices& t = *started;
  const std::string slug = c.Param("slug");
  const std::string track_id = c.Param("trackId");
  if (RefuseSlugOrTrack(c, slug, track_id)) return;
  // Tested before the folder is opened, so an unknown project gives 404 and is not mistaken for a
  // project without captions.
  if (!t.manager->LoadProject(slug)) return ErrorAnswer(c, 404, kProjectNotFound);

  const fs::path dir = t.manager->GetTrackCaptionsDir(slug, track_id);
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // A captions folder that does not exist yet is a normal state and gives an empty list; any other
  // failure to open it skips the loop and ends in the 500 below.
  if (ec == std::errc::no_such_file_or_directory) return c.JSON(200, json::Json{{"data", json::Json::array()}});
  std::vector<std::string> names;
  // The increment with an error code does not throw: on failure it sets ec and the loop stops, so
  // ec has to be tested before the names are used, or a partial listing would pass for a full one.
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    // A separate error code, so that a failed type test on one entry does not end the whole
    // listing.
    std::error_code type_ec;
    if (it->is_directory(type_ec)) continue;
    std::string name = it->path().filename().string();
    // The ending is matched in any letter case, so "EN.VTT" is listed too, under its name as
    // stored.
    if (name.size() >= 4 && str::HasSuffix(str::ToLower(name), ".vtt")) names.push_back(std::move(name));
  }
  if (ec) return ErrorAnswer(c, 500, fmt::format("open {}: {}", dir.string(), ec.message()));
  // Directory iteration has no defined order; sorting makes the answer the same from call to call.
  std::sort(names.begin(), names.end());

  json::Json list = json::Json::array();
  const std::string base = "/api/v1/titles/" + slug + "/tracks/" + track_id + "/captions/";
  for (const std::string& name : names) {
    // Cuts at the last dot, which exists because only names ending in ".vtt" were kept:
    // "pt-br.vtt" gives "pt-br", while the address keeps the full file name.
    const std::string language = name.substr(0, name.rfind('.'));
    list.push_back(json::ToJson(CaptionFile{
        .language = language, .name = captions::DisplayName(language), .url = base + name}));
  }
  c.JSON(200, json::Json{{"data", std::move(list)}});
}

namespace {

// The file name a request names: the last element of the rest of its path,
// with ".vtt" added when it has none; none for a name that climbs or is
// not a caption language.
std::optional<std::string> CaptionFileName(std::string_view lang_file) {
  // Traced on "/x/en/": the leading slash goes, then the trailing one, then everything up to the
  // last slash, which leaves "en" and in the end "en.vtt".
  if (lang_file.starts_with('/')) lang_file.remove_prefix(1);
  while (lang_file.ends_with('/')) lang_file.remove_suffix(1);
  if (size_t slash = lang_file.rfind('/'); slash != std::string_view::npos) lang_file.remove_prefix(slash + 1);
  // An empty rest becomes ".", so that one test on the next line refuses both forms.
  std::string name = lang_file.empty() ? "." : std::string(lang_file);
  if (name == "." || str::Contains(name, "..")) return std::nullopt;
  // Compared in lower case, so "en.VTT" does not get a second ending. From here on the name has at
  // least four characters, which the substr below relies on.
  if (!str::HasSuffix(str::ToLower(name), ".vtt")) name += ".vtt";
  // Only a language's own file is served, never another file of the folder.
  if (!captions::IsValidLanguageCode(std::string_view(name).substr(0, name.size() - 4))) return std::nullopt;
  return name;
}

}  // namespace

// The file name is checked before the project is loaded, so a malformed name gives 400 even for an
// unknown project. What CaptionFileName returns is a single path element, which is why it can be
// joined to the captions folder directly.
void getTrackCaptionVTT(Server& s, http::RequestContext& c) {
  const auto started = StartedTitleServices(s, c);
  if (!started) return;
  const app::TitleServices& t = *started;
  const std::string slug = c.Param("slug");
  const std::string track_id = c.Param("trackId");
  if (RefuseSlugOrTrack(c, slug, track_id)) return;
  auto name = CaptionFileName(c.Param("langFile"));
  if (!name) return ErrorAnswer(c, 400, "invalid caption file name");
  if (!t.manager->LoadProject(slug)) return ErrorAnswer(c, 404, kProjectNotFound);

  const fs::path path = fs::path(t.manager->GetTrackCaptionsDir(slug, track_id)) / *name;
  // A folder by that name is no caption file either.
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return ErrorAnswer(c, 404, "caption file not found");
  // Tells the browser to keep to the declared type and not to guess one from the file's content.
  c.SetHeader("X-Content-Type-Options", "nosniff");
  c.SetHeader("Cache-Control", "private, max-age=60");
  http::ServeFile(c, path.string());
  // Set after ServeFile, because the status is known only then and this type has to be the one
  // that stands. 206 is the partial answer to a range request; other statuses keep their headers.
  if (c.status() == 200 || c.status() == 206) c.SetHeader("Content-Type", "text/vtt; charset=utf-8");
}

// ---------------------------------------------------------------- sync

void syncTrackCaptions(Server& s, http::RequestContext& c) {
  const auto started = StartedTitleServices(s, c);
  if (!started) return;
  const app::TitleServices& t = *started;
  const std::string token = http::getAuthTokenFromRequest(c);
  if (token.empty()) return ErrorAnswer(c, 401, "authentication required");
  const std::string slug = c.Param("slug");
  const std::string track_id = c.Param("trackId");
  if (RefuseSlugOrTrack(c, slug, track_id)) return;
  std::optional<Project> project;
  const std::optional<Track> track = LoadTrack(c, *t.manager, slug, track_id, &project);
  if (!track) return;
  // The stored slug names the caption folder; it must be a path element too.
  if (RefusePathElement(c, "project slug", project->slug)) return;

  // Read from the folder of the stored slug and track id, not from the request's path parameters.
  // The sync and the metadata update below work on the same stored values.
  auto languages = captions::ListVTTLanguages(t.manager->GetTrackCaptionsDir(project->slug, track->id));
  if (!languages) return ErrorAnswer(c, 500, languages.error().what());
  // With no caption file there is nothing to send, so the request ends before the platform is
  // contacted.
  if (languages->empty()) return ErrorAnswer(c, 400, "no local .vtt caption files for this track");

  // The status follows from the error itself. The body adds the media id, the title's remote id
  // and the API address, so a failed sync can be traced to the record it was meant for.
  if (auto st = s.app().syncTrackCaptionsToVantyr(*project, *track, token); !st) {
    return c.JSON(StatusOf(st.error()), json::Json{{"error", st.error().what()},
                                                   {"media_id", track->remote_media_id},
                                                   {"title_uuid", project->remote_uuid},
                                                   {"upstream", "vantyr-api or s3"},
                                                   {"vantyr_api", s.config()->VYNAPIURL()}});
  }
  (void)t.manager->ApplyCaptionVantyrSyncMetadata(project->slug, track->id, true, "", "");
  // The result of the metadata update above is dropped on purpose: the sync has already succeeded
  // by then, so the answer is "synced" either way. The languages are those found in the folder
  // before the sync started.
  c.JSON(200, json::Json{{"languages", *languages},
                         {"media_id", track->remote_media_id},
                         {"status", "synced"},
                         {"verify_hint", kVerifyHint}});
}

}  // namespace tidemill::api
