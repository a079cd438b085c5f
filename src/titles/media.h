// Media types of tracks and files, the extension tables the title library
// shares with the input scan and the drop import, and the file operations
// that place track sources. Pure functions and tables, thread-safe; the file
// operations touch only the paths they are given.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tidemill::titles {

// Extension (lower-case, with its dot) to media type.
extern const std::map<std::string, std::string, std::less<>> mediaExtensions;
// Extensions of cover images (lower-case, with the dot).
extern const std::set<std::string, std::less<>> imageExtensions;
// One run of white space (RE2 syntax).
inline constexpr const char* whitespaceRE = R"(\s+)";

// The extension of the last element of `path` with its dot, letter case
// kept ("a/b.tar.GZ" gives ".GZ"); empty when it has none.
std::string PathExt(std::string_view path);

// "audio", "document" or "video" by the file's extension.
std::string detectMediaType(std::string_view path);
// "audio", "document" or "video" for any media-type word.
std::string NormalizeMediaType(std::string_view value);
// True for the words that mean a document: no transcode, no analysis.
bool IsDocumentMediaType(std::string_view value);
// "pdf", "epub3" or empty, by the file's extension.
std::string DocumentFormatFromPath(std::string_view path);

// How a stored cover is answered. Covers are stored with whatever extension
// they came with, so only the image extensions are served as images; any
// other file (an .html or .svg cover could run script on the service's own
// origin) goes out as a download. Every cover answer also carries
// "X-Content-Type-Options: nosniff".
struct CoverServing {
  std::string content_type;
  bool attachment = false;  // "Content-Disposition: attachment"
};
CoverServing CoverServingFor(std::string_view path);

// Copies the file (the destination is created or truncated, mode 0666
// before the mask); a copy that fails midway leaves no partial destination.
Status copyFile(const std::string& source, const std::string& destination);
// Renames, or copies and then removes the source.
Status moveFile(const std::string& source, const std::string& destination);
// Creates the destination's folder, then moves the file there.
Status placeSourceFile(const std::string& source, const std::string& destination);

}  // namespace tidemill::titles
