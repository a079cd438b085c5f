// The files an operator drops into the drop folder or a project's input
// folder are taken only as plain files: a regular file named in the folder
// itself, never through a symbolic link, and never a link as the folder or
// its archive. A link there could carry any file the service can read into
// a project (and on to the platform), and the archive step would move files
// through a linked archive out of the folder. Functions without state,
// thread-safe; a name swapped for a link between a check and its use is
// refused again where the file is read.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tidemill::titles {

// Whether `path` itself (not a link's target) is a regular file.
bool IsPlainFile(const std::string& path);

// Whether `path` itself is a symbolic link.
bool IsSymlink(const std::string& path);

// Creates the folder with its parents unless it exists; a `what` folder
// that is a symbolic link is refused ("<what> folder is a symbolic link").
Status EnsurePlainFolder(const std::string& path, std::string_view what);

// The bytes of a plain file of at most `max_bytes`; a link, a folder or a
// device fails without being read.
Result<std::string> ReadPlainFile(const std::string& path, size_t max_bytes);

}  // namespace tidemill::titles
