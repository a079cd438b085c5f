/*
 * Checks an error value made of a text, a kind and optional cause, errno and payload. Wrapping
 * adds a layer of text on top, while questions about kind, errno and payload search down the chain
 * of causes, so callers can add context without hiding what went wrong. Result and Status carry
 * these errors as return values.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>

namespace tidemill {
namespace {

// Payloads are looked up by type. The empty type below is never attached, so it serves for the
// lookup that must find nothing.
struct PathPayload : Error::Payload {
  explicit PathPayload(std::string p) : path(std::move(p)) {}
  std::string path;
};
struct OtherPayload : Error::Payload {};

// Each Wrap puts its context and a colon before the text it receives, so the outermost step reads
// first and the system's reason last.
TEST(Error, WrapBuildsChainedText) {
  Error cause = Error::FromErrno(ENOENT, "open", "/x/meta.json");
  EXPECT_EQ(cause.what(), "open /x/meta.json: no such file or directory");
  Error mid = Error::Wrap("read metadata", cause);
  Error top = Error::Wrap("failed to load title", mid);
  EXPECT_EQ(top.what(), "failed to load title: read metadata: open /x/meta.json: no such file or directory");
  EXPECT_EQ(fmt::format("{}", top), top.what());
  ASSERT_NE(top.cause(), nullptr);
  EXPECT_EQ(top.cause()->what(), mid.what());
  EXPECT_EQ(top.cause()->cause()->what(), cause.what());
  EXPECT_EQ(cause.cause(), nullptr);
}

TEST(Error, QuestionsWalkTheChain) {
  // WrapText replaces the text instead of prefixing it, yet the timeout two levels down still
  // answers.
  Error top = Error::WrapText("custom text", Error::Wrap("inner", Error::Timeout()));
  EXPECT_EQ(top.what(), "custom text");
  EXPECT_TRUE(top.IsTimeout());
  EXPECT_FALSE(top.IsCancelled());
  EXPECT_FALSE(top.IsNotFound());

  Error cancelled = Error::Wrap("run job", Error::Cancelled());
  EXPECT_EQ(cancelled.what(), "run job: cancelled");
  EXPECT_TRUE(cancelled.IsCancelled());
  EXPECT_TRUE(Error::Wrap("reach platform", Error::Unavailable("down")).IsUnavailable());
  EXPECT_TRUE(Error::Wrap("x", Error::Invalid("bad")).Is(Error::Kind::kInvalid));
  EXPECT_EQ(Error::Timeout().what(), "timed out");
}

// ENOENT and ETIMEDOUT get kinds of their own, while EACCES and ENOTDIR share kIO, so telling
// those two apart takes FindErrno.
TEST(Error, ErrnoKindsAndLookup) {
  struct {
    int e;
    Error::Kind kind;
    const char* text;
  } cases[] = {
      {ENOENT, Error::Kind::kNotFound, "stat /p: no such file or directory"},
      {EACCES, Error::Kind::kIO, "stat /p: permission denied"},
      {ETIMEDOUT, Error::Kind::kTimeout, "stat /p: connection timed out"},
      {ENOTDIR, Error::Kind::kIO, "stat /p: not a directory"},
  };
  for (const auto& c : cases) {
    Error e = Error::FromErrno(c.e, "stat", "/p");
    EXPECT_EQ(e.what(), c.text);
    EXPECT_EQ(e.kind(), c.kind);
    Error wrapped = Error::Wrap("outer", Error::Wrap("mid", e));
    EXPECT_EQ(wrapped.FindErrno(), c.e);
    EXPECT_TRUE(wrapped.Is(c.kind));
  }
  // Empty parts are left out together with their separators: no operation leaves the bare reason,
  // and no path leaves the operation alone before it.
  EXPECT_EQ(Error::FromErrno(EPIPE, "").what(), "broken pipe");
  EXPECT_EQ(Error::FromErrno(EPIPE, "write stdin").what(), "write stdin: broken pipe");
  // 0 means that no errno was found in the chain.
  EXPECT_EQ(Error("plain").FindErrno(), 0);
}

TEST(Error, AsKeepsTextAndCauseUnderANewKind) {
  const Error cause = Error::Wrap("save", Error::FromErrno(ENOENT, "open", "/t/p.json"));
  const Error refused = cause.As(Error::Kind::kInvalid);
  EXPECT_EQ(refused.what(), cause.what());
  EXPECT_EQ(refused.kind(), Error::Kind::kInvalid);
  // What it was still answers.
  EXPECT_TRUE(refused.IsNotFound());
  EXPECT_EQ(refused.FindErrno(), ENOENT);
}

// Shortages and failing or read-only storage count; a missing file or denied access does not. Each
// errno sits below a wrapper, so the answer has to come from the chain, and an error without one
// gives false.
TEST(Error, OutOfResourcesByTheFirstErrno) {
  struct {
    int e;
    bool out;
  } cases[] = {{ENOSPC, true}, {EDQUOT, true}, {EIO, true},      {EROFS, true},  {EFBIG, true},
               {EMFILE, true}, {ENFILE, true}, {ENOMEM, true},  {ENOENT, false}, {EACCES, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.e);
    EXPECT_EQ(Error::Wrap("write", Error::FromErrno(c.e, "open", "/p")).IsOutOfResources(), c.out);
  }
  EXPECT_FALSE(Error::Invalid("bad").IsOutOfResources());
}

TEST(Error, PayloadFoundThroughWraps) {
  // Attached to the innermost error, so that the lookup has to pass two wrappers to reach it.
  Error base = Error::NotFound("no such title").WithPayload(std::make_shared<const PathPayload>("/titles/a"));
  Error top = Error::Wrap("outer", Error::Wrap("mid", base));
  const PathPayload* p = top.FindPayload<PathPayload>();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->path, "/titles/a");
  EXPECT_EQ(top.FindPayload<OtherPayload>(), nullptr);
  EXPECT_EQ(Error("x").FindPayload<PathPayload>(), nullptr);
  // The payload survives copies of the error.
  Error copy = top;
  // The same address comes back, so a copy shares the payload instead of cloning it.
  EXPECT_EQ(copy.FindPayload<PathPayload>(), p);
}

TEST(Error, ResultHelpers) {
  // The stated return type lets the failure convert to a Result<int>; the wrapped kind stays
  // visible through it.
  auto fail = []() -> Result<int> { return FailWrap("load", Error::NotFound("missing")); };
  auto r = fail();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().what(), "load: missing");
  EXPECT_TRUE(r.error().IsNotFound());
  Status s = Fail("plain text");
  ASSERT_FALSE(s.has_value());
  // A failure made from text alone has no particular kind and falls to kOther.
  EXPECT_EQ(s.error().kind(), Error::Kind::kOther);
  EXPECT_TRUE(Ok().has_value());
}

}  // namespace
}  // namespace tidemill
