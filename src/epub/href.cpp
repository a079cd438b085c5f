/*
 * Turns a reference as written in a package into a comparable path. Normalising comes first: the
 * path and fragment functions cut its result at "#", and resolving, file names and matching build
 * on the path. The functions share no state, and each takes raw text and normalises it itself.
 */
#include "epub/href.h"

#include <optional>

#include "base/filepath.h"
#include "base/strings.h"

namespace tidemill::epub {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// URL path unescaping: "%XX" only; "+" stays a plus sign. None when an escape
// is malformed.
std::optional<std::string> PathUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must lie inside the text: "a%4" has i + 2 == 3, its size, and is refused.
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = HexValue(s[i + 1]);
    const int lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    // Steps over the two digits, so a decoded "%" is not decoded again: "%2541" gives "%41".
    i += 2;
  }
  return out;
}

// Whether normalizeHref leaves `href` as it is: no space to trim at either
// end (a byte below 0x80 that is no space), nothing to decode, cut or turn,
// and no leading "./". Most references are such, and a package names
// thousands of them.
bool AlreadyNormal(std::string_view href) {
  return untrimmable(href) && href.find_first_of("%?\\") == std::string_view::npos && !href.starts_with("./");
}

}  // namespace

bool untrimmable(std::string_view s) {
  // Bytes from 0x80 up fail whether char is signed or not; they only send the caller down the
  // slower path.
  auto plain = [](char c) { return c > ' ' && static_cast<unsigned char>(c) < 0x7F; };
  return !s.empty() && plain(s.front()) && plain(s.back());
}

std::string normalizeHref(std::string_view href) {
  if (AlreadyNormal(href)) return std::string(href);
  std::string s = str::TrimSpace(href);
  if (s.empty()) return s;
  // One bad escape keeps the whole text undecoded: "100%.html" stays as it is.
  if (auto decoded = PathUnescape(s)) s = std::move(*decoded);
  if (auto q = s.find('?'); q != std::string::npos) s.resize(q);
  // Runs after decoding, so "a%5Cb" also ends as "a/b".
  for (char& c : s)
    if (c == '\\') c = '/';
  if (s.starts_with("./")) s.erase(0, 2);
  return s;
}

std::string hrefPath(std::string_view href) {
  std::string s = normalizeHref(href);
  if (auto h = s.find('#'); h != std::string::npos) s.resize(h);
  return s;
}

std::string hrefFragment(std::string_view href) {
  std::string s = normalizeHref(href);
  auto h = s.find('#');
  if (h == std::string::npos) return "";
  return s.substr(h + 1);
}

std::string resolveHref(std::string_view base_dir, std::string_view href) {
  std::string p = hrefPath(href);
  if (p.empty()) return p;
  if (p.starts_with('/')) return filepath::Clean(std::string_view(p).substr(1));
  return filepath::Join(base_dir, p);
}

std::string fileName(std::string_view href) {
  const std::string p = hrefPath(href);
  size_t end = p.size();
  while (end > 0 && p[end - 1] == '/') --end;
  if (end == 0) return "";
  // For "a/b/", end is 3 and the search from index 2 finds the slash at 1, giving "b".
  const size_t slash = p.rfind('/', end - 1);
  const size_t start = slash == std::string::npos ? 0 : slash + 1;
  return p.substr(start, end - start);
}

bool hrefsMatch(std::string_view a, std::string_view b) {
  const std::string pa = hrefPath(a);
  const std::string pb = hrefPath(b);
  if (pa.empty() || pb.empty()) return false;
  if (pa == pb) return true;
  // The added "/" makes a suffix match start at a whole segment: "text/ch1.xhtml" ends with
  // "/ch1.xhtml", "text/xch1.xhtml" does not.
  if (pa.ends_with("/" + pb) || pb.ends_with("/" + pa)) return true;
  return fileName(a) == fileName(b);
}

bool hrefsExact(std::string_view a, std::string_view b) {
  const std::string pa = hrefPath(a);
  // Checking one side is enough, as equality carries it to the other.
  return !pa.empty() && pa == hrefPath(b);
}

std::string zipDir(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return filepath::Clean(path.substr(0, slash + 1));
}

}  // namespace tidemill::epub
