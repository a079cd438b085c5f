// JobId is a job's id once it is known to be a canonical version-4-style
// UUID text (36 characters, lower-case hex, dashes at 8, 13, 18 and 23). Job
// ids name folders on disk and segments of object keys, so the text is
// checked once where it enters (a route, a request, a folder name) and the
// typed value is carried from there; nothing past the edge checks it again.
//
// Thread-safety: an immutable value; copies may be used from any thread.
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tidemill::models {

class JobId {
 public:
  // The id of `text`, or nothing when it is not a canonical UUID.
  static std::optional<JobId> Parse(std::string_view text);

  const std::string& str() const { return text_; }
  operator std::string_view() const { return text_; }  // NOLINT: ids read as text everywhere

  friend bool operator==(const JobId&, const JobId&) = default;
  friend bool operator==(const JobId& a, std::string_view b) { return a.text_ == b; }
  friend std::strong_ordering operator<=>(const JobId&, const JobId&) = default;

 private:
  explicit JobId(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// Orders ids and texts alike, so a table keyed by JobId answers look-ups by
// text (an id from a route that was never parsed simply is not found).
struct JobIdLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a < b; }
};

}  // namespace tidemill::models

template <>
struct fmt::formatter<tidemill::models::JobId> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const tidemill::models::JobId& id, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(std::string_view(id.str()), ctx);
  }
};
