#include "net/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "support/loopback_http.h"
#include "support/test_paths.h"

namespace tidemill::net {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackHttp;
using testing::TempDir;

// The path follows the port directly, so it has to begin with a slash.
std::string Url(const LoopbackHttp& srv, std::string_view path) {
  return fmt::format("http://127.0.0.1:{}{}", srv.port(), path);
}

// Echoes the method, the request headers and the body back.
void EchoRoutes(httplib::Server& s) {
  auto echo = [](const httplib::Request& r, httplib::Response& w) {
    std::string out = r.method + "\n";
    for (const auto& [k, v] : r.headers) {
      // The server library adds these entries to the headers itself; the client didn't send them.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
      out += k + "=" + v + "\n";
    }
    // The last header line ends with a newline and this adds a second, so a body "patch" arrives
    // as "\n\npatch" at the end of the text. The tests look for exactly that ending.
    out += "\n" + r.body;
    // Differs from the usual 200, so a matching status shows that the handler's own answer came
    // through.
    w.status = 201;
    w.set_header("X-Reply", "yes");
    w.set_header("x-multi", "one");
    // set_header adds an entry and doesn't replace one, so both values go out under names that
    // differ only in case.
    w.set_header("X-Multi", "two");
    w.set_content(out, "text/plain");
  };
  s.Get("/echo", echo);
  s.Put("/echo", echo);
  s.Post("/echo", echo);
  s.Patch("/echo", echo);
  s.Delete("/echo", echo);
  s.Options("/echo", echo);
}

TEST(HttpClientTest, SendsMethodsHeadersAndBodies) {
  LoopbackHttp srv(EchoRoutes);
  Client client;
  struct Case {
    std::string method;
    std::string body;
    std::string want_first_line;
  };
  const Case cases[] = {
      {"GET", "", "GET"},       {"PUT", "put body", "PUT"},       {"POST", "{\"a\":1}", "POST"},
      {"PATCH", "patch", "PATCH"}, {"DELETE", "", "DELETE"}, {"OPTIONS", "", "OPTIONS"},
  };
  // One client sends all the requests, so anything left over from the request before would show:
  // DELETE follows PATCH and must echo its own method and an empty body.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method);
    Request req;
    req.method = tc.method;
    req.url = Url(srv, "/echo");
    req.headers = {{"X-First", "1"}, {"Authorization", "Bearer t"}, {"X-Empty", ""}};
    req.body = tc.body;
    auto resp = client.Do(Context::Background(), req);
    ASSERT_TRUE(resp) << resp.error().what();
    EXPECT_EQ(resp->status, 201);
    EXPECT_EQ(resp->Header("x-reply"), "yes");
    EXPECT_EQ(resp->Header("X-MULTI"), "one");  // the first of two
    EXPECT_EQ(resp->Header("missing"), "");
    EXPECT_TRUE(resp->body.starts_with(tc.want_first_line + "\n")) << resp->body;
    EXPECT_NE(resp->body.find("X-First=1\n"), std::string::npos);
    EXPECT_NE(resp->body.find("Authorization=Bearer t\n"), std::string::npos);
    EXPECT_EQ(resp->body.find("Expect="), std::string::npos);
    EXPECT_TRUE(resp->body.ends_with("\n\n" + tc.body)) << resp->body;
  }
}

