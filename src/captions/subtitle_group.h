// The subtitle rendition group of an HLS master playlist (RFC 8216): one
// EXT-X-MEDIA tag of type SUBTITLES per caption language and a SUBTITLES
// attribute on the video variants. The caption files lie in the folder
// "captions" beside the master, each with a WebVTT media playlist of its
// own (<code>.m3u8, one segment: the file), which is what the group's
// relative URIs captions/<code>.m3u8 name: players read a media playlist
// there, never a bare WebVTT file.
//
// Thread-safety: InjectSubtitleGroup may be called from any thread; edits of
// one master path are serialised process-wide, and each replaces the file
// atomically, so a reader sees the old master or the new one, never half.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tidemill::captions {

inline constexpr std::string_view kDefaultSubtitleGroup = "subs";
inline constexpr std::string_view kDefaultCharacteristics = "public.accessibility.transcribes-spoken-dialog";

// One subtitle rendition. Empty fields take their defaults when written:
// Name the language's DisplayName, URI "captions/<language>.m3u8",
// Characteristics kDefaultCharacteristics.
struct SubtitleTrack {
  std::string Language{};
  std::string Name{};
  std::string URI{};
  bool Default = false;
  bool AutoSelect = false;
  std::string Characteristics{};
};

// The tracks both callers write for a list of caption languages: display
// names, captions/<code>.m3u8, default for the first language and for "en".
std::vector<SubtitleTrack> SubtitleTracksFor(const std::vector<std::string>& languages);

// Adds the group `group_id` ("subs" when empty) to the master playlist at
// `master_path`. A master without any subtitle group gets the whole group; a
// master that already holds this group gets the media lines of the
// languages it lacks (never a second default), so captions added by a later
// run reach players; a master whose only subtitle text is something else is
// left alone. Media lines of the group that name a bare caption file
// (captions/<code>.vtt, as earlier versions wrote them) are made to name its
// media playlist, which is written beside the file when missing (from the
// cues). Tracks whose language repeats one before it (any letter case)
// are dropped. Refused before the file is read (kind invalid): a language
// code that is no caption code (IsValidLanguageCode), or a name, URI, group
// or characteristics text holding a double quote or a line break. Read and
// write errors are returned unchanged.
Status InjectSubtitleGroup(const std::filesystem::path& master_path, const std::vector<SubtitleTrack>& tracks,
                           std::string_view group_id = kDefaultSubtitleGroup);

// Writes `captions_dir`/<code>.m3u8, the media playlist of the caption file
// <code>.vtt beside it: one segment lasting `duration` seconds, or, when
// that is not positive, until the end of the file's last cue (at least one
// second). Replaced atomically. Refused (kind invalid) for a code that is no
// caption code; a caption file that cannot be read is an error only when no
// duration was given.
Status WriteCaptionPlaylist(const std::filesystem::path& captions_dir, std::string_view code, double duration);

}  // namespace tidemill::captions
