// The href functions of the EPUB toolkit: how a reference written inside a
// package (a manifest href, a link in a document) is normalised, resolved
// against the folder of the file that holds it into an archive path, and
// matched against other references. Matching is deliberately forgiving (path
// suffix or bare file name), as books in the wild link loosely. Pure
// functions of text; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace tidemill::epub {

// True when `s` is not empty and starts and ends with an ASCII byte that is
// neither a space nor a control: str::TrimSpace leaves it as it is.
bool untrimmable(std::string_view s);

// Trimmed, percent-decoded by URL path rules (the text as written when an
// escape is invalid), cut at the first "?", backslashes turned into "/", one
// leading "./" removed. A fragment before any "?" remains.
std::string normalizeHref(std::string_view href);
// normalizeHref up to its first "#".
std::string hrefPath(std::string_view href);
// The part of normalizeHref after its first "#"; empty when there is none.
std::string hrefFragment(std::string_view href);
// The archive path the href names from `base_dir`: a leading "/" starts at
// the archive root; ".." above the root stays as a leading "..". Empty for an
// empty path. The fragment is not part of it.
std::string resolveHref(std::string_view base_dir, std::string_view href);
// The last non-empty "/"-separated segment of hrefPath, or empty.
std::string fileName(std::string_view href);
// Both paths non-empty and equal, or one ends with "/" and the other, or
// their file names are equal. Case-sensitive.
bool hrefsMatch(std::string_view a, std::string_view b);
// hrefPath(a) non-empty and equal to hrefPath(b).
bool hrefsExact(std::string_view a, std::string_view b);

// The folder part of an archive path: everything before the last "/",
// cleaned; "." when there is no "/".
std::string zipDir(std::string_view path);

}  // namespace tidemill::epub
