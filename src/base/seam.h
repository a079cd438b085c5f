// Points inside file operations where a test may change the disk between a
// check and the act that follows it, as a racing process could: a name
// swapped for a link after a look at it and before its move. The service
// sets none, and reaching a point nothing is set for costs one atomic load.
// Thread-safe; what is set runs on the thread that reaches its point.
#pragma once

#include <functional>
#include <string>

namespace tidemill::seam {

enum class Point {
  // A file is about to be moved or copied away from `path` (track sources,
  // archived input files).
  kSourceTaken,
  // The input folder at `path` was checked and is about to be opened for
  // its README.
  kReadmeFolder,
};

// Sets what runs at `point` (an empty function clears it).
void Set(Point point, std::function<void(const std::string& path)> act);
// Runs what is set at `point`, if anything.
void Reach(Point point, const std::string& path);

// Sets `point` for the life of the object and clears it after.
class Scoped {
 public:
  Scoped(Point point, std::function<void(const std::string& path)> act) : point_(point) {
    Set(point_, std::move(act));
  }
  ~Scoped() { Set(point_, nullptr); }
  Scoped(const Scoped&) = delete;
  Scoped& operator=(const Scoped&) = delete;

 private:
  Point point_;
};

}  // namespace tidemill::seam
