// Many heavy requests at once: handlers run a bounded few at a time on
// threads the reactor never starts itself, quick requests keep a lane of
// their own, a streamed answer nobody reads pauses its producer and holds
// no thread once the producer is done, and answers waiting for their
// clients stay within their memory budget.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/ndjson_stream.h"
#include "http/router.h"
#include "http/thread_pool.h"
#include "http/transport.h"
#include "http_fixture.h"

namespace tidemill::http {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::kTransportThreads;
using testing::RawConn;
using testing::RouterServer;
using testing::NeverReading;
using testing::Settles;
using testing::ThreadCount;

// Counts the tasks running at once, and the most there ever were.
struct Running {
  std::atomic<int> now{0};
  std::atomic<int> peak{0};
  std::atomic<int> done{0};
  std::atomic<bool> release{false};

  void Hold() {
    const int n = ++now;
    int seen = peak.load();
    while (n > seen && !peak.compare_exchange_weak(seen, n)) {
    }
    for (int i = 0; i < 10000 && !release; ++i) std::this_thread::sleep_for(1ms);
    --now;
    ++done;
  }
};

TEST(ThreadsOnDemandTest, TasksPastTheCapQueueWithoutHoldingUpTheCallerOrTheQuickLane) {
  Running main;
  std::atomic<bool> quick_ran{false};
  {
    ThreadsOnDemand pool(3, 1, 50ms);
    // Enqueue never waits for a thread: all ten are queued while none can
    // finish.
    for (int i = 0; i < 10; ++i) pool.Enqueue([&] { main.Hold(); });
    ASSERT_TRUE(Eventually([&] { return main.now == 3; }, 5s));
    pool.Enqueue([&] { quick_ran = true; }, ThreadsOnDemand::Lane::kQuick);
    EXPECT_TRUE(Eventually([&] { return quick_ran.load(); }, 5s));
    EXPECT_EQ(main.done, 0);
    main.release = true;
    EXPECT_TRUE(Eventually([&] { return main.done == 10; }, 10s));
  }
  EXPECT_EQ(main.peak, 3);
}

TEST(ThreadsOnDemandTest, QuickLaneThreadsRunInShortSlices) {
  const uint64_t ours = SchedulingSlice();
  if (ours == 0) GTEST_SKIP() << "this kernel reports no scheduling slices";
  std::atomic<uint64_t> main_slice{0};
  std::atomic<uint64_t> quick_slice{0};
  ThreadsOnDemand pool(1, 1, 50ms);
  pool.Enqueue([&] { main_slice = SchedulingSlice(); });
  pool.Enqueue([&] { quick_slice = SchedulingSlice(); }, ThreadsOnDemand::Lane::kQuick);
  ASSERT_TRUE(Eventually([&] { return main_slice > 0 && quick_slice > 0; }, 5s));
  EXPECT_EQ(quick_slice, 100'000u);
  // Request threads keep the slice every other thread has.
  EXPECT_EQ(main_slice, ours);
}

TEST(ThreadsOnDemandTest, ShutdownRunsEveryQueuedTask) {
  std::atomic<int> done{0};
  ThreadsOnDemand pool(1, 1, 50ms);
  for (int i = 0; i < 5; ++i) {
    pool.Enqueue([&] {
      std::this_thread::sleep_for(20ms);
      ++done;
    });
  }
  pool.Enqueue([&] { ++done; }, ThreadsOnDemand::Lane::kQuick);
  pool.Shutdown();
  EXPECT_EQ(done, 6);
}

// Tasks queued at once for a lane whose threads all sleep wake a thread
// each: every task here waits until all have started, so a sleeper left
// asleep, or called for two tasks, keeps the round from starting within
// the deadline (idle threads here would sleep for a minute).
TEST(ThreadsOnDemandTest, TasksQueuedAtOnceWakeASleepingThreadEach) {
  constexpr int kThreads = 3;
  std::atomic<int> started{0};
  std::atomic<int> done{0};
  ThreadsOnDemand pool(kThreads, 1, 60s);
  for (int round = 0; round < 20; ++round) {
    started = 0;
    done = 0;
    for (int i = 0; i < kThreads; ++i) {
      pool.Enqueue([&] {
        ++started;
        for (int k = 0; k < 10'000 && started < kThreads; ++k) std::this_thread::sleep_for(1ms);
        ++done;
      });
    }
    EXPECT_TRUE(Eventually([&] { return started == kThreads; }, 3s)) << "round " << round;
    ASSERT_TRUE(Eventually([&] { return done == kThreads; }, 15s)) << "round " << round;
    std::this_thread::sleep_for(20ms);  // all asleep again
  }
}

// Threads that sleep a millisecond before retiring time out while tasks
// are queued for them, so calls race with sleepers leaving: every task
// still runs, and under the sanitizers no call reaches a thread gone.
TEST(ThreadsOnDemandTest, TasksQueuedWhileSleepersTimeOutAllRun) {
  std::atomic<int> done{0};
  ThreadsOnDemand pool(4, 1, 1ms);
  for (int round = 0; round < 300; ++round) {
    for (int i = 0; i < 3; ++i) pool.Enqueue([&] { ++done; });
    if (round % 7 == 0) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(Eventually([&] { return done == 900; }, 10s));
}

class HeavyLoadTest : public ::testing::Test {
 protected:
  HeavyLoadTest() : big_(2 << 20, '\0') {
    for (size_t i = 0; i < big_.size(); ++i) big_[i] = static_cast<char>('a' + i % 23);
    auto g = router_.Group("");
    g.Get("/ping", [](RequestContext& c) { c.String(200, "pong"); });
    g.Get("/hold", [this](RequestContext& c) {
      held_.Hold();
      c.String(200, "held");
    });
    g.Get("/big", [this](RequestContext& c) {
      ++big_made_;
      c.String(200, big_);
    });
    g.Get("/events", [this](RequestContext& c) {
      const int n = std::stoi(c.Query("n"));
      StreamNDJSON(c, [this, n](NDJSONStream& out) {
        for (int i = 0; i < n; ++i) (out.Send(Event(i)) ? sent_ : failed_)++;
        finished_ = true;
      });
    });
    g.Get("/pieces", [this](RequestContext& c) {
      const int n = std::stoi(c.Query("n"));
      c.StreamSteps(200, "text/plain", [this, n, i = 0](StreamWriter& out) mutable {
        ++steps_;
        const bool sent = out.Write(Piece(i));
        return sent && ++i < n;
      });
      c.OnStreamEnd([this] { ++pieces_ended_; });
    });
  }

  // The `i`th piece of a /pieces answer.
  static std::string Piece(int i) { return std::string(16 << 10, static_cast<char>('a' + i % 26)); }

  static json::Json Event(int i) { return json::Json{{"i", i}, {"pad", std::string(1000, 'p')}}; }

  Router router_;
  std::string big_;
  Running held_;
  std::atomic<int> sent_{0};
  std::atomic<int> failed_{0};
  std::atomic<bool> finished_{false};
  std::atomic<int> steps_{0};
  std::atomic<int> pieces_ended_{0};
  std::atomic<int> big_made_{0};
};

TEST_F(HeavyLoadTest, HeavyHandlersRunAFewAtATimeWhileQuickRequestsAreAnsweredAtOnce) {
  TransportOptions options;
  options.max_threads = 4;
  options.quick_threads = 1;
  options.quick = [](const Request& req) { return req.path == "/ping"; };
  const int before = ThreadCount();
  RouterServer srv(router_, options);
  std::vector<std::unique_ptr<RawConn>> heavy;
  for (int i = 0; i < 20; ++i) {
    heavy.push_back(std::make_unique<RawConn>(srv.port()));
    ASSERT_TRUE(heavy.back()->Send("GET /hold HTTP/1.1\r\nHost: t\r\n\r\n"));
  }
  ASSERT_TRUE(Eventually([&] { return held_.now == 4; }, 5s));
  // Every request thread is taken and 16 requests wait; the reactor still
  // reads new requests and quick ones have their own thread.
  for (int i = 0; i < 10; ++i) {
    RawConn c(srv.port());
    ASSERT_TRUE(c.Send("GET /ping HTTP/1.1\r\nHost: t\r\n\r\n"));
    EXPECT_NE(c.ReadUntil("pong", 5s).find("pong"), std::string::npos);
  }
  EXPECT_EQ(held_.done, 0);
  EXPECT_LE(ThreadCount(), before + kTransportThreads + 4 + 1);
  held_.release = true;
  for (auto& c : heavy) EXPECT_NE(c->ReadUntil("held", 10s).find("held"), std::string::npos);
  EXPECT_EQ(held_.peak, 4);
}

// The chunked body of the /events answer of `n` events, as it must arrive.
std::string EventsBody(int n) {
  std::string body;
  for (int i = 0; i < n; ++i) {
    const std::string line = json::Dump(json::Json{{"i", i}, {"pad", std::string(1000, 'p')}}) + "\n";
    char size[16];
    std::snprintf(size, sizeof(size), "%zx", line.size());
    body += std::string(size) + "\r\n" + line + "\r\n";
  }
  return body + "0\r\n\r\n";
}

TEST_F(HeavyLoadTest, AStreamNobodyReadsHoldsNoThreadOnceItsProducerIsDone) {
  TransportOptions options;
  options.thread_idle_retire = 50ms;
  const int before = ThreadCount();
  RouterServer srv(router_, options);
  RawConn c(srv.port(), 4096);
  ASSERT_TRUE(c.Send("GET /events?n=150 HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(Eventually([&] { return finished_.load(); }, 5s));
  EXPECT_EQ(sent_, 150);
  // The reactor holds what the client has not taken; no thread is left.
  EXPECT_TRUE(Eventually([&] { return ThreadCount() <= before + kTransportThreads; }, 5s));
  const std::string got = c.ReadUntil("\r\n0\r\n\r\n", 5s);
  const size_t head_end = got.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got.substr(0, 100);
  EXPECT_NE(got.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  EXPECT_TRUE(got.substr(head_end + 4) == EventsBody(150));
  // The connection goes on.
  ASSERT_TRUE(c.Send("GET /ping HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_NE(c.ReadUntil("pong", 5s).find("pong"), std::string::npos);
}

TEST_F(HeavyLoadTest, AStreamNobodyReadsPausesItsProducerUntilTheClientIsClosed) {
  constexpr int kEvents = 100000;  // about 100 MB
  TransportOptions options;
  options.write_stall_timeout = 1500ms;
  RouterServer srv(router_, options);
  RawConn c(srv.port(), 4096);
  ASSERT_TRUE(c.Send("GET /events?n=" + std::to_string(kEvents) + " HTTP/1.1\r\nHost: t\r\n\r\n"));
  // The producer stops once the buffers between it and the client are
  // full.
  ASSERT_TRUE(Settles(sent_, 5s));
  EXPECT_LT(sent_, 2000);  // under 2 MB of 100
  EXPECT_EQ(failed_, 0);
  EXPECT_FALSE(finished_);
  // Once the reactor gives up on the client, the producer's events fail at
  // once and the work runs to its end without it.
  ASSERT_TRUE(Eventually([&] { return finished_.load(); }, 10s));
  EXPECT_EQ(sent_ + failed_, kEvents);
  EXPECT_GT(failed_, 0);
  bool closed = false;
  (void)c.ReadUntilClosed(5s, &closed);
  EXPECT_TRUE(closed);
}

// Producers that write their streams in one go wait for clients that do
// not read in a lane of their own: with two request threads and six such
// clients, other requests are still answered.
TEST_F(HeavyLoadTest, ClientsThatNeverReadAStreamHoldNoRequestThread) {
  TransportOptions options;
  options.max_threads = 2;
  RouterServer srv(router_, options);
  auto idle = NeverReading(srv.port(), 6, "GET /events?n=100000 HTTP/1.1\r\nHost: t\r\n\r\n");  // 100 MB each
  ASSERT_TRUE(Settles(sent_, 10s));
  EXPECT_LT(sent_, 6 * 2000);  // under 2 MB a client
  for (int i = 0; i < 3; ++i) {
    RawConn ping(srv.port());
    ASSERT_TRUE(ping.Send("GET /ping HTTP/1.1\r\nHost: t\r\n\r\n"));
    EXPECT_NE(ping.ReadUntil("pong", 5s).find("pong"), std::string::npos) << i;
  }
  EXPECT_FALSE(finished_);
}

// Clients of answers given in steps that never read hold no request
// thread: with two threads and six such clients, further requests are
// still answered, and a client that reads gets its answer whole.
TEST_F(HeavyLoadTest, ClientsThatNeverReadAStepwiseAnswerHoldNoThread) {
  TransportOptions options;
  options.max_threads = 2;
  options.thread_idle_retire = 50ms;
  const int before = ThreadCount();
  RouterServer srv(router_, options);
  auto idle = NeverReading(srv.port(), 6, "GET /pieces?n=10000 HTTP/1.1\r\nHost: t\r\n\r\n");  // 160 MB each
  // Every producer pauses once the buffers before its client are full.
  ASSERT_TRUE(Settles(steps_, 10s));
  EXPECT_LT(steps_, 6 * 100);  // under 2 MB a client
  EXPECT_TRUE(Eventually([&] { return ThreadCount() <= before + kTransportThreads; }, 5s));
  RawConn ping(srv.port());
  ASSERT_TRUE(ping.Send("GET /ping HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_NE(ping.ReadUntil("pong", 5s).find("pong"), std::string::npos);

  RawConn reader(srv.port());
  ASSERT_TRUE(reader.Send("GET /pieces?n=300 HTTP/1.1\r\nHost: t\r\n\r\n"));
  const std::string got = reader.ReadUntil("\r\n0\r\n\r\n", 30s);
  std::string want;
  for (int i = 0; i < 300; ++i) want += "4000\r\n" + Piece(i) + "\r\n";
  want += "0\r\n\r\n";
  const size_t head_end = got.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  EXPECT_NE(got.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  EXPECT_TRUE(got.substr(head_end + 4) == want);
  EXPECT_TRUE(Eventually([&] { return pieces_ended_ == 1; }, 5s));

  // A client that goes away ends its answer's producer.
  idle.front().reset();
  EXPECT_TRUE(Eventually([&] { return pieces_ended_ == 2; }, 10s));
}

// Whether `got` is the whole answer of /big.
bool WholeBig(const std::string& got, const std::string& big) {
  const size_t head_end = got.find("\r\n\r\n");
  return head_end != std::string::npos && got.find("Content-Length: 2097152\r\n") < head_end &&
         got.substr(head_end + 4) == big;
}

// `count` clients with 4 KiB windows that each ask for /big, 100 ms apart,
// so that the first has waited longest.
std::vector<std::unique_ptr<RawConn>> AskForBig(int port, int count) {
  std::vector<std::unique_ptr<RawConn>> clients;
  for (int i = 0; i < count; ++i) {
    clients.push_back(std::make_unique<RawConn>(port, 4096));
    EXPECT_TRUE(clients.back()->Send("GET /big HTTP/1.1\r\nHost: t\r\n\r\n"));
    std::this_thread::sleep_for(100ms);
  }
  return clients;
}

TEST_F(HeavyLoadTest, PastTheAnswerBudgetTheClientsHoldingTheMostForTheLongestAreClosed) {
  TransportOptions options;
  options.max_answer_bytes = 5 << 20;  // two answers of 2 MiB
  RouterServer srv(router_, options);
  auto readers = AskForBig(srv.port(), 6);
  // Answers past the budget wait while the clients that have taken nothing
  // for longest are closed to make room.
  EXPECT_TRUE(readers[0]->ServerClosedWithin(40s));
  bool closed = false;
  const std::string first = readers[0]->ReadUntilClosed(10s, &closed);
  EXPECT_TRUE(closed);
  EXPECT_LT(first.size(), big_.size());
  // The latest is kept and takes its answer whole, as is a new client.
  EXPECT_TRUE(WholeBig(readers[5]->ReadAnswer(30s), big_));  // through a 4 KiB window: slow on a loaded machine
  RawConn later(srv.port());
  ASSERT_TRUE(later.Send("GET /big HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_TRUE(WholeBig(later.ReadAnswer(30s), big_));
}

// Clients taking their answers, however slowly, are never closed to make
// room: an answer past the budget waits for them, and then goes out whole.
TEST_F(HeavyLoadTest, PastTheAnswerBudgetANewAnswerWaitsForClientsTakingTheirs) {
  TransportOptions options;
  options.max_answer_bytes = 5 << 20;  // two answers of 2 MiB
  RouterServer srv(router_, options);
  auto clients = AskForBig(srv.port(), 3);
  std::string got[3];
  {
    std::vector<std::jthread> reading;
    for (int i = 0; i < 3; ++i) reading.emplace_back([&, i] { got[i] = clients[i]->ReadAnswer(60s); });
  }
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(WholeBig(got[i], big_)) << "client " << i << ": " << got[i].size();
}

// Reads one whole /big answer at about 400 KB/s, a piece at a time;
// counts it in `nearly` once no more than what the kernels buffer between
// the service and the client is left of it, so that the service may have
// sent the last of it.
std::string ReadSlowly(RawConn& c, std::atomic<int>& nearly, std::chrono::milliseconds limit) {
  bool counted = false;
  return c.ReadWhile(
      [&](const std::string& out) {
        std::this_thread::sleep_for(10ms);
        if (!counted && out.size() + (512u << 10) >= (2u << 20)) {
          counted = true;
          ++nearly;
        }
        const size_t end = out.find("\r\n\r\n");
        return end == std::string::npos || out.size() < end + 4 + (2u << 20);
      },
      limit);
}

// While room is short, a new answer waits unmade, its request holding no
// thread: only clients that have taken nothing for a while are closed to
// make room, never those taking their answers, however slowly.
TEST_F(HeavyLoadTest, WhileRoomIsShortNewAnswersWaitUnmadeAndClientsTakingTheirsAreKept) {
  TransportOptions options;
  options.max_answer_bytes = 5 << 20;  // two answers of 2 MiB
  RouterServer srv(router_, options);
  RawConn stalled(srv.port(), 4096);
  ASSERT_TRUE(stalled.Send("GET /big HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(Eventually([&] { return big_made_ == 1; }, 5s));
  // Two clients that read steadily, a few seconds each, then ten more.
  std::vector<std::unique_ptr<RawConn>> clients;
  std::string got[12];
  std::atomic<int> nearly_taken{0};
  std::vector<std::jthread> reading;
  for (int i = 0; i < 12; ++i) {
    clients.push_back(std::make_unique<RawConn>(srv.port(), 4096));
    ASSERT_TRUE(clients.back()->Send("GET /big HTTP/1.1\r\nHost: t\r\n\r\n"));
    reading.emplace_back([&, i] {
      got[i] = i < 2 ? ReadSlowly(*clients[i], nearly_taken, 60s) : clients[i]->ReadAnswer(60s);
    });
    std::this_thread::sleep_for(50ms);
  }
  // The eleven others wait for the first reader, their answers not yet
  // made (unless a reader got near its end meanwhile, on a slow machine);
  // the client that never read is closed for them in time.
  ASSERT_TRUE(Settles(big_made_, 10s));
  const int made = big_made_;
  EXPECT_GE(made, 2);
  EXPECT_LE(made, 2 + nearly_taken);
  EXPECT_TRUE(stalled.ServerClosedWithin(40s));
  reading.clear();
  for (int i = 0; i < 12; ++i) EXPECT_TRUE(WholeBig(got[i], big_)) << "client " << i << ": " << got[i].size();
  EXPECT_EQ(big_made_, 13);
}

}  // namespace
}  // namespace tidemill::http
