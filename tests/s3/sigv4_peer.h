// A small S3 peer of our own for what s3rver cannot show: it checks every
// Signature Version 4 signature in full (s3rver only checks the key id),
// stores single-PUT objects in memory, and can refuse the first N PUTs after
// reading their whole body.
#pragma once

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/strings.h"
#include "support/loopback_http.h"

namespace tidemill::s3::testpeer {

// Writes two lower-case digits for each byte, high half first, so 0x0f becomes "0f". The case
// matters: VerifySigV4 compares this text directly with the client's signature.
inline std::string Hex(const unsigned char* d, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kHex[d[i] >> 4]);
    out.push_back(kHex[d[i] & 15]);
  }
  return out;
}

inline std::string Sha256Hex(std::string_view s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return Hex(d, sizeof d);
}

// Returns the raw digest, not hex, because VerifySigV4 feeds each result back in as the next key.
// The bytes may include zeros, so the string is built with an explicit length.
inline std::string Hmac(std::string_view key, std::string_view msg) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(msg.data()),
       msg.size(), d, &n);
  return std::string(reinterpret_cast<char*>(d), n);
}

// Checks the request's signature with `secret`; returns what is wrong, or
// an empty text when it holds.
inline std::string VerifySigV4(const httplib::Request& r, const std::string& secret, const std::string& region) {
  const std::string auth = r.get_header_value("Authorization");
  const std::string prefix = "AWS4-HMAC-SHA256 ";
  if (!str::HasPrefix(auth, prefix)) return "no AWS4 authorization";
  // Keyed by name, so the order of the fields in the header does not matter. A later lookup of an
  // absent field yields an empty text, which then fails a check below; for example, an absent
  // Signature cannot equal 64 hex digits.
  std::map<std::string, std::string> fields;
  for (const auto& part : str::Split(auth.substr(prefix.size()), ",")) {
    std::string p = str::TrimSpace(part);
    auto eq = p.find('=');
    if (eq != std::string::npos) fields[p.substr(0, eq)] = p.substr(eq + 1);
  }
  // A credential has five pieces: key id, day, region, service and a closing word. Pieces 1 to 4
  // form the scope that is signed further down.
  auto scope_parts = str::Split(fields["Credential"], "/");
  if (scope_parts.size() != 5) return "bad credential scope";
  if (scope_parts[2] != region || scope_parts[3] != "s3") return "wrong region or service in scope";
  const std::string date = r.get_header_value("x-amz-date");
  // The signing key is derived from the scope's day, so the first eight characters of the
  // timestamp must name the same day.
  if (date.substr(0, 8) != scope_parts[1]) return "date and scope differ";
  const std::string payload = r.get_header_value("x-amz-content-sha256");
  if (payload.empty()) return "no x-amz-content-sha256";

  auto signed_names = str::Split(fields["SignedHeaders"], ";");
  auto is_signed = [&](const std::string& n) {
    return std::find(signed_names.begin(), signed_names.end(), n) != signed_names.end();
  };
  // Headers of these kinds must be covered by the signature when they are present. Others, such as
  // User-Agent, may stay unsigned.
  for (const auto& [name, value] : r.headers) {
    std::string lower = str::ToLower(name);
    if ((str::HasPrefix(lower, "x-amz-") || lower == "content-type" || lower == "host") && !is_signed(lower)) {
      return "header " + lower + " is not signed";
    }
  }

  // The raw target keeps the percent-encoding the client sent and signed; r.path is already
  // decoded and would give a different hash.
  std::string target = r.target;
  std::string path = target.substr(0, target.find('?'));
  std::string query = target.find('?') == std::string::npos ? "" : target.substr(target.find('?') + 1);
  std::vector<std::pair<std::string, std::string>> params;
  if (!query.empty()) {
    for (const auto& kv : str::Split(query, "&")) {
      // A parameter without "=" gets an empty value, so "?uploads" enters the canonical query as
      // "uploads=".
      auto eq = kv.find('=');
      params.emplace_back(kv.substr(0, eq), eq == std::string::npos ? "" : kv.substr(eq + 1));
    }
  }
  // Sorted by name, then value, as the canonical form requires: "uploadId=U1&partNumber=2" becomes
  // "partNumber=2&uploadId=U1".
  std::sort(params.begin(), params.end());
  std::vector<std::string> q;
  for (const auto& [k, v] : params) q.push_back(k + "=" + v);

  std::string canonical_headers;
  for (const auto& name : signed_names) {
    std::string value;
    // The header map ignores case, so the lower-case signed name also finds "Host". A repeated
    // header yields several values, joined by commas below.
    auto range = r.headers.equal_range(name);
    std::vector<std::string> values;
    for (auto it = range.first; it != range.second; ++it) {
      std::string v = str::TrimSpace(it->second);
      std::string collapsed;
      // Runs of spaces shrink to one: "a   b" is signed as "a b".
      for (char c : v) {
        if (c == ' ' && !collapsed.empty() && collapsed.back() == ' ') continue;
        collapsed.push_back(c);
      }
      values.push_back(collapsed);
    }
    canonical_headers += name + ":" + str::Join(values, ",") + "\n";
  }
  // The header block already ends in a newline, so the extra one makes the empty line that
  // separates it from the list of signed names.
  const std::string canonical = r.method + "\n" + path + "\n" + str::Join(q, "&") + "\n" + canonical_headers + "\n" +
                                fields["SignedHeaders"] + "\n" + payload;
  const std::string scope = str::Join({scope_parts[1], scope_parts[2], scope_parts[3], scope_parts[4]}, "/");
  const std::string to_sign = "AWS4-HMAC-SHA256\n" + date + "\n" + scope + "\n" + Sha256Hex(canonical);
  // Each step's output is the key for the next, in the fixed order day, region, service, closing
  // word. Swapping two steps gives another key, and no signature would match.
  std::string key = Hmac("AWS4" + secret, scope_parts[1]);
  key = Hmac(key, region);
  key = Hmac(key, "s3");
  key = Hmac(key, "aws4_request");
  std::string sig = Hmac(key, to_sign);
  if (Hex(reinterpret_cast<const unsigned char*>(sig.data()), sig.size()) != fields["Signature"]) {
    return "signature does not match";
  }
  return "";
}

