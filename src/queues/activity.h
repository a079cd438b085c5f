// Two read-only views of the work on title projects, computed afresh on
// every call and never stored: the activity feed (for each project, track
// and kind of work the one entry that tells most about it, newest first) and
// the per-title queue summaries (how much transcode and upload work waits,
// runs, is done or failed). Caption work is in neither.
//
// Thread-safety: pure functions of their arguments, but for the listings
// they take (projects without a lock, queues as copies under the queue
// lock), so a view may join a track state and a queue state that never
// existed together.
#pragma once

#include <vector>

#include "base/error.h"
#include "models/queue.h"
#include "models/title.h"

namespace tidemill::titles {
class Manager;
}  // namespace tidemill::titles

namespace tidemill::queues {

class QueueManager;

// The track entries of `projects`, de-duplicated and newest first.
std::vector<models::TrackActivityEntry> TrackActivityEntries(const std::vector<models::TitleProjectMetadata>& projects);
// The same over every project of the library; fails only when the projects
// cannot be listed.
Result<std::vector<models::TrackActivityEntry>> GetTrackActivityLog(const titles::Manager& manager);
// Adds the entries of the transcode, upload and analyze queues to `entries`,
// de-duplicates the whole and sorts it newest first. `projects` only name
// titles and tracks.
std::vector<models::TrackActivityEntry> AppendActivityFromQueues(
    const QueueManager& queues, std::vector<models::TrackActivityEntry> entries,
    const std::vector<models::TitleProjectMetadata>& projects);
// One summary per project, in the order given.
std::vector<models::TitleQueueSummary> BuildQueueSummaries(const std::vector<models::TitleProjectMetadata>& projects,
                                                           const std::vector<models::TranscodeQueueItem>& transcode,
                                                           const std::vector<models::UploadQueueItem>& upload);

}  // namespace tidemill::queues
