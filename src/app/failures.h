// What a failure of the libraries under the use cases means to whoever asked
// for the operation: the request's to fix (Error::Kind::kInvalid), a thing
// that is not there (kNotFound), or the service's own (kInternal). The text
// stays; the library's error stays the cause, so its own kinds still answer.
//
// Thread-safety: pure functions.
#pragma once

#include "base/error.h"

namespace tidemill::app {

// A failed edit of the title library (a project saved or created, a track
// added or changed) or a preset created: the machine's own resources
// failing is the service's; anything else, a missing project or track
// included, refuses what was asked.
Error EditFailure(const Error& err);

// A failed change or removal of a preset: the machine's own resources
// failing is the service's; an unknown preset is not there; anything else
// refuses what was asked.
Error PresetChangeFailure(const Error& err);

// A failed step of the work queues (an enqueue, cancel, retry): the queue
// rules refuse an item already live, unknown, or in a state that does not
// allow the step, which is the request's; anything else, such as a queue
// file that could not be written (it carries its system error, a missing
// folder's included), is the service's.
Error QueueStepFailure(const Error& err);

}  // namespace tidemill::app
