/*
 * Turns the states of tracks and queue items into activity entries and per-title counts. Track
 * entries and queue entries are built separately but go through the same de-duplication, where a
 * score made of status, source, error and detail picks one entry for each title, track and kind of
 * work. The summaries take another path: each track is counted by its queue item if it has one and
 * by its own status if not. Nothing is written back to projects or queues.
 */
#include "queues/activity.h"

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>

#include "base/strings.h"
#include "queues/queue_manager.h"
#include "titles/manager.h"
#include "titles/media.h"

namespace tidemill::queues {

namespace {

using models::TitleProjectMetadata;
using models::TitleTrack;
using models::TrackActivityEntry;

std::string TrackTitle(const TitleTrack& t) { return t.title.empty() ? t.source_filename : t.title; }

bool Blank(std::string_view s) { return str::TrimSpace(s).empty(); }

// The upload status a track's entry reports, or none.
std::optional<std::string> uploadActivityStatus(const TitleTrack& t) {
  std::string status = str::TrimSpace(t.upload_status);
  // A blank status is read as pending, and pending work gives no entry. The exception is a
  // document with an error text, which is reported as failed although its status never moved on.
  if (status.empty()) status = "pending";
  if (status == "skipped") return std::nullopt;
  if (status == "pending") {
    if (titles::IsDocumentMediaType(t.media_type) && !Blank(t.error)) return std::string("failed");
    return std::nullopt;
  }
  return status;
}

// The track's own error text goes before any wording for the status. A status not named here gives
// an empty detail, which also costs the entry one point in activityEntryPriority.
std::string uploadActivityDetail(const std::string& status, const TitleTrack& t) {
  if (!Blank(t.error)) return t.error;
  if (status == "failed") return "Upload failed";
  if (status == "queued") return "Waiting in upload queue";
  if (status == "completed") {
    return t.remote_media_id.empty() ? std::string("Uploaded to Vantyr")
                                     : fmt::format("Uploaded (media {})", t.remote_media_id);
  }
  if (status == "uploading" || status == "processing") return "Uploading to Vantyr";
  return "";
}

std::string queueActivityDetail(const std::string& operation, const std::string& error) {
  if (!Blank(error)) return error;
  return str::TrimSpace(operation);
}

// Higher means more worth showing. A status not listed scores 20, above skipped but below any work
// that waits, runs or has ended.
int activityStatusPriority(std::string_view status) {
  const std::string s = str::ToLower(str::TrimSpace(status));
  if (s == "failed") return 100;
  if (s == "completed") return 90;
  if (s == "processing" || s == "uploading") return 80;
  if (s == "pending" || s == "queued") return 70;
  if (s == "skipped") return 10;
  return 20;
}

// A queue entry gets 10 extra points, an error 5 and a detail 1. A running queue item with an
// operation scores 80 + 10 + 1 = 91 and beats a completed transcode entry of a track at 90. A
// failed upload entry with its error scores 100 + 5 + 1 = 106 and stays ahead of a completed queue
// item at 101.
int activityEntryPriority(const TrackActivityEntry& e) {
  return activityStatusPriority(e.status) + (e.source == "queue" ? 10 : 0) + (Blank(e.error) ? 0 : 5) +
         (Blank(e.detail) ? 0 : 1);
}

// A zero time counts as not set, even when the optional holds a value. The creation time is the
// last resort and is returned unchecked.
Time queueTime(const std::optional<Time>& completed, const Time& updated, const Time& created) {
  if (completed && !completed->IsZero()) return *completed;
  if (!updated.IsZero()) return updated;
  return created;
}

// One entry per (title slug, track id, event type): the first one met unless
// a later one scores strictly higher; then newest first.
std::vector<TrackActivityEntry> dedupeActivityEntries(std::vector<TrackActivityEntry> entries) {
  using Key = std::tuple<std::string, std::string, std::string>;
  // Holds the position in `out` of the entry kept for each key. Positions stay right as `out`
  // grows, because entries are only appended or replaced in place until the sort.
  std::map<Key, size_t> held;
  std::vector<TrackActivityEntry> out;
  for (auto& e : entries) {
    Key key{e.title_slug, e.track_id, e.event_type};
    // out.size() is the position the entry will take if its key is new; for a key already held it
    // is ignored and `it` points to the older position.
    auto [it, fresh] = held.try_emplace(std::move(key), out.size());
    if (fresh) {
      out.push_back(std::move(e));
    } else if (activityEntryPriority(e) > activityEntryPriority(out[it->second])) {
      // The winner replaces the whole entry, with its timestamp and job id; nothing is merged from
      // the loser.
      out[it->second] = std::move(e);
    }
  }
  // The sort is stable, so entries with the same timestamp keep the order in which their keys were
  // first met.
  std::stable_sort(out.begin(), out.end(),
                   [](const TrackActivityEntry& a, const TrackActivityEntry& b) { return a.timestamp > b.timestamp; });
  return out;
}

// Fills what the kinds of track entry have in common; job id and detail are left to the caller.
// The id has the form slug:track:event, while queue entries start theirs with "queue:".
TrackActivityEntry TrackEntry(const TitleProjectMetadata& p, const TitleTrack& t, const char* event,
                              const std::string& status) {
  TrackActivityEntry e;
  e.id = fmt::format("{}:{}:{}", p.slug, t.id, event);
  e.title_slug = p.slug;
  e.title_name = p.title;
  e.track_id = t.id;
  e.track_title = TrackTitle(t);
  e.chapter_number = t.chapter_number;
  e.event_type = event;
  e.status = status;
  e.error = t.error;
  e.source = "track";
  e.timestamp = t.updated_at.IsZero() ? t.created_at : t.updated_at;
  return e;
}

bool Reported(const std::string& status) {
  const std::string s = str::TrimSpace(status);
  return !s.empty() && status != "pending" && status != "skipped";
}

}  // namespace

// A track can give up to three entries, one for each kind of work. Only transcode and upload
// entries carry the track's job id.
std::vector<TrackActivityEntry> TrackActivityEntries(const std::vector<TitleProjectMetadata>& projects) {
  std::vector<TrackActivityEntry> entries;
  for (const auto& p : projects) {
    for (const auto& t : p.tracks) {
      if (Reported(t.transcode_status)) {
        auto e = TrackEntry(p, t, "transcode", t.transcode_status);
        e.job_id = t.job_id;
        entries.push_back(std::move(e));
      }
      if (auto status = uploadActivityStatus(t)) {
        auto e = TrackEntry(p, t, "upload", *status);
        e.job_id = t.job_id;
        e.detail = uploadActivityDetail(*status, t);
        entries.push_back(std::move(e));
      }
      if (Reported(t.analyze_status)) entries.push_back(TrackEntry(p, t, "analyze", t.analyze_status));
    }
  }
  return dedupeActivityEntries(std::move(entries));
}

Result<std::vector<TrackActivityEntry>> GetTrackActivityLog(const titles::Manager& manager) {
  auto projects = manager.ListProjects();
  if (!projects) return Fail(projects.error());
  return TrackActivityEntries(*projects);
}

std::vector<TrackActivityEntry> AppendActivityFromQueues(const QueueManager& queues,
                                                         std::vector<TrackActivityEntry> entries,
                                                         const std::vector<TitleProjectMetadata>& projects) {
  // The maps point into `projects` and are used only during this call. If a slug or a track key
  // occurs twice, emplace keeps the first.
  std::unordered_map<std::string, const TitleProjectMetadata*> by_slug;
  std::unordered_map<std::string, const TitleTrack*> by_track;
  for (const auto& p : projects) {
    by_slug.emplace(p.slug, &p);
    for (const auto& t : p.tracks) by_track.emplace(p.slug + ":" + t.id, &t);
  }
  auto add = [&](const auto& item, const char* event, bool with_job) {
    // An item with any other status gives no entry. An item whose project or track is not in
    // `projects` still gives one, only without the names and the chapter number.
    if (item.status != "pending" && item.status != "processing" && item.status != "completed" &&
        item.status != "failed") {
      return;
    }
    TrackActivityEntry e;
    e.id = fmt::format("queue:{}:{}", event, item.id);
    e.title_slug = item.title_slug;
    e.track_id = item.track_id;
    if (auto it = by_slug.find(item.title_slug); it != by_slug.end()) e.title_name = it->second->title;
    if (auto it = by_track.find(item.title_slug + ":" + item.track_id); it != by_track.end()) {
      e.track_title = TrackTitle(*it->second);
      e.chapter_number = it->second->chapter_number;
    }
    e.event_type = event;
    e.status = item.status;
    e.progress = item.progress;
    // The item types differ, and the body must compile for one without a job_id, so the member is
    // tested at compile time. `with_job` then decides whether an existing one is used.
    if constexpr (requires { item.job_id; }) {
      if (with_job) e.job_id = item.job_id;
    }
    e.error = item.error;
    e.detail = queueActivityDetail(item.current_operation, item.error);
    e.source = "queue";
    e.timestamp = queueTime(item.completed_at, item.updated_at, item.created_at);
    entries.push_back(std::move(e));
  };
  // Queue entries are added behind those passed in, and a later entry must score strictly higher
  // to win. On a tie the earlier entry stays, and so does the first of two equal items for one
  // track.
  for (const auto& item : queues.transcode().List()) add(item, "transcode", true);
  for (const auto& item : queues.upload().List()) add(item, "upload", true);
  for (const auto& item : queues.analyze().List()) add(item, "analyze", false);
  return dedupeActivityEntries(std::move(entries));
}

namespace {

// Counts of one kind of work in one summary.
struct Tally {
  // The four counts are references into a summary, so counting writes straight to it, and the
  // summary must stay in place while the tally is in use.
  int64_t& pending;
  int64_t& active;
  int64_t& done;
  int64_t& failed;
  // `sum` and `works` feed only the mean, and failed work enters neither.
  double sum = 0;
  int64_t works = 0;

