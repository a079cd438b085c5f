// Error is the value every fallible operation of the service returns in place
// of an exception: a message, a kind that callers can ask about, an optional
// operating-system error number and an optional wrapped cause. Wrapping builds
// a chained text, each layer's context before its cause's ("failed to read
// metadata: open x: no such file")
// while keeping the cause inspectable. Errors are immutable values; copying is
// cheap (the cause is shared) and they are safe to pass between threads.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tidemill {

class Error {
 public:
  enum class Kind {
    kOther,
    kNotFound,
    kCancelled,
    kTimeout,
    kUnavailable,
    kInvalid,
    kIO,
    // Nothing at all to read where a value was expected (an empty body).
    kEmpty,
    // The caller has to sign in first.
    kUnauthenticated,
    // The service's set-up lacks something only its operator can provide
    // (storage not configured).
    kUnconfigured,
    // A peer the service called (the platform, object storage) failed.
    kUpstream,
    // The service itself failed, whatever the kind of the cause.
    kInternal,
  };

  // Base of typed payloads (see WithPayload).
  struct Payload {
    virtual ~Payload() = default;
  };

  Error() = default;
  explicit Error(std::string message, Kind kind = Kind::kOther, int sys_errno = 0)
      : message_(std::move(message)), kind_(kind), errno_(sys_errno) {}

  static Error NotFound(std::string message) { return Error(std::move(message), Kind::kNotFound); }
  static Error Cancelled(std::string message = "cancelled") {
    return Error(std::move(message), Kind::kCancelled);
  }
  static Error Timeout(std::string message = "timed out") {
    return Error(std::move(message), Kind::kTimeout);
  }
  static Error Unavailable(std::string message) { return Error(std::move(message), Kind::kUnavailable); }
  static Error Invalid(std::string message) { return Error(std::move(message), Kind::kInvalid); }
  static Error Unauthenticated(std::string message) { return Error(std::move(message), Kind::kUnauthenticated); }
  // An operating-system failure: "<op> <path>: <strerror>" (the system's
  // text with its first letter in lower case, as it reads mid-sentence).
  static Error FromErrno(int sys_errno, std::string_view op, std::string_view path);
  static Error FromErrno(int sys_errno, std::string_view what);

  // Wrap returns an error whose text is prefix + ": " + cause's text and whose
  // cause is `cause`. The kind is inherited so questions still answer.
  static Error Wrap(std::string_view prefix, const Error& cause);
  // Wraps with a custom full text; the cause is kept for inspection.
  static Error WrapText(std::string text, const Error& cause);
  // The same text as this error, of `kind`; this error stays its cause, so
  // Is, FindErrno and FindPayload still see what it was. For a layer that
  // says what a failure of the layer below means to its own callers.
  Error As(Kind kind) const;

  const std::string& message() const { return message_; }
  // The full text, every wrapped cause included.
  const std::string& what() const { return message_; }
  Kind kind() const { return kind_; }
  int sys_errno() const { return errno_; }
  const Error* cause() const { return cause_.get(); }

  // Is asks whether this error or any error it wraps is of the kind.
  bool Is(Kind kind) const;
  bool IsNotFound() const { return Is(Kind::kNotFound); }
  bool IsCancelled() const { return Is(Kind::kCancelled); }
  bool IsTimeout() const { return Is(Kind::kTimeout); }
  bool IsUnavailable() const { return Is(Kind::kUnavailable); }
  // The first errno found along the chain, 0 when none.
  int FindErrno() const;
  // Whether the first errno along the chain says the machine's own
  // resources failed: no space or quota left, an I/O error, a read-only
  // file system, a file too large, no file handles or memory left.
  bool IsOutOfResources() const;

  // Attaches an arbitrary typed payload (for example a path) to the error.
  // For errors that carry data beyond their text and kind, which callers
  // ask for by type (FindPayload).
  template <class T>
  Error WithPayload(std::shared_ptr<const T> payload) const {
    Error e = *this;
    e.payload_ = std::move(payload);
    return e;
  }
  // Returns the first payload of type T along the chain, or nullptr.
  template <class T>
  const T* FindPayload() const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (auto p = std::dynamic_pointer_cast<const T>(e->payload_)) return p.get();
    }
    return nullptr;
  }

 private:
  std::string message_;
  Kind kind_ = Kind::kOther;
  int errno_ = 0;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const Payload> payload_;
};

// Result is std::expected<T, Error> that must not be dropped: an ignored
// failure is the commonest way an error turns into a silent success.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}
};
using Status = Result<void>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
// Fail with a wrapped cause: Failf("failed to read %s", path)(cause) style is
// awkward in C++, so the common case gets its own helper.
inline std::unexpected<Error> FailWrap(std::string_view prefix, const Error& cause) {
  return std::unexpected<Error>(Error::Wrap(prefix, cause));
}
inline Status Ok() { return {}; }

}  // namespace tidemill

template <>
struct fmt::formatter<tidemill::Error> : fmt::formatter<std::string_view> {
  auto format(const tidemill::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.what(), ctx);
  }
};
