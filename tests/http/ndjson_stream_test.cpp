// The NDJSON stream helper on a real loopback socket: the head first, each
// event read as it arrives, failures after the start as events, and a
// client that goes away costing the work nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <semaphore>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "http/middleware.h"
#include "http/ndjson_stream.h"
#include "http/router.h"
#include "http_fixture.h"

namespace tidemill::http {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::LineSink;
using testing::RawConn;
using testing::RouterServer;
using testing::NeverReading;
using testing::Settles;
using testing::Eventually;
using testing::kTransportThreads;
using testing::ThreadCount;

constexpr int kWorkItems = 50;

// Content-Length is fixed at 2 to match the "{}" body; a longer body here needs a new length, or
// the rest of it would be read as the next request.
std::string PostRequest(const std::string& path) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
}

// The body of a chunked answer, as far as it arrived; `ended` tells whether
// the last chunk came.
std::string Dechunk(std::string_view raw, bool* ended) {
  *ended = false;
  size_t pos = raw.find("\r\n\r\n");
  // No blank line yet means the head is still arriving, so there is no body and `ended` stays
  // false.
  if (pos == std::string_view::npos) return "";
  pos += 4;
  std::string body;
  for (;;) {
    size_t eol = raw.find("\r\n", pos);
    if (eol == std::string_view::npos) return body;
    // Chunk sizes are hexadecimal: the 27 bytes of {"type":"start","total":2} and its newline,
    // sent as one chunk, are announced as "1b".
    size_t size = std::stoul(std::string(raw.substr(pos, eol - pos)), nullptr, 16);
    if (size == 0) {
      *ended = true;
      return body;
    }
    // A chunk counts only once its data and the CRLF after it are in. For 5 bytes of data that is
    // 2 + 5 + 2 = 9 bytes from the end of the size digits; without the check a partly received
    // event would look like a broken line.
    if (raw.size() < eol + 2 + size + 2) return body;
    body.append(raw.substr(eol + 2, size));
    pos = eol + 2 + size + 2;
  }
}

std::vector<std::string> Lines(const std::string& body) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = body.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(body.substr(start, nl - start));
  }
  // After the last newline `start` must equal the body's size. An empty body passes with 0 and
  // yields no lines; an unfinished tail fails the test and is left out of the result.
  EXPECT_EQ(start, body.size()) << "a line without its newline: " << body.substr(start);
  return out;
}

// What a raw client has read so far, read further on demand.
class Reader {
 public:
  // Only a reference is kept, so the connection has to outlive its Reader.
  explicit Reader(RawConn& conn) : conn_(conn) {}
  // Reads until the answer so far holds `text`.
  bool WaitFor(std::string_view text) {
    // Looks in the bytes already read first: one read may have brought several events, and waiting
    // on the socket for text that has already come would run into the timeout.
    if (raw_.find(text) == std::string::npos) raw_ += conn_.ReadUntil(text, 10s);
    return raw_.find(text) != std::string::npos;
  }
  const std::string& raw() const { return raw_; }
  // Parses everything from the start again, so each call returns all events so far, not just the
  // new ones. Whether the stream ended is not reported; tests wait for the last chunk themselves.
  std::vector<std::string> Events() {
    bool ended = false;
    return Lines(Dechunk(raw_, &ended));
  }

 private:
  RawConn& conn_;
  std::string raw_;
};

