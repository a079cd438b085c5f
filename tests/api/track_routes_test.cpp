// The cover and track routes over the real service on a loopback port:
// uploads and local paths, covers read back with safe content types, track
// edits, and paths from the request that try to leave their folder.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/seam.h"
#include "base/strings.h"
#include "support/small_disk.h"
#include "support/swap_for_link.h"
#include "processor/fixture.h"
#include "title_api_fixture.h"
#include "titles/manager.h"

namespace tidemill::api {
namespace {

namespace fs = std::filesystem;
using json::Json;
using tidemill::testing::ReadFile;
using tidemill::testing::WriteFile;
using testing::Answer;

// A 16x16 PNG made by ffmpeg.
const std::string& Png() {
  // The lambda runs once, on the first call, so ffmpeg starts a single time per test process and
  // later calls return the same bytes.
  static const std::string bytes = [] {
    const std::string out = (processor::testutil::FixtureDir() / "cover.png").string();
    // The colour source has no end of its own, so `-frames:v 1` is what makes ffmpeg stop. `-y`
    // overwrites a file left by an earlier run instead of asking.
    processor::testutil::RunCapture("ffmpeg", {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                               "color=c=red:size=16x16", "-frames:v", "1", "-y", out});
    return ReadFile(out);
  }();
  return bytes;
}

// Read once and handed out by reference, so a test that uploads the clip and later compares the
// stored file holds both against the same bytes.
const std::string& Clip() {
  static const std::string bytes = ReadFile(processor::testutil::Clip());
  return bytes;
}

// Each test starts with one project that has no tracks, named by `slug_`. Requests go through the
// service, while `Stored` and the listings below look at what reached the disk, so a test can
// compare the answer with the result.
class TrackRoutesTest : public testing::TitleApi {
 protected:
  // The base set-up comes first because `Create` is a helper of the base class and needs what that
  // prepares.
  void SetUp() override {
    TitleApi::SetUp();
    slug_ = Create("Deep Water");
  }

  // Every file below the titles root, relative to it, sorted.
  std::vector<std::string> Files() const {
    // The service removes upload temporaries while this lists them: a file
    // or folder that goes meanwhile is passed over, never an error.
    std::vector<std::string> out;
    // The error-code forms keep a vanished folder from throwing. An error ends the walk with what
    // was gathered so far, so a listing taken while the service deletes may be short, and a caller
    // that expects an exact result then has to poll.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(TitlesRoot(), ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      // This code is separate from `ec` so that a file gone between listing and asking is skipped
      // without ending the whole walk.
      std::error_code kind;
      if (it->is_regular_file(kind)) out.push_back(it->path().lexically_relative(TitlesRoot()).string());
    }
    // Directory order is unspecified. Sorting lets two listings be compared as plain vectors.
    std::sort(out.begin(), out.end());
    return out;
  }
  // The files below the project's tracks folder, relative to the project.
  std::vector<std::string> ProjectFiles() const {
    std::vector<std::string> out;
    for (auto& f : Files()) {
      // The slash after the slug keeps out projects whose slug merely begins with this one. The
      // extra character in `substr` drops that slash too: for slug `s`, `s/tracks/a/source.mp4`
      // becomes `tracks/a/source.mp4`.
      if (f.starts_with(slug_ + "/tracks/")) out.push_back(f.substr(slug_.size() + 1));
    }
    return out;
  }

  // The file is appended after the given fields, so the text fields come first in the body. The
  // status is left to the caller, since some uploads are meant to fail.
  Answer AddUpload(const std::string& name, const std::string& content, httplib::MultipartFormDataItems fields = {}) {
    fields.push_back({"file", content, name, "application/octet-stream"});
    return PostForm("/api/v1/titles/" + slug_ + "/tracks", fields);
  }

