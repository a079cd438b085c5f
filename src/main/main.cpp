// tidemill: loads the settings, builds the server and serves HTTP until the
// listener fails or SIGTERM or SIGINT asks it to stop. No flags are read.
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>
#include <utility>

#include "api/server.h"
#include "app/app.h"
#include "base/memory.h"
#include "base/process.h"
#include "config/config.h"
#include "logger/logger.h"
#include "processor/processor.h"
#include "tracking/file_tracker.h"

namespace {

// Ends the process at once, as a fatal log does: running work is not waited for.
[[noreturn]] void Exit(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

// Connections wait on one reactor thread; requests in progress run on threads
// of their own.
void PrepareForManyConnections() {
  // Each connection needs a descriptor: raise the soft limit (often 1024)
  // to the hard one at start-up. A capacity rather than a tuning: at 1024
  // the service would hold about a thousand clients, far short of
  // `max_connections`.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &files);  // the old limit still serves, only fewer clients
  }
  tidemill::UseServiceAllocatorSettings();
}

// The signals that stop the service. They are blocked in every thread (the
// mask is set before the first thread starts and inherited) and taken by one
// thread with sigwait, so the stop runs as ordinary code, not in a handler.
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

int main() {
  using namespace tidemill;
  PrepareForManyConnections();
  const sigset_t stop_signals = StopSignals();
  (void)::pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);  // cannot fail for a valid set
  // A child's end is taken by the reaper's thread alone, which it wakes.
  sigset_t child_ended;
  sigemptyset(&child_ended);
  sigaddset(&child_ended, SIGCHLD);
  (void)::pthread_sigmask(SIG_BLOCK, &child_ended, nullptr);

  logger::Logger line = logger::NewLineLogger();
  auto cfg = config::Load();
  if (!cfg) {
    line->info("Failed to load configuration: {}", cfg.error());
    Exit(1);
  }
  for (const auto& warning : (*cfg)->PathWarnings()) line->info("storage: {}", warning);

  logger::Init((*cfg)->log_level);
  logger::Logger log = logger::NewServiceLogger();
  // What a child starts in a session of its own comes back to us when the
  // child ends, so a stop can end it too; once it ends itself, it is reaped
  // at once, so that none lingers as a zombie holding a task slot.
  std::optional<OrphanReaper> reaper;
  if (BecomeChildSubreaper()) {
    reaper.emplace();
  } else {
    log->warn("Cannot reap what child processes leave behind; a stop may leave some");
  }

  // The composition root: every service of the process is built here once
  // and handed to the server.
  api::ServerServices services = api::BuildServerServices(*cfg, log);
  const std::shared_ptr<processor::Processor> jobs = services.processor;
  auto server = api::NewServer(*cfg, log, std::move(services));

  std::atomic<int> stop_signal{0};
  std::jthread signal_waiter([&] {
    int sig = 0;
    if (::sigwait(&stop_signals, &sig) != 0) return;
    stop_signal = sig;
    log->info("Received {}, shutting down", sig == SIGINT ? "SIGINT" : "SIGTERM");
    server->Stop();
  });

  // Work that waited or ran before a stop resumes with no request: the title
  // services start now when their folder can be reached. When it cannot (a
  // network share not mounted yet), the first title request starts them.
  // Beside the listener, so a slow share delays no answer
  // that does not need it.
  std::jthread title_start([&] {
    if (auto st = server->app().initTitleServices(); !st) {
      log->warn("Title services not started: {}; the first title request starts them", st.error().what());
    }
  });

  log->info("Starting Tidemill server on port {}", (*cfg)->port);
  // Start returns only with an error: the listener's, or "Server closed"
  // after a stop signal.
  if (auto st = server->Start(); !st && stop_signal == 0) {
    log->critical("Failed to start server: {}", st.error());
    Exit(1);
  }
  signal_waiter.join();
  title_start.join();
  // Requests are no longer taken. The queues stop first: the analysis and
  // caption runs are cancelled and waited for, and whatever a run or a job
  // cut short by the stop reports from now on (the AI tool killed, here or
  // below; a job's ffmpeg) leaves its item "processing" for the next start,
  // never failed.
  server->app().endTitleWork(std::chrono::seconds(10));
  // The jobs end: their ffmpeg children are killed and their tasks joined;
  // the job records and the folders stay as a crash would leave them, for
  // the next start to find.
  jobs->Shutdown();
  if (auto flushed = jobs->file_tracker()->Flush(); !flushed) {
    log->error("Failed to save export log: {}", flushed.error().what());
  }
  log->info("Tidemill server stopped");
  // What still runs (an AI tool whose run did not end in time, what a tool
  // started) ends with everything it started, as the ffmpeg runs did above:
  // its process group, and what left the group (a new session) and came to
  // us as its reaper.
  EndDescendants(std::chrono::seconds(5));
  Exit(0);
}
