#include "base/memory.h"

#include <malloc.h>

namespace tidemill {

void UseServiceAllocatorSettings() {
  // Large request heads, bodies and answers (up to a few MiB) are
  // allocated and freed once per request. glibc raises its mmap threshold
  // after the first such free, and from then on keeps every later one in an
  // arena that is never trimmed; a fixed threshold hands them back to the
  // system when freed. Peak resident memory under 500 clients of a 2 MiB
  // answer: 274 MB with it, 450 MB without, past the goal of 363
  // (bench_http_connections, "2 MiB answers").
  (void)mallopt(M_MMAP_THRESHOLD, 128 * 1024);  // a refusal leaves the dynamic threshold
}

}  // namespace tidemill