  // Set by `SetUp`. Tests that need a second title keep its slug in a local.
  std::string slug_;
};

TEST_F(TrackRoutesTest, AddsATrackFromAnUpload) {
  auto res = AddUpload("talk.MP4", Clip(), {{"title", "Talk", "", ""}});
  ASSERT_EQ(res.status, 201) << res.raw;
  const Json& t = res.body["data"];
  const std::string id = t["id"];
  // The id is made by the service, so the test takes it from the answer and builds the expected
  // paths from it.
  EXPECT_TRUE(files::IsCanonicalUUID(id));
  EXPECT_EQ(t["title"], "Talk");
  EXPECT_EQ(t["chapter_number"], 1);
  EXPECT_EQ(t["media_type"], "video");
  // The sent name survives just in its extension, with its case: `talk.MP4` becomes `source.MP4`
  // in a folder named after the track's id.
  EXPECT_EQ(t["source_path"], "tracks/" + id + "/source.MP4");
  EXPECT_EQ(t["source_filename"], "source.MP4");
  EXPECT_EQ(ReadFile(TitlesRoot() / slug_ / "tracks" / id / "source.MP4"), Clip());
  // An exact list, so an upload temporary left beside the source would fail here as well.
  EXPECT_EQ(ProjectFiles(), (std::vector<std::string>{"tracks/" + id + "/source.MP4"}));
  // The answer has to be the whole stored record, including the fields this test does not name.
  EXPECT_EQ(Stored(slug_)["tracks"][0], t);
}

TEST_F(TrackRoutesTest, AddsATrackFromALocalPathByEitherFormKind) {
  // The source lies outside the titles root, which is the case where the service moves the file
  // into the project. A source already in the tracks folder stays in place, as later tests show.
  const fs::path outside = tree_ / "work" / "chapter.mp4";
  WriteFile(outside, "clip bytes");
  // A path wins over an upload, and the upload leaves nothing behind.
  auto res = AddUpload("ignored.mp4", Clip(), {{"source_path", outside.string(), "", ""}, {"media_type", "Audio", "", ""}});
  ASSERT_EQ(res.status, 201) << res.raw;
  const std::string id = res.body["data"]["id"];
  // The given type beats the one the `.mp4` name suggests, and its case is folded: `Audio` is
  // stored as `audio`.
  EXPECT_EQ(res.body["data"]["media_type"], "audio");
  EXPECT_FALSE(fs::exists(outside));  // moved into the project
  // One file, with the lower-case extension of the local path. `ignored.mp4` and its bytes are
  // nowhere under the tracks folder.
  EXPECT_EQ(ProjectFiles(), (std::vector<std::string>{"tracks/" + id + "/source.mp4"}));

  const fs::path second = tree_ / "work" / "two.mp3";
  WriteFile(second, "tone");
  // The same route also takes a URL-encoded form. The path has to be percent-encoded, as a
  // character such as `&` would otherwise end the value.
  auto encoded = Of(cli_->Post("/api/v1/titles/" + slug_ + "/tracks",
                               "source_path=" + httplib::detail::encode_query_param(second.string()) + "&chapter_number=-2",
                               "application/x-www-form-urlencoded"));
  ASSERT_EQ(encoded.status, 201) << encoded.raw;
  // A negative number is a valid chapter and is kept as sent.
  EXPECT_EQ(encoded.body["data"]["chapter_number"], -2);
  // No type was sent here, so it comes from the `.mp3` extension.
  EXPECT_EQ(encoded.body["data"]["media_type"], "audio");

  // Two tracks exist by now, one of them numbered -2. Text that is not a whole number falls back
  // to the track count plus one, so `abc` gives 3. The leading space makes ` 3` such text too: it
  // gives 4, where a lenient parser would have given 3. `7` is taken as it is.
  struct Case {
    std::string chapter;
    int64_t want;
  } cases[] = {{"abc", 3}, {" 3", 4}, {"7", 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chapter);
    auto r = AddUpload("c.mp3", "tone", {{"chapter_number", c.chapter, "", ""}});
    ASSERT_EQ(r.status, 201) << r.raw;
    EXPECT_EQ(r.body["data"]["chapter_number"], c.want);
  }

  auto missing = Of(cli_->Post("/api/v1/titles/" + slug_ + "/tracks", "title=x", "application/x-www-form-urlencoded"));
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, (Json{{"error", "file or source_path is required"}}));
  auto gone = Of(cli_->Post("/api/v1/titles/" + slug_ + "/tracks", "source_path=/no/such/file.mp4",
                            "application/x-www-form-urlencoded"));
  EXPECT_EQ(gone.status, 400);
  // The message goes on with the reason for the failure, so the test pins just its start.
  EXPECT_TRUE(gone.body["error"].get<std::string>().starts_with("failed to place track source")) << gone.raw;
}

// A source swapped for a link to another file after the route looked at
// it, as it is moved, is refused as the caller's and nothing of the file
// behind the link reaches the project.
TEST_F(TrackRoutesTest, ASourceSwappedForALinkAsItMovesIsRefused) {
  const fs::path source = tree_ / "work" / "chapter.mp4";
  WriteFile(source, Clip());
  const fs::path secret = tree_ / "secret" / "private.mp4";
  WriteFile(secret, "private");
  // The hook runs inside the service, between its check of the source and the move, which makes
  // the race happen on every run. It compares the path first, so another file passing the same
  // point is left alone.
  const seam::Scoped swap(seam::Point::kSourceTaken, [&](const std::string& path) {
    if (path == source.string()) tidemill::testing::SwapName(source, tree_ / "aside", tidemill::testing::SwapTo::kLink, secret);
  });
  const Json before = Stored(slug_);
  auto res = PostForm("/api/v1/titles/" + slug_ + "/tracks", {{"source_path", source.string(), "", ""}});
  EXPECT_EQ(res.status, 400) << res.raw;
  // The message names the file without its folder, so the answer tells nothing about the machine's
  // layout.
  EXPECT_EQ(res.body, (Json{{"error", "failed to place track source: chapter.mp4 is not a regular file"}}));
  // The link is still where it was put, and the file behind it is unchanged: the refusal neither
  // moved nor followed it.
  EXPECT_TRUE(fs::is_symlink(source));
  EXPECT_EQ(ReadFile(secret), "private");
  // A folder made for the new track would not show here, as the listing holds files. What this
  // proves is that no content was taken in.
  EXPECT_EQ(ProjectFiles(), std::vector<std::string>{});
  EXPECT_EQ(Stored(slug_), before);
}

