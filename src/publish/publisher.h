// Publisher brings title projects to the platform: it resolves a project's
// people, series and references against the platform app, writes the title
// and its scalars, series link and contributions, uploads covers and pushes
// chapters, storing every platform id on the project as soon as it is known
// so that a later run updates what an interrupted one created.
//
// Thread-safety: every method may be called from any thread; platform
// requests of one call go out one at a time. Whole-title syncs of one slug
// are serialised (two at once would both create the title); project writes
// go through the title library's per-project lock. Resolution caches belong
// to one request and must not be shared between threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "logger/logger.h"
#include "models/title.h"
#include "publish/documents.h"
#include "vantyr/value.h"

namespace tidemill::titles {
class Manager;
}  // namespace tidemill::titles
namespace tidemill::vantyr {
class VantyrClient;
}  // namespace tidemill::vantyr

namespace tidemill::publish {

using Reference = models::TitleReference;
// Normalised name (or id) to reference.
using RefMap = std::map<std::string, Reference>;

// People of an app by normalised name, listed once per request.
struct PeopleResolveCache {
  std::map<std::string, RefMap> byApp;
};
// Series of an app by normalised name (seeds and series created during the
// request) and by id. Series created during the request are also kept apart:
// they count as known even while the platform's list does not show them yet,
// so that a request never creates one series twice.
struct SeriesResolveCache {
  std::map<std::string, RefMap> byApp;
  std::map<std::string, RefMap> byIDApp;
  std::map<std::string, RefMap> createdByApp;
};
// Reference lists by app and resource name.
struct ReferenceResolveCache {
  std::map<std::string, std::map<std::string, RefMap>> byAppResource;
};

// Pushes a track's local caption files to its platform media record.
class CaptionSync {
 public:
  virtual ~CaptionSync() = default;
  virtual Status syncCaptions(const Project& project, const Track& track, std::string_view token) = 0;
};
// The measured durations of finished jobs.
class JobDurations {
 public:
  virtual ~JobDurations() = default;
  // In seconds, when known.
  virtual std::optional<double> jobDuration(std::string_view job_id) = 0;
};
// The app's remembered bearer token.
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  // "" when nobody signed in.
  virtual std::string lastAuthToken() = 0;
};
// Waits between a creation and the next request.
using Pause = std::function<void(std::chrono::milliseconds)>;

inline constexpr std::chrono::milliseconds kCreatePause{350};

// A create that got no answer (or failed on the platform's side) may still
// be carried out there. Its time is noted on the record (the project's
// `extra`, the track's `metadata`, under the keys below); before the next
// create the platform is searched for the record (a title by ISBN or UUID, a
// chapter by its media) and a record found is adopted. While none is found,
// no second create is made for `kCreateSettle` after the first.
inline constexpr std::chrono::minutes kCreateSettle{2};
inline constexpr const char* kTitleCreateUnconfirmedKey = "title_create_unconfirmed_at";
inline constexpr const char* kChapterCreateUnconfirmedKey = "chapter_create_unconfirmed_at";

// Serialises the syncs of one slug; shared by every publisher of a server so
// that two requests for one title never run side by side.
class SlugLocks {
 public:
  Mutex& For(const std::string& slug) TM_EXCLUDES(mu_);

 private:
  Mutex mu_;
  std::map<std::string, std::unique_ptr<Mutex>> locks_ TM_GUARDED_BY(mu_);
};

struct PublisherOptions {
  std::shared_ptr<titles::Manager> manager;
  std::shared_ptr<const vantyr::VantyrClient> client;
  logger::Logger logger;
  // Absent: captions are never synced by a chapter push.
  std::shared_ptr<CaptionSync> sync_captions{};
  // Absent: a track without a duration keeps none.
  std::shared_ptr<JobDurations> job_duration{};
  // The remembered bearer token, for the chapter pusher; absent: none.
  std::shared_ptr<TokenSource> token{};
  // Absent: sleeps.
  Pause pause{};
  // Absent: the publisher keeps its own.
  std::shared_ptr<SlugLocks> locks{};
  // How long an unconfirmed create holds off another (see kCreateSettle).
  std::chrono::milliseconds create_settle{kCreateSettle};
};

// The chapters of one project as a push or link reports them.
struct ChapterReport {
  std::vector<vantyr::Value> pushed;   // {track_id, chapter_id, title}
  std::vector<vantyr::Value> skipped;  // {track_id, title, reason}
  std::vector<std::string> errors;     // "title: error"
};

// What linking a project to an existing platform title gives.
struct LinkResult {
  std::optional<Project> project;  // as read before the chapter pass
  ChapterReport chapters;
};

class Publisher {
 public:
  explicit Publisher(PublisherOptions options);

  // ---- The title sync engine.

