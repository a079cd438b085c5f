// What the node peers of the tests share: reading their arguments, saying
// why they could not start, and ending with the process that started them.
'use strict';

// The arguments after the script's; with no first one (the data folder) it
// prints `usage` and exits.
function args(usage) {
  const argv = process.argv.slice(2);
  if (!argv[0]) {
    console.error(`usage: ${usage}`);
    process.exit(2);
  }
  return argv;
}

// A handler that reports that `what` failed to start, and exits.
function startFailed(what) {
  return (err) => {
    console.error(`${what} failed to start: ${err.message}`);
    process.exit(1);
  };
}

// Never outlive the test that started us; SIGTERM closes `server` first.
function endWithParent(server) {
  const parent = process.ppid;
  setInterval(() => {
    if (process.ppid !== parent) process.exit(0);
  }, 500).unref();
  process.on('SIGTERM', () => server.close(() => process.exit(0)));
}

module.exports = { args, startFailed, endWithParent };
