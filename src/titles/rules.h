// The small shared rules of the title library: the normal forms of ISBNs,
// publication dates, status words and preset names, slugs made from titles,
// and the check of a project before upload. Names are compared with the
// EPUB toolkit's Unicode-aware lower-casing (epub/text.h). Pure functions;
// thread-safe.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"
#include "models/title.h"

namespace tidemill::titles {

// The status word of a title: "draft", "published" or "archive" (trimmed and
// lower-cased); anything else gives "draft".
std::string DefaultTitleStatus(std::string_view status);

// A given preset unchanged; otherwise the preset that suits the content type:
// "audio-streaming", "document" or "streaming".
std::string defaultPreset(std::string_view content_type, std::string_view preset);

// Digits and "X" of the value, upper-cased, when at least eight of them are
// left; else the empty text. The key for matching titles by ISBN.
std::string NormalizeISBN(std::string_view value);
// True when both normalise to the same non-empty text.
bool ISBNEqual(std::string_view a, std::string_view b);

// The instant a publication date names, in UTC as "2024-03-01T00:00:00Z";
// the empty text when no accepted form reads the whole value.
std::string NormalizePublicationDate(std::string_view value);

// The slug a title suggests: lower-case letters and digits with runs of
// anything else as one "-", "title" when nothing is left, at most 60 bytes.
std::string slugify(std::string_view title);

// Slugs that name fixed routes under /titles, never given to a project.
bool IsReservedSlug(std::string_view slug);

// A document is neither transcoded nor analysed: when the track's media
// type is a document's, its transcode and analysis statuses that are empty
// or "pending" become "skipped". Any other track is left as it is.
void SkipDocumentWork(models::TitleTrack& track);
// A track's work starts over, with a new source or none: its transcode
// and analysis statuses become "pending", a document's "skipped".
void RestartTrackWork(models::TitleTrack& track);
// A document's metadata names its format ("epub", "pdf"), taken from its
// source's name, unless it names one already. Any other track is left as
// it is.
void NoteDocumentFormat(models::TitleTrack& track, std::string_view source_path);

// Why a project cannot take uploads yet, or none.
Status ValidateUploadTarget(const models::TitleProjectMetadata& project);

}  // namespace tidemill::titles
