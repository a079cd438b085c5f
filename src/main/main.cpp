// tidemill: loads the settings, builds the server and serves HTTP until the
// listener fails. No flags are read; there is no graceful shutdown.
#include <malloc.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "api/server.h"
#include "config/config.h"
#include "logger/logger.h"

namespace {

// Ends the process at once, as a fatal log does: running work is not waited for.
[[noreturn]] void Exit(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

// Connections wait on one reactor thread; requests in progress run on threads
// of their own.
void PrepareForManyConnections() {
  // Each connection needs a descriptor: take the hard limit, as a Go
  // service does at start-up (the soft one is often 1024).
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &files);  // the old limit still serves, only fewer clients
  }
  // glibc would give busy threads up to eight malloc arenas per core, each
  // keeping what its threads freed; a few arenas keep the resident memory
  // near idle after bursts of large requests.
  (void)mallopt(M_ARENA_MAX, 8);  // a refusal leaves glibc's default
  // Large request heads and bodies (up to a few MiB) are allocated and freed
  // once per request. glibc raises its mmap threshold after the first such
  // free, and from then on keeps every later one in an arena that is never
  // trimmed; a fixed threshold hands them back to the system when freed.
  (void)mallopt(M_MMAP_THRESHOLD, 128 * 1024);  // a refusal leaves the dynamic threshold
}

}  // namespace

int main() {
  using namespace tidemill;
  PrepareForManyConnections();

  logger::Logger line = logger::NewLineLogger();
  auto cfg = config::Load();
  if (!cfg) {
    line->info("Failed to load configuration: {}", cfg.error());
    Exit(1);
  }
  for (const auto& warning : (*cfg)->PathWarnings()) line->info("storage: {}", warning);

  logger::Init((*cfg)->log_level);
  logger::Logger log = logger::NewServiceLogger();

  // The composition root: every service of the process is built here once
  // and handed to the server.
  api::ServerServices services = api::BuildServerServices(*cfg, log);
  auto server = api::NewServer(*cfg, log, std::move(services));
  log->info("Starting Tidemill server on port {}", (*cfg)->port);
  if (auto st = server->Start(); !st) {
    log->critical("Failed to start server: {}", st.error());
    Exit(1);
  }
  Exit(0);
}
