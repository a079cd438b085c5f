// The object key layout of uploaded renditions and the content types of
// uploaded objects. Pure functions; thread-safe.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace tidemill::s3 {

// Where the objects of one batch go: under a platform title's folder
// ("titles/UUID/", then the owner and the kind of file) or under a plain
// prefix. Built by the caller that knows which it means; Parse reads a
// prefix text from outside (a request's key_prefix) the same way.
class KeyPrefix {
 public:
  static KeyPrefix Title(std::string title_uuid);
  static KeyPrefix Plain(std::string prefix);
  // A text that begins "titles/" and holds another "/" is a title prefix
  // whose UUID is its first element after "titles/"; any other is plain.
  static KeyPrefix Parse(std::string_view prefix);

  bool is_title() const { return title_; }
  const std::string& title_uuid() const { return title_uuid_; }
  // The prefix as text: "titles/UUID/" or the plain prefix.
  std::string text() const;

 private:
  bool title_ = false;
  std::string title_uuid_;
  std::string plain_;
};

// The object key of a local file. Under a title prefix the key is
// titles/UUID/OWNER/{hls,dash,mp4,hls/captions}/BASE with the owner the
// metadata's track_id, else its job_id; under a plain prefix it is
// PREFIX/NAME, NAME being the base name when it holds the quality name, else
// BASE_QUALITY.EXT.
std::string generateS3KeyWithMetadata(const KeyPrefix& prefix, std::string_view file_path, std::string_view quality,
                                      const std::map<std::string, std::string>& metadata);

// The content type of an uploaded object, by the path's extension.
std::string getContentType(std::string_view path);

}  // namespace tidemill::s3