TEST_F(TrackRoutesTest, RefusedAndCutUploadsLeaveNoFile) {
  const auto before = Files();
  // No project: no folder for it.
  auto none = PostForm("/api/v1/titles/nope/tracks", {{"file", "x", "a.mp4", "video/mp4"}});
  EXPECT_EQ(none.status, 400);
  EXPECT_TRUE(none.body["error"].get<std::string>().starts_with("failed to read metadata")) << none.raw;
  EXPECT_FALSE(fs::exists(TitlesRoot() / "nope"));

  // A body cut off mid-file: the connection goes, and so does the file.
  const std::string boundary = "b0undary";
  // The header promises 100000 bytes while about 20000 are sent, so the server is still waiting
  // for the rest when the connection closes.
  const std::string head = "POST /api/v1/titles/" + slug_ +
                           "/tracks HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=" +
                           boundary + "\r\nContent-Length: 100000\r\n\r\n";
  // The part has its header and some data but no closing boundary, so the form is incomplete
  // however the server reads it.
  const std::string part = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"cut.mp4\"\r\n\r\n" +
                           std::string(20000, 'x');
  for (const char* route : {"/tracks", "/cover"}) {
    std::string h = head;
    // 7 is the length of `/tracks`. For the first route this replaces the text with itself; for
    // the second it turns the same request into a cover upload.
    h.replace(h.find("/tracks"), 7, route);
    std::string p = part;
    // The cover route reads a field called `cover`, so the part has to be renamed with the route.
    // 11 is the length of `name="file"` without the escapes.
    if (std::string_view(route) == "/cover") p.replace(p.find("name=\"file\""), 11, "name=\"cover\"");
    // Polls until the listing equals `before`, or differs from it when `same` is false, for up to
    // 1000 rounds of 10 ms, about ten seconds. It returns whether the listings are equal at the
    // end and not whether the wait succeeded, so `wait(false)` gives false when the upload has
    // appeared.
    auto wait = [&](bool same) {
      for (int i = 0; i < 1000 && (Files() == before) != same; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return Files() == before;
    };
    {
      // The inner block exists for this object: leaving it closes the socket in the middle of the
      // upload. The check before that matters, because without seeing the file arrive, the later
      // return to `before` would prove nothing.
      http::testing::RawConn conn(run_->port());
      ASSERT_TRUE(conn.connected());
      ASSERT_TRUE(conn.Send(h + p));
      EXPECT_FALSE(wait(false)) << route << ": the upload is written as it arrives";
    }
    // The server notices the close and drops the form with its folder.
    EXPECT_TRUE(wait(true)) << route;
    EXPECT_EQ(Files(), before) << route;
  }
  EXPECT_EQ(Stored(slug_)["tracks"], nullptr);
  // The service still answers after both broken connections.
  EXPECT_EQ(Call("GET", "/api/v1/titles/" + slug_).status, 200);
}

TEST_F(TrackRoutesTest, CoversAreServedOnlyAsImagesAndNeverSniffed) {
  // A project without a cover gives 404 with an empty body, while an unknown project below gives
  // 404 with a JSON error.
  auto missing = Call("GET", "/api/v1/titles/" + slug_ + "/cover");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.raw, "");
  auto no_project = Call("GET", "/api/v1/titles/nope/cover");
  EXPECT_EQ(no_project.status, 404);
  EXPECT_EQ(no_project.body, (Json{{"error", "title project not found"}}));
  // The field name decides. An image sent as `image` is not taken for the cover.
  auto no_file = PostForm("/api/v1/titles/" + slug_ + "/cover", {{"image", Png(), "photo.png", "image/png"}});
  EXPECT_EQ(no_file.status, 400);
  EXPECT_EQ(no_file.body, (Json{{"error", "cover file is required"}}));

  auto up = PostForm("/api/v1/titles/" + slug_ + "/cover", {{"cover", Png(), "photo.PNG", "image/png"}});
  ASSERT_EQ(up.status, 200) << up.raw;
  // As with track sources, the stem is replaced and the extension keeps its case: `photo.PNG` is
  // stored as `cover.PNG`.
  EXPECT_EQ(up.body, (Json{{"cover_image", "cover/cover.PNG"}}));
  auto png = Call("GET", "/api/v1/titles/" + slug_ + "/cover");
  EXPECT_EQ(png.status, 200);
  EXPECT_EQ(png.raw, Png());
  // The type is chosen from the stored extension without regard to case, since the file is
  // `cover.PNG`.
  EXPECT_EQ(png.Header("Content-Type"), "image/png");
  EXPECT_EQ(png.Header("X-Content-Type-Options"), "nosniff");
  // A recognised image carries no disposition, so a browser may show it inline.
  EXPECT_EQ(png.Header("Content-Disposition"), "");

  // A page sent as a cover goes out as a download.
  const std::string page = "<html><script>alert(1)</script></html>";
  // This replaces the PNG as the project's cover. The upload is accepted, and the protection lies
  // in how it is served: a neutral type, a download and no sniffing keep a browser from running
  // the script as a page of this service.
  ASSERT_EQ(PostForm("/api/v1/titles/" + slug_ + "/cover", {{"cover", page, "x.html", "text/html"}}).status, 200);
  auto html = Call("GET", "/api/v1/titles/" + slug_ + "/cover");
  EXPECT_EQ(html.status, 200);
  EXPECT_EQ(html.raw, page);
  EXPECT_EQ(html.Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(html.Header("Content-Disposition"), "attachment");
  EXPECT_EQ(html.Header("X-Content-Type-Options"), "nosniff");

  // Web addresses redirect; only the lower-case schemes are addresses.
  Json project = Stored(slug_);
  for (auto [cover, status] : {std::pair<std::string, int>{"https://cdn.example/c.jpg", 302},
                               {"HTTPS://cdn.example/c.jpg", 404},
                               {"../../../etc/hostname", 404}}) {
    SCOPED_TRACE(cover);
    // The whole stored record is sent back with one field changed, so the other fields keep their
    // values.
    project["cover_image"] = cover;
    ASSERT_EQ(Call("PUT", "/api/v1/titles/" + slug_, project).status, 200);
    auto res = Call("GET", "/api/v1/titles/" + slug_ + "/cover");
    EXPECT_EQ(res.status, status);
    if (status == 302) {
      // The address is passed on exactly as stored.
      EXPECT_EQ(res.Header("Location"), cover);
    } else {
      EXPECT_EQ(res.raw, "");
    }
  }
}

TEST_F(TrackRoutesTest, TrackCoversAndEdits) {
  auto added = AddUpload("a.mp4", Clip(), {{"title", "A", "", ""}});
  ASSERT_EQ(added.status, 201);
  const std::string id = added.body["data"]["id"];
  const std::string track = "/api/v1/titles/" + slug_ + "/tracks/" + id;

  EXPECT_EQ(Call("GET", track + "/cover").status, 404);
  auto up = PostForm(track + "/cover", {{"cover", Png(), "still", "image/png"}});
  ASSERT_EQ(up.status, 200) << up.raw;
  // The name `still` has no extension, so the cover is stored as `.jpg`.
  EXPECT_EQ(up.body, (Json{{"cover_image", "tracks/" + id + "/cover/cover.jpg"}}));
  auto read = Call("GET", track + "/cover");
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(read.raw, Png());
  // The type follows the stored name and not the content: these are PNG bytes sent as
  // `image/jpeg`.
  EXPECT_EQ(read.Header("Content-Type"), "image/jpeg");
  EXPECT_EQ(read.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(Call("GET", "/api/v1/titles/" + slug_ + "/tracks/other/cover").raw, "");
  auto other = PostForm("/api/v1/titles/" + slug_ + "/tracks/other/cover", {{"cover", Png(), "c.png", "image/png"}});
  EXPECT_EQ(other.status, 500);
  EXPECT_EQ(other.body, (Json{{"error", "track not found: other"}}));

  // The cases run in order on one track and build on each other. The second sets the metadata that
  // the third must keep and the fourth must clear, so moving one changes what the next should
  // expect.
  struct Case {
    std::string name;
    std::string body;
    std::function<void(const Json&)> check;
  } cases[] = {
      {"zero and empty change nothing", R"({"chapter_number":0,"title":"","duration":0})",
       [](const Json& t) {
         // Zero and the empty string count as not given, so the chapter and title from the upload
         // stay: 1 and `A`.
         EXPECT_EQ(t["chapter_number"], 1);
         EXPECT_EQ(t["title"], "A");
       }},
      {"fields given", R"({"title":"New","chapter_number":4,"description":"d","duration":12.5,"metadata":{"k":"v"}})",
       [](const Json& t) {
         EXPECT_EQ(t["title"], "New");
         EXPECT_EQ(t["chapter_number"], 4);
         EXPECT_EQ(t["description"], "d");
         EXPECT_EQ(t["duration"], 12.5);
         EXPECT_EQ(t["metadata"], (Json{{"k", "v"}}));
       }},
      {"null metadata keeps it", R"({"metadata":null})", [](const Json& t) { EXPECT_EQ(t["metadata"], (Json{{"k", "v"}})); }},
      {"an empty object clears it", R"({"metadata":{}})", [](const Json& t) { EXPECT_FALSE(t.contains("metadata")); }},
      {"identity and statuses stay", R"({"id":"x","transcode_status":"failed","source_path":"/etc/passwd"})",
       [&](const Json& t) {
         // Fields the caller may not edit are ignored and the request still succeeds with 200. The
         // path in particular must stay, as it decides which file the track stands for.
         EXPECT_EQ(t["id"], id);
         EXPECT_EQ(t["transcode_status"], "pending");
         EXPECT_EQ(t["source_path"], "tracks/" + id + "/source.mp4");
       }},
      {"a document skips pending work", R"({"media_type":"EPUB"})",
       [](const Json& t) {
         // `EPUB` is matched without regard to case and stored as the broader type `document`.
         // Both statuses were still pending, so both become skipped.
         EXPECT_EQ(t["media_type"], "document");
         EXPECT_EQ(t["transcode_status"], "skipped");
         EXPECT_EQ(t["analyze_status"], "skipped");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = Call("PUT", track, c.body);
    ASSERT_EQ(res.status, 200) << res.raw;
    c.check(res.body["data"]);
    // Index 0 is the edited track, the project's single one until the loop is done.
    EXPECT_EQ(Stored(slug_)["tracks"][0], res.body["data"]);
  }

  // A finished transcode stays finished whatever the media type becomes.
  auto second = AddUpload("b.mp4", Clip());
  const std::string id2 = second.body["data"]["id"];
  // The case above showed that an edit over HTTP leaves the transcode status alone, so the test
  // sets it through the manager inside the running server.
  auto m = server_->app().titleServices().manager;
  ASSERT_TRUE(m->UpdateTrack(slug_, id2, [](titles::Track& t) -> Status {
    t.transcode_status = "completed";
    return Ok();
  }));
  auto doc = Call("PUT", "/api/v1/titles/" + slug_ + "/tracks/" + id2, R"({"media_type":"epub"})");
  EXPECT_EQ(doc.body["data"]["transcode_status"], "completed");
  // Each status is judged by itself: the pending analysis is skipped although the finished
  // transcode is kept.
  EXPECT_EQ(doc.body["data"]["analyze_status"], "skipped");

  EXPECT_EQ(Call("PUT", "/api/v1/titles/" + slug_ + "/tracks/nope", "{}").body,
            (Json{{"error", "track not found: nope"}}));
  // A value of the wrong type is refused with the field named, and is not converted to text.
  EXPECT_EQ(Call("PUT", track, R"({"title":5})").body,
            (Json{{"error", R"(field "title" must be a string, got a number)"}}));
}

TEST_F(TrackRoutesTest, PathsThatLeaveTheirFolderAreRefusedBeforeAnyWrite) {
  // The folder above the titles root looks like a project of its own.
  const fs::path above = tree_.root();
  const std::string record = json::Dump(Stored(slug_));
  // With a real record there, `..` would resolve to a readable project. A route that joined it to
  // the root would succeed, so a refusal cannot come from a missing `metadata.json`.
  WriteFile(above / "metadata.json", record);
  // `Files` sees what lies below the titles root. Adding the direct entries of the folder above
  // also reveals a `tracks` or `cover` folder made there. The joined list needs sorting again.
  auto listing = [&] {
    std::vector<std::string> names = Files();
    for (const auto& e : fs::directory_iterator(above)) names.push_back(e.path().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto before = listing();
  // `%2E` is a dot and `%5C` a backslash. They are sent encoded so that they reach the route as
  // part of an id and are not resolved as path steps on the way. A single dot as the track id
  // would mean the tracks folder itself. Writes answer 400 and reads 404.
  struct Case {
    std::string method;
    std::string path;
    int status;
  } cases[] = {
      {"POST", "/api/v1/titles/%2E%2E/tracks", 400},
      {"POST", "/api/v1/titles/%2E%2E/cover", 400},
      {"POST", "/api/v1/titles/a%5Cb/cover", 400},
      {"POST", "/api/v1/titles/" + slug_ + "/tracks/%2E%2E/cover", 400},
      {"POST", "/api/v1/titles/" + slug_ + "/tracks/%2E/cover", 400},
      {"GET", "/api/v1/titles/%2E%2E/cover", 404},
      {"GET", "/api/v1/titles/%2E%2E", 404},
      {"PUT", "/api/v1/titles/%2E%2E", 400},
      {"PUT", "/api/v1/titles/" + slug_ + "/tracks/%2E%2E", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Answer res;
    if (c.method == "POST") {
      // The form uses the field its route expects, so the refusal is about the path and not about
      // a missing file.
      const char* field = c.path.ends_with("/cover") ? "cover" : "file";
      res = PostForm(c.path, {{field, Png(), "x.png", "image/png"}});
    } else {
      res = Call(c.method, c.path, c.method == "PUT" ? R"({"title":"x"})" : "");
    }
    EXPECT_EQ(res.status, c.status) << res.raw;
    // Compared after each request, so that a stray file is reported under the case that made it.
    EXPECT_EQ(listing(), before);
  }
  // The listing compares names. This catches a write into the record that was already there.
  EXPECT_EQ(ReadFile(above / "metadata.json"), record);
}

// Names a caller got wrong are refused as such (400), and no answer names a
// folder of the machine.
TEST_F(TrackRoutesTest, BadCoverNamesAndLongIdsAreTheCallersFault) {
  // Common file systems allow 255 bytes in one name, so neither this id nor the 300-character
  // extension below can become a file or folder.
  const std::string long_id(3000, 'i');
  struct Case {
    std::string path;
    std::string filename;
  } cases[] = {
      {"/api/v1/titles/" + slug_ + "/cover", "c.."},
      {"/api/v1/titles/" + slug_ + "/cover", "c." + std::string(300, 'x')},
      {"/api/v1/titles/" + slug_ + "/tracks/" + long_id + "/cover", "c.png"},
  };
  const auto before = Files();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filename);
    auto res = PostForm(c.path, {{"cover", Png(), c.filename, "image/png"}});
    EXPECT_EQ(res.status, 400) << res.raw;
    // An error text from the file system could carry the full path, so the answer is searched for
    // the root of the test's tree.
    EXPECT_EQ(res.raw.find(tree_.root().string()), std::string::npos) << res.raw;
    EXPECT_EQ(Files(), before);
  }
  // Well-formed names of a title that does not exist are a different matter from bad names: they
  // answer 404, also when the track is unknown too.
  for (const std::string& path : {std::string("/api/v1/titles/gone/cover"), std::string("/api/v1/titles/gone/tracks/t/cover")}) {
    auto missing = PostForm(path, {{"cover", Png(), "c.png", "image/png"}});
    EXPECT_EQ(missing.status, 404) << missing.raw;
    EXPECT_EQ(missing.body, (Json{{"error", "title project not found"}}));
  }
  // The edit route takes the same over-long id and has to refuse it in the same way.
  auto track = Call("PUT", "/api/v1/titles/" + slug_ + "/tracks/" + long_id, R"({"title":"x"})");
  EXPECT_EQ(track.status, 400) << track.raw;
  EXPECT_EQ(track.raw.find(tree_.root().string()), std::string::npos) << track.raw;
}

TEST_F(TrackRoutesTest, ARefusedRepeatOfASourceLeavesNoFolder) {
  // The file already lies in the project's tracks folder, so the first request uses it in place
  // and the same path can be sent again.
  const fs::path shared = TitlesRoot() / slug_ / "tracks" / "shared" / "take.mp4";
  WriteFile(shared, Clip());
  auto first = PostForm("/api/v1/titles/" + slug_ + "/tracks", {{"source_path", shared.string(), "", ""}});
  ASSERT_EQ(first.status, 201) << first.raw;
  std::vector<std::string> folders;
  // Folder names are listed here because `Files` would not show an empty folder left by the
  // refused request.
  for (const auto& e : fs::directory_iterator(TitlesRoot() / slug_ / "tracks")) folders.push_back(e.path().filename());
  auto again = PostForm("/api/v1/titles/" + slug_ + "/tracks", {{"source_path", shared.string(), "", ""}});
  EXPECT_EQ(again.status, 400) << again.raw;
  EXPECT_TRUE(again.body["error"].get<std::string>().ends_with("repeats the source of another track")) << again.raw;
  std::vector<std::string> after;
  for (const auto& e : fs::directory_iterator(TitlesRoot() / slug_ / "tracks")) after.push_back(e.path().filename());
  // Both lists are in directory order, which is unspecified, so both are sorted before the
  // comparison.
  std::sort(folders.begin(), folders.end());
  std::sort(after.begin(), after.end());
  EXPECT_EQ(after, folders);
}

// Another track's folder or file, of this title or another, reached
// directly or through a linked folder, is no source: adding it would move
// or later clear that track's files from under its record.
TEST_F(TrackRoutesTest, AnotherTracksFilesAreRefusedAsASource) {
  auto own = AddUpload("one.mp4", Clip());
  ASSERT_EQ(own.status, 201) << own.raw;
  const std::string t1 = own.body["data"]["id"];
  const std::string other = Create("Other Water");
  auto theirs = PostForm("/api/v1/titles/" + other + "/tracks", {{"file", Clip(), "two.mp4", "video/mp4"}});
  ASSERT_EQ(theirs.status, 201) << theirs.raw;
  const std::string t2 = theirs.body["data"]["id"];
  // A track whose source lies in the tracks folder but not its own.
  const fs::path shared = TitlesRoot() / other / "tracks" / "shared" / "take.mp4";
  WriteFile(shared, Clip());
  auto placed = PostForm("/api/v1/titles/" + other + "/tracks", {{"source_path", shared.string(), "", ""}});
  ASSERT_EQ(placed.status, 201) << placed.raw;
  // A path through this link does not mention the other title, so comparing the text of paths
  // would miss whose file it is.
  fs::create_directory_symlink(TitlesRoot() / other / "tracks" / t2, tree_ / "linked-track");
  // A loose file of this title's tracks folder that a track uses in place,
  // named again through a linked folder.
  const fs::path used = TitlesRoot() / slug_ / "tracks" / "used.mp4";
  WriteFile(used, Clip());
  auto in_place = PostForm("/api/v1/titles/" + slug_ + "/tracks", {{"source_path", used.string(), "", ""}});
  ASSERT_EQ(in_place.status, 201) << in_place.raw;
  fs::create_directory_symlink(TitlesRoot() / slug_ / "tracks", tree_ / "linked-tracks");

  // The first three name `used.mp4` by other spellings. The second is joined as text to keep its
  // double slash. In the third, the file system follows the link before `..`, which leads to the
  // project folder and back to the same file; shortening the text first would give a `tracks`
  // folder in the test's tree instead. The rest name track folders and their sources.
  const fs::path cases[] = {
      tree_ / "linked-tracks" / "used.mp4",
      (tree_ / "linked-tracks").string() + "//used.mp4",
      tree_ / "linked-tracks" / ".." / "tracks" / "used.mp4",
      TitlesRoot() / slug_ / "tracks" / t1,
      TitlesRoot() / slug_ / "tracks" / t1 / "source.mp4",
      TitlesRoot() / other / "tracks" / t2,
      TitlesRoot() / other / "tracks" / t2 / "source.mp4",
      tree_ / "linked-track" / "source.mp4",
      shared,
  };
  // Taken after all tracks and links are set up, so any later difference comes from a refused
  // request.
  const auto files = Files();
  const Json mine = Stored(slug_), theirs_before = Stored(other);
  for (const auto& source : cases) {
    SCOPED_TRACE(source.string());
    auto res = PostForm("/api/v1/titles/" + slug_ + "/tracks", {{"source_path", source.string(), "", ""}});
    EXPECT_EQ(res.status, 400) << res.raw;
    EXPECT_EQ(res.body, (Json{{"error", "track source belongs to another track"}}));
    EXPECT_EQ(Files(), files);
    EXPECT_EQ(Stored(slug_), mine);
    // The other title's record is checked as well, since a wrongly accepted source would harm that
    // title and not the one in the request.
    EXPECT_EQ(Stored(other), theirs_before);
  }
  // A file of the tracks folder that no track names is still taken in place.
  const fs::path loose = TitlesRoot() / slug_ / "tracks" / "loose" / "take.mp4";
  // The counterpart of the cases above: what counts is whether a track uses the file, not that it
  // lies in the tracks folder.
  WriteFile(loose, Clip());
  auto res = PostForm("/api/v1/titles/" + slug_ + "/tracks", {{"source_path", loose.string(), "", ""}});
  EXPECT_EQ(res.status, 201) << res.raw;
  // The path keeps the folder `loose`: the file was not moved into one named after the new track's
  // id.
  EXPECT_EQ(res.body["data"]["source_path"], "tracks/loose/take.mp4");
}

// A full disk is the service's failure, never the request's: 500 with the
// reason, and the cover that was there stays whole.
TEST_F(TrackRoutesTest, AFullDiskAnswers500AndKeepsWhatWasThere) {
  const fs::path project = TitlesRoot() / slug_;
  {
    // The disk holds 1 MiB and is mounted on the cover folder alone. The small PNG fits and the 3
    // MiB upload does not, while the upload's own temporary lies elsewhere, so the failure comes
    // when the cover is written.
    tidemill::testing::SmallDisk covers(project / "cover", 1 << 20);
    // Mounting may need rights the test run lacks, and then the test is skipped.
    if (!covers.mounted()) GTEST_SKIP() << "cannot mount a small file system here: " << covers.why();
    // Both uploads end in `.png` and so aim at the same stored name. This one puts the cover in
    // place that the failed one must not damage.
    auto small = PostForm("/api/v1/titles/" + slug_ + "/cover", {{"cover", Png(), "front.png", "image/png"}});
    ASSERT_EQ(small.status, 200) << small.raw;
    auto big = PostForm("/api/v1/titles/" + slug_ + "/cover",
                        {{"cover", std::string(3 << 20, 'x'), "front.png", "image/png"}});
    EXPECT_EQ(big.status, 500) << big.raw;
    EXPECT_EQ(big.body["error"], "failed to write cover: no space left on device");
    auto served = Call("GET", "/api/v1/titles/" + slug_ + "/cover");
    EXPECT_EQ(served.status, 200);
    // Comparing all bytes shows that the failed write did not truncate or overwrite the earlier
    // cover.
    EXPECT_EQ(served.raw, Png());
  }
}

// Fills the file system of `dir` to the last byte.
void FillUp(const fs::path& dir) {
  // The file is left behind on purpose, as it is what occupies the space. A failed assertion here
  // returns from this helper and not from the calling test.
  const int fd = ::open((dir / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  const std::string block(4096, 'f');
  // A short write takes the last free bytes and the next one fails, which ends the loop. It stops
  // when space runs out, so call it on a small mounted disk.
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  ::close(fd);
}

// The upload itself finds no room: the answer says so, not "required".
TEST_F(TrackRoutesTest, ACoverUploadThatFindsNoRoomAnswers500) {
  tidemill::testing::SmallDisk disk(TitlesRoot(), 256 << 10);
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small file system here: " << disk.why();
  // The mount hides what `SetUp` created under the root, so the test needs a project of its own.
  // It has to be made before the disk is filled, as its record needs room.
  const std::string slug = Create("Small");
  FillUp(TitlesRoot());
  auto res = PostForm("/api/v1/titles/" + slug + "/cover", {{"cover", std::string(64 << 10, 'x'), "c.png", ""}});
  EXPECT_EQ(res.status, 500) << res.raw;
  // The whole titles root is full, so the upload's temporary already fails. That gives a different
  // message from the test above, where the upload was saved and the cover could not be written.
  EXPECT_EQ(res.body, (Json{{"error", "failed to save cover upload: no space left on device"}}));
}

TEST_F(TrackRoutesTest, TitleAndTrackWritesOnAFullDiskAnswer500) {
  const fs::path elsewhere = tree_ / "take.mp4";
  WriteFile(elsewhere, Clip());
  auto added = PostForm("/api/v1/titles/" + slug_ + "/tracks", {{"source_path", elsewhere.string(), "", ""}});
  ASSERT_EQ(added.status, 201) << added.raw;
  const std::string id = added.body["data"]["id"];
  // The project's folder moves onto a small file system that is then full.
  const fs::path project = TitlesRoot() / slug_;
  const fs::path aside = tree_ / "aside";
  // Mounting over the project hides its files. They are copied aside first and copied back into
  // the mounted disk afterwards, so the service finds the same project there.
  fs::copy(project, aside, fs::copy_options::recursive);
  tidemill::testing::SmallDisk disk(project, 256 << 10);
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small file system here: " << disk.why();
  fs::copy(aside, project, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  FillUp(project);
  // Read after the copy and the filling, so it is the state that each failed request must leave.
  const std::string record = ReadFile(project / "metadata.json");

  const fs::path next = tree_ / "next.mp4";
  WriteFile(next, Clip());
  struct Case {
    std::string method, path;
    json::Json body;
  } cases[] = {
      {"PUT", "/api/v1/titles/" + slug_, json::Json{{"title", "Renamed"}, {"app_id", "7"}}},
      {"PUT", "/api/v1/titles/" + slug_ + "/tracks/" + id, json::Json{{"title", "Renamed"}}},
      {"POST", "/api/v1/titles/" + slug_ + "/tracks", json::Json{{"source_path", next.string()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // `body` serves both kinds of request: a PUT sends it as JSON, while for a POST its
    // `source_path` becomes a form field.
    auto res = c.method == "POST" ? PostForm(c.path, {{"source_path", c.body["source_path"], "", ""}})
                                  : Call(c.method, c.path, c.body);
    EXPECT_EQ(res.status, 500) << res.raw;
    EXPECT_TRUE(str::Contains(res.body["error"].get<std::string>(), "no space left on device")) << res.raw;
    // The record must stay whole and unchanged, which rules out truncating it before the new one
    // is written.
    EXPECT_EQ(ReadFile(project / "metadata.json"), record);
  }
  // The operator's file stays where it was.
  EXPECT_EQ(ReadFile(next), Clip());
}

}  // namespace
}  // namespace tidemill::api
