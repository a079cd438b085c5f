// What failures of the libraries mean to whoever asked: a table per rule,
// each with the kind the answer is chosen by and the text kept.
#include "app/failures.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>

namespace tidemill::app {
namespace {

// One row of a rule's table: the error handed in and the kind that must come out. The text has no
// column, since Check demands it unchanged.
struct Case {
  const char* what;
  Error err;
  Error::Kind kind;
};

// Every row runs even when an earlier one fails, because the expectations are non-fatal; the trace
// puts the row's name into its failure message.
void Check(const std::function<Error(const Error&)>& rule, std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Error got = rule(c.err);
    EXPECT_EQ(got.kind(), c.kind);
    EXPECT_EQ(got.what(), c.err.what());
  }
}

// The errno sits one level below the wrapper, so a rule has to look down the cause chain to tell a
// full disk from a refusal.
const Error kDiskFull = Error::Wrap("write metadata", Error::FromErrno(ENOSPC, "write", "/t/book/metadata.json"));
const Error kNoFile = Error::Wrap("failed to place track source", Error::FromErrno(ENOENT, "open", "/in/x.mp3"));
const Error kDenied = Error::FromErrno(EACCES, "open", "/t/q.json");

// Of these rows only the full disk stays internal. A denied path is an errno failure too, yet it
// counts as a refusal.
TEST(AppFailuresTest, EditsAreRefusalsUnlessTheMachineFailed) {
  Check(EditFailure, {
                         {"disk full", kDiskFull, Error::Kind::kInternal},
                         {"source missing", kNoFile, Error::Kind::kInvalid},
                         {"no access", kDenied, Error::Kind::kInvalid},
                         {"unknown track", Error::NotFound("track not found: t9"), Error::Kind::kInvalid},
                         {"plain", Error("track already exists: t1"), Error::Kind::kInvalid},
                     });
}

// A not-found error made directly keeps its kind, while ENOENT beneath a wrapper becomes kInvalid,
// so asking IsNotFound of the whole chain could not separate the two.
TEST(AppFailuresTest, PresetChangesKnowAnUnknownPreset) {
  Check(PresetChangeFailure, {
                                 {"disk full", kDiskFull, Error::Kind::kInternal},
                                 {"unknown", Error::NotFound("preset 'x' not found"), Error::Kind::kNotFound},
                                 {"file vanished", Error::Wrap("failed to delete preset file",
                                                               Error::FromErrno(ENOENT, "remove", "/p/x.yaml")),
                                  Error::Kind::kInvalid},
                                 {"built in", Error::Invalid("cannot delete built-in preset 'hls'"),
                                  Error::Kind::kInvalid},
                             });
}

// The fallback is turned around here: the missing file and the denied path that EditFailure
// refuses are internal for this rule.
TEST(AppFailuresTest, QueueStepsRefuseByTheRulesElseTheServiceFailed) {
  Check(QueueStepFailure, {
                              {"live", Error::Invalid("track already queued"), Error::Kind::kInvalid},
                              {"unknown", Error::NotFound("queue item not found"), Error::Kind::kInvalid},
                              {"folder gone", kNoFile, Error::Kind::kInternal},
                              {"no access", kDenied, Error::Kind::kInternal},
                              {"plain", Error("queue closed"), Error::Kind::kInternal},
                          });
}

}  // namespace
}  // namespace tidemill::app
