// The JSON:API documents that publishing writes to the platform: the title
// document (create or full update), the scalars document (plain fields
// only), the series-link document and the chapter document, with the small
// value rules they share. Builders are pure: they read a project and a
// track, never write, never call the platform and never fail. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/time.h"
#include "models/title.h"
#include "vantyr/value.h"

namespace tidemill::publish {

using Project = models::TitleProjectMetadata;
using Track = models::TitleTrack;
using Document = vantyr::Value;

// The full title document; `image_url` is empty unless a cover was just
// uploaded. Never carries the series: the series-link document does.
Document buildTitlePayload(const Project& project, std::string_view image_url);
// The plain fields of a linked title; none without a platform id.
std::optional<Document> buildTitleScalarsPayload(const Project& project);
// The series relationship and number; none without a platform id or a
// series id.
std::optional<Document> buildTitleSeriesLinkPayload(const Project& project);

// Where a chapter document reads the project folder (relative sidecar paths)
// and the moment it stamps as published.
struct ChapterDocumentContext {
  std::string project_dir{};
  Time now = Time::Now();
};
Document buildChapterPayload(const Project* project, const Track& track, std::string_view image_url,
                             const ChapterDocumentContext& ctx = {});

// The trimmed subtitle, else the trimmed extra "subtitle".
std::string projectSubtitle(const Project* project);
// The project's word count, else that of its first chapter, else extra
// "word_count"; 0 when unknown.
int64_t projectWordCount(const Project* project);
// A decimal integer above 0, else 0.
int64_t parsePositiveInt(std::string_view text);
// "0" for none; whole seconds as an integer; else the shortest decimal.
std::string formatChapterDuration(double seconds);
// The parsed sidecar.json a document track names, or none.
std::optional<vantyr::Value> loadSidecarJSON(const Track* track, std::string_view project_dir);
// The series number of a project in the platform's form ("" for none).
std::string projectSeriesNo(const Project& project);
// The series name: the trimmed reference name, else extra "series".
std::string projectSeriesName(const Project& project);

}  // namespace tidemill::publish
