/*
 * Gives a test a folder under a fresh UUID name, so that parallel runs don't meet, and plain
 * helpers to write, read and list files.
 */
#include "support/test_paths.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/uuid.h"

namespace tidemill::testing {

TempDir::TempDir() : TempDir(std::filesystem::temp_directory_path()) {}

TempDir::TempDir(const std::filesystem::path& parent) {
  path_ = parent / ("tidemill-test-" + NewUUID());
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form keeps the destructor from throwing; a folder that can't be removed is left
  // behind.
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path SourceDir() {
  // A variable set to nothing counts as unset.
  if (const char* d = std::getenv("TIDEMILL_SOURCE_DIR"); d && *d) return d;
  return std::filesystem::current_path();
}

void WriteFile(const std::filesystem::path& path, const std::string& data) {
  // A bare file name has an empty parent, which create_directories would refuse.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot write " + path.string());
  f << data;
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  // A file that can't be opened reads as "", just like an empty one.
  ss << f.rdbuf();
  return ss.str();
}

std::vector<std::string> EntryNames(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace tidemill::testing
