// Crash tests: a forked writer makes numbered changes in a loop and is killed
// with SIGKILL at random moments; after each kill the caller checks what the
// disk kept against what the writer saw confirmed.
#pragma once

#include <cstdint>
#include <functional>

namespace tidemill::testing {

// Runs `step` (n = the last change the disk holds + 1, + 2, ...) in a forked
// writer that reports each confirmed change on a pipe, and kills it `kills`
// times at random moments up to `max_delay_us` after its first change; after
// each kill `check` gets the last change the writer confirmed and returns the
// last change the disk holds, which must be that one or the one in flight.
// `start` gives the change the disk holds before the first writer.
void KillWhileWriting(int kills, const std::function<int64_t()>& start, const std::function<bool(int64_t n)>& step,
                      const std::function<int64_t(int64_t confirmed)>& check, int max_delay_us = 15000);

}  // namespace tidemill::testing