// The handlers run on server threads while the test body watches from its own, so what they share
// is atomic or the gate. Each test builds its server after this constructor has registered the
// routes.
class NDJSONStreamTest : public ::testing::Test {
 protected:
  NDJSONStreamTest() {
    // The logger is registered before Recovery and so wraps it: it still gets to write its request
    // line when a handler throws.
    router_.Use(RequestLogger(log_.Writer()));
    router_.Use(Recovery(crash_.Writer()));
    auto g = router_.Group("");
    g.Post("/steps", [this](RequestContext& c) {
      StreamNDJSON(c, [this](NDJSONStream& s) {
        s.Send(json::Json{{"type", "start"}, {"total", 2}});
        produced_second_ = false;
        // Holds the stream between its first and second event until the test releases the gate.
        // The 10 s limit lets the handler return when a test fails before releasing it.
        if (!gate_.try_acquire_for(10s)) return;
        produced_second_ = true;
        s.Send(json::Json{{"type", "item"}, {"index", 1}});
        s.Send(json::Json{{"type", "done"}, {"data", {{"count", 1}}}});
      });
    });
    g.Post("/abandoned", [this](RequestContext& c) {
      StreamNDJSON(c, [this](NDJSONStream& s) {
        s.Send(json::Json{{"type", "start"}});
        if (!gate_.try_acquire_for(10s)) return;
        for (int i = 1; i <= kWorkItems; ++i) {
          // Counted before the send, and the result of Send is ignored, so the count shows work
          // done and not events delivered.
          ++work_done_;  // the work of one item
          // The padding brings the 50 events to about 200 KB, so writing goes on well after the
          // client has hung up.
          s.Send(json::Json{{"type", "progress"}, {"index", i}, {"pad", std::string(4096, 'x')}});
        }
        s.Send(json::Json{{"type", "done"}});
        gone_ = s.client_gone();
        dropped_ = s.dropped();
        // Set last: a test that sees finished_ can rely on gone_ and dropped_ holding their final
        // values.
        finished_ = true;
      });
    });
    g.Post("/fails", [](RequestContext& c) {
      StreamNDJSON(c, [](NDJSONStream& s) {
        s.Send(json::Json{{"type", "start"}});
        // JSON has no NaN, so this event is refused with false and nothing of it is sent, yet the
        // stream stays usable for the error that follows.
        EXPECT_FALSE(s.Send(json::Json{{"type", "progress"}, {"ratio", std::nan("")}}));
        s.SendError("sync failed: platform unreachable <503>");
      });
    });
    g.Post("/throws", [](RequestContext& c) {
      StreamNDJSON(c, [](NDJSONStream& s) {
        s.Send(json::Json{{"type", "start"}});
        throw std::runtime_error("boom with SECRET detail");
      });
    });
    g.Get("/ok", [](RequestContext& c) { c.String(200, "ok"); });
    // A run in steps: an event of about 1 KB each, then "done".
    g.Post("/run", [this](RequestContext& c) {
      const int n = std::stoi(c.Query("n"));
      // The init-captured `i` lives in the callable and carries the run's position from one step
      // to the next, separately for each request. Returning true asks for another step, false ends
      // the run.
      StreamNDJSONSteps(c, [this, n, i = 0](NDJSONStream& s) mutable {
        ++steps_;
        // Thrown before the step sends anything, so its own event never appears. The default of -1
        // matches no step, since `i` starts at 0.
        if (throw_at_ == i) throw std::runtime_error("step broke with SECRET detail");
        s.Send(RunEvent(i));
        // The step that sends the last progress event also sends "done": with n=300, the step at
        // i=299 raises it to 300, the test fails, and 301 events have gone out.
        if (++i < n) return true;
        s.Send(json::Json{{"type", "done"}});
        ++runs_done_;
        return false;
      });
    });
  }

  // Shared by the handler and the expectations, so the expected lines come from the same value the
  // handler sends.
  static json::Json RunEvent(int i) { return json::Json{{"type", "progress"}, {"index", i}, {"pad", std::string(1000, 'x')}}; }

  Router router_;
  LineSink log_;
  LineSink crash_;
  std::binary_semaphore gate_{0};
  std::atomic<bool> produced_second_{false};
  std::atomic<int> work_done_{0};
  std::atomic<bool> finished_{false};
  std::atomic<bool> gone_{false};
  std::atomic<size_t> dropped_{0};
  std::atomic<int> steps_{0};
  std::atomic<int> runs_done_{0};
  std::atomic<int> throw_at_{-1};
};

TEST_F(NDJSONStreamTest, HeadThenEachEventAsItIsProduced) {
  RouterServer srv(router_);
  RawConn conn(srv.port());
  ASSERT_TRUE(conn.connected());
  ASSERT_TRUE(conn.Send(PostRequest("/steps")));
  Reader r(conn);

  // The first event arrives while the second is not yet produced.
  ASSERT_TRUE(r.WaitFor("\"start\"")) << r.raw();
  EXPECT_FALSE(produced_second_.load());
  // The + 2 keeps the CRLF of the last header line, so a check that ends in \r\n matches whichever
  // header comes last.
  const std::string head = r.raw().substr(0, r.raw().find("\r\n\r\n") + 2);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  EXPECT_THAT(head, HasSubstr("Content-Type: application/x-ndjson\r\n"));
  EXPECT_THAT(head, HasSubstr("Cache-Control: no-cache\r\n"));
  EXPECT_THAT(head, HasSubstr("X-Content-Type-Options: nosniff\r\n"));
  EXPECT_THAT(head, HasSubstr("Transfer-Encoding: chunked\r\n"));
  EXPECT_THAT(r.Events(), ElementsAre(R"({"type":"start","total":2})"));

  gate_.release();
  ASSERT_TRUE(r.WaitFor("0\r\n\r\n")) << r.raw();
  EXPECT_THAT(r.Events(), ElementsAre(R"({"type":"start","total":2})", R"({"type":"item","index":1})",
                                      R"({"type":"done","data":{"count":1}})"));
}

