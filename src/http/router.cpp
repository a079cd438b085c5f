/*
 * Matches a request to a chain of handlers and collects the answer they give. Routes are
 * registered, directly or through a RouterGroup, into a tree of path segments per method. Serve
 * looks the path up, points the context at the global handlers and the route's, and Next runs them
 * in that order until the end or an abort. The handlers fill answer_ with a body, a content writer
 * or a stream to be run later. Once they return, Serve may read off a body they left unread.
 */
#include "http/router.h"

#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "base/strings.h"

namespace tidemill::http {

// The descriptor belongs to this object and is closed with it; a negative fd means there is none.
AnswerFile::~AnswerFile() {
  if (fd >= 0) ::close(fd);
}

namespace {

using PathParams = std::vector<std::pair<std::string_view, std::string>>;

// The order must be that of the Method enum: MethodName and MethodIndex turn one into the other by
// position.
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
bool AnnouncesBody(const Request& req) {
  if (str::Contains(str::ToLower(req.Header("Transfer-Encoding")), "chunked")) return true;
  std::string len = str::TrimSpace(req.Header("Content-Length"));
  // A length of zeros in any number, such as "0" or "000", announces no body, while "010" does; no
  // number is parsed, so none can overflow.
  return !len.empty() && len.find_first_not_of('0') != std::string::npos;
}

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

// Removes every header of that name, however its letters are cased.
void EraseHeader(std::vector<std::pair<std::string, std::string>>& headers, std::string_view key) {
  std::erase_if(headers, [key](const auto& h) { return str::EqualFold(h.first, key); });
}

// Runs `fn`; an exception from it goes to `on_crash` and counts as false.
template <class F>
bool Guarded(const std::vector<std::function<void(const std::string&)>>& on_crash, F&& fn) {
  try {
    return fn();
  } catch (const std::exception& e) {
    // The hooks run after the stack of `fn` has unwound, so they get the text of the exception and
    // not its state.
    for (const auto& f : on_crash) f(e.what());
  } catch (...) {
    for (const auto& f : on_crash) f("unknown exception");
  }
  return false;
}

}  // namespace

std::string_view MethodName(Method m) { return kMethodNames[static_cast<int>(m)]; }

bool StreamWriter::WriteJSONLine(const json::Json& value) { return Write(json::Dump(value) + "\n"); }

// A body given in steps is run to its end here by calling RunStep until it says false; otherwise
// the producer runs once.
void StreamedBody::Run(StreamWriter& out) {
  if (step) {
    while (RunStep(out)) {
    }
    return;
  }
  Guarded(on_crash, [&] {
    if (producer) producer(out);
    return true;
  });
  // Dropping the producer frees what it captured, also after a crash.
  producer = nullptr;
}

// True means more steps are to come. A step that says false or throws is dropped with its
// captures, so a further call returns false without running anything.
bool StreamedBody::RunStep(StreamWriter& out) {
  if (Guarded(on_crash, [&] { return step && step(out); })) return true;
  step = nullptr;
  return false;
}

void StreamedBody::End() {
  if (ended) return;
  // Set before the hooks run, so a hook that leads back to End does not start them again.
  ended = true;
  for (auto& f : on_end) f();
}

// ---------------------------------------------------------------- RequestContext

RequestContext::RequestContext(const Request& req, BodyReader* reader) : req_(req), reader_(reader) {}

RequestContext::~RequestContext() = default;

const std::string& RequestContext::method() const { return req_.method; }
const std::string& RequestContext::path() const { return req_.path; }

std::string_view RequestContext::raw_query() const {
  std::string_view t = req_.target;
  size_t q = t.find('?');
  if (q == std::string_view::npos) return {};
  // Cuts at the first "?" and leaves the rest undecoded: "/a?x=1?y" gives "x=1?y". The view points
  // into the request's target and must not outlive it.
  return t.substr(q + 1);
}

std::string RequestContext::Param(std::string_view name) const {
  for (const auto& [k, v] : params_) {
    if (k == name) return v;
  }
  return "";
}

std::string RequestContext::Query(const std::string& key) const { return req_.Param(key); }
std::string RequestContext::Header(const std::string& key) const { return req_.Header(key); }
const std::string& RequestContext::client_ip() const { return req_.remote_addr; }

bool RequestContext::HasBody() const { return reader_ != nullptr ? reader_->HasBody() : AnnouncesBody(req_); }

// Collects the body through ReadBody and keeps it in body_, so a later call after a successful one
// gets the same text without touching the reader.
Result<std::string> RequestContext::Body(size_t max_bytes) {
  if (body_read_) return body_;
  bool too_large = false;
  auto st = ReadBody([&](const char* data, size_t len) {
    // Checked before appending, so body_ never grows past the cap: with a cap of 10 and 8 bytes
    // held, 2 more are taken and 3 more are refused.
    if (body_.size() + len > max_bytes) {
      too_large = true;
      body_.clear();
      return false;  // the rest is still read, so the connection stays usable
    }
    body_.append(data, len);
    return true;
  });
  if (!st) return std::unexpected(st.error());
  if (too_large) return Fail(Error::Invalid("request body too large"));
  return body_;
}

Status RequestContext::ReadBody(const std::function<bool(const char* data, size_t len)>& receive) {
  if (body_read_) return Fail(Error::Invalid("request body already read"));
  // Set before reading, so a failed read also counts: it is not tried again, and Serve does not
  // try to drain the rest.
  body_read_ = true;
  if (reader_ == nullptr) {
    // A request built in process hands over its whole body as one piece; an empty one makes no
    // call.
    if (!req_.body.empty()) receive(req_.body.data(), req_.body.size());
    return Ok();
  }
  return reader_->Read(receive);
}

void RequestContext::SetStatus(int status) { answer_.status = status; }
// A status of -1 means none was set, which reads as 200.
int RequestContext::status() const { return answer_.status == -1 ? 200 : answer_.status; }

// Replaces the first header of that name in place, keeping the spelling it was first set with, and
// removes later duplicates; a new name goes to the end.
void RequestContext::SetHeader(const std::string& key, const std::string& value) {
  // A line break would let the value start a header (or the body) of its own.
  if (HasCRLF(key) || HasCRLF(value)) return;
  auto& h = answer_.headers;
  for (auto it = h.begin(); it != h.end(); ++it) {
    if (str::EqualFold(it->first, key)) {
      it->second = value;
      h.erase(std::remove_if(std::next(it), h.end(), [&](const auto& e) { return str::EqualFold(e.first, key); }),
              h.end());
      return;
    }
  }
  h.emplace_back(key, value);
}

void RequestContext::JSON(int status, const json::Json& body) {
  Data(status, "application/json; charset=utf-8", json::Dump(body));
}

void RequestContext::String(int status, std::string text) {
  Data(status, "text/plain; charset=utf-8", std::move(text));
}

// Also clears a content writer or file set earlier, together with the length that belongs to the
// writer. JSON and String both end here.
void RequestContext::Data(int status, const std::string& content_type, std::string body) {
  answer_.status = status;
  SetHeader("Content-Type", content_type);
  answer_.body = std::move(body);
  answer_.content = nullptr;
  answer_.file.reset();
  answer_.content_length = 0;
}

void RequestContext::Redirect(int status, const std::string& location) {
  answer_.status = status;
  SetHeader("Location", location);
  if (req_.method == "GET" || req_.method == "HEAD") {
    // The ampersand must be replaced first, or those of the later entities would be escaped again:
    // a quote would become "&amp;quot;". So "/a?x=1&y=2" is linked as "/a?x=1&amp;y=2".
    std::string href = str::ReplaceAll(str::ReplaceAll(location, "&", "&amp;"), "\"", "&quot;");
    href = str::ReplaceAll(str::ReplaceAll(href, "<", "&lt;"), ">", "&gt;");
    SetHeader("Content-Type", "text/html; charset=utf-8");
    answer_.body = "<a href=\"" + href + "\">" + RedirectText(status) + "</a>.\n\n";
  }
}

// The length is stated up front because the bytes come from the writer later and cannot be counted
// here.
void RequestContext::Content(int status, const std::string& content_type, uint64_t length, ContentWriter writer) {
  answer_.status = status;
  answer_.body.clear();
  answer_.stream.reset();
  answer_.content_length = length;
  answer_.content = std::move(writer);
  answer_.file.reset();
  SetHeader("Content-Type", content_type);
}

void RequestContext::Stream(int status, const std::string& content_type, StreamProducer producer) {
  answer_.status = status;
  answer_.body.clear();
  answer_.content = nullptr;
  answer_.file.reset();
  answer_.content_length = 0;
  // A new StreamedBody starts without hooks, so OnStreamEnd and OnStreamCrash must be called after
  // this, and again if a second stream replaces the first.
  answer_.stream = std::make_shared<StreamedBody>();
  answer_.stream->producer = std::move(producer);
  SetHeader("Content-Type", content_type);
}

void RequestContext::StreamSteps(int status, const std::string& content_type, StreamStep step, bool outlives_client) {
  // Stream sets up the answer with an empty producer; the step added next is what
  // StreamedBody::Run looks for first.
  Stream(status, content_type, nullptr);
  answer_.stream->step = std::move(step);
  answer_.stream->outlives_client = outlives_client;
}

bool RequestContext::streaming() const { return answer_.stream != nullptr; }

// Takes back the answer so another can be given. Headers that describe the old body or its target
// go; others, such as Cache-Control, stay.
void RequestContext::ResetAnswer() {
  answer_.status = -1;
  answer_.body.clear();
  for (const char* h : {"Content-Type", "Content-Length", "Content-Range", "Location"}) EraseHeader(answer_.headers, h);
  answer_.content = nullptr;
  answer_.file.reset();
  answer_.content_length = 0;
  answer_.stream.reset();
}

// The index is shared by nested calls: a handler that calls Next runs the rest of the chain inside
// itself, and the outer loop then finds the index past the end. A handler that returns without
// calling it is simply followed by the next one.
void RequestContext::Next() {
  const size_t n_global = global_ ? global_->size() : 0;
  const size_t total = n_global + (route_ ? route_->size() : 0);
  for (++index_; index_ <= total && !aborted_; ++index_) {
    // Positions count from 1, global handlers first: with two global and one route handler, 1 and
    // 2 are global 0 and 1, and 3 is route handler 0.
    size_t i = index_ - 1;
    const HandlerFunc& h = i < n_global ? (*global_)[i] : (*route_)[i - n_global];
    h(*this);
  }
}

// Stops handlers not yet started. The current one runs on to its return, and so does the code
// after Next in those around it.
void RequestContext::Abort() { aborted_ = true; }

void RequestContext::AbortWithStatus(int status) {
  answer_.status = status;
  aborted_ = true;
}

bool RequestContext::aborted() const { return aborted_; }

void RequestContext::AddError(std::string message) { errors_.push_back(std::move(message)); }

void RequestContext::OnStreamEnd(std::function<void()> on_end) {
  // Without a stream in the answer the hook is dropped, so the stream must be set first.
  if (answer_.stream) answer_.stream->on_end.push_back(std::move(on_end));
}

void RequestContext::OnStreamCrash(std::function<void(const std::string& what)> on_crash) {
  if (answer_.stream) answer_.stream->on_crash.push_back(std::move(on_crash));
}

// ---------------------------------------------------------------- Router

struct Router::Node {
  // The transparent comparator lets MatchNode look a segment up as a string_view, without building
  // a string.
  std::map<std::string, std::unique_ptr<Node>, std::less<>> fixed;
  // One name serves all routes through this node, which is why AddRoute refuses a second one.
  std::string param_name;
  std::unique_ptr<Node> param;
  std::string catch_all_name;
  std::unique_ptr<Node> catch_all;
  // Null on a node that is just a step towards longer routes; a path ending there finds nothing.
  std::unique_ptr<HandlersChain> chain;
};

namespace {

// Walks the path from `pos` (a "/" or the end): fixed segment first, then a
// parameter, then a catch-all, going back when a deeper step finds nothing.
template <class Node>
const HandlersChain* MatchNode(const Node* n, std::string_view path, size_t pos, PathParams* params) {
  if (pos == path.size()) return n->chain.get();
  if (path[pos] != '/') return nullptr;
  size_t start = pos + 1;
  size_t end = path.find('/', start);
  if (end == std::string_view::npos) end = path.size();
  std::string_view seg = path.substr(start, end - start);
  // With routes "/a/b" and "/:x/c", the path "/a/c" enters "a" first, finds no "c" below it, and
  // comes back to match with x = "a".
  if (auto it = n->fixed.find(seg); it != n->fixed.end()) {
    if (auto* r = MatchNode(it->second.get(), path, end, params)) return r;
  }
  // An empty segment never fills a parameter, so "/users/" does not match "/users/:id".
  if (n->param && !seg.empty()) {
    params->emplace_back(n->param_name, std::string(seg));
    if (auto* r = MatchNode(n->param.get(), path, end, params)) return r;
    // Undoes this attempt's value. Deeper calls that fail do the same, so the list holds just the
    // parameters of the branch that matches.
    params->pop_back();
  }
  if (n->catch_all && n->catch_all->chain) {
    params->emplace_back(n->catch_all_name, std::string(path.substr(pos)));
    return n->catch_all->chain.get();
  }
  return nullptr;
}

// Joins with one slash at the seam: "/api/" and "/x", or "/api" and "x", both give "/api/x". An
// empty side leaves the other as it is, so no trailing slash appears.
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

Router::Router() {
  for (auto& r : roots_) r = std::make_unique<Node>();
  not_found_.push_back([](RequestContext& c) { c.Data(404, "text/plain", std::string(kNotFoundBody)); });
}

Router::~Router() = default;

// Serve reads this list at request time, so it also covers routes added earlier and requests that
// match no route.
void Router::Use(HandlerFunc middleware) { global_.push_back(std::move(middleware)); }

RouterGroup Router::Group(std::string_view prefix, HandlersChain middleware) {
  // The group keeps a pointer to this router, which must outlive any registration made through it.
  return RouterGroup(this, std::string(prefix), std::move(middleware));
}

// Walks the method's tree segment by segment, creating missing nodes, and hangs the chain on the
// last. A bad or conflicting pattern throws std::logic_error.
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
      if (!n->param) {
        n->param = std::make_unique<Node>();
        n->param_name = name;
      } else if (n->param_name != name) {
        // "/u/:id" and "/u/:name/posts" share the node below "u", so their parameter must have the
        // same name.
        throw std::logic_error("parameter :" + name + " conflicts with :" + n->param_name + " in route " +
                               std::string(pattern));
      }
      n = n->param.get();
    } else if (!s.empty() && s.front() == '*') {
      std::string name = s.substr(1);
      // It takes the whole rest of the path, so a segment after it could never be reached.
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
  // Each method has its own tree, so the same pattern under another method is no duplicate.
  if (n->chain) {
    throw std::logic_error("route " + std::string(MethodName(method)) + " " + std::string(pattern) +
                           " registered twice");
  }
  n->chain = std::make_unique<HandlersChain>(std::move(chain));
}

const HandlersChain* Router::Lookup(Method method, std::string_view path, PathParams* params) const {
  return MatchNode(roots_[static_cast<int>(method)].get(), path, 0, params);
}

// Method names match exactly as written, and a miss leaves `params` empty. A HEAD request does not
// fall back to a GET route.
const HandlersChain* Router::Match(std::string_view method, std::string_view path, PathParams* params) const {
  int idx = MethodIndex(method);
  if (idx < 0) return nullptr;
  if (auto* r = Lookup(static_cast<Method>(idx), path, params)) return r;
  params->clear();
  return nullptr;
}

void Router::Serve(RequestContext& c) const {
  // The context holds pointers into the router, so its handlers and routes must not change while a
  // request is being served.
  c.global_ = &global_;
  const HandlersChain* chain = Match(c.method(), c.path(), &c.params_);
  // An unmatched path still goes through the global handlers before the not-found chain answers.
  c.route_ = chain ? chain : &not_found_;
  c.Next();

  // A body nobody read would be taken for the next request on the
  // connection: read it to the end, unless the client still holds it back
  // (the connection then closes after the answer).
  if (c.reader_ != nullptr && !c.body_read_ && c.HasBody() && !c.reader_->HeldBack()) {
    (void)c.ReadBody([](const char*, size_t) { return true; });  // a failed read closes the connection
  }
}

// ---------------------------------------------------------------- RouterGroup

RouterGroup::RouterGroup(Router* router, std::string prefix, HandlersChain middleware)
    : router_(router), prefix_(std::move(prefix)), middleware_(std::move(middleware)) {}

RouterGroup RouterGroup::Group(std::string_view prefix, HandlersChain middleware) const {
  // A copy: handlers added to the parent group later do not reach this one. The parent's come
  // first in the chain.
  HandlersChain mw = middleware_;
  for (auto& m : middleware) mw.push_back(std::move(m));
  return RouterGroup(router_, JoinPaths(prefix_, prefix), std::move(mw));
}

void RouterGroup::Use(HandlerFunc middleware) { middleware_.push_back(std::move(middleware)); }

void RouterGroup::Handle(Method method, std::string_view pattern, HandlerFunc handler) {
  // The group's handlers are copied at registration, so a later Use on the group affects just the
  // routes added after it.
  HandlersChain chain = middleware_;
  chain.push_back(std::move(handler));
  std::string full = JoinPaths(prefix_, pattern);
  // AddRoute refuses an empty pattern; an empty prefix with an empty pattern means the root.
  if (full.empty()) full = "/";
  router_->AddRoute(method, full, std::move(chain));
}

void RouterGroup::Any(std::string_view pattern, HandlerFunc handler) {
  // Each method gets its own copy of the handler, so state captured by value is not shared between
  // them.
  for (int i = 0; i < static_cast<int>(Method::kCount); ++i) Handle(static_cast<Method>(i), pattern, handler);
}

std::string getAuthTokenFromRequest(const RequestContext& c) {
  std::string auth = c.Header("Authorization");
  // The 7 is the length of "Bearer " with its blank. A header with that prefix wins over the query
  // parameter even when no token follows it.
  if (str::HasPrefix(auth, "Bearer ")) return str::TrimSpace(std::string_view(auth).substr(7));
  return str::TrimSpace(c.Query("auth_token"));
}

}  // namespace tidemill::http
