// The caption routes under /api/v1: queueing a caption job or an audio-to-HLS
// transcode for one track, the caption settings, fetching a platform track's
// playback copy as a caption source, listing and serving a track's WebVTT
// files, and pushing those files to the track's platform media record. The
// caption work itself is the queue processor's; the handlers validate, queue
// and answer, and the enqueues start a processing pass they do not wait for.
//
// Every handler but the settings one starts the title services first and
// answers 500 {"error": text} when that fails. Ids from a request that become
// paths (slug, track id, caption file name, language codes) are checked
// before anything touches the disk.
//
// Thread-safety: the handlers keep no state of their own and run
// concurrently; queue operations lock the queue manager, track writes the
// title library's project lock.
#pragma once

#include "api/route.h"

namespace tidemill::api {

void queueTrackCaptions(Server& s, http::RequestContext& c);
void queueTrackAudioHLS(Server& s, http::RequestContext& c);
// The caption settings; the only caption route that starts no title
// services.
void getCaptionsConfig(Server& s, http::RequestContext& c);
void fetchTrackRemoteMedia(Server& s, http::RequestContext& c);
void listTrackCaptions(Server& s, http::RequestContext& c);
void getTrackCaptionVTT(Server& s, http::RequestContext& c);
void syncTrackCaptions(Server& s, http::RequestContext& c);

}  // namespace tidemill::api
