// Image upload: a multipart form posted to the platform's upload path.

#include <filesystem>
#include <utility>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/uuid.h"
#include "vantyr/client.h"

namespace tidemill::vantyr {

namespace {

// Two UUIDs without hyphens give 64 characters, within the 70 that a multipart boundary may have.
// The file is not scanned for the boundary, so its length and uniqueness are what keep it from
// occurring in the content.
std::string RandomBoundary() {
  return str::ReplaceAll(NewUUID(), "-", "") + str::ReplaceAll(NewUUID(), "-", "");
}

// A quoted-string parameter value: backslash and quote escaped, and line
// breaks percent-encoded so a file name cannot add headers to its part.
std::string QuoteParam(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\r': out += "%0D"; break;
      case '\n': out += "%0A"; break;
      default: out += c;
    }
  }
  return out;
}

// The form: the file part "attachment", then the plain field "field".
std::string BuildForm(std::string_view boundary, std::string_view file_name, std::string_view content,
                      std::string_view field) {
  std::string form;
  // The 512 bytes are room for the boundaries and part headers; only a hint, as longer names make
  // the string grow.
  form.reserve(content.size() + 512);
  form += fmt::format("--{}\r\n", boundary);
  form += fmt::format("Content-Disposition: form-data; name=\"attachment\"; filename=\"{}\"\r\n", QuoteParam(file_name));
  form += "Content-Type: application/octet-stream\r\n\r\n";
  form += content;
  // The leading line break belongs to the delimiter, so the file's bytes arrive unchanged, with
  // nothing added at their end.
  form += fmt::format("\r\n--{}\r\n", boundary);
  form += "Content-Disposition: form-data; name=\"field\"\r\n\r\n";
  form += field;
  form += fmt::format("\r\n--{}--\r\n", boundary);
  return form;
}

Result<std::string> UploadedURL(std::string_view body) {
  auto doc = json::Parse(body);
  if (!doc) return FailWrap("failed to parse upload response", doc.error());
  std::string url, webp;
  if (!doc->is_null()) {
    if (!doc->is_object()) {
      return FailWrap("failed to parse upload response",
                      Error::Invalid(json::WrongTypeText("", "an object", json::KindName(doc->type()))));
    }
    // Both members get the same checks: missing or null leaves the text empty, while another type
    // fails the call even if the other member is usable.
    for (auto [key, out] : {std::pair<const char*, std::string*>{"url", &url}, {"webpUrl", &webp}}) {
      auto it = doc->find(key);
      if (it == doc->end() || it->is_null()) continue;
      if (!it->is_string()) {
        return FailWrap("failed to parse upload response",
                        Error::Invalid(json::WrongTypeText(key, "a string", json::KindName(it->type()))));
      }
      *out = it->get<std::string>();
    }
  }
  // The WebP address is preferred: {"url":"a.png","webpUrl":"a.webp"} gives "a.webp". A null
  // answer or two empty texts end in the error below.
  if (!webp.empty()) return webp;
  if (!url.empty()) return url;
  return Fail("upload response missing url");
}

}  // namespace

Result<std::string> VantyrClient::UploadImage(std::string_view resource, std::string_view resource_id,
                                              std::string_view field, const std::string& file_path,
                                              std::string_view auth_token, std::string_view app_id) const {
  // The whole file is read into memory first, so an unreadable file fails before anything is sent.
  auto content = files::ReadFile(file_path);
  if (!content) return FailWrap("failed to open file", content.error());
  std::string boundary = RandomBoundary();
  // Only the last path component is sent, /data/in/cover.png as cover.png, which keeps local
  // directories out of the form.
  std::string name = std::filesystem::path(file_path).filename().string();
  std::string url = apiURL("uploads/" + Segment(resource) + "/" + Segment(resource_id) + "/" + Segment(field));
  // The rule has no Content-Type of its own; the one given here must carry the same boundary as
  // the form, without the leading hyphens BuildForm adds.
  auto resp = Send(PlatformRequest{.method = "POST",
                                   .url = url,
                                   .rule = headers::kImageUpload,
                                   .auth_token = auth_token,
                                   .app_id = app_id,
                                   .body = BuildForm(boundary, name, *content, field),
                                   .content_type = "multipart/form-data; boundary=" + boundary});
  if (!resp) {
    if (IsBuildError(resp.error())) return FailWrap("failed to create request", resp.error());
    return FailWrap("failed to upload image", resp.error());
  }
  // Other success statuses, 204 for example, count as failures too.
  if (resp->status == 200 || resp->status == 201) return UploadedURL(resp->body);
  return Fail(fmt::format("image upload failed with status {}: {}", resp->status, resp->body));
}

}  // namespace tidemill::vantyr
