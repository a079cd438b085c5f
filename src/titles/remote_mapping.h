// The mapping of platform records onto title projects and tracks. The
// platform answers JSON:API records whose attribute names vary between its
// endpoints and versions; these readers try each known name in turn and
// leave a field empty when nothing fits, so nothing here fails. The results
// go to the merge of the title library (ImportFromRemote, MergeRemoteTracks).
//
// Pure functions: no disk, no network, no locks; thread-safe. The only
// outside inputs are the clock and the random UUID source.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/title.h"

namespace tidemill::titles {

// A platform record: {id, type, attributes, relationships} as decoded JSON.
using RemoteRecord = nlohmann::json;

// One platform title record as a fresh project of the app (no slug, no id,
// no tracks). A title without attributes maps to a draft with preset
// "streaming".
models::TitleProjectMetadata vantyrTitleToProject(const RemoteRecord& record, std::string_view app_id,
                                                  std::string_view app_name);

// What a track's media type is when its record states none: "video", the
// type a new track takes, or empty, so that a merge into an existing track
// keeps the local type (our own chapter push writes no media type).
enum class UnstatedMediaType { kVideo, kEmpty };

// Platform chapter or media records as tracks with new ids, sorted by
// chapter number (stable).
std::vector<models::TitleTrack> remoteItemsToTracks(const std::vector<RemoteRecord>& records,
                                                   UnstatedMediaType unstated = UnstatedMediaType::kVideo);

// The normalised ISBN of the attributes (isbn, isbn13, isbn_13, ISBN, ean,
// ean13 in turn); empty when none or when `attributes` is not an object.
std::string extractRemoteISBN(const RemoteRecord& attributes);

// The web address of a cover value: a text, or an object's `src`, else its
// `sizes` entry 300, 500 or 150. Only http and https addresses count: a
// platform record never names a file of this machine as a cover.
std::string extractRemoteCoverURL(const RemoteRecord& value);

// The first of `keys` whose value is a number (plain decimal, no exponent)
// or a text that is not blank (trimmed); empty when none.
std::string remoteAttrString(const RemoteRecord& attributes, std::initializer_list<std::string_view> keys);

// Whether `url` begins with "http://" or "https://" (exactly so).
bool IsWebURL(std::string_view url);

}  // namespace tidemill::titles
