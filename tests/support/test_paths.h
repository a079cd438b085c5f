// Helpers shared by the test executables: temporary folders that clean up
// after themselves and the path of the source tree.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tidemill::testing {

// A fresh folder under the system temp folder, removed with its contents when
// the object goes away.
class TempDir {
 public:
  TempDir();
  // The folder under `parent` instead (a RAM file system for tests that
  // write much and check only the files' names and contents).
  explicit TempDir(const std::filesystem::path& parent);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The repository's top folder (TIDEMILL_SOURCE_DIR, else the working folder).
std::filesystem::path SourceDir();

// Writes a whole file, creating its parent folders.
void WriteFile(const std::filesystem::path& path, const std::string& data);
std::string ReadFile(const std::filesystem::path& path);
// The names of the entries of a folder, sorted; none when it cannot be read.
std::vector<std::string> EntryNames(const std::filesystem::path& dir);

}  // namespace tidemill::testing
