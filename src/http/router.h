// The HTTP router: one segment trie per method with
// ":name" parameters (one segment) and "*name" catch-alls (the rest of the
// path, beginning with "/"); a fixed segment wins over a parameter, and a
// parameter over a catch-all, at the same place. Route groups carry their own
// middleware; global middleware runs on every request, unknown paths and
// methods included, before the route's own chain. A path that matches no
// route, or a route's path with another method, answers "404 page not found".
//
// The router knows no transport: it builds an Answer on a RequestContext,
// which the HTTP transport (transport.h) writes.
//
// Thread-safety: routes and middleware are registered before serving;
// afterwards the router is read-only and serves requests from many threads
// at once. A RequestContext belongs to one request on one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "http/request.h"

namespace tidemill::http {

class RequestContext;
using HandlerFunc = std::function<void(RequestContext&)>;
using HandlersChain = std::vector<HandlerFunc>;

// The methods a route can be registered for; ANY registers all of them.
enum class Method : uint8_t { kGet, kPost, kPut, kPatch, kHead, kOptions, kDelete, kConnect, kTrace, kCount };
std::string_view MethodName(Method m);

// Writes the body of a streamed answer. Write sends and flushes at once; it
// returns false when the client has gone away.
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  virtual bool Write(std::string_view data) = 0;
  // One JSON value and a newline (NDJSON).
  bool WriteJSONLine(const json::Json& value);
};
using StreamProducer = std::function<void(StreamWriter&)>;
// Writes the next piece of a streamed answer with one write; false once the
// answer is whole or a write failed. Between pieces the transport may give
// the thread back while the client has not yet taken what was sent.
using StreamStep = std::function<bool(StreamWriter&)>;
// Writes `length` bytes of a sized answer starting at `offset`; false ends
// the answer early.
using ContentWriter = std::function<bool(uint64_t offset, uint64_t length, StreamWriter& out)>;

// Hands the request body, as the client sent it (never decoded), to a
// receiver piece by piece. The transport frames it (length or chunks).
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Whether the request carries a body (a length above zero or chunks).
  virtual bool HasBody() const = 0;
  // Reads the whole body once; a false from `receive` stops the handing
  // on, not the reading. Fails when the body ends early or is malformed.
  virtual Status Read(const std::function<bool(const char* data, size_t len)>& receive) = 0;
  // Whether the client still holds its body back until told to send it:
  // nobody asked for it, so it is neither asked for nor read.
  virtual bool HeldBack() const { return false; }
};

// A streamed answer: the producer and the hooks middleware hangs on it.
struct StreamedBody {
  StreamProducer producer;
  // In place of `producer`: an answer long enough that a client slow to
  // read must not hold a thread, given piece by piece.
  StreamStep step;
  // Every step runs, also once the client has gone: the work is the
  // service's, not the client's.
  bool outlives_client = false;
  std::vector<std::function<void()>> on_end;
  std::vector<std::function<void(const std::string&)>> on_crash;
  bool ended = false;

  // Runs the producer once (every step of a stepped answer); an exception
  // from it goes to on_crash.
  void Run(StreamWriter& out);
  // Runs the next step: false once the answer is whole, a write failed or
  // the step threw (which goes to on_crash).
  bool RunStep(StreamWriter& out);
  // Runs on_end once (after the last byte, or when the client went away).
  void End();
};

// An open file whose bytes the transport sends itself, without a thread.
struct AnswerFile {
  int fd = -1;
  uint64_t first = 0;  // where the answer's body begins in it
  ~AnswerFile();
};

// The answer a handler chain built, before the transport writes it.
struct Answer {
  int status = -1;  // -1 until set: written as 200
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // A sized body written on demand in place of `body` (files).
  uint64_t content_length = 0;
  ContentWriter content;
  // Where `content` reads from, when it is a plain file: the transport may
  // then send it straight from there.
  std::shared_ptr<const AnswerFile> file;
  // A streamed body of unknown length.
  std::shared_ptr<StreamedBody> stream;
};

// The request and the answer under construction, handed down the handler
// chain of one request. Not to be confused with the cancellation Context of
// long operations: this one lives exactly as long as one HTTP request.
class RequestContext {
 public:
  // `reader` is null when the request has no body to read (tests, tools).
  RequestContext(const Request& req, BodyReader* reader);
  ~RequestContext();
  RequestContext(const RequestContext&) = delete;
  RequestContext& operator=(const RequestContext&) = delete;

  // --- request ---
  const Request& request() const { return req_; }
  const std::string& method() const;
  // The path, percent-decoded.
  const std::string& path() const;
  // The query string as the client sent it, without "?"; empty when none.
  std::string_view raw_query() const;
  // A path parameter's value ("" when the route has no such parameter).
  // A catch-all's value begins with "/".
  std::string Param(std::string_view name) const;
  const std::vector<std::pair<std::string_view, std::string>>& params() const { return params_; }
  // The first value of a query parameter, or "".
  std::string Query(const std::string& key) const;
  // The first value of a request header, or "".
  std::string Header(const std::string& key) const;
  const std::string& client_ip() const;

  // Whether the request carries a body (a length above zero or chunks).
  bool HasBody() const;
  // Reads the whole body (at most max_bytes; more fails). Read once; later
  // calls return the same text.
  Result<std::string> Body(size_t max_bytes = 64u << 20);
  // Streams the body to `receive` (false from it stops the handing on).
  Status ReadBody(const std::function<bool(const char* data, size_t len)>& receive);

