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

// Track sources and input files are taken only as regular files, as the
// name stands at the moment they are taken, never through a link: a name
// swapped for a link after its caller looked at it is refused then, so no
// file outside the folder it was named in is ever read or moved in. The
// folders above the name are followed as the path names them.
//
// The payload of such a refusal (an invalid-input error "NAME is not a
// regular file").
struct NotRegularFile : Error::Payload {};
bool IsNotRegularFile(const Error& err);
// That refusal for the file `name`.
Error NotRegularFileError(std::string_view name);
// Opens `path` for reading, only when the name itself is a regular file
// at that moment: a link there is not followed, and a FIFO does not wait
// for a writer. The descriptor is the caller's to close.
Result<int> OpenRegularFile(const std::string& path);
// Copies the regular file to `destination`, whole or not at all (written
// under a temporary name beside it, then renamed onto it), with the
// source's permissions.
Status copyFile(const std::string& source, const std::string& destination);
// Whether the folder a file goes into may itself be a link (the folders
// above it always may).
enum class FolderLinks { kFollow, kRefuse };
// Moves the regular file to `destination` by a rename, or across file
// systems by a copy after which the source goes. A regular file already at
// the destination is replaced (removed first when the source still looks
// like a regular file: one swapped in the instant after leaves neither);
// anything that is no regular file when it is moved goes back under its
// name and fails the move.
Status moveFile(const std::string& source, const std::string& destination,
                FolderLinks destination_folder = FolderLinks::kFollow);
// Creates the destination's folder, then moves the file there.
Status placeSourceFile(const std::string& source, const std::string& destination);

}  // namespace tidemill::titles
