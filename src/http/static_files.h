// Serving files from disk: the browser UI's folders, content types by file
// extension and single byte ranges. Every function is safe to call from many
// request threads at once.
#pragma once

#include <string>
#include <string_view>

#include "http/router.h"

namespace tidemill::http {

// The Content-Type for a file name by its extension (case-insensitive);
// "application/octet-stream" when unknown.
std::string ContentTypeFor(std::string_view path);

// Answers with the file at `path`, streamed from disk: 404 when it is
// missing or not a regular file; one byte range of the request is served
// (206), clamped to the file; several ranges get the whole file.
void ServeFile(RequestContext& c, const std::string& path);

// Serves the file below `root` that the route's catch-all "filepath" names;
// the name never climbs above `root`; a folder answers its index.html and
// nothing is ever listed.
void ServeStatic(RequestContext& c, const std::string& root);

}  // namespace tidemill::http
