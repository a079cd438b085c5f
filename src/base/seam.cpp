#include "base/seam.h"

#include <atomic>
#include <map>

#include "base/mutex.h"

namespace tidemill::seam {

namespace {

struct Points {
  std::atomic<int> set{0};
  Mutex mu;
  std::map<Point, std::function<void(const std::string&)>> acts TM_GUARDED_BY(mu);
};

Points& All() {
  // Never destroyed: a thread may still reach a point while the process exits.
  static Points* points = new Points();
  return *points;
}

}  // namespace

void Set(Point point, std::function<void(const std::string& path)> act) {
  Points& p = All();
  MutexLock lock(p.mu);
  if (act) {
    p.acts[point] = std::move(act);
  } else {
    p.acts.erase(point);
  }
  p.set.store(static_cast<int>(p.acts.size()), std::memory_order_release);
}

void Reach(Point point, const std::string& path) {
  Points& p = All();
  if (p.set.load(std::memory_order_acquire) == 0) return;
  std::function<void(const std::string&)> act;
  {
    MutexLock lock(p.mu);
    auto it = p.acts.find(point);
    if (it == p.acts.end()) return;
    act = it->second;
  }
  // Run outside the lock: the act may itself reach another point.
  act(path);
}

}  // namespace tidemill::seam
