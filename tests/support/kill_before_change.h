// Crash tests that meet every step of a piece of work: the work runs in a
// forked child under ptrace, and the child is killed with SIGKILL on its way
// into its n-th change of a name on disk (a file or folder created, renamed,
// linked or removed), which therefore never happens. A kill at a random
// moment may miss a step; n = 1, 2, ... meets each in turn, the same way on
// every run and every machine.
#pragma once

#include <cstdint>
#include <functional>

namespace tidemill::testing {

// Whether this process may trace a child it forks (tests that need it skip
// without it).
bool CanTraceChildren();

struct KilledRun {
  bool killed = false;  // false: the work ended before its change n
  int64_t changes = 0;  // the changes the work made (or was stopped at)
};

// Runs `work` in a forked child and kills it on its way into change `n`
// (counted from 1, over all of its threads). Work that ends first, and
// answers true, leaves `killed` false; work that answers false or throws
// fails the calling test.
KilledRun RunKilledBeforeChange(int64_t n, const std::function<bool()>& work);

}  // namespace tidemill::testing
