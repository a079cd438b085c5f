/*
 * Turns a request into an answer whose body comes from a file on disk. ServeStatic maps the route
 * parameter to a name below a root and passes it to ServeFile, which opens the file, settles the
 * byte range and picks the content type from the extension. No file bytes are read at that point:
 * the answer gets a writer that reads them when the transport asks, and the open file itself. Both
 * share one AnswerFile, so the descriptor outlives the handler. Failed lookups end in the same 404
 * text as the router's own.
 */
#include "http/static_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <vector>

#include "base/strings.h"

namespace tidemill::http {

namespace {

void NotFound(RequestContext& c) { c.Data(404, "text/plain", std::string(kNotFoundBody)); }

// "/" + p cleaned lexically (empty and "." segments dropped, ".." removing
// the segment before it): the result begins with "/" and never climbs above
// it, whatever ".." segments p holds.
std::string CleanSlashPath(std::string_view p) {
  std::vector<std::string> out;
  for (const auto& seg : str::Split(p, "/")) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." with nothing left to remove is dropped, so "../../a/./b//c/../d" becomes "/a/b/d".
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(seg);
  }
  return "/" + str::Join(out, "/");
}

}  // namespace

std::string ContentTypeFor(std::string_view path) {
  static const std::map<std::string, std::string, std::less<>> kTypes = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/x-icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".m3u8", "application/vnd.apple.mpegurl"},
      {".map", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".mp4", "video/mp4"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".vtt", "text/vtt; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webmanifest", "application/manifest+json"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
  };
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  // The dot must come after the last slash, or a folder's dot would count: "v1.js/readme" has no
  // extension. Only the last dot matters, so "a.min.js" looks up ".js".
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    auto it = kTypes.find(str::ToLower(path.substr(dot)));
    if (it != kTypes.end()) return it->second;
  }
  return "application/octet-stream";
}

void ServeFile(RequestContext& c, const std::string& path) {
  auto file = std::make_shared<AnswerFile>();
  file->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file->fd < 0) return NotFound(c);
  struct stat st {};
  // Asks the open descriptor, not the path, so type and size belong to the very file that will be
  // read even if the path is replaced meanwhile.
  if (::fstat(file->fd, &st) != 0 || !S_ISREG(st.st_mode)) return NotFound(c);
  const int64_t size = st.st_size;

  // One byte range is served, clamped to the file; several get the whole
  // file. The transport parsed the Range header; one it could not read
  // (another unit, a malformed byte range) arrives as none.
  int status = 200;
  int64_t first = 0;
  int64_t last = size - 1;
  const auto& ranges = c.request().ranges;
  if (ranges.size() == 1) {
    auto [from, to] = ranges[0];
    bool ok = true;
    // With 1000 bytes, a `to` of 200 gives 800 to 999; a `to` of 5000 gives the whole file, as
    // `first` stops at 0.
    if (from < 0) {  // the last `to` bytes
      ok = to > 0 && size > 0;
      first = std::max<int64_t>(0, size - to);
      last = size - 1;
    } else {
      ok = from < size;
      first = from;
      // A negative `to` means up to the end. With 1000 bytes, 900 to 5000 becomes 900 to 999.
      last = (to < 0 || to >= size) ? size - 1 : to;
    }
    if (!ok || last < first) {
      c.SetHeader("Content-Range", "bytes */" + std::to_string(size));
      c.String(416, "invalid range: failed to overlap\n");
      return;
    }
    status = 206;
    c.SetHeader("Content-Range", fmt::format("bytes {}-{}/{}", first, last, size));
  }

  const std::string type = ContentTypeFor(path);
  const uint64_t length = static_cast<uint64_t>(last - first + 1);
  // Only a request without a single range gets here with an empty file, since both range branches
  // refuse size 0; the status is therefore 200.
  if (size == 0) {
    c.Data(status, type, "");
    return;
  }
  file->first = static_cast<uint64_t>(first);
  c.Content(status, type, length, [file, first](uint64_t offset, uint64_t length, StreamWriter& out) {
    std::vector<char> buf(64 * 1024);
    // The transport counts from the start of the answer's body, so the range's start is added to
    // get the file position.
    offset += static_cast<uint64_t>(first);
    while (length > 0) {
      // pread takes its position as an argument and leaves the descriptor's own offset alone, so
      // calls don't depend on each other.
      ssize_t n = ::pread(file->fd, buf.data(), std::min<uint64_t>(length, buf.size()), static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;  // the file shrank or failed: end the answer
      if (!out.Write(std::string_view(buf.data(), static_cast<size_t>(n)))) return false;
      offset += static_cast<uint64_t>(n);
      length -= static_cast<uint64_t>(n);
    }
    return true;
  });
  c.answer().file = file;
}

void ServeStatic(RequestContext& c, const std::string& root) {
  std::string rel = c.Param("filepath");
  // The system calls stop at a NUL, so the file opened would differ from the name whose extension
  // sets the content type.
  if (rel.find('\0') != std::string::npos) return NotFound(c);
  std::string full = root + CleanSlashPath(rel);
  struct stat st {};
  if (::stat(full.c_str(), &st) != 0) return NotFound(c);
  if (S_ISDIR(st.st_mode)) {
    // Only the root itself, cleaned to "/", ends in a slash here; "/docs/" was cleaned to "/docs"
    // and needs one.
    full += (full.back() == '/' ? "" : "/");
    full += "index.html";
    if (::stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return NotFound(c);
  }
  ServeFile(c, full);
}

}  // namespace tidemill::http
