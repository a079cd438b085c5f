/*
 * Takes requests from cpp-httplib, matches the path in one tree of segments per method, and runs
 * the global middleware and then the route's chain on a Context that wraps request and answer.
 * Routes and middleware are added first, through groups that prefix paths and copy their
 * middleware into each route; serving then reads these tables without a lock. Serve drains a body
 * left unread and settles status and ranges before cpp-httplib writes the answer. Files and
 * streams are only prepared by the handler; their bytes are produced later, from state the
 * answer's callbacks hold.
 */
#include "api/router.h"

#include <fcntl.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "base/strings.h"

namespace tidemill::api {

namespace {

using Params = std::vector<std::pair<std::string_view, std::string>>;

// Positions here are the numeric values of Method: MethodName indexes by them and Match casts a
// found position back, so the order must be that of the enum.
constexpr std::string_view kMethodNames[] = {"GET",     "POST",   "PUT",     "PATCH", "HEAD",
                                             "OPTIONS", "DELETE", "CONNECT", "TRACE"};

int MethodIndex(std::string_view m) {
  for (int i = 0; i < static_cast<int>(Method::kCount); ++i) {
    if (kMethodNames[i] == m) return i;
  }
  return -1;
}

bool HasCRLF(std::string_view s) {
  for (char c : s) {
    if (c == '\r' || c == '\n') return true;
  }
  return false;
}

// Whether the request announces a body: a length above zero, or chunks.
bool AnnouncesBody(const httplib::Request& req) {
  if (str::Contains(str::ToLower(req.get_header_value("Transfer-Encoding")), "chunked")) return true;
  std::string len = req.get_header_value("Content-Length");
  // A length of "0" or "000" holds nothing but zeros and announces no body, while "10" does; no
  // number is parsed that could overflow.
  return !len.empty() && len.find_first_not_of('0') != std::string::npos;
}

// Methods whose body cpp-httplib reads for a handler; a request of another
// method is served without its body ever being read.
bool BodyMethod(std::string_view m) { return m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE"; }

// Goes by the last extension, lowercased: "/a/B.PNG" gives image/png. In "/a.b/file" the last dot
// stands before the last slash, so the answer is application/octet-stream.
std::string ContentTypeFor(std::string_view path) {
  static const std::map<std::string, std::string, std::less<>> kTypes = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/x-icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".m3u8", "application/vnd.apple.mpegurl"},
      {".map", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".mp4", "video/mp4"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".vtt", "text/vtt; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webmanifest", "application/manifest+json"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
  };
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    auto it = kTypes.find(str::ToLower(path.substr(dot)));
    if (it != kTypes.end()) return it->second;
  }
  return "application/octet-stream";
}

// An open file shared by the content provider until the answer is written.
struct OpenFile {
  int fd = -1;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

class SinkWriter final : public StreamWriter {
 public:
  explicit SinkWriter(httplib::DataSink& sink) : sink_(sink) {}
  bool Write(std::string_view data) override {
    if (!ok_) return false;
    // A chunk of length zero would mark the end of a chunked answer, so empty data counts as
    // written and is not sent.
    if (data.empty()) return true;
    ok_ = sink_.write(data.data(), data.size());
    return ok_;
  }

 private:
  httplib::DataSink& sink_;
  bool ok_ = true;
};

// While alive, hides the request headers that make cpp-httplib's body reader
// parse or decode the body, and keeps the answer's status; restores both.
class RawBodyRead {
 public:
  RawBodyRead(httplib::Request& req, httplib::Response& res) : req_(req), res_(res), status_(res.status) {
    for (const char* name : {"Content-Type", "Content-Encoding"}) {
      // Headers are a multimap: all entries of the name are copied aside before the range is
      // erased, so repeated headers come back too.
      auto [first, last] = req_.headers.equal_range(name);
      hidden_.insert(hidden_.end(), first, last);
      req_.headers.erase(first, last);
    }
  }
  // Runs on an exception during the read as well, so the request is complete again and the status
  // is the one from before the read.
  ~RawBodyRead() {
    for (auto& h : hidden_) req_.headers.insert(std::move(h));
    res_.status = status_;
  }
  RawBodyRead(const RawBodyRead&) = delete;
  RawBodyRead& operator=(const RawBodyRead&) = delete;