// A client that sends "Expect: 100-continue" waits for an interim reply before the body, which
// costs time with servers that don't give one. The body here is 3 << 20, or 3145728, bytes, large
// enough to matter.
TEST(HttpClientTest, LargeBodyGoesOutWithoutExpectContinue) {
  LoopbackHttp srv(EchoRoutes);
  Client client;
  Request req;
  req.method = "PUT";
  req.url = Url(srv, "/echo");
  req.body = std::string(3 << 20, 'x');
  size_t counted = 0;
  // The callback gets the bytes of one read and not a running total, so the sum must equal the
  // body size.
  req.on_body_read = [&](size_t n) { counted += n; };
  auto resp = client.Do(Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().what();
  EXPECT_EQ(resp->body.find("Expect="), std::string::npos);
  EXPECT_TRUE(resp->body.ends_with(req.body));
  EXPECT_EQ(counted, req.body.size());
}

TEST(HttpClientTest, StreamsAFileRangeAndAReader) {
  LoopbackHttp srv(EchoRoutes);
  Client client;
  TempDir dir;
  std::string data;
  // The letters repeat every 26 bytes, so a range that starts one byte off doesn't match. Index
  // 1000 holds 'm', as 1000 % 26 is 12.
  for (int i = 0; i < 200000; ++i) data += static_cast<char>('a' + i % 26);
  testing::WriteFile(dir / "f", data);

  Request req;
  req.method = "PUT";
  req.url = Url(srv, "/echo");
  req.body_file = dir / "f";
  req.body_offset = 1000;
  req.body_length = 150000;
  auto resp = client.Do(Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().what();
  EXPECT_TRUE(resp->body.ends_with("\n\n" + data.substr(1000, 150000)));
  // The size of a file range is known beforehand, so it is announced and the body isn't chunked.
  EXPECT_NE(resp->body.find("Content-Length=150000"), std::string::npos);

  req.body_length = -1;  // to the end
  resp = client.Do(Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().what();
  EXPECT_TRUE(resp->body.ends_with("\n\n" + data.substr(1000)));

  // The offset is still 1000, so 200000 bytes from there would end at 201000, 1000 past the end of
  // the file. That must be an error, not a shorter body.
  req.body_length = static_cast<int64_t>(data.size());  // past the end
  resp = client.Do(Context::Background(), req);
  ASSERT_FALSE(resp);
  EXPECT_NE(resp.error().what().find("file ended early"), std::string::npos) << resp.error().what();

  Request rd;
  rd.method = "POST";
  rd.url = Url(srv, "/echo");
  size_t pos = 0;
  // Hands out at most 777 bytes a call, so the client has to cope with buffers that are only
  // partly filled. Once pos reaches the end the count is 0, which tells the client that the body
  // is complete.
  rd.body_reader = [&](std::span<char> buf) -> Result<size_t> {
    size_t n = std::min(buf.size(), std::min<size_t>(777, data.size() - pos));
    std::copy_n(data.data() + pos, n, buf.data());
    pos += n;
    return n;
  };
  resp = client.Do(Context::Background(), rd);  // chunked: size unknown
  ASSERT_TRUE(resp) << resp.error().what();
  EXPECT_TRUE(resp->body.ends_with("\n\n" + data));

  pos = 0;
  // An error from the reader ends the request, and its text is kept behind the method and the URL.
  rd.body_reader = [&](std::span<char>) -> Result<size_t> { return Fail("reader broke"); };
  resp = client.Do(Context::Background(), rd);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().what(), fmt::format("POST {}: reader broke", rd.url));

  Request missing;
  missing.method = "PUT";
  missing.url = Url(srv, "/echo");
  // The error keeps its kind, so a caller can tell a missing file from a network failure.
  missing.body_file = dir / "nope";
  resp = client.Do(Context::Background(), missing);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().IsNotFound()) << resp.error().what();
}

TEST(HttpClientTest, DownloadsIntoASinkOnlyOnSuccess) {
  const std::string big(5 << 20, 'z');
  LoopbackHttp srv([&](httplib::Server& s) {
    s.Get("/big", [&](const httplib::Request&, httplib::Response& w) { w.set_content(big, "application/octet-stream"); });
    s.Get("/gone", [](const httplib::Request&, httplib::Response& w) {
      w.status = 404;
      w.set_content("<Error>nope</Error>", "application/xml");
    });
  });
  Client client;
  std::string got;
  Request req;
  req.url = Url(srv, "/big");
  // The body can come in several pieces, so each is appended.
  req.sink = [&](std::string_view d) -> Status {
    got.append(d);
    return Ok();
  };
  std::vector<Progress> seen;
  ProgressFn progress = [&](const Progress& p) { seen.push_back(p); };
  auto resp = client.Do(Context::Background(), req, &progress);
  ASSERT_TRUE(resp) << resp.error().what();
  EXPECT_EQ(resp->status, 200);
  // The bytes went to the sink and aren't kept a second time in the response.
  EXPECT_TRUE(resp->body.empty());
  EXPECT_EQ(got, big);
  ASSERT_FALSE(seen.empty());
  // The last progress report must show the full 5 << 20, or 5242880, bytes, so a display based on
  // it ends at the true size.
  EXPECT_EQ(seen.back().downloaded, static_cast<int64_t>(big.size()));

  // The same sink is still set, yet the text of the 404 goes into the response body. A caller that
  // writes a file through the sink thus never gets an error page in it.
  got.clear();
  req.url = Url(srv, "/gone");
  resp = client.Do(Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().what();
  EXPECT_EQ(resp->status, 404);
  EXPECT_EQ(resp->body, "<Error>nope</Error>");
  EXPECT_TRUE(got.empty());

  // A sink that fails ends the transfer with its error.
  req.url = Url(srv, "/big");
  req.sink = [](std::string_view) -> Status { return Fail("disk full"); };
  resp = client.Do(Context::Background(), req);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().what(), fmt::format("GET {}: disk full", req.url));

  // A body above the cap is refused.
  Request capped;
  capped.url = Url(srv, "/big");
  // There is no sink here, so the 5242880 bytes would have to be held in memory; the answer is an
  // error and not the first 1024 bytes.
  capped.max_body = 1024;
  resp = client.Do(Context::Background(), capped);
  ASSERT_FALSE(resp);
  EXPECT_NE(resp.error().what().find("response body exceeds 1024 bytes"), std::string::npos);
}

// No server is started: these requests must fail as invalid input before a connection is tried.
// Each case stores a copy of r, so r can be changed for the next one.
TEST(HttpClientTest, RefusesBadHeadersMethodsAndSchemes) {
  Client client;
  struct Case {
    const char* name;
    Request req;
    std::string want;
  };
  std::vector<Case> cases;
  {
    Request r;
    r.url = "http://127.0.0.1:1/x";
    // A line break in a value would end the header line and turn the rest into a header of its
    // own.
    r.headers = {{"X-Bad", "a\r\nInjected: 1"}};
    cases.push_back({"CR LF in a value", r, "invalid HTTP header value for \"X-Bad\""});
    // The length is given because a plain C string would end at the NUL and leave only "a".
    r.headers = {{"X-Bad", std::string("a\0b", 3)}};
    cases.push_back({"NUL in a value", r, "invalid HTTP header value for \"X-Bad\""});
    r.headers = {{"X Bad", "v"}};
    cases.push_back({"space in a name", r, "invalid HTTP header name \"X Bad\""});
    r.headers = {{"", "v"}};
    cases.push_back({"empty name", r, "invalid HTTP header name \"\""});
    // Clears the bad header, so that the method is the only thing left to refuse.
    r.headers = {};
    r.method = "GE T";
    cases.push_back({"bad method", r, "invalid HTTP method \"GE T\""});
  }
  {
    Request r;
    r.url = "ftp://127.0.0.1/x";
    // Scheme errors begin with the method and URL, unlike the header errors above. GET appears
    // because it is the default method.
    cases.push_back({"ftp", r, "GET ftp://127.0.0.1/x: unsupported URL scheme \"ftp\" (only http and https)"});
    r.url = "file:///etc/passwd";
    cases.push_back({"file", r, "GET file:///etc/passwd: unsupported URL scheme \"file\" (only http and https)"});
  }
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto resp = client.Do(Context::Background(), tc.req);
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().what(), tc.want);
    EXPECT_EQ(resp.error().kind(), Error::Kind::kInvalid);
  }
}

