#include "app/failures.h"

namespace tidemill::app {

Error EditFailure(const Error& err) {
  return err.As(err.IsOutOfResources() ? Error::Kind::kInternal : Error::Kind::kInvalid);
}

Error PresetChangeFailure(const Error& err) {
  if (err.IsOutOfResources()) return err.As(Error::Kind::kInternal);
  // A file of the presets folder that vanished is no unknown preset.
  const bool unknown = err.IsNotFound() && err.FindErrno() == 0;
  return err.As(unknown ? Error::Kind::kNotFound : Error::Kind::kInvalid);
}

Error QueueStepFailure(const Error& err) {
  const bool refused = err.FindErrno() == 0 && (err.Is(Error::Kind::kInvalid) || err.IsNotFound());
  return err.As(refused ? Error::Kind::kInvalid : Error::Kind::kInternal);
}

}  // namespace tidemill::app
