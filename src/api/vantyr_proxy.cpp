#include "api/vantyr_proxy.h"

#include <memory>
#include <string>

#include "api/route.h"
#include "api/server.h"
#include "base/text_form.h"
#include "base/json.h"
#include "base/strings.h"
#include "http/middleware.h"
#include "net/http_client.h"
#include "vantyr/client.h"

namespace tidemill::api {

namespace {

// Headers copied from the browser's request when non-empty (first value).
constexpr std::string_view kForwardedHeaders[] = {"Authorization", "Accept", "Content-Type", "X-App-ID",
                                                  "X-App-No-Cache"};

struct Proxy {
  std::string base;
  std::optional<net::Origin> origin;
  logger::Logger log;
  std::chrono::milliseconds timeout;
  net::Client http;
};

// Token values in the query never reach a log line or an answer.
std::string MaskURL(std::string_view url) {
  size_t q = url.find('?');
  if (q == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, q)) + "?" + http::MaskTokenQuery(url.substr(q + 1));
}

void Serve(Proxy& p, http::RequestContext& c) {
  auto target = ProxyTargetURL(p.base, c.Param("path"), c.raw_query());
  if (!target) {
    return ErrorAnswer(c, 400, target.error().what());
  }
  auto body = c.Body();
  if (!body) {
    return ErrorAnswer(c, 400, "failed to read request body");
  }
  // A configured base that is not a URL cannot make a request; an empty one
  // fails when sent, like any unreachable platform.
  if (!p.base.empty() && !p.origin) {
    return ErrorAnswer(c, 500, "failed to create upstream request");
  }

  net::Request req;
  req.method = c.method();
  req.url = *target;
  req.body = std::move(*body);
  req.timeout = p.timeout;
  req.follow_redirects = true;  // curl drops Authorization when a redirect leaves the origin
  auto target_origin = net::OriginOf(*target);
  const bool same_origin = target_origin && p.origin && *target_origin == *p.origin;
  for (std::string_view name : kForwardedHeaders) {
    std::string value = c.Header(std::string(name));
    if (value.empty()) continue;
    // The operator's token goes to the platform's origin only.
    if (name == "Authorization" && !same_origin) continue;
    req.headers.push_back({std::string(name), std::move(value)});
  }
  req.headers.push_back({"User-Agent", std::string(vantyr::kUserAgent)});
  if (c.Header("X-App-No-Cache").empty()) req.headers.push_back({"X-App-No-Cache", "true"});

  auto resp = p.http.Do(Context{}, req);
  if (!resp) {
    const std::string masked = MaskURL(*target);
    std::string text = str::ReplaceAll(resp.error().what(), *target, masked);
    p.log->error("Vantyr API proxy {} {}: {}", c.method(), masked, text);
    return ErrorAnswer(c, 502, text);
  }
  std::string content_type = resp->Header("Content-Type");
  c.SetStatus(resp->status);
  if (!content_type.empty()) c.SetHeader("Content-Type", content_type);
  c.answer().body = std::move(resp->body);
}

}  // namespace

Result<std::string> ProxyTargetURL(std::string_view base, std::string_view path, std::string_view raw_query) {
  std::string rel(path);
  if (rel.starts_with('/')) rel.erase(0, 1);
  std::string url = std::string(base) + "/api/v1";
  if (!rel.empty()) {
    std::string escaped;
    for (const std::string& seg : str::Split(rel, "/")) {
      // Dot segments would move the target out of the API root once folded.
      if (seg == "." || seg == "..") return Fail(Error::Invalid("invalid remote path"));
      escaped += '/';
      escaped += textform::PathEscape(seg);
    }
    url += escaped;
  }
  if (!raw_query.empty()) {
    url += '?';
    url += raw_query;
  }
  return url;
}

http::HandlerFunc proxyVantyrAPI(std::string_view api_url, logger::Logger log, std::chrono::milliseconds timeout) {
  auto p = std::make_shared<Proxy>();
  p->base = vantyr::normalizeBaseURL(api_url);
  if (auto o = net::OriginOf(p->base)) p->origin = *o;
  p->log = log ? std::move(log) : logger::Discard();
  p->timeout = timeout;
  return [p](http::RequestContext& c) { Serve(*p, c); };
}

}  // namespace tidemill::api