TEST(HttpClientTest, RedirectsOnlyWhenAskedAndNeverToOtherSchemes) {
  LoopbackHttp srv([](httplib::Server& s) {
    s.Get("/from", [](const httplib::Request&, httplib::Response& w) { w.set_redirect("/to"); });
    s.Get("/to", [](const httplib::Request&, httplib::Response& w) { w.set_content("arrived", "text/plain"); });
    s.Get("/ftp", [](const httplib::Request&, httplib::Response& w) { w.set_redirect("ftp://127.0.0.1/x"); });
  });
  Client client;
  Request req;
  req.url = Url(srv, "/from");
  auto resp = client.Do(Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().what();
  // By default the redirect itself is the answer, and the caller decides what to do with Location.
  EXPECT_EQ(resp->status, 302);
  EXPECT_EQ(resp->Header("Location"), "/to");

  req.follow_redirects = true;
  resp = client.Do(Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().what();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "arrived");
  // Shows where the body came from: the last URL, with the relative Location resolved against the
  // first.
  EXPECT_EQ(resp->effective_url, Url(srv, "/to"));

  // Following is still on, so the limit to http and https must hold for the target of a redirect
  // as well as for the first URL.
  req.url = Url(srv, "/ftp");
  resp = client.Do(Context::Background(), req);
  ASSERT_FALSE(resp);
}

TEST(HttpClientTest, TimeOutAndCancelEndAStalledTransfer) {
  std::atomic<bool> release{false};
  LoopbackHttp srv([&](httplib::Server& s) {
    s.Get("/slow", [&](const httplib::Request&, httplib::Response& w) {
      // The first call has offset 0 and sends 5 bytes, so the transfer has begun. The next call
      // sends nothing for up to 500 * 10 ms, or 5 s, unless release is set.
      w.set_chunked_content_provider("text/plain", [&](size_t offset, httplib::DataSink& sink) {
        if (offset == 0) {
          sink.write("first", 5);
          return true;
        }
        for (int i = 0; i < 500 && !release; ++i) std::this_thread::sleep_for(10ms);
        sink.done();
        return true;
      });
    });
  });
  Client client;
  Request req;
  req.url = Url(srv, "/slow");
  req.timeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  auto resp = client.Do(Context::Background(), req);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().IsTimeout()) << resp.error().what();
  EXPECT_TRUE(resp.error().what().starts_with(fmt::format("GET {}: ", req.url))) << resp.error().what();
  // The bound lies below the 5 s the handler can wait, so passing means that the client gave up
  // and not that the server finished.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

  // No overall limit, but a transfer that stops moving fails.
  req.timeout = 0ms;
  req.stall_timeout = 1s;
  start = std::chrono::steady_clock::now();
  resp = client.Do(Context::Background(), req);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().IsTimeout()) << resp.error().what();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  // Zero turns the stall limit off, so only the context can end the transfers that follow.
  req.stall_timeout = 0s;

  auto ctx = Context::WithCancel(Context::Background());
  std::jthread canceller([&] {
    std::this_thread::sleep_for(200ms);
    ctx.Cancel();
  });
  start = std::chrono::steady_clock::now();
  resp = client.Do(ctx, req);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().IsCancelled());
  EXPECT_EQ(resp.error().what(), fmt::format("GET {}: cancelled", req.url));
  EXPECT_LT(took, 900ms);  // woken at once, not at the next progress tick

  auto deadline = Context::WithTimeout(Context::Background(), 200ms);
  resp = client.Do(deadline, req);
  ASSERT_FALSE(resp);
  // A context deadline gives a timeout and not a cancellation, though both come through the
  // context.
  EXPECT_EQ(resp.error().what(), fmt::format("GET {}: timed out", req.url));

  resp = client.Do(ctx, req);  // already cancelled: nothing is sent
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().IsCancelled());
  // Lets handlers that are still waiting leave at their next 10 ms check, so the server needn't
  // wait out their 5 s when it is destroyed.
  release = true;
}