 private:
  httplib::Request& req_;
  httplib::Response& res_;
  int status_;
  std::vector<std::pair<std::string, std::string>> hidden_;
};

std::string RedirectText(int status) {
  switch (status) {
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    default: return "";
  }
}

}  // namespace

std::string_view MethodName(Method m) { return kMethodNames[static_cast<int>(m)]; }

bool StreamWriter::WriteJSONLine(const json::Json& value) { return Write(json::Dump(value) + "\n"); }

// ---------------------------------------------------------------- Context

struct Context::StreamState {
  // The state is held by the Context and by both callbacks given to cpp-httplib, so it outlives
  // the Context, which is gone once Serve returns and before the answer is written.
  StreamProducer producer;
  std::vector<std::function<void()>> on_end;
  std::vector<std::function<void(const std::string&)>> on_crash;
  bool ended = false;

  void End() {
    if (ended) return;
    ended = true;
    for (auto& f : on_end) f();
  }
};

Context::Context(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader)
    : req_(req), res_(res), reader_(reader) {}

Context::~Context() = default;

const std::string& Context::method() const { return req_.method; }
const std::string& Context::path() const { return req_.path; }

// Cut from the raw target, so it stays percent-encoded: "/a?x=%20&y=1" gives "x=%20&y=1". The view
// points into the request and lives no longer than it does.
std::string_view Context::raw_query() const {
  std::string_view t = req_.target;
  size_t q = t.find('?');
  if (q == std::string_view::npos) return {};
  return t.substr(q + 1);
}

// A matched value is never empty, as MatchNode refuses an empty segment for a parameter and a
// catch-all holds at least "/"; so "" means that the route has no such name.
std::string Context::Param(std::string_view name) const {
  for (const auto& [k, v] : params_) {
    if (k == name) return v;
  }
  return "";
}

std::string Context::Query(const std::string& key) const { return req_.get_param_value(key); }
bool Context::HasQuery(const std::string& key) const { return req_.has_param(key); }
std::string Context::Header(const std::string& key) const { return req_.get_header_value(key); }
const std::string& Context::client_ip() const { return req_.remote_addr; }

bool Context::HasBody() const { return AnnouncesBody(req_); }

// Collects the body in memory and keeps it for later calls, since the connection can deliver it
// only once. With a limit of 10, pieces of 6 and 4 bytes fit exactly; one more byte makes 11 > 10
// and the result an Invalid error, after the rest has been read and discarded.
Result<std::string> Context::Body(size_t max_bytes) {
  if (body_read_) return body_;
  if (reader_ == nullptr || !HasBody()) {
    body_read_ = true;
    body_ = req_.body;
    return body_;
  }
  bool too_large = false;
  auto st = ReadBody([&](const char* data, size_t len) {
    if (too_large) return true;
    if (body_.size() + len > max_bytes) {
      too_large = true;
      body_.clear();
      return true;  // keep draining so the connection stays usable
    }
    body_.append(data, len);
    return true;
  });
  if (!st) return std::unexpected(st.error());
  if (too_large) return Fail(Error::Invalid("http: request body too large"));
  return body_;
}

Status Context::ReadBody(const std::function<bool(const char* data, size_t len)>& receive) {
  if (body_read_) return Fail(Error::Invalid("http: request body already read"));
  // Marked before the read begins, so a read that fails half way is not started again here or by
  // the draining in Serve.
  body_read_ = true;
  if (reader_ == nullptr || !HasBody()) {
    if (!req_.body.empty()) receive(req_.body.data(), req_.body.size());
    return Ok();
  }
  // Handlers get the bytes as sent. cpp-httplib would split a multipart
  // body into parts for receivers we do not pass (and throw), and decode a
  // compressed one; it sees neither header while it reads. A failed read
  // sets its own status on the answer, which is the handler's to choose.
  RawBodyRead raw(const_cast<httplib::Request&>(req_), res_);
  bool stopped = false;
  bool ok = (*reader_)([&](const char* data, size_t len) {
    // A receiver that returns false gets no more data, but the reader is still told to go on, so
    // the rest leaves the connection and the next request starts at its own first byte. The result
    // is Ok in that case too.
    if (!stopped && !receive(data, len)) stopped = true;
    return true;
  });
  if (!ok) return Fail(Error("unexpected EOF", Error::Kind::kIO));
  return Ok();
}

void Context::SetStatus(int status) { res_.status = status; }
// cpp-httplib holds -1 until a status is set; Serve turns that into 200 at the end, so 200 is
// reported already.
int Context::status() const { return res_.status == -1 ? 200 : res_.status; }

void Context::SetHeader(const std::string& key, const std::string& value) {
  // A line break would let the value start a header (or the body) of its own.
  if (HasCRLF(key) || HasCRLF(value)) return;
  // One key may have several entries. The first is overwritten and those after it with an equal
  // key are erased, so exactly the new value is left. The map's own comparison decides equality,
  // so letter case in the key does not matter.
  auto& h = res_.headers;
  auto it = h.lower_bound(key);
  if (it == h.end() || h.key_comp()(key, it->first)) {
    h.emplace_hint(it, key, value);
    return;
  }
  it->second = value;
  auto next = std::next(it);
  while (next != h.end() && !h.key_comp()(key, next->first)) next = h.erase(next);
}

void Context::JSON(int status, const json::Json& body) {
  Data(status, "application/json; charset=utf-8", json::Dump(body));
}

void Context::String(int status, std::string text) { Data(status, "text/plain; charset=utf-8", std::move(text)); }

void Context::Data(int status, const std::string& content_type, std::string body) {
  res_.status = status;
  SetHeader("Content-Type", content_type);
  res_.body = std::move(body);
}

void Context::Redirect(int status, const std::string& location) {
  res_.status = status;
  SetHeader("Location", location);
  if (req_.method == "GET" || req_.method == "HEAD") {
    // The ampersand is escaped first, because the other replacements add ampersands of their own
    // that would otherwise be escaped a second time.
    std::string href = str::ReplaceAll(str::ReplaceAll(location, "&", "&amp;"), "\"", "&quot;");
    href = str::ReplaceAll(str::ReplaceAll(href, "<", "&lt;"), ">", "&gt;");
    SetHeader("Content-Type", "text/html; charset=utf-8");
    res_.body = "<a href=\"" + href + "\">" + RedirectText(status) + "</a>.\n\n";
  }
}

// Opens and checks the file now, while a 404 can still be chosen, and leaves the reading to the
// content provider. A missing path, a directory and anything else that is not a regular file give
// the same 404.
void Context::File(const std::string& path) {
  auto not_found = [&] { String(404, "404 page not found\n"); };
  auto file = std::make_shared<OpenFile>();
  file->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file->fd < 0) return not_found();
  struct stat st {};
  if (::fstat(file->fd, &st) != 0 || !S_ISREG(st.st_mode)) return not_found();
  const ssize_t size = static_cast<ssize_t>(st.st_size);

