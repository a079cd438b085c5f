// Throughput of our router on our HTTP transport (a reactor for waiting
// connections, request threads on demand) against a bare cpp-httplib server
// answering the same small route, both over real loopback HTTP with
// keep-alive clients, side by side in one run. Ours carries the whole route
// table and the service's middleware (request log into /dev/null, crash
// recovery, CORS, token capture). Prints the ratio and fails below 90%.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../tests/api/route_table.h"
#include "http/transport.h"
#include "http/router.h"
#include "api/server.h"
#include "http/middleware.h"
#include "support/loopback_http.h"

namespace {

using namespace tidemill;

constexpr const char* kPath = "/api/v1/jobs/7f0c1d2e-0000-4000-8000-000000000001";
const std::string kBody = R"({"id":"7f0c1d2e-0000-4000-8000-000000000001","status":"processing","progress":42})";
constexpr double kRequiredRatio = 0.90;

// One cpp-httplib server on a loopback port, set up the same way for both.
std::unique_ptr<tidemill::testing::LoopbackHttp> Loopback(const std::function<void(httplib::Server&)>& setup) {
  return std::make_unique<tidemill::testing::LoopbackHttp>([&setup](httplib::Server& s) {
    s.set_keep_alive_max_count(1000000);
    s.new_task_queue = [] { return new httplib::ThreadPool(16); };
    setup(s);
  });
}

// Our router on our transport, on a loopback port until destroyed.
class OurServer {
 public:
  explicit OurServer(const http::Router& router) : http_(router) {
    auto bound = http_.Bind("127.0.0.1", 0);
    port_ = bound ? *bound : 0;
    thread_ = std::jthread([this] { (void)http_.Serve(); });
  }
  ~OurServer() {
    http_.Stop();
    thread_.join();
  }
  int port() const { return port_; }

 private:
  http::HttpTransport http_;
  int port_ = 0;
  std::jthread thread_;
};

struct Servers {
  std::FILE* devnull = std::fopen("/dev/null", "w");
  http::Router router;
  std::unique_ptr<tidemill::testing::LoopbackHttp> bare;
  std::unique_ptr<OurServer> ours;

  Servers() {
    bare = Loopback([](httplib::Server& s) {
      s.Get(R"(/api/v1/jobs/([^/]+))", [](const httplib::Request&, httplib::Response& res) {
        // The same answer as ours, CORS headers included.
        res.set_header("Access-Control-Allow-Origin", "*");
        res.set_header("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
        res.set_header("Access-Control-Allow-Headers",
                       "Origin, Content-Type, Content-Length, Accept, Accept-Encoding, Authorization, "
                       "X-CSRF-Token, X-App-ID, X-App-No-Cache");
        res.set_content(kBody, "application/json; charset=utf-8");
      });
    });

    router.Use(http::RequestLogger(http::FdWriter(fileno(devnull))));
    router.Use(http::Recovery([](std::string_view) {}));
    router.Use(http::CORS());
    auto remembered = std::make_shared<std::string>();
    auto group = router.Group("", {[remembered](http::RequestContext& c) {
                                auto auth = c.Header("Authorization");
                                if (auth.starts_with("Bearer ")) *remembered = auth.substr(7);
                                c.Next();
                              }});
    for (const auto& row : api::testing::kServiceRoutes) {
      http::HandlerFunc h = [](http::RequestContext& c) { c.String(200, "other"); };
      if (std::string_view(row.pattern) == "/api/v1/jobs/:id" && std::string_view(row.method) == "GET") {
        h = [](http::RequestContext& c) { c.Data(200, "application/json; charset=utf-8", kBody); };
      }
      if (std::string_view(row.method) == "ANY") {
        group.Any(row.pattern, h);
        continue;
      }
      for (int m = 0; m < static_cast<int>(http::Method::kCount); ++m) {
        if (http::MethodName(static_cast<http::Method>(m)) == row.method) {
          group.Handle(static_cast<http::Method>(m), row.pattern, h);
        }
      }
    }
    ours = std::make_unique<OurServer>(router);
  }
  ~Servers() {
    ours.reset();
    std::fclose(devnull);
  }
};

Servers& Shared() {
  static Servers servers;
  return servers;
}

void Run(benchmark::State& state, int port) {
  httplib::Client cli("127.0.0.1", port);
  cli.set_keep_alive(true);
  for (auto _ : state) {
    auto res = cli.Get(kPath);
    if (!res || res->status != 200 || res->body != kBody) {
      state.SkipWithError("unexpected answer");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// Our part alone, without the network: matching, the middleware chain and
// the request-log line for one request.
void BM_ServeInProcess(benchmark::State& state) {
  const http::Router& router = Shared().router;
  http::Request req;
  req.method = "GET";
  req.path = kPath;
  req.target = kPath;
  req.remote_addr = "127.0.0.1";
  req.headers.emplace("Host", "127.0.0.1");
  req.headers.emplace("Authorization", "Bearer abc");
  for (auto _ : state) {
    http::RequestContext c(req, nullptr);
    router.Serve(c);
    benchmark::DoNotOptimize(c.answer().body.data());
  }
}
BENCHMARK(BM_ServeInProcess);

void BM_BareHttplib(benchmark::State& state) { Run(state, Shared().bare->port()); }
void BM_OurRouter(benchmark::State& state) { Run(state, Shared().ours->port()); }

BENCHMARK(BM_BareHttplib)->Threads(1)->Threads(4)->UseRealTime()->MinTime(0.5)->Repetitions(5);
BENCHMARK(BM_OurRouter)->Threads(1)->Threads(4)->UseRealTime()->MinTime(0.5)->Repetitions(5);

// Remembers requests per second of every run to compare the two servers.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& reports) override {
    for (const auto& r : reports) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      auto it = r.counters.find("items_per_second");
      if (it == r.counters.end()) continue;
      std::string name = r.benchmark_name();
      std::string family = name.substr(0, name.find('/'));
      std::string threads = name.substr(name.find("threads:"));
      rates_[threads][family].push_back(it->second.value);
    }
    ConsoleReporter::ReportRuns(reports);
  }

  // The lowest ratio over the thread counts, or 0 when a side is missing.
  double Report() const {
    double worst = 1e9;
    for (const auto& [threads, fams] : rates_) {
      // Interference from the rest of the machine only ever slows a run
      // down, so each side is judged by its best repetition.
      auto best = [](const std::vector<double>& v) { return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()); };
      auto bare = fams.find("BM_BareHttplib");
      auto ours = fams.find("BM_OurRouter");
      if (bare == fams.end() || ours == fams.end()) return 0;
      double b = best(bare->second);
      double o = best(ours->second);
      double ratio = b > 0 ? o / b : 0;
      std::printf("%-10s bare %9.0f req/s   ours %9.0f req/s   ratio %5.1f%%\n", threads.c_str(), b, o, ratio * 100);
      worst = std::min(worst, ratio);
    }
    return rates_.empty() ? 0 : worst;
  }

 private:
  std::map<std::string, std::map<std::string, std::vector<double>>> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  // Repetitions of the two sides run interleaved, so drift of the machine
  // falls on both alike.
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave.data());
  argc = static_cast<int>(args.size());
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Shared();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double worst = reporter.Report();
  bool ok = worst >= kRequiredRatio;
  std::printf("router throughput vs bare cpp-httplib: %.1f%% (needs >= %.0f%%): %s\n", worst * 100,
              kRequiredRatio * 100, ok ? "ok" : "TOO SLOW");
  benchmark::Shutdown();
  return ok ? 0 : 1;
}