// Serves S3 calls on the loopback address while a test reads the results through seen() and
// object(). Each handler takes mu_, passes the request through Check, and touches uploads, parts
// or objects after that. Parts are not kept per upload, so a test should run one multipart upload
// at a time.
class Peer {
 public:
  // `fail_part` > 0 refuses that part number of the first multipart upload.
  Peer(std::string secret, std::string region, int fail_first_puts = 0, int fail_part = 0)
      : secret_(std::move(secret)), region_(std::move(region)), fail_first_(fail_first_puts), fail_part_(fail_part),
        http_([this](httplib::Server& s) { Routes(s); }) {}

  int port() const { return http_.port(); }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port()); }

  struct Seen {
    std::string method, target, body;
    httplib::Headers headers;
    std::string verdict;  // empty when the signature held
  };
  // Hands out a copy made under the lock, so a test can inspect it while the server goes on
  // recording.
  std::vector<Seen> seen() {
    MutexLock lock(mu_);
    return seen_;
  }
  // Looks up the decoded path without its query. An unknown path and a stored empty object both
  // give an empty text.
  std::string object(const std::string& path) {
    MutexLock lock(mu_);
    auto it = objects_.find(path);
    return it == objects_.end() ? std::string() : it->second;
  }

 private:
  // Records the request; false (with a 403 answer) when its signature fails.
  bool Check(const httplib::Request& r, httplib::Response& w) TM_REQUIRES(mu_) {
    std::string verdict = VerifySigV4(r, secret_, region_);
    // Recorded before the verdict is acted on, so refused requests show up in seen() too.
    seen_.push_back({r.method, r.target, r.body, r.headers, verdict});
    if (verdict.empty()) return true;
    w.status = 403;
    w.set_content("<Error><Code>SignatureDoesNotMatch</Code><Message>" + verdict + "</Message></Error>",
                  "application/xml");
    return false;
  }

  void Routes(httplib::Server& s) {
    // The pattern matches any path; the query tells starting an upload from completing one.
    s.Post(".*", [this](const httplib::Request& r, httplib::Response& w) {
      MutexLock lock(mu_);
      if (!Check(r, w)) return;
      if (r.has_param("uploads")) {
        ++uploads_;
        w.set_content("<InitiateMultipartUploadResult><UploadId>U" + std::to_string(uploads_) +
                          "</UploadId></InitiateMultipartUploadResult>",
                      "application/xml");
        return;
      }
      objects_[r.path] = "";
      // Joins the parts in number order from 1 and stops at the first gap, so parts 1, 2 and 4
      // would give 1 and 2.
      for (int i = 1; parts_.contains(i); ++i) objects_[r.path] += parts_[i];
      parts_.clear();
      w.set_content("<CompleteMultipartUploadResult><ETag>&quot;multi-" + std::to_string(uploads_) +
                        "&quot;</ETag></CompleteMultipartUploadResult>",
                    "application/xml");
    });
    s.Delete(".*", [this](const httplib::Request& r, httplib::Response& w) {
      MutexLock lock(mu_);
      if (!Check(r, w)) return;
      // Aborting drops the pending parts; stored objects are left as they are.
      parts_.clear();
      w.status = 204;
    });
    s.Put(".*", [this](const httplib::Request& r, httplib::Response& w) {
      MutexLock lock(mu_);
      if (!Check(r, w)) return;
      if (r.has_param("partNumber")) {
        int n = std::stoi(r.get_param_value("partNumber"));
        // The part is refused on each attempt while the first upload is the latest one; once a
        // second has started it is accepted. S3 numbers parts from 1, so the default of 0 refuses
        // none.
        if (n == fail_part_ && uploads_ == 1) {
          w.status = 503;
          w.set_content("<Error><Code>SlowDown</Code><Message>Reduce your request rate.</Message></Error>",
                        "application/xml");
          return;
        }
        // Sending a part again replaces its earlier body.
        parts_[n] = r.body;
        w.set_header("ETag", "\"p" + std::to_string(n) + "\"");
        return;
      }
      // Counts refused PUTs as well, but not parts or requests with a bad signature. With
      // fail_first_ at 2, the first two get a 500 with REQ1 and REQ2, and the third is stored as
      // v3.
      if (puts_++ < fail_first_) {
        w.status = 500;
        w.set_header("x-amz-request-id", "REQ" + std::to_string(puts_));
        w.set_content("<Error><Code>InternalError</Code><Message>We encountered an internal error. Please try again."
                      "</Message></Error>",
                      "application/xml");
        return;
      }
      objects_[r.path] = r.body;
      // Has the length of an MD5 but is cut from the SHA-256, so a client cannot compare it with
      // an MD5 of the body.
      w.set_header("ETag", "\"" + Sha256Hex(r.body).substr(0, 32) + "\"");
      w.set_header("x-amz-version-id", "v" + std::to_string(puts_));
    });
  }

  const std::string secret_;
  const std::string region_;
  const int fail_first_;
  const int fail_part_;
  Mutex mu_;
  int uploads_ TM_GUARDED_BY(mu_) = 0;
  std::map<int, std::string> parts_ TM_GUARDED_BY(mu_);
  int puts_ TM_GUARDED_BY(mu_) = 0;
  std::vector<Seen> seen_ TM_GUARDED_BY(mu_);
  std::map<std::string, std::string> objects_ TM_GUARDED_BY(mu_);
  // Being last also means it is built after the state its handlers use.
  testing::LoopbackHttp http_;  // last: stops serving before the state goes
};

}  // namespace tidemill::s3::testpeer