  // One byte range is served, clamped to the file (cpp-httplib would claim
  // bytes past its end); several ranges get the whole file.
  int status = 200;
  auto& ranges = const_cast<httplib::Request&>(req_).ranges;
  if (ranges.size() > 1) ranges.clear();
  if (ranges.size() == 1) {
    auto [first, last] = ranges[0];
    bool ok = true;
    // A suffix range comes with a negative first. Of 1000 bytes, the last 200 become 800 to 999
    // and the last 5000 become 0 to 999; an empty file or a suffix of 0 cannot be satisfied.
    if (first < 0) {  // the last `last` bytes
      ok = last > 0 && size > 0;
      first = std::max<ssize_t>(0, size - last);
      last = size - 1;
    } else {
      // Of 1000 bytes, 900 with an open end (last is -1) and 900 to 5000 both become 900 to 999,
      // while a start of 1000 is past the end and fails.
      ok = first < size;
      if (last < 0 || last >= size) last = size - 1;
    }
    if (!ok || last < first) {
      ranges.clear();
      SetHeader("Content-Range", "bytes */" + std::to_string(size));
      String(416, "invalid range: failed to overlap\n");
      return;
    }
    // cpp-httplib takes the range from the request, so the clamped one is stored there; the 206
    // keeps Serve from clearing it.
    ranges[0] = {first, last};
    status = 206;
  }

  res_.status = status;
  res_.body.clear();
  std::string type = ContentTypeFor(path);
  // The length is that of the whole file; for a range, cpp-httplib asks the callback for an offset
  // and a length within it. The callback holds the shared OpenFile, so the descriptor stays open
  // after this method returns.
  res_.set_content_provider(
      static_cast<size_t>(st.st_size), type, [file](size_t offset, size_t length, httplib::DataSink& sink) {
        char buf[64 * 1024];
        while (length > 0) {
          ssize_t n = ::pread(file->fd, buf, std::min(length, sizeof(buf)), static_cast<off_t>(offset));
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) return false;  // the file shrank or failed: end the answer
          if (!sink.write(buf, static_cast<size_t>(n))) return false;
          offset += static_cast<size_t>(n);
          length -= static_cast<size_t>(n);
        }
        return true;
      });
  // cpp-httplib adds its own Content-Type for a provider; keep one.
  SetHeader("Content-Type", type);
}

