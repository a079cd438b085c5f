/*
 * Builds errors from errno values or from other errors, and answers questions about the resulting
 * chain. Wrapping copies the cause behind a shared pointer, and the queries walk from the
 * outermost error inwards.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace tidemill {

namespace {

// Any errno without a case of its own counts as kIO, so EACCES does too.
Error::Kind KindForErrno(int e) {
  switch (e) {
    case ENOENT:
      return Error::Kind::kNotFound;
    case ETIMEDOUT:
      return Error::Kind::kTimeout;
    default:
      return Error::Kind::kIO;
  }
}

// The system's text for an errno, its first letter in lower case unless it
// starts an acronym: it always follows "op path: " mid-sentence ("no such file
// or directory").
std::string ErrnoText(int e) {
  std::string s = std::strerror(e);
  // The second letter decides: "No such file" becomes "no such file", while a text starting with
  // "RPC" stays as it is.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

}  // namespace

Error Error::FromErrno(int sys_errno, std::string_view op, std::string_view path) {
  return Error(fmt::format("{} {}: {}", op, path, ErrnoText(sys_errno)), KindForErrno(sys_errno), sys_errno);
}

Error Error::FromErrno(int sys_errno, std::string_view what) {
  // Avoids a text that starts with a bare ": ".
  if (what.empty()) return Error(ErrnoText(sys_errno), KindForErrno(sys_errno), sys_errno);
  return Error(fmt::format("{}: {}", what, ErrnoText(sys_errno)), KindForErrno(sys_errno), sys_errno);
}

Error Error::Wrap(std::string_view prefix, const Error& cause) {
  return WrapText(fmt::format("{}: {}", prefix, cause.what()), cause);
}

Error Error::WrapText(std::string text, const Error& cause) {
  // Only the kind is copied up; errno and payload stay on the cause, where FindErrno and
  // FindPayload reach them.
  Error e(std::move(text), cause.kind_);
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

Error Error::As(Kind kind) const {
  // A kNotFound error passed through As(kInternal) has kind() kInternal, yet Is answers true for
  // both kinds.
  Error e(message_, kind);
  e.cause_ = std::make_shared<const Error>(*this);
  return e;
}

bool Error::Is(Kind kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->kind_ == kind) return true;
  }
  return false;
}

int Error::FindErrno() const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    // Zero means that this layer has no errno, so the search goes on to its cause.
    if (e->errno_ != 0) return e->errno_;
  }
  return 0;
}

bool Error::IsOutOfResources() const {
  switch (FindErrno()) {
    case ENOSPC:
    case EDQUOT:
    case EIO:
    case EROFS:
    case EFBIG:
    case EMFILE:
    case ENFILE:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

}  // namespace tidemill
