// Document upload over TUS 1.0.0 (core protocol and the creation extension):
// one creation request announces the file and its metadata, then the bytes
// follow in PATCH requests of at most 5 MiB, read from the open file at their
// offset into one reused buffer. The platform names the media record it made
// from the document in the last answer, or else through its upload-progress
// look-up. The upload itself is VantyrClient::UploadDocument (client.h);
// this header holds its result and the small pure helpers around it.
//
// Thread-safety: the helpers are pure functions. Several uploads may run at
// once; each owns its file handle and buffer. The bearer token only ever goes
// to the platform base URL's origin: an upload address on another origin
// ends the upload before any byte of the document is sent.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tidemill::vantyr {

// The largest PATCH body.
inline constexpr int64_t kTUSChunkSize = 5 * 1024 * 1024;

// A finished document upload: the platform's media id and the address it
// gives for the document (may be empty).
struct DocumentUploadResult {
  std::string MediaID;
  std::string URL;
  bool operator==(const DocumentUploadResult&) const = default;
};

// Takes the share of the document accepted so far, in percent.
using UploadProgressFn = std::function<void(double percent)>;

// "application/pdf", "application/epub+zip" or "application/octet-stream" by
// the extension of the file name's last element, in any case.
std::string DocumentMIMEType(std::string_view file_name);
// The upload field: "pdf" for a PDF, "epub" for anything else.
std::string documentFieldForFilename(std::string_view file_name);

// The Upload-Metadata value: "key base64(value)" pairs joined by ",", for
// pairs whose key and value are both non-blank.
std::string encodeTUSMetadata(const std::map<std::string, std::string>& metadata);

// The upload's address from the creation answer's Location: an absolute
// http(s) Location unchanged; "/path" on the base's origin; anything else
// joined onto the base's own path.
std::string resolveURL(std::string_view base, std::string_view location);

// The media id and address of a final answer; empty when the body names none
// or is not the expected JSON object.
DocumentUploadResult parseDocumentUploadResponse(std::string_view body);

// The upload id of an upload address (its last path element, query cut off);
// nullopt when there is none.
std::optional<std::string> uploadIDFromURL(std::string_view upload_url);

}  // namespace tidemill::vantyr