// Only stores the producer, which runs when cpp-httplib writes the answer, after the handler has
// returned; it must not hold references to the handler's locals or to the Context.
void Context::Stream(int status, const std::string& content_type, StreamProducer producer) {
  res_.status = status;
  res_.body.clear();
  stream_ = std::make_shared<StreamState>();
  stream_->producer = std::move(producer);
  auto state = stream_;
  res_.set_chunked_content_provider(
      content_type,
      [state](size_t, httplib::DataSink& sink) {
        SinkWriter writer(sink);
        try {
          // An exception stays inside this callback and reaches the crash hooks as text. The
          // status has been sent by then, so the stream is closed in the normal way instead of the
          // answer being changed.
          state->producer(writer);
        } catch (const std::exception& e) {
          for (auto& f : state->on_crash) f(e.what());
        } catch (...) {
          for (auto& f : state->on_crash) f("unknown exception");
        }
        state->producer = nullptr;
        sink.done();
        return true;
      },
      [state](bool) { state->End(); });
  SetHeader("Content-Type", content_type);
}

bool Context::streaming() const { return stream_ != nullptr; }

// Takes back a prepared answer so that another can be set. Headers other than the three erased
// here stay. The provider and its release callback go with the stream, so neither its producer nor
// its end hooks run.
void Context::ResetAnswer() {
  res_.status = -1;
  res_.body.clear();
  res_.headers.erase("Content-Type");
  res_.headers.erase("Content-Length");
  res_.headers.erase("Location");
  res_.content_length_ = 0;
  res_.content_provider_ = nullptr;
  res_.content_provider_resource_releaser_ = nullptr;
  res_.is_chunked_content_provider_ = false;
  stream_.reset();
}

// Counts index_ from 1 over the global handlers and then the route's: with two global ones, index_
// 3 gives i = 2 and picks the route's first. A handler that calls Next runs the rest inside its
// own call; index_ is then past total, so the outer loop ends and nothing runs twice. A handler
// that just returns lets the loop go on.
void Context::Next() {
  const size_t n_global = global_ ? global_->size() : 0;
  const size_t total = n_global + (route_ ? route_->size() : 0);
  for (++index_; index_ <= total && !aborted_; ++index_) {
    size_t i = index_ - 1;
    const HandlerFunc& h = i < n_global ? (*global_)[i] : (*route_)[i - n_global];
    h(*this);
  }
}

// Keeps Next from starting further handlers; the current one, and those waiting in their own Next
// call, still run to their end.
void Context::Abort() { aborted_ = true; }

void Context::AbortWithStatus(int status) {
  res_.status = status;
  aborted_ = true;
}

bool Context::aborted() const { return aborted_; }

void Context::AddError(std::string message) { errors_.push_back(std::move(message)); }

// Needs a Stream call before it: without one there is nothing to attach to and the hook is
// dropped. Hooks run in the order they were added.
void Context::OnStreamEnd(std::function<void()> on_end) {
  if (stream_) stream_->on_end.push_back(std::move(on_end));
}

void Context::OnStreamCrash(std::function<void(const std::string& what)> on_crash) {
  if (stream_) stream_->on_crash.push_back(std::move(on_crash));
}

// ---------------------------------------------------------------- Router

struct Router::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> fixed;
  std::string param_name;
  std::unique_ptr<Node> param;
  std::string catch_all_name;
  std::unique_ptr<Node> catch_all;
  std::unique_ptr<HandlersChain> chain;
};

