// Streaming multipart/form-data: a parser fed the request body piece by piece
// as it arrives, and a form reader on top of it that writes file parts
// straight to disk and keeps plain fields in memory under a cap. Neither ever
// holds a whole upload in memory: the parser keeps at most one slice of input
// plus one boundary's length (and one part's headers) buffered.
//
// Thread-safety: a parser or a form belongs to the one request reading it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/router.h"
#include "base/error.h"

namespace tidemill::http {

// The headers of one part, as far as a form needs them.
struct MultipartPart {
  std::string name;                     // Content-Disposition "name"
  std::optional<std::string> filename;  // Content-Disposition "filename", as sent
  std::string content_type;             // "" when the part has none
  std::vector<std::pair<std::string, std::string>> headers;
};

struct MultipartLimits {
  // The header block of one part.
  size_t max_header_bytes = 16u << 10;
  // Input is taken in slices of at most this size, which bounds the buffer.
  size_t slice_bytes = 64u << 10;
};

// The boundary of a "multipart/form-data; boundary=..." content type.
Result<std::string> MultipartBoundary(std::string_view content_type);

class MultipartParser {
 public:
  // Called for each part in order: begin with its headers, data with its
  // body in pieces, end once it is whole. An error from a callback stops
  // the parse and is returned by Feed.
  struct Callbacks {
    std::function<Status(const MultipartPart&)> begin;
    std::function<Status(std::string_view data)> data;
    std::function<Status()> end;
  };

  MultipartParser(std::string boundary, Callbacks callbacks, MultipartLimits limits = {});

  // Hands the next piece of the body to the parser.
  Status Feed(std::string_view input);
  // Fails unless the closing boundary was seen.
  Status Finish() const;
  bool done() const { return state_ == State::kEpilogue; }
  // The most bytes the parser held at once.
  size_t peak_buffered() const { return peak_; }

 private:
  enum class State { kPreamble, kAfterBoundary, kHeaders, kBody, kEpilogue, kFailed };

  Status Step(bool* progressed);
  Status Fail(Error err);
  Status ParseHeaders(std::string_view block, MultipartPart* part) const;

  const std::string delimiter_;  // "\r\n--" + boundary
  Callbacks cb_;
  const MultipartLimits limits_;
  State state_ = State::kPreamble;
  std::string buf_;
  size_t peak_ = 0;
  std::optional<Error> error_;
};

// A file part written to disk.
struct FormFile {
  std::string field;
  std::string filename;  // as sent
  std::string content_type;
  std::string path;  // the temporary file holding it until Commit, then where it went
  uint64_t size = 0;
  bool committed = false;
};

struct FormOptions {
  // All plain field values and every part's name and file name together;
  // more fails the form with "form data: field values too large".
  size_t max_field_bytes = 1u << 20;
  // Parts in one form; more fails it with "form data: too many parts".
  size_t max_parts = 1000;
  // Where a file part goes: the folder for its temporary file, or nullopt to
  // read and drop the part. An error stops reading the form and is returned
  // as it is.
  std::function<Result<std::optional<std::string>>(const MultipartPart&)> file_folder;
  MultipartLimits limits;
};

// A form read off a request. Temporary files not committed are removed when
// the form goes, so an aborted or refused upload leaves nothing behind.
class MultipartForm {
 public:
  MultipartForm() = default;
  ~MultipartForm();
  MultipartForm(const MultipartForm&) = delete;
  MultipartForm& operator=(const MultipartForm&) = delete;

  // The first value of a plain field, or "".
  std::string Value(std::string_view field) const;
  // The first file part of a field, or null.
  const FormFile* File(std::string_view field) const;
  // Moves the file's temporary onto `path` in one step, replacing a file of
  // that name: a reader of the folder sees the old file or the whole new one.
  Status Commit(const FormFile& file, const std::string& path);

  std::map<std::string, std::vector<std::string>, std::less<>> values;
  std::vector<FormFile> files;
};

// Marks a form error that came from writing a file part to disk, as
// opposed to the request (a body cut short or malformed).
struct FormDiskError : Error::Payload {};
inline bool IsFormDiskError(const Error& err) { return err.FindPayload<FormDiskError>() != nullptr; }

// Reads a multipart/form-data body as it arrives: file parts go to
// temporary files (files::UploadTempName(), mode 0644, which
// files::RemoveStaleUploadTemps sweeps after a kill) in the folder
// `file_folder` names, plain fields to memory.
Result<std::unique_ptr<MultipartForm>> ReadMultipartForm(RequestContext& c, const FormOptions& options);

}  // namespace tidemill::http