TEST(HttpClientTest, UnreachableServerIsUnavailable) {
  // The server on the next line lives only inside its braces. It yields a port that was just free,
  // and nothing listens there once it is gone.
  int port;
  { LoopbackHttp srv([](httplib::Server&) {}); port = srv.port(); }
  Client client;
  Request req;
  req.url = fmt::format("http://127.0.0.1:{}/", port);
  auto resp = client.Do(Context::Background(), req);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().IsUnavailable()) << resp.error().what();
}

TEST(HttpClientTest, ReusesConnectionsAcrossThreads) {
  Mutex mu;
  // Holds address and port of the client side. Each open connection has its own port, so a reused
  // one adds nothing new to the set.
  std::set<std::string> peers;  // guarded by mu
  LoopbackHttp srv([&](httplib::Server& s) {
    // The server closes a connection after a set number of requests. The limit is put far above
    // the 100 sent here, so that it can't cause new connections.
    s.set_keep_alive_max_count(1000);
    s.Get("/who", [&](const httplib::Request& r, httplib::Response& w) {
      {
        // Handlers can run on several server threads at once.
        MutexLock lock(mu);
        peers.insert(r.remote_addr + ":" + std::to_string(r.remote_port));
      }
      w.set_content("ok", "text/plain");
    });
  });
  Client client(4);
  constexpr int kThreads = 4;
  constexpr int kRequests = 25;
  std::atomic<int> ok{0};
  {
    // Leaving this block joins the threads, so all requests have ended before ok and peers are
    // checked.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kRequests; ++i) {
          Request req;
          req.url = Url(srv, "/who");
          auto resp = client.Do(Context::Background(), req);
          if (resp && resp->body == "ok") ++ok;
        }
      });
    }
  }
  EXPECT_EQ(ok, kThreads * kRequests);
  MutexLock lock(mu);
  // Each handle keeps its connection: far fewer connections than requests.
  EXPECT_LE(peers.size(), static_cast<size_t>(2 * kThreads));
}

TEST(OriginTest, FillsDefaultPortsAndLowersCase) {
  struct Case {
    std::string url;
    Origin want;
  };
  const Case cases[] = {
      {"https://API.Example.com/v1/x?y=1", {"https", "api.example.com", 443}},
      {"http://example.com", {"http", "example.com", 80}},
      {"HTTP://example.com:8080/", {"http", "example.com", 8080}},
      {"https://example.com:443/", {"https", "example.com", 443}},
      {"http://[::1]:9000/", {"http", "[::1]", 9000}},
  };
  for (const auto& tc : cases) {
    auto o = OriginOf(tc.url);
    ASSERT_TRUE(o) << tc.url << ": " << o.error().what();
    EXPECT_EQ(*o, tc.want) << tc.url;
  }
  // Two URLs with the same host still differ when the scheme or the port does.
  EXPECT_NE(*OriginOf("https://example.com"), *OriginOf("http://example.com"));
  EXPECT_NE(*OriginOf("https://example.com"), *OriginOf("https://example.com:8443"));
  // Other schemes and texts without a scheme and host give an error, not an origin with empty
  // parts.
  for (const char* bad : {"ftp://example.com/", "not a url", "/relative/path", ""}) {
    EXPECT_FALSE(OriginOf(bad)) << bad;
  }
}

}  // namespace
}  // namespace tidemill::net