namespace {

// Walks the path from `pos` (a "/" or the end): fixed segment first, then a
// parameter, then a catch-all, going back when a deeper step finds nothing.
template <class Node>
const HandlersChain* MatchNode(const Node* n, std::string_view path, size_t pos, Params* params) {
  // A null chain counts as no match and sends the caller to its next choice. With "/a/b" and "/:x"
  // registered, "/a" enters the fixed node, finds no chain, goes back and matches with x = "a".
  if (pos == path.size()) return n->chain.get();
  if (path[pos] != '/') return nullptr;
  size_t start = pos + 1;
  size_t end = path.find('/', start);
  if (end == std::string_view::npos) end = path.size();
  std::string_view seg = path.substr(start, end - start);
  if (auto it = n->fixed.find(seg); it != n->fixed.end()) {
    if (auto* r = MatchNode(it->second.get(), path, end, params)) return r;
  }
  // An empty segment does not fill a parameter, so "/a/" does not match "/a/:x". The value is
  // removed when the deeper match fails, or a later choice would report it too.
  if (n->param && !seg.empty()) {
    params->emplace_back(n->param_name, std::string(seg));
    if (auto* r = MatchNode(n->param.get(), path, end, params)) return r;
    params->pop_back();
  }
  if (n->catch_all && n->catch_all->chain) {
    params->emplace_back(n->catch_all_name, std::string(path.substr(pos)));
    return n->catch_all->chain.get();
  }
  return nullptr;
}

// Puts one slash at the seam: "/api/" with "/x", "/api" with "x" and "/api" with "/x" all give
// "/api/x". An empty side adds none.
std::string JoinPaths(std::string_view base, std::string_view rel) {
  if (rel.empty()) return std::string(base);
  if (base.empty()) return std::string(rel);
  std::string out(base);
  if (out.back() == '/' && rel.front() == '/') {
    out.append(rel.substr(1));
  } else if (out.back() != '/' && rel.front() != '/') {
    out.push_back('/');
    out.append(rel);
  } else {
    out.append(rel);
  }
  return out;
}

}  // namespace

// Each method has its own tree, so one pattern can have different handlers for GET and POST. The
// not-found chain is served like a route, with the global middleware before it.
Router::Router() {
  for (auto& r : roots_) r = std::make_unique<Node>();
  not_found_.push_back([](Context& c) { c.Data(404, "text/plain", std::string(kNotFoundBody)); });
}

Router::~Router() = default;

// Serve reads this list without a lock, so it must be complete before requests arrive.
void Router::Use(HandlerFunc middleware) { global_.push_back(std::move(middleware)); }

RouterGroup Router::Group(std::string_view prefix, HandlersChain middleware) {
  return RouterGroup(this, std::string(prefix), std::move(middleware));
}

// Walks the segments from the method's root, adds missing nodes and hangs the chain on the last
// one. Conflicts throw logic_error, so they show while the table is built and not on a request.
void Router::AddRoute(Method method, std::string_view pattern, HandlersChain chain) {
  if (pattern.empty() || pattern.front() != '/') {
    throw std::logic_error("route pattern must begin with '/': " + std::string(pattern));
  }
  Node* n = roots_[static_cast<int>(method)].get();
  std::vector<std::string> segs = str::Split(pattern.substr(1), "/");
  for (size_t i = 0; i < segs.size(); ++i) {
    const std::string& s = segs[i];
    if (!s.empty() && s.front() == ':') {
      std::string name = s.substr(1);
      if (name.empty()) throw std::logic_error("unnamed parameter in route " + std::string(pattern));
      // A position holds one parameter name per method: "/jobs/:id" and "/jobs/:jobId/cancel"
      // cannot both be GET routes, as they share this node.
      if (!n->param) {
        n->param = std::make_unique<Node>();
        n->param_name = name;
      } else if (n->param_name != name) {
        throw std::logic_error("parameter :" + name + " conflicts with :" + n->param_name + " in route " +
                               std::string(pattern));
      }
      n = n->param.get();
    } else if (!s.empty() && s.front() == '*') {
      std::string name = s.substr(1);
      if (name.empty() || i + 1 != segs.size()) {
        throw std::logic_error("catch-all must be named and last in route " + std::string(pattern));
      }
      if (!n->catch_all) {
        n->catch_all = std::make_unique<Node>();
        n->catch_all_name = name;
      } else if (n->catch_all_name != name) {
        throw std::logic_error("catch-all *" + name + " conflicts with *" + n->catch_all_name + " in route " +
                               std::string(pattern));
      }
      n = n->catch_all.get();
    } else {
      auto& child = n->fixed[s];
      if (!child) child = std::make_unique<Node>();
      n = child.get();
    }
  }
  if (n->chain) {
    throw std::logic_error("route " + std::string(MethodName(method)) + " " + std::string(pattern) +
                           " registered twice");
  }
  n->chain = std::make_unique<HandlersChain>(std::move(chain));
}

const HandlersChain* Router::Lookup(Method method, std::string_view path, Params* params) const {
  return MatchNode(roots_[static_cast<int>(method)].get(), path, 0, params);
}

