/*
 * Sends this service's HTTP calls to the platform and turns the answers into JSON records or
 * errors. Reads run from fetchAllLinkedPages or fetchJSONAPICollectionURL through
 * fetchJSONAPIPage, writes from writeTitle through writeJSONAPI and doWriteJSONAPI, and both end
 * in Send, which picks the headers and decides whether the token goes along. Failures carry marker
 * payloads attached where the cause is known; WrapSendError and WriteMayHaveHappened read them
 * later to word the error or to judge whether a write may have taken effect.
 */
#include "vantyr/client.h"

#include <cmath>
#include <set>
#include <utility>

#include "base/text_form.h"
#include "base/json.h"
#include "base/strings.h"

namespace tidemill::vantyr {

namespace {

// Marks an error of a request that could not be built (as opposed to one
// that was sent and got no answer).
struct BuildFailure : Error::Payload {};

Error BuildError(const Error& cause) {
  return cause.WithPayload<BuildFailure>(std::make_shared<const BuildFailure>());
}

// Marks the error of a write that surely did not happen on the platform.
struct WriteNotDone : Error::Payload {};

// Set in two cases: a payload that was refused before sending, and a 4xx answer.
Error NotDone(const Error& err) { return err.WithPayload<WriteNotDone>(std::make_shared<const WriteNotDone>()); }

// Accepts printable ASCII without spaces or separators, so "GET" passes while an empty text, "GE
// T" and "GET:" do not.
bool ValidMethod(std::string_view method) {
  if (method.empty()) return false;
  for (unsigned char c : method) {
    if (c <= ' ' || c >= 0x7f || std::string_view("\"(),/:;<=>?@[\\]{}").find(static_cast<char>(c)) !=
                                     std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// JSON has no text for NaN and the infinities: a payload holding one is
// refused whole rather than sent with a value changed.
std::optional<Error> UnsupportedValue(const Value& root) {
  // An explicit stack replaces recursion, so a deeply nested payload cannot exhaust the call
  // stack. It holds pointers into `root`, which must stay unchanged meanwhile.
  std::vector<const Value*> stack{&root};
  while (!stack.empty()) {
    const Value* v = stack.back();
    stack.pop_back();
    if (v->is_number_float() && !std::isfinite(v->get<double>())) {
      return Error::Invalid("JSON has no form for the number " + textform::FormatFloat(v->get<double>(), 'g'));
    }
    if (v->is_structured()) {
      for (const auto& e : *v) stack.push_back(&e);
    }
  }
  return std::nullopt;
}

}  // namespace

// The slash has to go first, or the suffix would not match: "host/api/v1/" becomes "host/api/v1",
// then loses the 7 characters of "/api/v1" and ends as "host". apiURL puts that suffix back.
std::string normalizeBaseURL(std::string_view base_url) {
  std::string s = str::TrimSpace(base_url);
  if (s.ends_with('/')) s.pop_back();
  if (s.ends_with("/api/v1")) s.resize(s.size() - 7);
  return s;
}

std::string DeriveAdminURL(std::string_view api_base) { return normalizeBaseURL(api_base); }

// Names and values are both escaped, so an "&" or "=" inside one cannot split the query. Entries
// a=1 and b=2 give "a=1&b=2"; an empty map gives an empty text, without a "?".
std::string EncodeQuery(const std::map<std::string, std::string>& values) {
  std::string out;
  for (const auto& [k, v] : values) {  // std::map iterates in key order
    if (!out.empty()) out += '&';
    out += textform::QueryEscape(k);
    out += '=';
    out += textform::QueryEscape(v);
  }
  return out;
}

VantyrClient::VantyrClient(std::string_view base_url, logger::Logger log)
    : base_url_(normalizeBaseURL(base_url)), log_(std::move(log)), http_(std::make_unique<net::Client>()) {
  // Later calls use the logger without a null check, so a missing one is replaced here.
  if (!log_) log_ = logger::Discard();
  // When the base URL has no readable origin, origin_ stays unset; SameOrigin then answers false
  // for every URL and no token is sent.
  if (auto o = net::OriginOf(base_url_)) origin_ = *o;
}

std::shared_ptr<VantyrClient> NewVantyrClient(std::string_view base_url, logger::Logger log) {
  return std::make_shared<VantyrClient>(base_url, std::move(log));
}

// `path` comes without a leading slash and is inserted as it stands, so ids in it must already
// have gone through Segment.
std::string VantyrClient::apiURL(std::string_view path) const { return base_url_ + "/api/v1/" + std::string(path); }

std::string VantyrClient::Segment(std::string_view id) {
  // "." and ".." would be dot segments that the URL parser folds away,
  // sending the request (and the token) to another resource.
  if (id == ".") return "%2E";
  if (id == "..") return "%2E%2E";
  return textform::PathEscape(id);
}

// Compares parsed origins, not text prefixes: a prefix test would accept a longer host name that
// merely begins with the platform's. A URL that does not parse counts as foreign.
bool VantyrClient::SameOrigin(std::string_view url) const {
  if (!origin_) return false;
  auto o = net::OriginOf(url);
  return o && *o == *origin_;
}

bool VantyrClient::IsBuildError(const Error& err) { return err.FindPayload<BuildFailure>() != nullptr; }

// Doubt counts as yes: an error without either mark, such as a lost connection, a 5xx or a success
// answer that did not decode, means the write may have been applied.
bool VantyrClient::WriteMayHaveHappened(const Error& err) {
  return err.FindPayload<WriteNotDone>() == nullptr && err.FindPayload<BuildFailure>() == nullptr;
}

Error VantyrClient::WrapSendError(const Error& err) {
  if (err.FindPayload<BuildFailure>() != nullptr) return Error::Wrap("failed to create request", err);
  return Error::Wrap("failed to make request", err);
}

// Any HTTP status comes back as a response, so callers must check it themselves; an error means
// the request could not be built or got no answer.
Result<net::Response> VantyrClient::Send(const PlatformRequest& req) const {
  if (!ValidMethod(req.method)) {
    return Fail(BuildError(Error::Invalid(fmt::format("invalid HTTP method \"{}\"", req.method))));
  }
  if (auto o = net::OriginOf(req.url); !o) return Fail(BuildError(o.error()));

  net::Request r;
  r.method = req.method;
  r.url = req.url;
  r.timeout = req.timeout.value_or(request_timeout_);
  r.follow_redirects = true;  // curl drops Authorization when a redirect leaves the origin
  const HeaderRule& rule = req.rule;
  if (!rule.accept.empty()) r.headers.push_back({"Accept", std::string(rule.accept)});
  // The request's own content type takes precedence over the rule's, and only one of them is sent.
  if (!req.content_type.empty()) {
    r.headers.push_back({"Content-Type", req.content_type});
  } else if (!rule.content_type.empty()) {
    r.headers.push_back({"Content-Type", std::string(rule.content_type)});
  }
  if (rule.user_agent) r.headers.push_back({"User-Agent", std::string(kUserAgent)});
  // kAlways sends the header even for an empty token; kWhenSet leaves it out then.
  bool send_token = rule.auth == AuthRule::kAlways || (rule.auth == AuthRule::kWhenSet && !req.auth_token.empty());
  if (send_token) {
    // A foreign URL does not fail the call: the request still goes out, just without the token.
    if (SameOrigin(req.url)) {
      r.headers.push_back({"Authorization", "Bearer " + std::string(req.auth_token)});
    } else if (auto o = net::OriginOf(req.url)) {
      // The token is the operator's: it never leaves the platform's origin.
      log_->warn("Vantyr token withheld from {}://{}:{}: not the platform origin", o->scheme, o->host, o->port);
    }
  }
  // An empty id leaves the header out, which the retry in writeJSONAPI relies on.
  if (rule.app_id && !req.app_id.empty()) r.headers.push_back({"X-App-ID", std::string(req.app_id)});
  for (const auto& h : req.extra_headers) r.headers.push_back(h);
  r.body = req.body;
  r.body_reader = req.body_reader;
  if (req.body_reader) r.body_length = req.body_length;

  auto resp = http_->Do(req.ctx, r);
  if (!resp) return Fail(resp.error());
  return resp;
}

// Reads one page and drops its next link; fetchAllLinkedPages is the call that follows links.
Result<std::vector<Value>> VantyrClient::fetchJSONAPICollectionURL(std::string_view raw_url, std::string_view app_id,
                                                                   std::string_view auth_token) const {
  auto page = fetchJSONAPIPage(raw_url, app_id, auth_token);
  if (!page) return Fail(page.error());
  return std::move(page->records);
}

Result<VantyrClient::LinkedPage> VantyrClient::fetchJSONAPIPage(std::string_view raw_url, std::string_view app_id,
                                                                std::string_view auth_token) const {
  PlatformRequest req{.method = "GET",
                      .url = std::string(raw_url),
                      .rule = headers::kJSONAPIList,
                      .auth_token = auth_token,
                      .app_id = app_id};
  auto resp = Send(req);
  if (!resp) return Fail(WrapSendError(resp.error()));
  // A distinct error kind lets callers tell a missing resource from a failed request.
  if (resp->status == 404) return Fail(Error::NotFound(fmt::format("not found at {}", raw_url)));
  if (resp->status != 200) {
    return Fail(fmt::format("API request failed with status: {}, body: {}", resp->status, resp->body));
  }
  auto records = parseJSONAPICollection(resp->body);
  if (!records) return Fail(records.error());
  LinkedPage page{.records = std::move(*records)};
  // The next page as the answer links it: a path on the platform, or a URL
  // of the platform's own origin (never followed elsewhere).
  if (auto doc = DecodeFirstValue(resp->body)) {
    // A missing or non-text link leaves `next` empty, which fetchAllLinkedPages takes as the end
    // of the list.
    if (const Value* links = Member(*doc, "links"); links != nullptr && links->is_object()) {
      if (const Value* next = Member(*links, "next"); next != nullptr && next->is_string()) {
        std::string link = str::TrimSpace(next->get<std::string>());
        // "/x?page=2" is joined to the base URL. A link starting with "//" names a host of its
        // own, so it is left for the origin check below.
        if (link.starts_with("/") && !link.starts_with("//")) link = base_url_ + link;
        // Fails instead of stopping quietly, so a cut-off list is never taken for a complete one.
        if (!link.empty() && !SameOrigin(link)) {
          return Fail(fmt::format("list at {} links its next page outside the platform", raw_url));
        }
        page.next = std::move(link);
      }
    }
  }
  return page;
}

// All or nothing: an error on a later page discards the records gathered before it.
Result<std::vector<Value>> VantyrClient::fetchAllLinkedPages(std::string_view raw_url, std::string_view app_id,
                                                             std::string_view auth_token, int max_pages) const {
  std::vector<Value> all;
  std::set<std::string> seen;
  std::string url(raw_url);
  for (int i = 0; i < max_pages; ++i) {
    // Noted before the link is examined, so a page linking to itself also ends the loop. With A
    // linking to B and B back to A, each is read once.
    seen.insert(url);
    auto page = fetchJSONAPIPage(url, app_id, auth_token);
    if (!page) return Fail(page.error());
    for (auto& r : page->records) all.push_back(std::move(r));
    // No next page, an empty page, or a link back to a page already read:
    // the list is complete.
    if (page->next.empty() || page->records.empty() || seen.contains(page->next)) return all;
    url = std::move(page->next);
  }
  // Reached when the last permitted page still links an unread one: with max_pages 3, a third page
  // that has records and a new link ends here. A max_pages of 0 fails without any request.
  return Fail(fmt::format("list at {} did not end within {} pages", raw_url, max_pages));
}

// Makes one attempt. Status 0 in the result means no answer was received, so writeJSONAPI never
// takes it for a 403.
VantyrClient::WriteAttempt VantyrClient::doWriteJSONAPI(std::string_view raw_url, std::string_view method,
                                                        std::string_view app_id, const Value& payload,
                                                        std::string_view auth_token, std::string_view action) const {
  if (auto bad = UnsupportedValue(payload)) {
    return {.record = Fail(NotDone(Error::Wrap("failed to marshal payload", *bad))), .status = 0};
  }
  PlatformRequest req{.method = std::string(method),
                      .url = std::string(raw_url),
                      .rule = headers::kJSONAPIWrite,
                      .auth_token = auth_token,
                      .app_id = app_id,
                      .body = json::Dump(payload)};
  auto resp = Send(req);
  // Not marked as not done, since a request that got no answer may still have been carried out.
  if (!resp) return {.record = Fail(WrapSendError(resp.error())), .status = 0};
  int status = resp->status;
  // The record can be an error even here, when the body does not decode; it stays unmarked because
  // the platform reported success.
  if (status == 200 || status == 201) return {.record = parseJSONAPISingle(resp->body), .status = status};
  Error err = formatVantyrAPIError(status, resp->body, action, app_id, raw_url);
  // A 4xx is a refusal, so nothing was written; a 5xx leaves that open and gets no mark.
  if (status >= 400 && status < 500) err = NotDone(err);
  return {.record = Fail(std::move(err)), .status = status};
}

Result<Value> VantyrClient::writeJSONAPI(std::string_view raw_url, std::string_view method, std::string_view app_id,
                                         const Value& payload, std::string_view auth_token,
                                         std::string_view action) const {
  auto first = doWriteJSONAPI(raw_url, method, app_id, payload, auth_token, action);
  if (first.record) return std::move(first.record);
  // Only a 403 given to a request with an app id is retried; without an id the second request
  // would be identical to the first.
  if (app_id.empty() || first.status != 403) return std::move(first.record);
  log_->info("Vantyr denied {} with X-App-ID {} (403), retrying without app context", action, app_id);
  auto second = doWriteJSONAPI(raw_url, method, "", payload, auth_token, action);
  if (second.record) return std::move(second.record);
  // The app context was the likelier cause: report the first refusal, unless
  // the second attempt may have been carried out after all.
  if (WriteMayHaveHappened(second.record.error())) {
    // After a 403 and then a 500, returning the first error alone would make WriteMayHaveHappened
    // answer no, although the second request may have been applied.
    return Fail(Error::WrapText(first.record.error().what(), second.record.error()));
  }
  return std::move(first.record);
}

// Tries the addresses in order and stops at the first success. Each may take two requests because
// of the retry in writeJSONAPI, so three addresses can mean six. When all fail, the last error is
// returned and the earlier ones are only logged.
Result<Value> VantyrClient::writeTitle(const std::vector<std::string>& urls, std::string_view method,
                                       std::string_view app_id, const Value& payload,
                                       std::string_view auth_token) const {
  std::optional<Error> last;
  for (const auto& url : urls) {
    auto rec = writeJSONAPI(url, method, app_id, payload, auth_token, "write title");
    if (rec) return rec;
    log_->warn("Title write failed at {}: {}", url, rec.error().what());
    last = rec.error();
  }
  if (last) return Fail(*last);
  // Reached only when `urls` is empty.
  return Fail("title write failed: no endpoints available");
}

}  // namespace tidemill::vantyr
