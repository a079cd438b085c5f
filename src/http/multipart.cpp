/*
 * Reads a multipart body piece by piece, keeping field values in memory and writing file parts
 * straight to disk. MultipartParser is a state machine over a small buffer: Feed appends a slice
 * and runs Step until no state changes, and Step reports parts through the begin, data and end
 * callbacks. ReadMultipartForm supplies those callbacks, feeds the parser from the request body
 * and calls Finish to learn whether the closing boundary came. The MultipartForm it returns owns
 * the temporary files and deletes on destruction those that Commit has not moved into place.
 */
#include "http/multipart.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "base/files.h"
#include "base/strings.h"
#include "base/uuid.h"

namespace tidemill::http {

namespace {

// RFC 2046 allows 70; anything far longer is no boundary a client meant.
constexpr size_t kMaxBoundary = 200;

bool IsLWSP(char c) { return c == ' ' || c == '\t'; }

bool IsTokenChar(char c) {
  // Bytes above 0x7f are refused whether char is signed or not: they are negative in one case and
  // at least 0x80 in the other.
  if (c <= ' ' || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

// Parses a header value of the form `type; key=value; key="quoted"` into
// the lower-cased type and its parameters (keys lower-cased).
bool ParseParams(std::string_view value, std::string* type, std::map<std::string, std::string>* params) {
  size_t i = 0;
  auto skip_space = [&] {
    while (i < value.size() && IsLWSP(value[i])) ++i;
  };
  auto token = [&] {
    size_t start = i;
    while (i < value.size() && IsTokenChar(value[i])) ++i;
    return value.substr(start, i - start);
  };
  skip_space();
  size_t start = i;
  while (i < value.size() && value[i] != ';' && !IsLWSP(value[i])) ++i;
  *type = str::ToLower(value.substr(start, i - start));
  if (type->empty()) return false;
  // Each turn starts right after the type or a value, so the next thing must be the end or a ";".
  // A repeated key keeps its last value.
  while (true) {
    skip_space();
    if (i >= value.size()) return true;
    if (value[i] != ';') return false;
    ++i;
    skip_space();
    if (i >= value.size()) return true;  // a trailing ";" is tolerated
    std::string key = str::ToLower(token());
    if (key.empty()) return false;
    skip_space();
    if (i >= value.size() || value[i] != '=') return false;
    ++i;
    skip_space();
    std::string v;
    if (i < value.size() && value[i] == '"') {
      ++i;
      bool closed = false;
      while (i < value.size()) {
        char c = value[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        // A backslash makes the next character literal, so an escaped quote does not end the
        // value.
        if (c == '\\' && i < value.size()) c = value[i++];
        v.push_back(c);
      }
      if (!closed) return false;
    } else {
      v = std::string(token());
      // A bare value may not be empty, while a quoted one may: key="" is accepted and stored as
      // empty text.
      if (v.empty()) return false;
    }
    (*params)[key] = std::move(v);
  }
}

Error Malformed(std::string_view what) { return Error::Invalid(fmt::format("form data: {}", what)); }

}  // namespace

Result<std::string> MultipartBoundary(std::string_view content_type) {
  std::string type;
  std::map<std::string, std::string> params;
  if (!ParseParams(content_type, &type, &params) || !type.starts_with("multipart/")) {
    return Fail(Error::Invalid("request Content-Type isn't multipart/form-data"));
  }
  auto it = params.find("boundary");
  // The empty check covers boundary="", which ParseParams lets through and which would leave a
  // delimiter of just a line break and two dashes.
  if (it == params.end() || it->second.empty()) return Fail(Error::Invalid("no multipart boundary param in Content-Type"));
  if (it->second.size() > kMaxBoundary) return Fail(Malformed("boundary too long"));
  return it->second;
}

// ------------------------------------------------------------------ parser

MultipartParser::MultipartParser(std::string boundary, Callbacks callbacks, MultipartLimits limits)
    : delimiter_("\r\n--" + boundary), cb_(std::move(callbacks)), limits_(limits) {
  // The first boundary may open the body without a line break before it.
  buf_ = "\r\n";
}

// Makes the failure lasting: later calls to Feed and Finish return the stored error. Within the
// class this name hides tidemill::Fail, so code that should return an error without touching the
// state has to qualify the call.
Status MultipartParser::Fail(Error err) {
  state_ = State::kFailed;
  buf_.clear();
  buf_.shrink_to_fit();
  error_ = err;
  return tidemill::Fail(std::move(err));
}

Status MultipartParser::Feed(std::string_view input) {
  if (state_ == State::kFailed) return tidemill::Fail(*error_);
  // At least 1, since a slice of 0 would take nothing from the input and the loop would not end.
  const size_t slice = std::max<size_t>(limits_.slice_bytes, 1);
  while (!input.empty()) {
    if (state_ == State::kEpilogue) return Ok();  // what follows the form is ignored
    const size_t n = std::min(slice, input.size());
    buf_.append(input.substr(0, n));
    input.remove_prefix(n);
    // Measured right after the append, when the buffer is at its largest for this slice.
    peak_ = std::max(peak_, buf_.size());
    bool progressed = true;
    while (progressed) {
      progressed = false;
      // Step sets the flag when it has consumed bytes and entered another state, so one slice can
      // carry several short parts and the loop still ends.
      if (auto st = Step(&progressed); !st) return st;
    }
  }
  return Ok();
}

Status MultipartParser::Finish() const {
  if (state_ == State::kFailed) return tidemill::Fail(*error_);
  // The epilogue is entered on the "--" after a boundary, so a body cut off anywhere earlier is an
  // error here.
  if (state_ != State::kEpilogue) return tidemill::Fail(Malformed("the form ends early"));
  return Ok();
}

// Does the work of one state on what is buffered. Returning Ok with the flag unset means that more
// input is needed or the form is over. For the boundary "XY" the delimiter has 6 bytes, so up to 5
// bytes at the end of the buffer may be the start of one.
Status MultipartParser::Step(bool* progressed) {
  // What may be the start of a delimiter stays buffered until the next piece
  // tells.
  const size_t keep = delimiter_.size() - 1;
  switch (state_) {
    case State::kPreamble: {
      size_t pos = buf_.find(delimiter_);
      if (pos == std::string::npos) {
        if (buf_.size() > keep) buf_.erase(0, buf_.size() - keep);
        return Ok();
      }
      buf_.erase(0, pos + delimiter_.size());
      state_ = State::kAfterBoundary;
      *progressed = true;
      return Ok();
    }
    case State::kAfterBoundary: {
      // Two bytes are needed to tell the closing "--" from a line break.
      if (buf_.size() < 2) return Ok();
      if (buf_.starts_with("--")) {
        state_ = State::kEpilogue;
        buf_.clear();
        return Ok();
      }
      size_t i = 0;
      while (i < buf_.size() && IsLWSP(buf_[i])) ++i;
      // The line break is not complete yet, perhaps after blanks or a lone "\r". The size limit
      // keeps endless blanks from filling the buffer.
      if (i + 2 > buf_.size()) {
        if (buf_.size() > limits_.max_header_bytes) return Fail(Malformed("malformed boundary line"));
        return Ok();
      }
      if (buf_.compare(i, 2, "\r\n") != 0) return Fail(Malformed("malformed boundary line"));
      buf_.erase(0, i + 2);
      state_ = State::kHeaders;
      *progressed = true;
      return Ok();
    }
    case State::kHeaders: {
      if (buf_.size() < 2) return Ok();
      MultipartPart part;
      // An empty line straight after the boundary line means a part without headers, which the
      // search for "\r\n\r\n" would miss.
      if (buf_.starts_with("\r\n")) {
        buf_.erase(0, 2);
      } else {
        size_t end = buf_.find("\r\n\r\n");
        if (end == std::string::npos) {
          if (buf_.size() > limits_.max_header_bytes) return Fail(Malformed("part headers too large"));
          return Ok();
        }
        // The check above covers a block still arriving; this one covers a block that is too large
        // but came complete within the same slice.
        if (end > limits_.max_header_bytes) return Fail(Malformed("part headers too large"));
        if (auto st = ParseHeaders(std::string_view(buf_).substr(0, end), &part); !st) return Fail(st.error());
        buf_.erase(0, end + 4);
      }
      state_ = State::kBody;
      *progressed = true;
      if (cb_.begin) {
        if (auto st = cb_.begin(part); !st) return Fail(st.error());
      }
      return Ok();
    }
    case State::kBody: {
      size_t pos = buf_.find(delimiter_);
      if (pos == std::string::npos) {
        if (buf_.size() <= keep) return Ok();
        // Everything before the possible delimiter start can go out: with a 6-byte delimiter and
        // 100 buffered bytes, 95 are delivered and 5 stay.
        const size_t n = buf_.size() - keep;
        if (cb_.data) {
          if (auto st = cb_.data(std::string_view(buf_).substr(0, n)); !st) return Fail(st.error());
        }
        // The view given to the callback points into this buffer, so it must not be kept after the
        // callback returns.
        buf_.erase(0, n);
        return Ok();
      }
      // At position 0 nothing is left to deliver, so an empty part gets begin and end without
      // data.
      if (pos > 0 && cb_.data) {
        if (auto st = cb_.data(std::string_view(buf_).substr(0, pos)); !st) return Fail(st.error());
      }
      // The delimiter includes the line break before the boundary, so for "abc\r\n--XY" the
      // content is "abc".
      buf_.erase(0, pos + delimiter_.size());
      state_ = State::kAfterBoundary;
      *progressed = true;
      if (cb_.end) {
        if (auto st = cb_.end(); !st) return Fail(st.error());
      }
      return Ok();
    }
    case State::kEpilogue:
      buf_.clear();
      return Ok();
    case State::kFailed:
      return tidemill::Fail(*error_);
  }
  return Ok();
}

Status MultipartParser::ParseHeaders(std::string_view block, MultipartPart* part) const {
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& line : str::Split(block, "\r\n")) {
    // A first line that starts with a blank has no header to continue and goes on to the colon
    // check.
    if (!line.empty() && IsLWSP(line.front()) && !headers.empty()) {
      headers.back().second += " " + str::TrimSpace(line);  // folded continuation
      continue;
    }
    // The first colon separates name and value, so a value may contain more of them; an empty name
    // is refused.
    size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) return tidemill::Fail(Malformed("malformed part header"));
    headers.emplace_back(str::TrimSpace(std::string_view(line).substr(0, colon)),
                         str::TrimSpace(std::string_view(line).substr(colon + 1)));
  }
  for (const auto& [key, value] : headers) {
    if (str::EqualFold(key, "Content-Disposition")) {
      std::string type;
      std::map<std::string, std::string> params;
      if (!ParseParams(value, &type, &params)) return tidemill::Fail(Malformed("malformed Content-Disposition"));
      if (auto it = params.find("name"); it != params.end()) part->name = it->second;
      // Stays unset when the parameter is absent, which is how ReadMultipartForm tells a field
      // from a file. An empty filename="" still makes the part a file.
      if (auto it = params.find("filename"); it != params.end()) part->filename = it->second;
    } else if (str::EqualFold(key, "Content-Type")) {
      part->content_type = value;
    }
  }
  // Moved last because the loop above still reads the list.
  part->headers = std::move(headers);
  return Ok();
}

// -------------------------------------------------------------------- form

MultipartForm::~MultipartForm() {
  // Also cleans up when ReadMultipartForm gives up midway, as the form then goes out of scope with
  // its files uncommitted.
  for (const auto& f : files) {
    if (!f.committed) (void)::unlink(f.path.c_str());  // best effort: nothing else to do on the way out
  }
}

std::string MultipartForm::Value(std::string_view field) const {
  auto it = values.find(field);
  return it == values.end() || it->second.empty() ? std::string() : it->second.front();
}

const FormFile* MultipartForm::File(std::string_view field) const {
  for (const auto& f : files) {
    // The first match wins. The pointer refers into `files` and is valid until that vector
    // changes.
    if (f.field == field) return &f;
  }
  return nullptr;
}

Status MultipartForm::Commit(const FormFile& file, const std::string& path) {
  for (auto& f : files) {
    // Matches by address, not by name, so the caller must pass an element of `files`, such as File
    // returns; a copy is refused.
    if (&f != &file) continue;
    // rename replaces an existing target and does not work across file systems. On failure path
    // and flag stay as they were, so the destructor still removes the temporary file.
    if (::rename(f.path.c_str(), path.c_str()) != 0) return Fail(Error::FromErrno(errno, "rename", path));
    f.path = path;
    f.committed = true;
    return Ok();
  }
  return Fail(Error::Invalid("form data: file is not part of this form"));
}

namespace {

// The part being read and where its bytes go.
struct CurrentPart {
  enum class Kind { kNone, kField, kFile, kSkip };
  Kind kind = Kind::kNone;
  std::string field;
  std::string value;
  int fd = -1;
  // An index and not a pointer, since `files` may move its elements as it grows.
  size_t file_index = 0;