// HEAD falls back to the GET route when it has none of its own. A failed lookup leaves params
// empty, so neither the second lookup nor the caller sees values of the first.
const HandlersChain* Router::Match(std::string_view method, std::string_view path, Params* params) const {
  int idx = MethodIndex(method);
  if (idx < 0) return nullptr;
  if (auto* r = Lookup(static_cast<Method>(idx), path, params)) return r;
  params->clear();
  if (static_cast<Method>(idx) == Method::kHead) {
    if (auto* r = Lookup(Method::kGet, path, params)) return r;
    params->clear();
  }
  return nullptr;
}

// The order counts: the status default comes after the chain, which may leave it unset, and the
// ranges are settled last, once it is known whether File has chosen 206.
void Router::Serve(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) const {
  Context c(req, res, reader);
  c.global_ = &global_;
  const HandlersChain* chain = Match(req.method, req.path, &c.params_);
  c.route_ = chain ? chain : &not_found_;
  c.Next();

  // A body nobody read would be taken for the next request on the
  // connection: read it to the end.
  if (reader != nullptr && !c.body_read_ && c.HasBody()) {
    (void)c.ReadBody([](const char*, size_t) { return true; });
  }
  if (res.status == -1) res.status = 200;
  // cpp-httplib answers Range headers and compresses answers on its own
  // after the handler; the service does neither except byte ranges of
  // served files. Compression would also hold back streamed lines.
  auto& mutable_req = const_cast<httplib::Request&>(req);
  if (res.status != 206) mutable_req.ranges.clear();
  mutable_req.headers.erase("Accept-Encoding");
}

// The callbacks keep a pointer to this router, which must outlive the server and stay at its
// address.
void Router::Install(httplib::Server& server) const {
  server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    // Requests whose body cpp-httplib reads go on to the handlers below,
    // which hand the body reader over; everything else is served here.
    if (BodyMethod(req.method) && AnnouncesBody(req)) return httplib::Server::HandlerResponse::Unhandled;
    Serve(req, res, nullptr);
    return httplib::Server::HandlerResponse::Handled;
  });
  auto with_reader = [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    Serve(req, res, &reader);
  };
  auto plain = [this](const httplib::Request& req, httplib::Response& res) { Serve(req, res, nullptr); };
  // Every path: "." would miss one with a line break (a decoded %0A), which
  // cpp-httplib would then read whole into memory and answer itself.
  const std::string any = "[\\s\\S]*";
  server.Post(any, with_reader);
  server.Put(any, with_reader);
  server.Patch(any, with_reader);
  server.Delete(any, with_reader);
  // cpp-httplib takes these when it decides a request has no body to read.
  server.Post(any, plain);
  server.Put(any, plain);
  server.Patch(any, plain);
  server.Delete(any, plain);
}

// ---------------------------------------------------------------- RouterGroup

RouterGroup::RouterGroup(Router* router, std::string prefix, HandlersChain middleware)
    : router_(router), prefix_(std::move(prefix)), middleware_(std::move(middleware)) {}

// Copies the parent's middleware as it is now and puts the new ones after it; a later Use on the
// parent does not reach this group.
RouterGroup RouterGroup::Group(std::string_view prefix, HandlersChain middleware) const {
  HandlersChain mw = middleware_;
  for (auto& m : middleware) mw.push_back(std::move(m));
  return RouterGroup(router_, JoinPaths(prefix_, prefix), std::move(mw));
}

void RouterGroup::Use(HandlerFunc middleware) { middleware_.push_back(std::move(middleware)); }

// The route gets a full chain of its own, so the group may be a temporary, and a later Use on it
// affects only routes added after that.
void RouterGroup::Handle(Method method, std::string_view pattern, HandlerFunc handler) {
  HandlersChain chain = middleware_;
  chain.push_back(std::move(handler));
  std::string full = JoinPaths(prefix_, pattern);
  // AddRoute refuses a pattern without a leading slash, so an empty prefix with an empty pattern
  // is taken as the root.
  if (full.empty()) full = "/";
  router_->AddRoute(method, full, std::move(chain));
}

// Adds one route per method, each with a copy of the handler; throws if one of them has the
// pattern already.
void RouterGroup::Any(std::string_view pattern, HandlerFunc handler) {
  for (int i = 0; i < static_cast<int>(Method::kCount); ++i) Handle(static_cast<Method>(i), pattern, handler);
}

}  // namespace tidemill::api