  // Brings the project to the platform; the number of people linked.
  Result<int64_t> syncDropImportedTitleWithCaches(const std::string& slug, std::string_view token,
                                                  PeopleResolveCache* people, SeriesResolveCache* series);
  Result<int64_t> syncDropImportedTitle(const std::string& slug, std::string_view token) {
    return syncDropImportedTitleWithCaches(slug, token, nullptr, nullptr);
  }
  // The title write: PATCH when the project has a platform id, else POST;
  // once more without optional relationships when one is missing.
  Result<vantyr::Value> pushTitleMetadata(const Project& project, std::string_view token, std::string_view image_url);
  // Uploads a local cover to the linked title; "" for none.
  Result<std::string> pushTitleCover(const Project& project, std::string_view token);
  Status pushTitleScalars(const Project& project, std::string_view token);
  Status pushTitleSeriesLink(const Project& project, std::string_view token);
  Status pushTitleSeriesLinkIfNeeded(const Project& project, std::string_view token, SeriesResolveCache* series);
  Result<int64_t> syncTitlePeopleContributions(const Project& project, std::string_view token);

  // Attaches the project to an existing platform title: stores the ids,
  // uploads a local cover (sending the title only its image) and pushes the
  // chapters. Never writes the title's other fields. Errors: not-found when
  // the project cannot be read, else the save's error.
  Result<LinkResult> linkTitle(const std::string& slug, const std::string& remote_id, const std::string& remote_uuid,
                               std::string_view token);

  // ---- Resolution of people, series and references.

  Result<Project> ResolveRecommendationRemoteIDs(const std::string& slug);
  Result<Project> ensureProjectPeopleIDs(const Project& project, std::string_view token, PeopleResolveCache* cache);
  Result<RefMap> peopleByNameForApp(const std::string& app_id, std::string_view token, PeopleResolveCache* cache);
  // Clears on `project` a stored series id that the app does not know.
  Result<Project> ensureProjectSeriesID(Project& project, std::string_view token, SeriesResolveCache* cache);
  Result<std::pair<RefMap, RefMap>> seriesMapsForApp(const std::string& app_id, std::string_view token,
                                                     SeriesResolveCache* cache);
  // `created` (optional) receives a series this call creates.
  Result<Reference> resolveOrCreateSeries(const std::string& app_id, const std::string& name, std::string_view token,
                                          RefMap& names, RefMap* created = nullptr);
  Result<std::optional<Reference>> findSeriesByExactName(const std::string& app_id, const std::string& name,
                                                         std::string_view token);
  Result<Project> ensureProjectReferenceIDs(const Project& project, std::string_view token,
                                            ReferenceResolveCache* cache);
  Result<RefMap> resourceRefsByID(const std::string& app_id, const std::string& resource, std::string_view token,
                                  ReferenceResolveCache* cache);

  // ---- Chapters.

  // Creates or updates the track's chapter; may set the working copy's
  // chapter id. Never stores the id itself.
  Result<vantyr::Value> pushChapter(const Project& project, Track& track, std::string_view token);
  // The queue processor's chapter pusher: pushes with the remembered token
  // and stores the chapter id on the track.
  Status pushChapterForTrack(std::string_view slug, std::string_view track_id);
  // Every track with a media id pushed, the others skipped, in track order.
  ChapterReport pushTitleProjectChapters(const std::string& slug, const Project* project, std::string_view token);

 private:
  // With a title create unconfirmed: adopts the platform title found by
  // ISBN or UUID (storing its ids on `project` and on disk), or refuses a
  // new create while the first may still complete.
  Status adoptUnconfirmedTitle(Project& project, std::string_view token);
  // With a chapter create unconfirmed for the track and no chapter found by
  // its media: refuses a new create while the first may still complete.
  Status refuseWhileChapterCreateSettles(const Project& project, const Track& track);
  // Whether a create noted at `noted` (RFC 3339) may still complete; the
  // error names the time until which no other is made.
  Status settleCheck(const std::string& noted, std::string_view what) const;
  // PATCH of the linked title with the document; none sends nothing.
  Status patchTitle(const Project& project, const std::optional<Document>& doc, std::string_view token);
  void pauseAfterCreate();
  std::string projectDir(const Project& project) const;
  // The project file that a stored relative path names, or "" when it would
  // lead outside the project folder.
  std::string insideProject(const Project& project, const std::string& rel) const;

  PublisherOptions o_;
};

// The chapter id of the record whose media is `media_id`, or "".
std::string findRemoteChapterIDByMedia(const std::vector<vantyr::Value>& records, std::string_view media_id);
// The image address of a platform record's `image` attribute, or "".
std::string extractRemoteCoverURL(const vantyr::Value& image);
bool titleHasSyncableRelationships(const Project* project);
bool isRelatedResourceMissing(const std::optional<Error>& err);
// Removes the optional relationships; true when one was there.
bool stripOptionalTitleRelationships(vantyr::Value& document);
std::pair<std::string, std::string> splitPersonName(std::string_view full_name);
RefMap titleRefsByID(const RefMap& names);
void mergeVerifiedTitleRefsByName(RefMap& live, const RefMap& seeds);

}  // namespace tidemill::publish
