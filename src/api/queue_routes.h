// The queue routes under /api/v1: putting a track's transcode, analysis or
// upload into its work queue, listing the four queues, an immediate
// processing pass, cancel, retry and removal of queue items, and the
// per-title queue summaries and the activity feed. The handlers validate
// and translate; the queue manager keeps the items and the queue processor
// steers them.
//
// Every handler first starts the title services and answers 500
// {"error": text} when that fails. The process-now and retry routes start
// one processing pass on a task of the processor's own and answer without
// waiting for it; the enqueue routes leave their items to the next tick.
//
// Thread-safety: the handlers keep no state of their own and run
// concurrently; each queue operation takes the queue manager's lock, each
// track write the project's lock.
#pragma once

#include "api/route.h"

namespace tidemill::api {

// A track's work into its queue.
void queueTrackTranscode(Server& s, http::RequestContext& c);
void queueTrackUpload(Server& s, http::RequestContext& c);
void queueTrackAnalyze(Server& s, http::RequestContext& c);
// The four queues' items.
void getTranscodeQueue(Server& s, http::RequestContext& c);
void getUploadQueue(Server& s, http::RequestContext& c);
void getAnalyzeQueue(Server& s, http::RequestContext& c);
void getCaptionQueue(Server& s, http::RequestContext& c);
void processQueues(Server& s, http::RequestContext& c);
void cancelTranscodeQueueItem(Server& s, http::RequestContext& c);
void cancelUploadQueueItem(Server& s, http::RequestContext& c);
void cancelAnalyzeQueueItem(Server& s, http::RequestContext& c);
void cancelCaptionQueueItem(Server& s, http::RequestContext& c);
void retryTranscodeQueueItem(Server& s, http::RequestContext& c);
void retryUploadQueueItem(Server& s, http::RequestContext& c);
void retryAnalyzeQueueItem(Server& s, http::RequestContext& c);
void retryCaptionQueueItem(Server& s, http::RequestContext& c);
void retryAttentionQueueItems(Server& s, http::RequestContext& c);
void removeTranscodeQueueItem(Server& s, http::RequestContext& c);
void removeUploadQueueItem(Server& s, http::RequestContext& c);
void removeAnalyzeQueueItem(Server& s, http::RequestContext& c);
void removeCaptionQueueItem(Server& s, http::RequestContext& c);
// Per-title summaries and the activity feed.
void getTitleQueueSummaries(Server& s, http::RequestContext& c);
void getTrackActivityLog(Server& s, http::RequestContext& c);

}  // namespace tidemill::api