TEST_F(NDJSONStreamTest, ClientThatGoesAwayDoesNotStopTheWork) {
  RouterServer srv(router_);
  {
    RawConn conn(srv.port());
    ASSERT_TRUE(conn.Send(PostRequest("/abandoned")));
    Reader r(conn);
    ASSERT_TRUE(r.WaitFor("\"start\"")) << r.raw();
  }  // the client hangs up after the first event
  gate_.release();
  // Polls for at most 1000 x 10 ms = 10 s.
  for (int i = 0; i < 1000 && !finished_; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(finished_.load());
  EXPECT_EQ(work_done_.load(), kWorkItems);
  EXPECT_TRUE(gone_.load());
  // Only a lower bound holds: the socket may accept some events before the hang-up is noticed.
  EXPECT_GE(dropped_.load(), 1u);

  // One request line, no crash, and the service serves on.
  auto lines = log_.AwaitLines();
  ASSERT_EQ(lines.size(), 1u) << log_.All();
  // The head went out before the client left, so the logged status is still 200.
  EXPECT_THAT(lines[0], HasSubstr("| 200 |"));
  EXPECT_EQ(crash_.All(), "");
  auto next = srv.Client()->Get("/ok");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "ok");
}

TEST_F(NDJSONStreamTest, FailuresAfterTheStartAreEvents) {
  RouterServer srv(router_);
  auto cli = srv.Client();
  auto res = cli->Post("/fails", "{}", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // httplib has already undone the chunks, so the body goes straight to Lines.
  EXPECT_THAT(Lines(res->body),
              ElementsAre(R"({"type":"start"})",
                          R"({"type":"error","message":"sync failed: platform unreachable \u003c503\u003e"})"));

  res = cli->Post("/throws", "{}", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_THAT(Lines(res->body),
              ElementsAre(R"({"type":"start"})", R"({"type":"error","message":"internal server error"})"));
  // The exception's text reaches the crash log only; the client got the general message.
  EXPECT_THAT(crash_.All(), HasSubstr("boom with SECRET detail"));
  auto next = cli->Get("/ok");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "ok");
}

// Runs in steps whose clients never read wait without a thread: with two
// request threads and six such clients, other requests are answered, a
// client that reads gets every event, and a run whose client went away
// goes on to its end.
TEST_F(NDJSONStreamTest, RunsInStepsWaitForClientsThatDoNotReadWithoutAThread) {
  TransportOptions options;
  options.max_threads = 2;
  options.thread_idle_retire = 50ms;
  // Taken before the server starts, so its threads are not part of the base count.
  const int before = ThreadCount();
  RouterServer srv(router_, options);
  auto idle = NeverReading(srv.port(), 6, PostRequest("/run?n=20000"));  // 20 MB each
  ASSERT_TRUE(Settles(steps_, 10s));
  // Unbounded, the six runs would make 120000 steps; stopping below 6000 shows that a run pauses
  // once its client's unread output piles up.
  EXPECT_LT(steps_, 6 * 1000);  // under 1 MB a client
  EXPECT_EQ(runs_done_, 0);
  // Idle request threads retire after 50 ms, so if no waiting run holds one, the count falls back
  // to the transport's own threads.
  EXPECT_TRUE(Eventually([&] { return ThreadCount() <= before + kTransportThreads; }, 5s));
  auto ok = srv.Client()->Get("/ok");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, "ok");

  RawConn reader(srv.port());
  ASSERT_TRUE(reader.Send(PostRequest("/run?n=300")));
  Reader r(reader);
  // The leading CRLF ties the match to a size line that is just "0", the last chunk.
  ASSERT_TRUE(r.WaitFor("\r\n0\r\n\r\n")) << r.raw().size();
  const auto events = r.Events();
  ASSERT_EQ(events.size(), 301u);
  for (int i = 0; i < 300; ++i) EXPECT_EQ(events[static_cast<size_t>(i)], json::Dump(RunEvent(i))) << i;
  EXPECT_EQ(events.back(), R"({"type":"done"})");
  EXPECT_TRUE(Eventually([&] { return runs_done_ == 1; }, 5s));

  // A client that goes away leaves its run to go on to its end.
  idle.front().reset();
  // Only one of the six clients left, so the count rises from 1 to 2. The wait is long because
  // that run still has most of its 20000 steps to make.
  EXPECT_TRUE(Eventually([&] { return runs_done_ == 2; }, 30s));
  EXPECT_EQ(crash_.All(), "");
}

TEST_F(NDJSONStreamTest, AStepThatThrowsEndsTheRunWithAnErrorEvent) {
  throw_at_ = 2;
  RouterServer srv(router_);
  auto res = srv.Client()->Post("/run?n=5", "{}", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // With throw_at_ at 2, steps 0 and 1 deliver their events and the third step's place is taken by
  // the error.
  EXPECT_THAT(Lines(res->body), ElementsAre(json::Dump(RunEvent(0)), json::Dump(RunEvent(1)),
                                            R"({"type":"error","message":"internal server error"})"));
  EXPECT_THAT(crash_.All(), HasSubstr("step broke with SECRET detail"));
  EXPECT_EQ(runs_done_, 0);
  auto next = srv.Client()->Get("/ok");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "ok");
}

}  // namespace
}  // namespace tidemill::http
