// Generated title projects for the benchmarks: projects as the service
// writes them, with platform ids, people, categories and 20 tracks each.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "titles/manager.h"

namespace tidemill::bench {

inline constexpr int kTracks = 20;

// A project as the service writes it: platform ids, people, categories and
// 20 tracks with their statuses and metadata.
inline titles::Project MakeProject(int n) {
  titles::Project p;
  p.id = "00000000-0000-4000-8000-" + fmt::format("{:012d}", n);
  p.slug = fmt::format("title-{:05d}", n);
  p.remote_id = std::to_string(1000 + n);
  p.remote_uuid = "uuid-" + std::to_string(n);
  p.app_id = "app-1";
  p.app_name = "Reader";
  p.title = fmt::format("Title number {} & friends", n);
  p.status = "published";
  p.description = std::string(400, 'd');
  p.isbn = fmt::format("978{:010d}", n);
  p.content_type = "Audiobook";
  p.people = {{.name = "Ann Author", .role = "author"}, {.name = "Ned Narrator", .role = "narrator"}};
  p.categories = {{.id = "c1", .name = "Sea"}, {.id = "c2", .name = "Travel"}};
  p.preset = "audio-streaming";
  p.created_at = p.updated_at = Time::Now();
  for (int t = 0; t < kTracks; ++t) {
    titles::Track tr;
    tr.id = fmt::format("{:08d}-0000-4000-8000-{:012d}", n, t);
    tr.chapter_number = t + 1;
    tr.title = "Chapter " + std::to_string(t + 1);
    tr.source_path = "tracks/" + tr.id + "/source.mp3";
    tr.source_filename = "chapter-" + std::to_string(t + 1) + ".mp3";
    tr.media_type = "audio";
    tr.duration = 1234.5;
    tr.metadata = {{"delivery_format", "hls"}, {"captions_status", "completed"}, {"stt_language", "en"}};
    tr.transcode_status = tr.upload_status = "completed";
    tr.analyze_status = "pending";
    tr.job_id = fmt::format("{:08d}-1111-4000-8000-{:012d}", n, t);
    tr.remote_chapter_id = std::to_string(50000 + t);
    tr.remote_media_id = std::to_string(90000 + t);
    tr.created_at = tr.updated_at = Time::Now();
    p.tracks.push_back(std::move(tr));
  }
  return p;
}

// Writes the projects straight to disk (the bench measures reading).
inline void Generate(const std::filesystem::path& root, int count) {
  for (int n = 0; n < count; ++n) {
    const titles::Project p = MakeProject(n);
    std::filesystem::create_directories(root / p.slug);
    std::ofstream(root / p.slug / "metadata.json") << json::ToFileText(p);
  }
}

}  // namespace tidemill::bench
