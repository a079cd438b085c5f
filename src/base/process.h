// Child processes: a program started by vfork and exec from an argument
// vector (never through a shell), its standard output and standard error
// drained on reader threads of their own until it ends, bound to a Context
// whose end kills it. A child never outlives the thread that started it:
// the kernel kills it when that thread (or the whole service, even by
// SIGKILL) ends. A Process object is used by one thread (Start, then Wait
// once); its line callbacks run on its reader threads and never after Wait
// has returned.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tidemill {

using LineCallback = std::function<void(std::string_view line)>;

// Splits a byte stream into lines. A line ends at "\n", "\r" or "\r\n" (the
// terminator is not part of it); progress printers end their lines with a
// bare "\r". A line longer than `max_line` bytes ends the splitting: that
// line and every later one are dropped and overflowed() turns true.
// Not thread-safe.
class LineSplitter {
 public:
  explicit LineSplitter(LineCallback on_line, size_t max_line = 64 * 1024)
      : on_line_(std::move(on_line)), max_line_(max_line) {}

  void Feed(std::string_view data);
  // Hands over a last line that had no terminator.
  void Finish();
  bool overflowed() const { return overflowed_; }

 private:
  LineCallback on_line_;
  size_t max_line_;
  std::string pending_;
  bool after_cr_ = false;  // the previous byte ended a line with "\r"
  bool overflowed_ = false;
};

// What happens to one output stream of a child. With neither field set the
// stream goes to /dev/null. (Every member of these option records has an
// initializer, so designated initializers may name only some.)
struct OutputSpec {
  bool capture = false;  // keep the whole text
  LineCallback on_line{};  // each line, on the stream's reader thread
};

struct ProcessOptions {
  // A name without "/" is looked up on $PATH; a path is used as it is.
  std::string program{};
  std::vector<std::string> args{};  // the arguments after the program name
  std::filesystem::path dir{};      // working folder; empty keeps ours
  // Variables added to our environment, or replacing ours of the same name;
  // of two entries with one name the later counts.
  std::vector<std::pair<std::string, std::string>> env{};
  // Scheduling priority ("nice" value) the child runs at; unset keeps ours.
  // Failing to set it is not an error.
  std::optional<int> nice{};
  OutputSpec out{};
  OutputSpec err{};
  // Standard error goes into the standard-output stream (`out`), interleaved
  // as the child writes them; `err` is then unused.
  bool combine_output = false;
  // Longest line handed to a line callback (see LineSplitter). The stream is
  // still drained after a longer one, so the child never blocks on it.
  size_t max_line = 64 * 1024;
};

// Payload of the error Wait returns for a child that did not exit with 0,
// whose text is "exit status N" or "signal: killed".
struct ExitStatus : Error::Payload {
  int exit_code = -1;  // -1 when ended by a signal
  int signal = 0;
};

// Payload of a Start error that happened before the program was looked up,
// while making the output pipes.
struct PipeFailure : Error::Payload {};

class Process {
 public:
  // Starts the program. Errors: the context already ended (its error),
  // `executable "name" not found in $PATH`, or
  // "cannot run PATH: <reason>" when the program could not be run.
  // The child gets /dev/null as standard input and its own process group, so
  // a cancellation ends whatever it started as well; it runs at the nice
  // value asked for from its first instruction, and is killed (SIGKILL) when
  // the calling thread ends, so Start and Wait belong on one thread.
  static Result<std::unique_ptr<Process>> Start(const Context& ctx, ProcessOptions options);

  // Kills and reaps a child that was never waited for.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Waits until both output streams are drained and the child has ended,
  // then reaps it. When the context ends first the child's process group is
  // killed (SIGKILL) and the readers stop at once. Returns nothing for exit
  // status 0; otherwise an error with an ExitStatus payload ("exit status 2",
  // "signal: killed"; of kind cancelled or timeout when the context's end
  // killed it). A child that exited 0 although the context ended gives the
  // context's error. Call once. An exception a line callback threw is
  // thrown from here, after the child was reaped; the stream's later lines
  // go to no callback but are still drained.
  Status Wait();

  pid_t pid() const;
  // The captured texts (OutputSpec::capture); complete after Wait.
  const std::string& stdout_text() const;
  const std::string& stderr_text() const;
  // True when a line of the stream was longer than max_line.
  bool stdout_overflowed() const;
  bool stderr_overflowed() const;

  struct State;

 private:
  explicit Process(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Kills (SIGKILL) the process group of every child started by Start and
// not reaped yet, whatever its context: for the service's exit, where the
// kernel would end only the children themselves and leave what they
// started in their groups running. Their Wait then reports the signal.
void EndChildProcessGroups();

// Makes this process the reaper of what its children leave behind
// (PR_SET_CHILD_SUBREAPER): a process that a child started and that
// outlives it, even in a session of its own, becomes this process's child
// instead of init's, so EndDescendants still reaches it. Call once at start,
// from the service only. False when the kernel refused.
bool BecomeChildSubreaper();

// Reaps every child of this process that has ended and was not started by
// Start: what a child left behind and came to this process as its reaper
// (BecomeChildSubreaper) once it ends, so that none lingers as a zombie
// while the service runs. A child of Start is never reaped here, even one
// that ended before Start returned: its Wait gets its status. Returns the
// number reaped. Not for a process that waits for children of its own
// outside Start.
int ReapOrphans();

// A task that calls ReapOrphans whenever a child of this process ends, and
// at least every `every`, until it is dropped. A child's end wakes it
// through SIGCHLD when every thread of the process blocks that signal (the
// service blocks it before its first thread starts); otherwise only the
// period does. Dropping it waits for a pass under way.
class OrphanReaper {
 public:
  explicit OrphanReaper(std::chrono::milliseconds every = std::chrono::seconds(1));
  ~OrphanReaper();
  OrphanReaper(const OrphanReaper&) = delete;
  OrphanReaper& operator=(const OrphanReaper&) = delete;

 private:
  std::jthread task_;
};

// For the service's exit: EndChildProcessGroups, then every other child of
// this process is killed (SIGKILL) and reaped, again and again as the
// processes they started become its children in turn, until none is left
// or `limit` has passed. With BecomeChildSubreaper that is every process
// descended from the service; without it only its own children. Children
// started by Start are killed but left for their Wait to reap. Not for a
// process that runs children of its own outside Start.
void EndDescendants(std::chrono::milliseconds limit);

// Start and Wait in one call.
Status RunProcess(const Context& ctx, ProcessOptions options);

// Finds an executable: a name holding "/" is returned as it is; otherwise
// the first executable regular file of that name in a $PATH folder (an
// empty entry is the current folder). Errors: `executable "name" not found
// in $PATH`, or `executable "name" found only in a relative $PATH folder:
// not run` for a hit in a relative entry, which would run whatever the
// current folder holds.
Result<std::string> LookPath(std::string_view name);

// The text of a wait status: "exit status 3", "signal: killed",
// "signal: aborted (core dumped)".
std::string WaitStatusText(int wait_status);

}  // namespace tidemill