  // By the latest item's status, or by the track's own without an item.
  void Item(const std::string& status, double progress) {
    if (status == "failed") {
      ++failed;
    } else if (status == "pending") {
      Count(pending, 0);
    } else if (status == "processing") {
      Count(active, progress);
    } else if (status == "completed") {
      Count(done, 100);
    }
  }
  // Used for a track without a queue item. Here waiting work is "queued", and a track that is
  // merely "pending" is not counted at all. Active work adds 0 to the progress, since only the
  // status is passed in. "uploading" counts as active for uploads alone.
  void Track(const std::string& status, bool upload) {
    if (status == "failed") {
      ++failed;
    } else if (status == "queued") {
      Count(pending, 0);
    } else if (status == "processing" || (upload && status == "uploading")) {
      Count(active, 0);
    } else if (status == "completed") {
      Count(done, 100);
    }
  }
  void Count(int64_t& column, double progress) {
    ++column;
    sum += progress;
    ++works;
  }
  // One completed work, one at 40 and one waiting give (100 + 40 + 0) / 3, about 46.7; a failed
  // fourth would not change that. With nothing counted the mean is 0, which avoids a division by
  // zero.
  double Mean() const { return works > 0 ? sum / static_cast<double>(works) : 0; }
};

// The latest item of each track of `slug`, in the order tracks were met.
template <class Item>
std::map<std::string, const Item*> Latest(const std::vector<Item>& items, const std::string& slug) {
  std::map<std::string, const Item*> latest;
  for (const auto& item : items) {
    // A later item for the same track replaces the earlier one, so the latest is the last in list
    // order; no times are compared. The pointers lead into `items`, which must outlive the map.
    if (item.title_slug == slug) latest[item.track_id] = &item;
  }
  return latest;
}

template <class Item>
void CountKind(Tally& tally, const TitleProjectMetadata& p, const std::vector<Item>& items, bool upload) {
  auto latest = Latest(items, p.slug);
  for (const auto& t : p.tracks) {
    auto it = latest.find(t.id);
    if (it != latest.end()) {
      tally.Item(it->second->status, it->second->progress);
      // Removing each item that is used leaves only those without a track for the last loop;
      // otherwise they would be counted twice.
      latest.erase(it);
    } else {
      tally.Track(upload ? t.upload_status : t.transcode_status, upload);
    }
  }
  // Items of tracks the project no longer has count by their own status.
  for (const auto& [track_id, item] : latest) tally.Item(item->status, item->progress);
}

}  // namespace

std::vector<models::TitleQueueSummary> BuildQueueSummaries(const std::vector<TitleProjectMetadata>& projects,
                                                           const std::vector<models::TranscodeQueueItem>& transcode,
                                                           const std::vector<models::UploadQueueItem>& upload) {
  std::vector<models::TitleQueueSummary> out;
  out.reserve(projects.size());
  for (const auto& p : projects) {
    models::TitleQueueSummary s;
    s.slug = p.slug;
    s.title = p.title;
    s.track_count = static_cast<int64_t>(p.tracks.size());
    // The counts bind by position, so they must follow the order of Tally's members: pending,
    // active, done, failed.
    Tally tx{s.transcode_pending, s.transcode_active, s.transcode_done, s.transcode_failed};
    CountKind(tx, p, transcode, false);
    Tally up{s.upload_pending, s.upload_active, s.upload_done, s.upload_failed};
    CountKind(up, p, upload, true);
    s.transcode_progress = tx.Mean();
    s.upload_progress = up.Mean();
    // Comes last because the tallies refer to `s`: counts and means must be in it before it is
    // moved away.
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace tidemill::queues
