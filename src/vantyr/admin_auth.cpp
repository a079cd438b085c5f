// The operator's browser sign-in: where the browser goes, and whose token
// came back.

#include "vantyr/admin_auth.h"

#include <array>
#include <limits>

#include "base/json.h"
#include "base/strings.h"
#include "vantyr/client.h"

namespace tidemill::vantyr {

namespace {

constexpr std::array<std::string_view, 3> kUserPaths = {"me", "user", "auth/user"};

// `key` names the member ("" for the whole answer).
Error Undecodable(std::string_view key, std::string_view expected, const Value& v) {
  return Error::Invalid(json::WrongTypeText(key, expected, json::KindName(v.type())));
}

// A member that must be a text when present (null and missing read "").
Result<std::string> Text(const Value& object, std::string_view key) {
  const Value* v = Member(object, key);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return Fail(Undecodable(key, "a string", *v));
  return v->get<std::string>();
}

// A member that must be an object when present; an empty one otherwise.
Result<Value> Object(const Value& object, std::string_view key) {
  const Value* v = Member(object, key);
  if (v == nullptr || v->is_null()) return Value::object();
  if (!v->is_object()) return Fail(Undecodable(key, "an object", *v));
  return *v;
}

// The whole answer as an object (null reads as an empty one); anything else
// does not decode.
Result<Value> AnswerObject(std::string_view body) {
  auto doc = json::Parse(body);
  if (!doc) return Fail(doc.error());
  Value v = Value(*doc);
  if (v.is_null()) return Value::object();
  if (!v.is_object()) return Fail(Undecodable("", "an object", v));
  return v;
}

// The e-mail of a user answer, or an error when the answer does not have
// the user shape.
Result<std::string> UserEmail(std::string_view body) {
  auto doc = AnswerObject(body);
  if (!doc) return Fail(doc.error());
  auto email = Text(*doc, "email");
  if (!email) return Fail(email.error());
  auto data = Object(*doc, "data");
  if (!data) return Fail(data.error());
  auto attributes = Object(*data, "attributes");
  if (!attributes) return Fail(attributes.error());
  auto nested = Text(*attributes, "email");
  if (!nested) return Fail(nested.error());
  return str::FirstNonEmpty({*email, *nested});
}

}  // namespace

std::string normalizeAuthLoginPath(std::string_view path) {
  std::string p = str::TrimSpace(path);
  if (p.empty()) return std::string(kDefaultAuthLoginPath);
  if (!p.starts_with('/')) p.insert(p.begin(), '/');
  return p;
}

std::string VantyrClient::BuildAdminLoginURL(std::string_view admin_base, std::string_view redirect_uri,
                                             std::string_view state, const ExternalAuthClient& client) const {
  std::string base = str::TrimSpace(admin_base);
  while (base.ends_with('/')) base.pop_back();
  if (base.empty()) base = DeriveAdminURL(base_url_);
  std::map<std::string, std::string> query{{"state", std::string(state)},
                                           {"redirect_uri", std::string(redirect_uri)},
                                           {"response_type", "token"}};
  if (std::string id = str::TrimSpace(client.ClientID); !id.empty()) query["client_id"] = id;
  return base + normalizeAuthLoginPath(client.LoginPath) + "?" + EncodeQuery(query);
}

Result<BrowserAuthStart> VantyrClient::tryBrowserStart(std::string_view redirect_uri, std::string_view client_id,
                                                       std::string_view state) const {
  // The state travels with the start call as it does in the admin login
  // address, so the platform can hand it back to the callback.
  Value body = {{"redirect_uri", std::string(redirect_uri)}, {"state", std::string(state)}};
  if (!client_id.empty()) body["client_id"] = std::string(client_id);
  auto resp = Send(PlatformRequest{.method = "POST",
                                   .url = apiURL("auth/browser/start"),
                                   .rule = headers::kSignInStart,
                                   .body = json::Dump(body)});
  if (!resp) return Fail(resp.error());
  if (resp->status != 200 && resp->status != 201) return Fail(fmt::format("status {}", resp->status));
  auto doc = AnswerObject(resp->body);
  if (!doc) return Fail(doc.error());
  std::array<std::string, 4> texts;
  constexpr std::array<std::string_view, 4> kKeys = {"login_url", "url", "auth_url", "device_code"};
  for (size_t i = 0; i < kKeys.size(); ++i) {
    auto t = Text(*doc, kKeys[i]);
    if (!t) return Fail(t.error());
    texts[i] = std::move(*t);
  }
  int64_t poll = 0;
  if (const Value* p = Member(*doc, "poll_interval_ms"); p != nullptr && !p->is_null()) {
    // A whole number only: a fraction, an exponent or a text is no interval.
    if (!p->is_number_integer() ||
        (p->is_number_unsigned() && p->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))) {
      return Fail(Undecodable("poll_interval_ms", "an integer", *p));
    }
    poll = p->get<int64_t>();
  }
  std::string login = str::FirstNonEmpty({texts[0], texts[1], texts[2]});
  if (login.empty()) return Fail("empty login url");
  return BrowserAuthStart{.LoginURL = login,
                          .Source = "api",
                          .DeviceCode = texts[3],
                          .PollInterval = poll > 0 ? poll : kDefaultPollIntervalMs,
                          .External = true};
}

AdminBrowserLogin VantyrClient::ResolveAdminBrowserLogin(std::string_view admin_base, std::string_view redirect_uri,
                                                         std::string_view state,
                                                         const ExternalAuthClient& client) const {
  auto start = tryBrowserStart(redirect_uri, str::TrimSpace(client.ClientID), state);
  if (start && !str::TrimSpace(start->LoginURL).empty() && str::TrimSpace(start->DeviceCode).empty()) {
    int64_t poll = start->PollInterval > 0 ? start->PollInterval : kDefaultPollIntervalMs;
    return {.login_url = start->LoginURL, .source = "api", .poll_interval_ms = poll};
  }
  // Any failure of the start call is replaced by the address built here.
  return {.login_url = BuildAdminLoginURL(admin_base, redirect_uri, state, client),
          .source = "admin",
          .poll_interval_ms = kDefaultPollIntervalMs};
}

Result<std::string> VantyrClient::CurrentUserEmail(std::string_view auth_token) const {
  if (str::TrimSpace(auth_token).empty()) return Fail(Error::Invalid("token required"));
  for (auto path : kUserPaths) {
    auto resp = Send(PlatformRequest{
        .method = "GET", .url = apiURL(path), .rule = headers::kUserEmail, .auth_token = auth_token});
    if (!resp || resp->status != 200) continue;
    auto email = UserEmail(resp->body);
    if (email && !email->empty()) return email;
  }
  return Fail("could not resolve user email");
}

}  // namespace tidemill::vantyr
