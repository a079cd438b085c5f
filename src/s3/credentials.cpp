/*
 * Finds the keys that S3 requests are signed with. Get returns static keys at once; otherwise,
 * under the mutex, it serves the cached keys while they are fresh, or else lets Resolve try the
 * sources one after another. Each source function gives either credentials or an error, and
 * Resolve gathers those errors for its final message. Only the instance role sets an expiry, so
 * keys from the other sources stay cached as long as the provider lives.
 */
#include "s3/credentials.h"

#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/text_form.h"
#include "base/strings.h"
#include "base/time.h"

namespace tidemill::s3 {

namespace {

using namespace std::chrono_literals;

// Cached keys are renewed this long before they end, so a request signed with them does not run
// out on the way. Keys that end at 12:00 count as stale from 11:55.
constexpr auto kExpiryWindow = 5min;
constexpr const char* kDefaultMetadataEndpoint = "http://169.254.169.254";
// 1 MiB, checked before the file is read into memory.
constexpr size_t kMaxCredentialsFile = 1 << 20;

// Each half falls back to its second name on its own. Both halves are required, while the session
// token is optional because long-term keys have none.
Result<Credentials> FromEnvironment(const EnvLookup& env) {
  auto id = env("AWS_ACCESS_KEY_ID");
  if (!id) id = env("AWS_ACCESS_KEY");
  auto secret = env("AWS_SECRET_ACCESS_KEY");
  if (!secret) secret = env("AWS_SECRET_KEY");
  if (!id) return Fail(Error::NotFound("AWS_ACCESS_KEY_ID not set"));
  if (!secret) return Fail(Error::NotFound("AWS_SECRET_ACCESS_KEY not set"));
  Credentials c;
  c.access_key_id = *id;
  c.secret_access_key = *secret;
  c.session_token = env("AWS_SESSION_TOKEN").value_or("");
  c.source = "environment";
  return c;
}

// The INI form of the shared credentials file: "[profile]" sections of
// "key = value" lines; "#" and ";" start comments.
Result<Credentials> FromSharedFile(const EnvLookup& env) {
  std::string path;
  if (auto p = env("AWS_SHARED_CREDENTIALS_FILE")) {
    path = *p;
  } else if (auto home = env("HOME")) {
    path = (std::filesystem::path(*home) / ".aws" / "credentials").string();
  } else {
    return Fail(Error::NotFound("shared credentials file: no home folder"));
  }
  const std::string profile = env("AWS_PROFILE").value_or("default");
  std::error_code ec;
  // Asking for the size first also turns a missing file into NotFound, with the system's reason in
  // the text, before anything is read.
  auto size = std::filesystem::file_size(path, ec);
  if (ec) return Fail(Error::NotFound(fmt::format("shared credentials file {}: {}", path, ec.message())));
  if (size > kMaxCredentialsFile) return Fail(Error::Invalid(fmt::format("shared credentials file {}: too large", path)));
  auto text = files::ReadFile(path);
  if (!text) return FailWrap("shared credentials file", text.error());

  Credentials c;
  bool in_profile = false;
  bool found = false;
  for (const auto& raw : str::Split(*text, "\n")) {
    std::string line = str::TrimSpace(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      in_profile = str::TrimSpace(std::string_view(line).substr(1, line.size() - 2)) == profile;
      // A section header switches collecting on or off, so the next header ends the chosen
      // profile. The found flag stays true, which lets the errors below tell a missing profile
      // from one without keys.
      found = found || in_profile;
      continue;
    }
    if (!in_profile) continue;
    // Splits at the first equals sign only, so a value that holds one itself stays whole.
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = str::ToLower(str::TrimSpace(std::string_view(line).substr(0, eq)));
    std::string value = str::TrimSpace(std::string_view(line).substr(eq + 1));
    // A later line overwrites an earlier one, so the last value wins when a key or the whole
    // section is repeated.
    if (key == "aws_access_key_id") c.access_key_id = value;
    if (key == "aws_secret_access_key") c.secret_access_key = value;
    if (key == "aws_session_token") c.session_token = value;
  }
  if (!found) return Fail(Error::NotFound(fmt::format("shared credentials file {}: no profile \"{}\"", path, profile)));
  if (c.access_key_id.empty() || c.secret_access_key.empty()) {
    return Fail(Error::Invalid(fmt::format("shared credentials file {}: profile \"{}\" lacks its keys", path, profile)));
  }
  c.source = "shared file";
  return c;
}

Result<Credentials> FromInstanceRole(const Context& ctx, const EnvLookup& env, net::Client& http) {
  // Tested before any request, so a host known to have no metadata service is spared the
  // connection wait.
  if (auto off = env("AWS_EC2_METADATA_DISABLED"); off && str::EqualFold(*off, "true")) {
    return Fail(Error::NotFound("instance metadata: disabled"));
  }
  // Trailing slashes are dropped next because each path below begins with one.
  std::string base = env("AWS_EC2_METADATA_SERVICE_ENDPOINT").value_or(kDefaultMetadataEndpoint);
  while (!base.empty() && base.back() == '/') base.pop_back();

  auto call = [&](std::string method, std::string path, std::vector<net::Header> headers) -> Result<net::Response> {
    net::Request req;
    req.method = std::move(method);
    req.url = base + path;
    req.headers = std::move(headers);
    // Short limits, because outside the cloud nothing may answer at this address and the caller of
    // Get is waiting. The answer is capped at 64 KiB.
    req.timeout = 5s;
    req.connect_timeout = 1s;
    req.max_body = 64 << 10;
    return http.Do(ctx, req);
  };

  // IMDSv2: a session token first. A store that does not know the token
  // call (only IMDSv1) answers 404 or 405; then go on without one.
  std::vector<net::Header> auth;
  // Asks for a token that lives 21600 seconds, six hours; it is used just for the two reads below
  // and then dropped.
  auto token = call("PUT", "/latest/api/token", {{"X-aws-ec2-metadata-token-ttl-seconds", "21600"}});
  if (!token) return FailWrap("instance metadata", token.error());
  if (token->status == 200) {
    std::string t = str::TrimSpace(token->body);
    // The token is sent back as a header value, so one that cannot stand in a header is refused
    // here.
    if (!net::ValidHeaderValue(t)) return Fail(Error::Invalid("instance metadata: bad session token"));
    auth.push_back({"X-aws-ec2-metadata-token", t});
  } else if (token->status != 404 && token->status != 405) {
    return Fail(Error::Unavailable(fmt::format("instance metadata: token request answered {}", token->status)));
  }

  auto roles = call("GET", "/latest/meta-data/iam/security-credentials/", auth);
  if (!roles) return FailWrap("instance metadata", roles.error());
  if (roles->status != 200) {
    return Fail(Error::NotFound(fmt::format("instance metadata: role list answered {}", roles->status)));
  }
  // The answer lists role names one to a line; the first is taken.
  std::string role = str::TrimSpace(str::Split(roles->body, "\n").front());
  if (role.empty()) return Fail(Error::NotFound("instance metadata: no instance role"));

  auto creds = call("GET", "/latest/meta-data/iam/security-credentials/" + textform::PathEscape(role), auth);
  if (!creds) return FailWrap("instance metadata", creds.error());
  if (creds->status != 200) {
    return Fail(Error::NotFound(fmt::format("instance metadata: role credentials answered {}", creds->status)));
  }
  // Parsing with exceptions off gives a discarded value for bad JSON, which the next line tests.
  auto doc = nlohmann::json::parse(creds->body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Fail(Error::Invalid("instance metadata: role credentials are not JSON"));
  // A member that is missing or not a string reads as empty, so the checks below need to test only
  // for empty.
  auto text = [&](const char* key) {
    auto it = doc.find(key);
    return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // An answer without a code is accepted; a code other than Success is reported as unavailable.
  if (std::string code = text("Code"); !code.empty() && code != "Success") {
    return Fail(Error::Unavailable(fmt::format("instance metadata: role credentials code {}", code)));
  }
  Credentials c;
  c.access_key_id = text("AccessKeyId");
  c.secret_access_key = text("SecretAccessKey");
  c.session_token = text("Token");
  if (c.access_key_id.empty() || c.secret_access_key.empty()) {
    return Fail(Error::Invalid("instance metadata: role credentials lack their keys"));
  }
  // Without an expiration the keys count as lasting. One that cannot be parsed is an error, since
  // ignoring it would keep the keys cached after their end.
  if (std::string exp = text("Expiration"); !exp.empty()) {
    auto t = Time::Parse(exp);
    if (!t) return Fail(Error::Invalid("instance metadata: bad expiration time"));
    c.expires = t->ToSys();
  }
  c.source = "instance role";
  return c;
}

bool Fresh(const Credentials& c) {
  return !c.expires || std::chrono::system_clock::now() + kExpiryWindow < *c.expires;
}

}  // namespace

EnvLookup ProcessEnv() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    // Treating an empty variable as unset lets the lookups above go on to their fallback names and
    // defaults.
    if (v == nullptr || *v == '\0') return std::nullopt;
    return std::string(v);
  };
}

CredentialProvider::CredentialProvider(std::string access_key_id, std::string secret_access_key, EnvLookup env,
                                       std::shared_ptr<net::Client> http)
    : env_(std::move(env)), http_(std::move(http)) {
  std::string id = str::TrimSpace(access_key_id);
  std::string secret = str::TrimSpace(secret_access_key);
  if (!id.empty() && !secret.empty()) {
    static_ = Credentials{.access_key_id = id, .secret_access_key = secret, .source = "static"};
  }
  // Calling an empty std::function throws, so a caller that passes none gets the process
  // environment. The member is tested because the parameter was moved from above.
  if (!env_) env_ = ProcessEnv();
}

Result<Credentials> CredentialProvider::Get(const Context& ctx) {
  // Set only in the constructor, so it is read without the lock.
  if (static_) return *static_;
  // Held through Resolve, network calls included, so that callers arriving together wait for one
  // lookup and then share its cached result.
  MutexLock lock(mu_);
  if (cached_ && Fresh(*cached_)) return *cached_;
  auto c = Resolve(ctx);
  // A failure is not cached: the next call tries the whole chain again.
  if (!c) return c;
  cached_ = *c;
  return c;
}

Result<Credentials> CredentialProvider::Resolve(const Context& ctx) {
  std::vector<std::string> reasons;
  auto env = FromEnvironment(env_);
  if (env) return env;
  // The source is named here because the errors of FromEnvironment, unlike those of the other two,
  // do not name it.
  reasons.push_back("environment: " + env.error().what());
  auto file = FromSharedFile(env_);
  if (file) return file;
  reasons.push_back(file.error().what());
  auto role = FromInstanceRole(ctx, env_, *http_);
  if (role) return role;
  // A cancelled lookup does not show that keys are lacking, so its own error goes back instead of
  // the summary below.
  if (role.error().IsCancelled() || ctx.Done()) return role;
  reasons.push_back(role.error().what());
  return Fail(Error::NotFound("no S3 credentials found (" + str::Join(reasons, "; ") + ")"));
}

}  // namespace tidemill::s3
