// The object key layout of uploaded renditions and the content types of
// uploaded objects. Pure functions; thread-safe.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace tidemill::s3 {

// The object key of a local file. Under a title prefix ("titles/UUID/") the
// key is titles/UUID/OWNER/{hls,dash,mp4,hls/captions}/BASE with the owner
// the metadata's track_id, else its job_id; under any other prefix it is
// PREFIX/NAME, NAME being the base name when it holds the quality name, else
// BASE_QUALITY.EXT.
std::string generateS3KeyWithMetadata(std::string_view prefix, std::string_view file_path, std::string_view quality,
                                      const std::map<std::string, std::string>& metadata);

// The content type of an uploaded object, by the path's extension.
std::string getContentType(std::string_view path);

}  // namespace tidemill::s3
