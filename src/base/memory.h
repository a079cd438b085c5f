// How the process's allocator hands memory back. The service sets it once
// at start-up, before any thread runs; a bench that measures the service's
// code in its own process sets the same, so that what it measures is what
// the service would hold.
#pragma once

namespace tidemill {

void UseServiceAllocatorSettings();

}  // namespace tidemill
