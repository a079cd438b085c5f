#include "titles/media.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/files.h"
#include "base/strings.h"
#include "titles/rules.h"

namespace tidemill::titles {

const std::map<std::string, std::string, std::less<>> mediaExtensions = {
    {".mp4", "video"},  {".mov", "video"},  {".mkv", "video"},  {".webm", "video"},
    {".m4v", "video"},  {".avi", "video"},  {".mp3", "audio"},  {".wav", "audio"},
    {".flac", "audio"}, {".aac", "audio"},  {".m4a", "audio"},  {".ogg", "audio"},
    {".epub", "document"}, {".pdf", "document"},
};

const std::set<std::string, std::less<>> imageExtensions = {".jpg", ".jpeg", ".png", ".webp", ".gif"};

std::string PathExt(std::string_view path) {
  for (size_t i = path.size(); i > 0; --i) {
    const char c = path[i - 1];
    if (c == '/') break;
    if (c == '.') return std::string(path.substr(i - 1));
  }
  return "";
}

std::string detectMediaType(std::string_view path) {
  const std::string ext = str::ToLower(PathExt(path));
  for (std::string_view a : {".mp3", ".wav", ".flac", ".aac", ".m4a", ".ogg"}) {
    if (ext == a) return "audio";
  }
  if (ext == ".pdf" || ext == ".epub") return "document";
  return "video";
}

bool IsDocumentMediaType(std::string_view value) {
  const std::string v = str::ToLowerUnicode(str::TrimSpace(value));
  return v == "ebook" || str::Contains(v, "document") || str::Contains(v, "epub") || str::Contains(v, "pdf");
}

std::string NormalizeMediaType(std::string_view value) {
  const std::string v = str::ToLowerUnicode(str::TrimSpace(value));
  if (str::Contains(v, "audio")) return "audio";
  if (IsDocumentMediaType(v)) return "document";
  return "video";
}

std::string DocumentFormatFromPath(std::string_view path) {
  const std::string ext = str::ToLowerUnicode(PathExt(path));
  if (ext == ".pdf") return "pdf";
  if (ext == ".epub") return "epub3";
  return "";
}

CoverServing CoverServingFor(std::string_view path) {
  const std::string ext = str::ToLowerUnicode(PathExt(path));
  if (ext == ".jpg" || ext == ".jpeg") return {"image/jpeg", false};
  if (imageExtensions.contains(ext)) return {"image/" + ext.substr(1), false};
  return {"application/octet-stream", true};
}

Status copyFile(const std::string& source, const std::string& destination) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Fail(Error::FromErrno(errno, "open", source));
  const int out = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    const int e = errno;
    ::close(in);
    return Fail(Error::FromErrno(e, "open", destination));
  }
  auto failed = [&](int e, const char* op, const std::string& path) {
    ::close(in);
    ::close(out);
    ::unlink(destination.c_str());
    return Fail(Error::FromErrno(e, op, path));
  };
  char buf[1 << 16];
  while (true) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(errno, "read", source);
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      const ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return failed(errno, "write", destination);
      }
      off += w;
    }
  }
  ::close(in);
  // A write may report its failure only at the close.
  if (::close(out) != 0) {
    const int e = errno;
    ::unlink(destination.c_str());
    return Fail(Error::FromErrno(e, "close", destination));
  }
  return Ok();
}

Status moveFile(const std::string& source, const std::string& destination) {
  if (::rename(source.c_str(), destination.c_str()) == 0) return Ok();
  if (auto st = copyFile(source, destination); !st) return st;
  if (::unlink(source.c_str()) != 0) return Fail(Error::FromErrno(errno, "remove", source));
  return Ok();
}

Status placeSourceFile(const std::string& source, const std::string& destination) {
  const auto slash = destination.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto st = files::MkdirAll(destination.substr(0, slash)); !st) return st;
  }
  return moveFile(source, destination);
}

}  // namespace tidemill::titles
