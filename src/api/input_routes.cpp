// The input-folder routes: the scan of a project's input folder and the
// import of a selection of it, with the imported media tracks queued for
// transcoding when asked. The queued items wait for the queue processor's
// next pass.
#include <string>
#include <vector>

#include "api/local_file_routes.h"
#include "api/title_routes_internal.h"
#include "app/track_work.h"
#include "titles/manager.h"

namespace tidemill::api {

using namespace titleapi;

namespace {

using titles::Manager;
using titles::Project;

struct importInputRequest {
  static constexpr const char* kTypeName = "importInputRequest";
  bool apply_metadata = false;
  bool import_cover = false;
  std::vector<std::string> media_files;
  bool replace_remote = false;
  bool queue_transcode = false;
  template <class V>
  void Fields(V& v) {
    v("apply_metadata", apply_metadata);
    v("import_cover", import_cover);
    v("media_files", media_files);
    v("replace_remote", replace_remote);
    v("queue_transcode", queue_transcode);
  }
};

}  // namespace

void scanTitleInput(Server& s, http::RequestContext& c) {
  const auto started = StartedManager(s, c);
  if (!started) return;
  Manager& m = *started;
  const std::string slug = c.Param("slug");
  if (RefusePathElement(c, "project slug", slug)) return;
  auto scan = m.ScanInput(slug);
  if (!scan) return ErrorAnswer(c, 400, scan.error().what());
  DataAnswer(c, 200, *scan);
}

void importTitleInput(Server& s, http::RequestContext& c) {
  const auto started = StartedManager(s, c);
  if (!started) return;
  Manager& m = *started;
  const std::string slug = c.Param("slug");
  if (RefusePathElement(c, "project slug", slug)) return;
  importInputRequest req;
  if (!BindBody(c, req)) return;
  auto project = m.LoadProject(slug);
  if (!project) return ErrorAnswer(c, 404, "Title project not found");
  // Queued transcodes of such a project upload: refuse before any file
  // moves when that cannot work.
  if (req.queue_transcode && project->upload_on_transcode && RefuseUpload(c, http::getAuthTokenFromRequest(c), *project)) {
    return;
  }

  auto result = m.ImportInput(slug, titles::ImportInputOptions{
                                        .ApplyMetadata = req.apply_metadata,
                                        .ImportCover = req.import_cover,
                                        .MediaFiles = req.media_files,
                                        .ReplaceRemote = req.replace_remote,
                                        .QueueTranscode = req.queue_transcode,
                                    });
  if (!result) return ErrorAnswer(c, 400, result.error().what());

  if (req.queue_transcode && !result->queued_tracks.empty()) {
    // The record the import read after its writes, so that a preset the
    // metadata file set counts; without it, the one read before the import.
    const Project& settings = result->project ? *result->project : *project;
    result->queued_tracks =
        app::QueueImportedTracks(*s.app().titleQueueing(), m, s.logger(), slug, settings, result->queued_tracks);
    auto after = m.LoadProject(slug);
    result->project = after ? std::optional<Project>(std::move(*after)) : std::nullopt;
  }
  DataAnswer(c, 200, *result);
}

}  // namespace tidemill::api