  // --- answer ---
  void SetStatus(int status);
  int status() const;
  // Sets a header, replacing any earlier value.
  void SetHeader(const std::string& key, const std::string& value);
  // JSON answer in its compact form, "application/json; charset=utf-8".
  void JSON(int status, const json::Json& body);
  void String(int status, std::string text);  // "text/plain; charset=utf-8"
  void Data(int status, const std::string& content_type, std::string body);
  void Redirect(int status, const std::string& location);
  // Answers `status` with a body of `length` bytes that `writer` writes
  // when the answer goes out (a served file).
  void Content(int status, const std::string& content_type, uint64_t length, ContentWriter writer);
  // Answers `status` with `content_type` and a body written by `producer`,
  // which runs after the handler chain has returned; each write is flushed
  // to the client. An exception from the producer ends the stream and is
  // reported like a crash of a handler.
  void Stream(int status, const std::string& content_type, StreamProducer producer);
  // The same, with the body written piece by piece by `step` (see
  // StreamStep): a client that reads slowly holds no thread between pieces.
  // A client that goes away ends the steps, unless `outlives_client`.
  void StreamSteps(int status, const std::string& content_type, StreamStep step, bool outlives_client = false);
  bool streaming() const;
  // Drops whatever answer was built so far (status, body, stream).
  void ResetAnswer();
  // The answer built so far, for the transport that writes it.
  Answer& answer() { return answer_; }

  // --- chain ---
  // Runs the rest of the chain (middleware calls it to wrap what follows).
  void Next();
  // Stops the chain: handlers after the current one do not run.
  void Abort();
  void AbortWithStatus(int status);
  bool aborted() const;

  // --- errors attached for the request log ---
  void AddError(std::string message);
  const std::vector<std::string>& errors() const { return errors_; }

  // --- streamed answers: hooks for middleware, run when the stream ends ---
  // `on_end` runs once after the last byte (or when the client went away).
  void OnStreamEnd(std::function<void()> on_end);
  // `on_crash` runs when the producer throws, with the failure's text.
  void OnStreamCrash(std::function<void(const std::string& what)> on_crash);

 private:
  friend class Router;

  const Request& req_;
  BodyReader* reader_;
  std::vector<std::pair<std::string_view, std::string>> params_;
  std::vector<std::string> errors_;
  const HandlersChain* global_ = nullptr;
  const HandlersChain* route_ = nullptr;
  size_t index_ = 0;  // position in global_ then route_, counted from 1
  bool aborted_ = false;
  bool body_read_ = false;
  std::string body_;
  Answer answer_;
};

class Router;

// A set of routes under one path prefix with its own middleware (run after
// the global middleware, before the route's handler). Copies are independent.
class RouterGroup {
 public:
  RouterGroup(Router* router, std::string prefix, HandlersChain middleware);

  RouterGroup Group(std::string_view prefix, HandlersChain middleware = {}) const;
  void Use(HandlerFunc middleware);

  void Handle(Method method, std::string_view pattern, HandlerFunc handler);
  void Get(std::string_view pattern, HandlerFunc handler) { Handle(Method::kGet, pattern, std::move(handler)); }
  void Post(std::string_view pattern, HandlerFunc handler) { Handle(Method::kPost, pattern, std::move(handler)); }
  void Put(std::string_view pattern, HandlerFunc handler) { Handle(Method::kPut, pattern, std::move(handler)); }
  void Patch(std::string_view pattern, HandlerFunc handler) { Handle(Method::kPatch, pattern, std::move(handler)); }
  void Delete(std::string_view pattern, HandlerFunc handler) { Handle(Method::kDelete, pattern, std::move(handler)); }
  void Head(std::string_view pattern, HandlerFunc handler) { Handle(Method::kHead, pattern, std::move(handler)); }
  void Options(std::string_view pattern, HandlerFunc handler) { Handle(Method::kOptions, pattern, std::move(handler)); }
  // Every method the router knows.
  void Any(std::string_view pattern, HandlerFunc handler);

  const std::string& prefix() const { return prefix_; }

 private:
  Router* router_;
  std::string prefix_;
  HandlersChain middleware_;
};

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Global middleware, in the order given, on every request.
  void Use(HandlerFunc middleware);
  // A group below `prefix` ("" for the root).
  RouterGroup Group(std::string_view prefix, HandlersChain middleware = {});
  // Registers a route with its full chain (middleware then handler). A
  // duplicate route or a malformed pattern is a programming error and throws
  // std::logic_error.
  void AddRoute(Method method, std::string_view pattern, HandlersChain chain);

  // The route chain for method and path, with the path parameters; nullptr
  // when nothing matches. Each method has its own routes: HEAD finds only
  // routes registered for HEAD, never a GET handler.
  const HandlersChain* Match(std::string_view method, std::string_view path,
                             std::vector<std::pair<std::string_view, std::string>>* params) const;

  // Serves one request through the global middleware and the matched
  // route's chain (the router's 404 when none matches), then reads to its
  // end any body nobody read, so the connection stays in step.
  void Serve(RequestContext& c) const;

 private:
  struct Node;
  const HandlersChain* Lookup(Method method, std::string_view path,
                              std::vector<std::pair<std::string_view, std::string>>* params) const;

  HandlersChain global_;
  HandlersChain not_found_;
  std::unique_ptr<Node> roots_[static_cast<int>(Method::kCount)];
};

// The text of the router's 404 answer.
inline constexpr std::string_view kNotFoundBody = "404 page not found";

// The request's bearer token: the rest of an Authorization header that
// begins with "Bearer " (trimmed, possibly empty), else the trimmed query
// parameter auth_token, else "".
std::string getAuthTokenFromRequest(const RequestContext& c);

}  // namespace tidemill::http
