// WebVTT caption files and the caption language table. Captions are kept per
// track as one <code>.vtt file per language in the track's captions folder;
// these are the file-level operations around them: display names of
// languages, transcript segments to cues, cues to WebVTT text, the languages
// present in a folder and the language list of a caption job. Every function
// is free of shared state and safe to call from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace tidemill::captions {

// One timed piece of transcript, in seconds.
struct Segment {
  static constexpr const char* kTypeName = "Segment";

  double start = 0;
  double end = 0;
  std::string text{};

  template <class V>
  void Fields(V& v) {
    v("start", start);
    v("end", end);
    v("text", text);
  }
};

// One WebVTT cue: times in seconds, the text trimmed and never empty.
struct Cue {
  double start = 0;
  double end = 0;
  std::string text{};

  friend bool operator==(const Cue&, const Cue&) = default;
};

// The language codes of the caption table, in table order (also the default
// of the captions.languages setting).
const std::vector<std::string>& DefaultLanguages();

// The table's name for the trimmed, lower-cased code; an unknown code is
// shown trimmed and upper-cased ("pt-br" gives "PT-BR", a blank code "").
std::string DisplayName(std::string_view code);

// Whether a language code has the form that may become a file name, a
// folder name and playlist text: 2 or 3 letters, optionally "-" and a script
// of 4 letters, optionally "-" and a region of 2 letters or 3 digits, in any
// letter case ("en", "pt-BR", "es-419", "zh-Hant").
bool IsValidLanguageCode(std::string_view code);

// Cues in segment order: blank texts dropped, texts trimmed, an end that is
// not after the start moved to start + 0.01.
std::vector<Cue> SegmentsToCues(const std::vector<Segment>& segments);

// The cue time "HH:MM:SS.mmm" (hours at least two digits); negative counts as 0.
std::string FormatTimestamp(double seconds);

// The text of a WebVTT file holding the cues, with single line feeds.
std::string BuildWebVTT(const std::vector<Cue>& cues);

// Clears the way for writing a .vtt file: a folder standing at the path is
// removed with its contents; a file or nothing there is left alone.
Status EnsureVTTOutputPath(std::string_view path);

// The codes of the .vtt files (any case of the extension) in the folder,
// sorted byte-wise; a missing folder gives an empty list.
Result<std::vector<std::string>> ListVTTLanguages(const std::filesystem::path& dir);

// Codes trimmed and lower-cased, blanks and repeats dropped (the first keeps
// its place); ["en"] when nothing remains.
std::vector<std::string> NormalizeJobLanguages(const std::vector<std::string>& codes);

// Whether speech-to-text runs: one of the codes is exactly "en".
bool JobIncludesSTT(const std::vector<std::string>& codes);

// The codes other than "" and "en", in order: the languages to translate into.
std::vector<std::string> JobTranslateTargets(const std::vector<std::string>& codes);

}  // namespace tidemill::captions
