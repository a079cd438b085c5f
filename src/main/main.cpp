// tidemill: loads the settings, builds the server and serves HTTP until the
// listener fails. No flags are read; there is no graceful shutdown.
#include <cstdio>
#include <cstdlib>

#include "api/server.h"
#include "config/config.h"
#include "logger/logger.h"

namespace {

// Ends the process at once, as a fatal log does: running work is not waited for.
[[noreturn]] void Exit(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace

int main() {
  using namespace tidemill;

  logger::Logger line = logger::NewLineLogger();
  auto cfg = config::Load();
  if (!cfg) {
    line->info("Failed to load configuration: {}", cfg.error());
    Exit(1);
  }
  for (const auto& warning : (*cfg)->PathWarnings()) line->info("storage: {}", warning);

  logger::Init((*cfg)->log_level);
  logger::Logger log = logger::NewServiceLogger();

  auto server = api::NewServer(*cfg, log);
  log->info("Starting Tidemill server on port {}", (*cfg)->port);
  if (auto st = server->Start(); !st) {
    log->critical("Failed to start server: {}", st.error());
    Exit(1);
  }
  Exit(0);
}
