// Patterns of the EPUB toolkit run over raw archive bytes, which need not be
// valid UTF-8: RE2 in UTF-8 mode stops matching at the first invalid byte
// (where [^<]* should go on), so every pattern is compiled for single bytes.
// Their literal text is ASCII, so (?i) still folds exactly the letters it
// should. Compiled RE2 objects are immutable and safe to share between
// threads; build each once (a function-local static).
#pragma once

#include <re2/re2.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tidemill::epub {

inline RE2::Options BytePatternOptions() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

// A byte that \w matches (and that \b tells from the others).
inline bool IsWordByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The whole match and every capture group as views into the text; a group
// that did not take part has a null data pointer.
using Match = std::vector<std::string_view>;

// Calls fn(match) for every non-overlapping match of `re` in `text`, left to
// right (an empty match moves on by one byte), until fn returns false when it
// returns bool.
template <class Fn>
void forEachMatch(const RE2& re, std::string_view text, Fn&& fn) {
  const int n = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> sub(static_cast<size_t>(n));
  const re2::StringPiece input(text.data(), text.size());
  size_t pos = 0;
  Match m(static_cast<size_t>(n));
  while (pos <= text.size()) {
    if (!re.Match(input, pos, text.size(), RE2::UNANCHORED, sub.data(), n)) return;
    for (size_t i = 0; i < sub.size(); ++i) m[i] = std::string_view(sub[i].data(), sub[i].size());
    const size_t end = static_cast<size_t>(sub[0].data() - text.data()) + sub[0].size();
    pos = sub[0].empty() ? end + 1 : end;
    if constexpr (std::is_same_v<std::invoke_result_t<Fn&, const Match&>, bool>) {
      if (!fn(static_cast<const Match&>(m))) return;
    } else {
      fn(static_cast<const Match&>(m));
    }
  }
}

// The first match, or none.
inline std::optional<Match> firstMatch(const RE2& re, std::string_view text) {
  std::optional<Match> found;
  forEachMatch(re, text, [&](const Match& m) {
    found = m;
    return false;
  });
  return found;
}

}  // namespace tidemill::epub
