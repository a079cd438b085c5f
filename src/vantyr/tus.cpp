// TUS document upload: creation, chunked PATCHes from the open file, and the
// media id from the last answer or the platform's upload-progress look-up.

#include "vantyr/tus.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <vector>

#include "base/text_form.h"
#include "base/json.h"
#include "base/strings.h"
#include "vantyr/client.h"

namespace tidemill::vantyr {

namespace {

// Given to the creation request and to each PATCH separately, so a large upload may take longer
// than this in total.
constexpr std::chrono::minutes kTUSRequestTimeout{30};
constexpr std::string_view kTUSVersion = "1.0.0";

// Standard Base64 with padding, four characters for every three bytes begun. "Hi" is 0x48 0x69, so
// v is 0x486900, the six-bit groups are 18, 6 and 36, and the result is "SGk=".
std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // The casts through uint8_t matter where char is signed: a byte above 0x7F would otherwise be
    // sign-extended and set the bits of its neighbours.
    uint32_t v = (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8) | uint8_t(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (size_t rest = in.size() - i; rest > 0) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(in[i + 1])) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// The extension of the last path element, lower-cased, with its dot.
std::string LowerExt(std::string_view file_name) {
  // The directory part goes first so that a dot in it does not count: "v1.2/book" has no
  // extension, while "v1.2/Book.PDF" gives ".pdf".
  auto slash = file_name.find_last_of('/');
  if (slash != std::string_view::npos) file_name.remove_prefix(slash + 1);
  auto dot = file_name.find_last_of('.');
  if (dot == std::string_view::npos) return "";
  return str::ToLower(file_name.substr(dot));
}

// A slash-separated path cleaned lexically: repeated slashes and "."
// elements go, ".." removes the element before it (and is dropped above the
// root of a rooted path), no trailing slash; "." for an empty result.
std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    if (part.empty() || part == ".") {
      // dropped
    } else if (part == "..") {
      // "/a/../../b" becomes "/b": the first ".." removes "a" and the second has nothing above the
      // root to remove. The relative "a/../../b" becomes "../b". The test on back() keeps a
      // leading ".." from being cancelled by the next one.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    // With no slash left, j is p.size() and this step puts i one past it, which ends the loop.
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

// A URL cut into the pieces resolveURL needs.
struct URLParts {
  std::string prefix;  // scheme "://" authority
  std::string path;
  std::string query_and_fragment;  // "?..." and/or "#...", as written
};

std::optional<URLParts> SplitURL(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  for (char c : url.substr(0, sep)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  // The search starts behind "://", or its slashes would be taken for the start of the path. A URL
  // without a path, query or fragment is all prefix.
  size_t auth_end = url.find_first_of("/?#", sep + 3);
  if (auth_end == std::string_view::npos) auth_end = url.size();
  URLParts parts;
  parts.prefix = std::string(url.substr(0, auth_end));
  std::string_view rest = url.substr(auth_end);
  size_t path_end = rest.find_first_of("?#");
  if (path_end == std::string_view::npos) path_end = rest.size();
  parts.path = std::string(rest.substr(0, path_end));
  parts.query_and_fragment = std::string(rest.substr(path_end));
  return parts;
}

// Path characters that may stand in a URL as they are; anything else in an
// upload id is percent-escaped so it stays one path element.
bool PathSafe(unsigned char c) {
  // '%' is let through so that an id already holding "%20" does not turn into "%2520". '?' and '#'
  // are not in the list, as they would end the path.
  return std::isalnum(c) || std::strchr("-._~!$&'()*+,;=:@%", c) != nullptr;
}

// Reads up to buf.size() bytes at `offset`, fewer only at the end of the file.
Result<size_t> ReadAt(int fd, std::span<char> buf, int64_t offset) {
  // pread may return less than asked, so the loop goes on until the buffer is full or the file
  // ends. It leaves the descriptor's position alone, so a chunk can start at whichever offset the
  // platform reports.
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got, static_cast<off_t>(offset + int64_t(got)));
    if (n < 0) {
      // A signal that interrupts the read is no failure; the same range is read again.
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "read"));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

// Closes the descriptor on every return path of UploadDocument. It must not be copied, as each
// copy would close the same number again.
struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

}  // namespace

// Judged by the name alone, in any letter case; the content is not looked at.
std::string DocumentMIMEType(std::string_view file_name) {
  std::string ext = LowerExt(file_name);
  if (ext == ".pdf") return "application/pdf";
  if (ext == ".epub") return "application/epub+zip";
  return "application/octet-stream";
}

// Every name that does not end in ".pdf" goes to the "epub" field, also one for which
// DocumentMIMEType gives the general binary type.
std::string documentFieldForFilename(std::string_view file_name) {
  return LowerExt(file_name) == ".pdf" ? "pdf" : "epub";
}

// Builds "key base64,key base64" in the map's sorted key order, so a PDF upload starts with "field
// cGRm". Base64 keeps commas and spaces in a file name from reading as separators; keys are
// written as they are. Pairs with a blank key or value are left out.
std::string encodeTUSMetadata(const std::map<std::string, std::string>& metadata) {
  std::string out;
  for (const auto& [key, value] : metadata) {
    if (str::TrimSpace(key).empty() || str::TrimSpace(value).empty()) continue;
    if (!out.empty()) out += ',';
    out += key;
    out += ' ';
    out += Base64(value);
  }
  return out;
}

std::string resolveURL(std::string_view base, std::string_view location) {
  if (location.starts_with("http://") || location.starts_with("https://")) return std::string(location);
  auto parts = SplitURL(base);
  if (!parts) return std::string(location);
  if (location.starts_with('/')) return parts->prefix + std::string(location);
  std::string joined = CleanPath(parts->path.empty() ? std::string(location) : parts->path + "/" + std::string(location));
  if (joined == ".") joined.clear();
  // A base without a path leaves "files/7" without a leading slash, which would otherwise run into
  // the host name.
  if (!joined.empty() && joined.front() != '/') joined.insert(joined.begin(), '/');
  return parts->prefix + joined + parts->query_and_fragment;
}

// Never reports an error: an empty, unparsable or non-object body gives an empty result. Callers
// must test MediaID to learn whether the answer held one.
DocumentUploadResult parseDocumentUploadResponse(std::string_view body) {
  DocumentUploadResult result;
  if (body.empty()) return result;
  auto doc = json::Parse(body);
  if (!doc || !doc->is_object()) return result;
  if (auto it = doc->find("url"); it != doc->end() && !it->is_null()) {
    // A url of another type discards the whole answer, even if it has a media_id.
    if (!it->is_string()) return {};
    result.URL = it->get<std::string>();
  }
  auto it = doc->find("media_id");
  if (it == doc->end() || it->is_null()) return result;
  if (it->is_string()) {
    result.MediaID = it->get<std::string>();
  } else if (it->is_number_integer()) {
    result.MediaID = it->dump();
  } else if (it->is_number_float()) {
    // The fraction is cut off, so 42.9 becomes "42". The bounds lie just inside the 64-bit range,
    // because converting a larger double to long long is undefined; such values are written as
    // floating-point text instead.
    double f = std::trunc(it->get<double>());
    if (f >= -9.2e18 && f <= 9.2e18) {
      result.MediaID = std::to_string(static_cast<long long>(f));
    } else {
      result.MediaID = textform::FormatFloat(f, 'g');
    }
  } else {
    result.MediaID = ValueText(*it);
  }
  return result;
}

std::optional<std::string> uploadIDFromURL(std::string_view upload_url) {
  // The query goes first, since it may contain slashes that would mislead the search for the last
  // element.
  std::string_view s = upload_url.substr(0, upload_url.find('?'));
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  if (auto slash = s.find_last_of('/'); slash != std::string_view::npos) s.remove_prefix(slash + 1);
  // ".." would fold into the parent path and read another resource.
  if (s.empty() || s == "." || s == "..") return std::nullopt;
  std::string id;
  // Reading the bytes as unsigned keeps each escape at two digits, such as "%E9" for the byte
  // 0xE9.
  for (unsigned char c : s) {
    if (PathSafe(c)) {
      id += static_cast<char>(c);
    } else {
      id += fmt::format("%{:02X}", c);
    }
  }
  return id;
}

// A best-effort look-up: a URL without an id, a failed request or a status other than 200 gives
// nullopt with no reason. A 200 answer without a media id still gives a result, so the caller
// checks both the optional and MediaID.
std::optional<DocumentUploadResult> VantyrClient::fetchUploadProgress(std::string_view upload_url,
                                                                      std::string_view auth_token) const {
  auto id = uploadIDFromURL(upload_url);
  if (!id) return std::nullopt;
  auto resp = Send(PlatformRequest{.method = "GET",
                                   .url = apiURL("upload-progress/" + *id),
                                   .rule = headers::kUploadProgress,
                                   .auth_token = auth_token});
  if (!resp || resp->status != 200) return std::nullopt;
  return parseDocumentUploadResponse(resp->body);
}

// Checks the arguments and the file before the first request, so bad input creates nothing on the
// platform. Then it creates the upload, sends the file one chunk after another and succeeds only
// once a media id is known. on_progress may be empty; it is called from within this call, after
// accepted chunks.
Result<DocumentUploadResult> VantyrClient::UploadDocument(const Context& ctx, const std::string& file_path,
                                                          std::string_view title_uuid, std::string_view auth_token,
                                                          std::string_view app_id,
                                                          const UploadProgressFn& on_progress) const {
  if (auto err = ctx.Err()) return Fail(*err);
  if (str::TrimSpace(title_uuid).empty()) return Fail(Error::Invalid("title UUID is required for document upload"));
  if (str::TrimSpace(auth_token).empty()) {
    return Fail(Error::Invalid("authentication required for document upload"));
  }

  // O_CLOEXEC keeps a program started during the upload from inheriting the descriptor.
  int fd = ::open(file_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return FailWrap("failed to open document", Error::FromErrno(errno, "open", file_path));
  FdCloser closer{fd};
  struct stat st{};
  // Asking the open descriptor rather than the path ties the size to the file actually read, even
  // if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return FailWrap("failed to stat document", Error::FromErrno(errno, "stat", file_path));
  if (S_ISDIR(st.st_mode)) return Fail(Error::Invalid("document path is a directory"));
  const int64_t size = static_cast<int64_t>(st.st_size);
  // The upload loop needs at least one byte to run at all, and the progress figure divides by
  // size.
  if (size < 1) return Fail(Error::Invalid("document file is empty"));

  // Only the last path element is sent, so local directory names stay out of the metadata.
  const std::string name = std::filesystem::path(file_path).filename().string();
  const std::map<std::string, std::string> metadata{{"resource", "titles"},
                                                    {"filename", name},
                                                    {"filetype", DocumentMIMEType(name)},
                                                    {"reference_id", std::string(title_uuid)},
                                                    {"field", documentFieldForFilename(name)}};

  // Creation: no body, so curl sends "Content-Length: 0" and no form type.
  auto created = Send(PlatformRequest{.method = "POST",
                                      .url = apiURL("media-uploads/" + Segment(title_uuid) + "/titles"),
                                      .rule = headers::kTUS,
                                      .auth_token = auth_token,
                                      .app_id = app_id,
                                      .extra_headers = {{"Tus-Resumable", std::string(kTUSVersion)},
                                                        {"Upload-Length", std::to_string(size)},
                                                        {"Upload-Metadata", encodeTUSMetadata(metadata)}},
                                      .ctx = ctx,
                                      .timeout = kTUSRequestTimeout});
  if (!created) {
    if (IsBuildError(created.error())) return FailWrap("failed to create TUS request", created.error());
    return FailWrap("TUS create failed", created.error());
  }
  if (created->status != 200 && created->status != 201) {
    return Fail(fmt::format("TUS create failed with status {}: {}", created->status, created->body));
  }
  // Trimmed before the test, so a header of blanks counts as missing too.
  const std::string location = str::TrimSpace(created->Header("Location"));
  if (location.empty()) return Fail("TUS create response missing Location header");

  const std::string upload_url = resolveURL(baseURL(), location);
  // The PATCHes carry the operator's token: they go to the platform only.
  if (!SameOrigin(upload_url)) {
    auto o = net::OriginOf(upload_url);
    std::string where = o ? fmt::format("{}://{}:{}", o->scheme, o->host, o->port) : std::string("an invalid URL");
    return Fail(Error::Invalid(
        fmt::format("TUS create response Location points to {}, not the platform's origin; upload stopped", where)));
  }

  // One buffer for the whole upload, refilled for every chunk.
  std::vector<char> buffer(static_cast<size_t>(std::min<int64_t>(kTUSChunkSize, size)));
  int64_t offset = 0;
  while (offset < size) {
    if (auto err = ctx.Err()) return Fail(*err);
    // The last chunk is cut to what remains. As the buffer holds the smaller of chunk size and
    // file size, want never exceeds it.
    const int64_t want = std::min<int64_t>(kTUSChunkSize, size - offset);
    auto got = ReadAt(fd, std::span<char>(buffer.data(), static_cast<size_t>(want)), offset);
    if (!got) return FailWrap(fmt::format("failed reading document at offset {}", offset), got.error());
    const size_t n = *got;
    // The file has become shorter than the size announced at creation. There is nothing left to
    // send, so the loop ends and the call fails below.
    if (n == 0) break;

    // Counts anew for each chunk, so the reader starts at the front of the refilled buffer. The
    // reader holds buffer and sent by reference and returns 0 once all n bytes are handed out.
    size_t sent = 0;
    net::BodyReader reader = [&buffer, &sent, n](std::span<char> out) -> Result<size_t> {
      size_t k = std::min(out.size(), n - sent);
      std::memcpy(out.data(), buffer.data() + sent, k);
      sent += k;
      return k;
    };
    // The body length is n, the bytes really read, and Upload-Offset names the place in the file
    // where they belong.
    auto resp = Send(PlatformRequest{.method = "PATCH",
                                     .url = upload_url,
                                     .rule = headers::kTUS,
                                     .auth_token = auth_token,
                                     .app_id = app_id,
                                     .body_reader = reader,
                                     .body_length = static_cast<int64_t>(n),
                                     .content_type = "application/offset+octet-stream",
                                     .extra_headers = {{"Tus-Resumable", std::string(kTUSVersion)},
                                                       {"Upload-Offset", std::to_string(offset)}},
                                     .ctx = ctx,
                                     .timeout = kTUSRequestTimeout});
    if (!resp) {
      if (IsBuildError(resp.error())) return FailWrap("failed to create TUS patch request", resp.error());
      return FailWrap(fmt::format("TUS patch failed at offset {}", offset), resp.error());
    }
    // 204 is the protocol's usual answer to a PATCH; 200 and 201 are accepted as well.
    if (resp->status != 200 && resp->status != 201 && resp->status != 204) {
      return Fail(fmt::format("TUS patch failed with status {} at offset {}: {}", resp->status, offset, resp->body));
    }

    // Without a readable Upload-Offset the whole chunk counts as taken. If 100 bytes went out from
    // offset 0 and the header says 60, next becomes 60 and the next round reads again from byte
    // 60.
    int64_t next = offset + static_cast<int64_t>(n);
    if (std::string header = resp->Header("Upload-Offset"); !header.empty()) {
      long long reported = 0;
      if (str::ParseInt(header, reported)) {
        // The platform's count wins, but it must move past where this chunk
        // started: otherwise the same bytes would go out forever.
        if (reported < 0) {
          return Fail(fmt::format("TUS patch at offset {} answered an invalid Upload-Offset {}", offset, reported));
        }
        if (reported <= offset) {
          return Fail(fmt::format("TUS patch at offset {} was not accepted: Upload-Offset {} does not advance the upload",
                                  offset, reported));
        }
        next = reported;
      }
    }
    offset = next;
    if (on_progress) {
      // A platform that claims more than the file holds is done, not past 100%.
      on_progress(static_cast<double>(std::min(offset, size)) / static_cast<double>(size) * 100);
    }
    // Only the answer to the last PATCH is searched for the media id.
    if (offset < size) continue;

    DocumentUploadResult result = parseDocumentUploadResponse(resp->body);
    if (result.MediaID.empty()) {
      if (auto progress = fetchUploadProgress(upload_url, auth_token); progress && !progress->MediaID.empty()) {
        // Replaces the whole result, so a url from the PATCH answer gives way to whatever the
        // look-up returned.
        result = *progress;
      }
    }
    if (result.MediaID.empty()) break;
    // The last chunk has already reported 100, so a callback must accept that value twice.
    if (on_progress) on_progress(100);
    log()->info("Document upload completed: media_id={} url={}", result.MediaID, result.URL);
    return result;
  }
  // Reached when the file ran out early or when neither the last answer nor the look-up gave a
  // media id.
  return Fail("document upload finished but media_id was not returned; ensure Vantyr API processed the file");
}

}  // namespace tidemill::vantyr
