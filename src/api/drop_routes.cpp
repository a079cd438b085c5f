/*
 * Serves the drop folder over HTTP: it scans the folder, imports from it and saves uploaded files
 * into it. Each handler first asks StartedManager for the title manager and returns at once when
 * there is none. Scan and upload take their folder from app::DropFolder, so a committed upload
 * lands where the next scan looks. An import moves its decoded request, the manager and the auth
 * token into one DropImport, which runs either to its end for a single JSON answer or inside an
 * NDJSON stream, where DropImportStream turns its callbacks into lines.
 */
#include "api/drop_routes.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include "api/job_routes_internal.h"
#include "api/route.h"
#include "api/server.h"
#include "api/title_routes_internal.h"
#include "app/drop_import.h"
#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "drop/scan.h"
#include "http/multipart.h"
#include "http/ndjson_stream.h"
#include "titles/manager.h"

namespace tidemill::api {

namespace {

namespace fs = std::filesystem;

constexpr const char* kSyncNeedsToken =
    "authentication required to sync or upload on import; sign in with your Vantyr account first";

// A stream event with its keys in their fixed order; every key but "type"
// is left out when empty or 0.
json::Json DropEvent(std::string_view type, int64_t index, int64_t total, std::string_view phase,
                     std::string_view isbn, std::string_view title) {
  json::Json e = json::Json::object();
  e["type"] = std::string(type);
  if (index != 0) e["index"] = index;
  if (total != 0) e["total"] = total;
  if (!phase.empty()) e["phase"] = std::string(phase);
  if (!isbn.empty()) e["isbn"] = std::string(isbn);
  if (!title.empty()) e["title"] = std::string(title);
  return e;
}

// The run's events as NDJSON lines.
class DropImportStream : public app::DropImportEvents {
 public:
  explicit DropImportStream(http::NDJSONStream& out) : out_(out) {}
  // The index 0 and the empty strings drop out: a run of 3 begins with
  // {"type":"start","total":3,"phase":"importing"}.
  void Started(int64_t total) override { out_.Send(DropEvent("start", 0, total, "importing", "", "")); }
  void Progress(int64_t index, int64_t total, std::string_view phase, std::string_view isbn,
                std::string_view title) override {
    out_.Send(DropEvent("progress", index, total, phase, isbn, title));
  }

 private:
  // Borrowed, so the stream must outlive this object; handleDropImport builds it inside the stream
  // callback for that reason.
  http::NDJSONStream& out_;
};

}  // namespace

void handleDropScan(Server& s, http::RequestContext& c) {
  const auto manager = titleapi::StartedManager(s, c);
  if (!manager) return;
  // Matching is on unless the value is exactly "0" after trimming; "false" leaves it on.
  const bool match = str::TrimSpace(c.Query("match")) != "0";
  auto scan = drop::ScanDropFolderOpts(*manager, app::DropFolder(*s.config()), match);
  if (!scan) return ErrorAnswer(c, 400, scan.error().what());
  c.JSON(200, json::Json{{"data", json::Encode(*scan)}});
}

void handleDropImport(Server& s, http::RequestContext& c) {
  auto manager = titleapi::StartedManager(s, c);
  if (!manager) return;
  app::DropImportRequest req;
  auto doc = jobapi::ReadJSONBody(c);
  if (!doc) return ErrorAnswer(c, 400, doc.error().what());
  if (auto st = doc->Decode(req); !st) return ErrorAnswer(c, 400, st.error().what());
  std::string token = http::getAuthTokenFromRequest(c);
  // Checked before the run starts, while a plain 401 can still be the answer. An import that asks
  // for neither sync nor upload goes on without a token.
  if ((req.sync_on_import || req.queue_upload) && token.empty()) return ErrorAnswer(c, 401, kSyncNeedsToken);

  // Copied out first, because req is moved into the run on the next line.
  const bool stream = req.stream;
  // Shared because the stream callback keeps its own reference, so the run and its result last as
  // long as the callback does.
  auto run = std::make_shared<app::DropImport>(s.app(), std::move(manager), std::move(req), std::move(token));
  if (!stream) {
    if (auto st = run->Run(nullptr); !st) return ErrorAnswer(c, st.error());
    return c.JSON(200, json::Json{{"data", json::Encode(run->result())}});
  }
  http::StreamNDJSON(c, [run](http::NDJSONStream& out) {
    DropImportStream events(out);
    if (auto st = run->Run(&events); !st) {
      // A failure inside the stream is sent as an error line, and the return keeps "done" for runs
      // that succeeded.
      out.SendError(st.error().what());
      return;
    }
    json::Json done = json::Json::object();
    done["type"] = "done";
    done["data"] = json::Encode(run->result());
    out.Send(done);
  });
}

void handleDropUpload(Server& s, http::RequestContext& c) {
  if (!titleapi::StartedManager(s, c)) return;
  const std::string folder = app::DropFolder(*s.config());
  // The folder has to exist before the form is read, since file_folder names it as the place for
  // the file parts.
  if (auto st = drop::EnsureDropDir(folder); !st) return ErrorAnswer(c, 500, st.error().what());
  http::FormOptions options;
  options.file_folder = [&folder](const http::MultipartPart& part) -> Result<std::optional<std::string>> {
    if (part.name != "files" && part.name != "file") return std::optional<std::string>();
    return std::optional<std::string>(folder);
  };
  // A form cut midway leaves nothing: its parts were only temporary files.
  auto form = http::ReadMultipartForm(c, options);
  if (!form) {
    // A disk failure is the server's and answers 500 with the errno's text; whatever else stops
    // the form from being read answers 400.
    if (http::IsFormDiskError(form.error())) {
      return ErrorAnswer(c, 500, Error::FromErrno(form.error().FindErrno(), "failed to save upload").what());
    }
    return ErrorAnswer(c, 400, "expected multipart form with files");
  }
  std::vector<const http::FormFile*> files;
  // "files" wins over "file", and the two are not mixed: with two "files" parts and one "file"
  // part, only the first two are committed.
  for (const char* field : {"files", "file"}) {
    for (const auto& f : (*form)->files) {
      if (f.field == field) files.push_back(&f);
    }
    if (!files.empty()) break;
  }
  if (files.empty()) return ErrorAnswer(c, 400, "no files uploaded");

  json::Json saved = json::Json::array();
  std::vector<std::string> errors;
  for (const http::FormFile* f : files) {
    // The client's file name is reduced and checked before it is joined to the folder. A refused
    // name costs only that file; the loop goes on with the others.
    const std::string name = jobapi::UploadBaseName(f->filename);
    if (!files::IsSafePathElement(name)) {
      errors.push_back("invalid filename");
      continue;
    }
    if (auto st = (*form)->Commit(*f, (fs::path(folder) / name).string()); !st) {
      errors.push_back(fmt::format("{}: {}", name, st.error().what()));
      continue;
    }
    saved.push_back(name);
  }
  json::Json data = json::Json::object();
  data["ingest_path"] = folder;
  data["saved"] = std::move(saved);
  // "errors" is null, not an empty array, when every file was saved. The status is 200 even if
  // some commits failed, so a client has to read both lists.
  data["errors"] = errors.empty() ? json::Json() : json::Json(errors);
  c.JSON(200, json::Json{{"data", std::move(data)}});
}

}  // namespace tidemill::api