  void CloseQuietly() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// The payload marks the error as one of the disk, apart from errors about the form itself.
Error DiskError(int sys_errno, std::string_view op, const std::string& path) {
  return Error::FromErrno(sys_errno, op, path).WithPayload(std::make_shared<const FormDiskError>());
}

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(DiskError(errno, "write", path));
    }
    // write may take fewer bytes than asked, so the rest goes round again.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

}  // namespace

Result<std::unique_ptr<MultipartForm>> ReadMultipartForm(RequestContext& c, const FormOptions& options) {
  auto boundary = MultipartBoundary(c.Header("Content-Type"));
  if (!boundary) return Fail(boundary.error());
  auto form = std::make_unique<MultipartForm>();
  CurrentPart cur;
  size_t field_bytes = 0;
  size_t parts = 0;

  MultipartParser::Callbacks cb;
  cb.begin = [&](const MultipartPart& part) -> Status {
    // Names stay in memory with the form as values do: they count alike.
    if (++parts > options.max_parts) return Fail(Error::Invalid("form data: too many parts"));
    // One running total over the whole form: the names of all parts, file names and field values
    // count towards it, file contents do not.
    field_bytes += part.name.size() + (part.filename ? part.filename->size() : 0);
    if (field_bytes > options.max_field_bytes) return Fail(Error::Invalid("form data: field values too large"));
    cur = CurrentPart{};
    cur.field = part.name;
    if (!part.filename) {
      cur.kind = CurrentPart::Kind::kField;
      return Ok();
    }
    std::optional<std::string> folder;
    if (options.file_folder) {
      auto where = options.file_folder(part);
      if (!where) return Fail(where.error());
      folder = std::move(*where);
    }
    // No folder, or no file_folder callback at all, means the part is read past and nothing is
    // stored.
    if (!folder) {
      cur.kind = CurrentPart::Kind::kSkip;
      return Ok();
    }
    const std::string path = (std::filesystem::path(*folder) / files::UploadTempName()).string();
    // O_EXCL makes the open fail if the name already exists, so an upload cannot overwrite another
    // file.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return Fail(DiskError(errno, "open", path));
    cur.kind = CurrentPart::Kind::kFile;
    cur.fd = fd;
    cur.file_index = form->files.size();
    // Recorded after the open has succeeded, so the form's destructor removes files created here
    // and not one that was already there.
    form->files.push_back(
        FormFile{.field = part.name, .filename = *part.filename, .content_type = part.content_type, .path = path});
    return Ok();
  };
  cb.data = [&](std::string_view data) -> Status {
    switch (cur.kind) {
      case CurrentPart::Kind::kField:
        field_bytes += data.size();
        // Checked before the append, so values in memory stay within the limit even when a single
        // field is huge.
        if (field_bytes > options.max_field_bytes) return Fail(Error::Invalid("form data: field values too large"));
        cur.value.append(data);
        return Ok();
      case CurrentPart::Kind::kFile: {
        FormFile& f = form->files[cur.file_index];
        if (auto st = WriteAll(cur.fd, data, f.path); !st) return st;
        f.size += data.size();
        return Ok();
      }
      default:
        return Ok();
    }
  };
  cb.end = [&]() -> Status {
    if (cur.kind == CurrentPart::Kind::kField) {
      // Repeated fields keep their values in order of arrival; Value returns the first.
      form->values[cur.field].push_back(std::move(cur.value));
    } else if (cur.kind == CurrentPart::Kind::kFile) {
      const std::string& path = form->files[cur.file_index].path;
      // Whole on disk before anyone can see it under its final name.
      if (::fsync(cur.fd) != 0) {
        // Saved first because close may change errno.
        int e = errno;
        cur.CloseQuietly();
        return Fail(DiskError(e, "sync", path));
      }
      int fd = cur.fd;
      // Cleared before the close, so that after a failed close CloseQuietly does not close the
      // same number again.
      cur.fd = -1;
      if (::close(fd) != 0) return Fail(DiskError(errno, "close", path));
    }
    cur = CurrentPart{};
    return Ok();
  };

  MultipartParser parser(*boundary, std::move(cb), options.limits);
  Status parsed = Ok();
  Status read = c.ReadBody([&](const char* data, size_t len) {
    // After a fault the parser is not fed again and the reader is told false.
    if (!parsed) return false;
    parsed = parser.Feed(std::string_view(data, len));
    return static_cast<bool>(parsed);
  });
  // A part cut off by an error or an early end has not run its end callback, so its file is still
  // open here. Otherwise this does nothing.
  cur.CloseQuietly();
  // The parser's error comes first: when both are set, it tells why reading stopped.
  if (!parsed) return Fail(parsed.error());
  if (!read) return Fail(read.error());
  if (auto st = parser.Finish(); !st) return Fail(st.error());
  return form;
}


}  // namespace tidemill::http
