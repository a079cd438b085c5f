/*
 * Moves files to and from an S3 store over HTTP. ObjectTarget builds the address of a request and
 * Send adds the keys and signing options; uploads, downloads and aborts all pass through both.
 * UploadFile picks a single PUT or a multipart upload by size and repeats the whole attempt on
 * failure, while UploadMultipleFiles calls it file by file and turns file progress into batch
 * progress. The parts of one upload run on several threads that share one progressReader, which
 * does its own locking. NewS3Client must build the client, as it fills in the defaults the other
 * methods rely on.
 */
#include "s3/s3_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "base/text_form.h"
#include "base/strings.h"
#include "s3/keys.h"

namespace tidemill::s3 {

namespace {

using namespace std::chrono_literals;

// S3 accepts at most 10000 parts in one upload; MultipartUpload enlarges its parts to stay within
// that.
constexpr int64_t kMaxParts = 10000;

// Keys and query values are escaped as the signature's canonical request
// wants them: every byte but the unreserved ones ("/" kept in keys).
std::string AwsEscape(std::string_view s, bool keep_slash) { return textform::PercentEscape(s, keep_slash ? "/" : ""); }

// A bucket that can stand as a host name label.
bool DnsCompatibleBucket(std::string_view b) {
  if (b.size() < 3 || b.size() > 63 || b.front() == '-' || b.back() == '-') return false;
  for (char c : b) {
    // Dots are refused although S3 allows them in bucket names: a wildcard certificate covers a
    // single label, so a dotted bucket in the host name would fail the TLS check. Such buckets use
    // the path-style URL.
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// Decodes in one pass, so text that was escaped twice loses just one layer. An unknown entity
// stays as written: its ampersand is copied and the rest follows as plain characters.
std::string XmlUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out.push_back(s[i]);
      continue;
    }
    static const std::pair<std::string_view, char> kEntities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&#34;", '"'}, {"&#39;", '\''}};
    bool matched = false;
    for (const auto& [ent, ch] : kEntities) {
      if (s.substr(i, ent.size()) == ent) {
        out.push_back(ch);
        // One less than the entity's length, because the loop's own increment steps over the last
        // character.
        i += ent.size() - 1;
        matched = true;
        break;
      }
    }
    if (!matched) out.push_back('&');
  }
  return out;
}


// The text of the first <tag>...</tag> of a small S3 answer.
std::optional<std::string> XmlTag(std::string_view body, std::string_view tag) {
  // A plain text search: it matches the tag only without attributes and pays no heed to nesting.
  // An opening tag that is never closed counts as absent.
  const std::string open = fmt::format("<{}>", tag);
  const std::string close = fmt::format("</{}>", tag);
  auto a = body.find(open);
  if (a == std::string_view::npos) return std::nullopt;
  a += open.size();
  auto b = body.find(close, a);
  if (b == std::string_view::npos) return std::nullopt;
  return XmlUnescape(body.substr(a, b - a));
}

std::string StatusText(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 416: return "Requested Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return fmt::format("status {}", status);
  }
}

// The store's refusal on one line: "Code: Message (HTTP N, request id ID)",
// the request id only when the store gave one, for its operator's logs. Only
// the code and the message are taken from the answer; nothing the answer
// echoes back (string to sign, key ids) reaches the text.
Error StoreError(const net::Response& resp) {
  std::string code = XmlTag(resp.body, "Code").value_or("");
  std::string message = XmlTag(resp.body, "Message").value_or("");
  // An answer without an error code, such as one with an empty body, is described by its status
  // instead: 503 gives the code ServiceUnavailable and the message Service Unavailable.
  if (code.empty()) {
    message = StatusText(resp.status);
    code = str::ReplaceAll(message, " ", "");
  }
  std::string request_id = resp.Header("x-amz-request-id");
  if (request_id.empty()) request_id = XmlTag(resp.body, "RequestId").value_or("");
  std::string text = request_id.empty()
                         ? fmt::format("{}: {} (HTTP {})", code, message, resp.status)
                         : fmt::format("{}: {} (HTTP {}, request id {})", code, message, resp.status, request_id);
  // The kind lets callers tell a missing object (404) and trouble in the store (500 and up) from
  // other refusals; a 403 stays kOther.
  Error::Kind kind = Error::Kind::kOther;
  if (resp.status == 404) kind = Error::Kind::kNotFound;
  if (resp.status >= 500) kind = Error::Kind::kUnavailable;
  return Error(std::move(text), kind);
}

std::string BaseName(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Adds up the bytes sent, possibly from several part threads at once. The callback runs under the
// lock, so reports come one at a time and the percentage never goes backwards; a slow callback
// therefore holds up the other threads' reads.
void progressReader::Read(size_t bytes) {
  if (bytes == 0) return;
  MutexLock lock(mu_);
  read_ += static_cast<int64_t>(bytes);
  // Without a positive total there is no percentage to work out, but the bytes are still counted
  // for read().
  if (total_ <= 0 || !on_change_) return;
  const double pct = static_cast<double>(read_) / static_cast<double>(total_) * 100;
  const auto now = Clock::now();
  // Reports the first read, a step of a quarter percent, any read at least 200 ms after the last
  // report, and the end. Of 1000 bytes, 2 more make 0.2 percent and wait, while 3 more make 0.3
  // and are reported.
  if (pct - last_pct_ >= 0.25 || !last_time_ || now - *last_time_ >= 200ms || pct >= 100) {
    on_change_(pct);
    last_pct_ = pct;
    last_time_ = now;
  }
}

int64_t progressReader::read() const {
  MutexLock lock(mu_);
  return read_;
}

// The two differ when the bucket goes into the host name or the request has a query. Results carry
// the location, so they show the same form of URL however the request was sent.
struct S3Client::Target {
  std::string url;       // what the request goes to
  std::string location;  // the path-style URL of the object
};

// Checks the configured endpoint and cuts it into scheme, authority and base path, so that
// ObjectTarget can put a bucket in front of the host. An empty text stands for the AWS endpoint of
// the region.
Result<Endpoint> Endpoint::FromConfig(std::string_view text, std::string_view region, bool use_ssl) {
  std::string url = str::TrimSpace(text);
  if (url.empty()) url = fmt::format("s3.{}.amazonaws.com", region);
  // An endpoint without a scheme takes it from the TLS switch.
  if (url.find("://") == std::string::npos) url = (use_ssl ? "https://" : "http://") + url;
  while (str::HasSuffix(url, "/")) url.pop_back();
  // Used only as a check that the text has a usable origin; the pieces are cut from the text
  // itself below.
  auto origin = net::OriginOf(url + "/");
  if (!origin) return Fail(Error::Invalid(fmt::format("endpoint: {}", origin.error().what())));
  // Bucket and key are later appended to this text, so a query or fragment in it would swallow
  // them; a user part is refused as well.
  if (url.find_first_of("?#@") != std::string::npos || !net::ValidHeaderValue(url)) {
    return Fail(Error::Invalid("endpoint: not a plain URL"));
  }
  Endpoint e;
  const auto sep = url.find("://");
  e.scheme_ = url.substr(0, sep);
  const std::string rest = url.substr(sep + 3);
  // For host:9000/store the authority is host:9000 and the base path /store. Without a slash,
  // substr up to npos takes everything as the authority.
  const auto slash = rest.find('/');
  e.authority_ = rest.substr(0, slash);
  e.base_path_ = slash == std::string::npos ? "" : rest.substr(slash);
  e.url_ = std::move(url);
  return e;
}

Result<std::unique_ptr<S3Client>> S3Client::NewS3Client(const config::Config& cfg, logger::Logger log, Options opts) {
  std::unique_ptr<S3Client> c(new S3Client());
  c->log_ = log ? std::move(log) : logger::Discard();
  const auto& s3 = cfg.storage.s3;
  // The region is settled before the endpoint, because the default endpoint contains its name.
  c->region_ = str::TrimSpace(s3.region);
  if (c->region_.empty()) c->region_ = "eu-west-2";
  auto endpoint = Endpoint::FromConfig(s3.endpoint, c->region_, s3.use_ssl);
  if (!endpoint) return FailWrap("failed to create AWS session", endpoint.error());
  c->endpoint_ = std::move(*endpoint);
  c->retry_attempts_ = cfg.processing.retry_attempts;
  c->retry_delay_ = cfg.processing.retry_delay;
  // Values of zero or less take defaults: parts of 8 MiB and a threshold equal to the part size,
  // which is why the part size is settled first. MultipartUpload divides by it, so it must be
  // positive.
  if (opts.part_size <= 0) opts.part_size = 8 << 20;
  if (opts.multipart_threshold <= 0) opts.multipart_threshold = opts.part_size;
  if (opts.concurrency < 1) opts.concurrency = 1;
  c->http_ = opts.http ? opts.http : std::make_shared<net::Client>(static_cast<size_t>(opts.concurrency) * 2);
  c->creds_ = std::make_unique<CredentialProvider>(s3.access_key_id, s3.secret_access_key, opts.env, c->http_);
  // Comes last because the move empties opts, whose http, concurrency and env are read above.
  c->opts_ = std::move(opts);
  return c;
}

// Builds both URLs for one request; an empty key addresses the bucket itself. For bucket media and
// key "a b.mp4" the location ends in /media/a%20b.mp4, while in the host form the path is just
// /a%20b.mp4, after the endpoint's base path.
S3Client::Target S3Client::ObjectTarget(const std::string& bucket, const std::string& key, std::string_view query) const {
  const std::string path = key.empty() ? "" : "/" + AwsEscape(key, true);
  Target t;
  t.location = fmt::format("{}/{}{}", endpoint_.url(), AwsEscape(bucket, false), path);
  if (opts_.virtual_host && DnsCompatibleBucket(bucket)) {
    t.url = fmt::format("{}://{}.{}{}{}", endpoint_.scheme(), bucket, endpoint_.authority(), endpoint_.base_path(),
                        path.empty() ? "/" : path);
  } else {
    t.url = t.location;
  }
  // Added to url alone, so that upload ids and part numbers stay out of the reported location.
  if (!query.empty()) t.url += "?" + std::string(query);
  return t;
}

// Asks for the keys anew on each request, so a long multipart upload goes on with renewed keys
// once the old ones near their end. The URL and timeouts of the request passed in are overwritten.
// An HTTP error status still counts as a response here; callers must check it.
Result<net::Response> S3Client::Send(const Context& ctx, net::Request req, const Target& target) {
  auto creds = creds_->Get(ctx);
  if (!creds) return Fail(creds.error());
  req.url = target.url;
  // Dot segments are legal in an object key; without this curl would fold a/../b into b and ask
  // for another object.
  req.path_as_is = true;
  // The total time is left open because a large file may rightly take long; stall_timeout catches
  // a transfer that has stopped moving.
  req.timeout = std::chrono::milliseconds(0);
  req.stall_timeout = opts_.stall_timeout;
  req.aws_sigv4 = fmt::format("aws:amz:{}:s3", region_);
  req.aws_access_key = creds->access_key_id;
  req.aws_secret_key = creds->secret_access_key;
  // curl signs every header we add but does not add the payload hash.
  req.headers.push_back({"x-amz-content-sha256", "UNSIGNED-PAYLOAD"});
  // The store refuses temporary keys that come without their session token.
  if (!creds->session_token.empty()) req.headers.push_back({"x-amz-security-token", creds->session_token});
  return http_->Do(ctx, req);
}

// Sends the whole file in one request. Empty files come this way too, since a multipart upload of
// them would have no parts.
Result<UploadResult> S3Client::PutObject(const Context& ctx, const std::string& path, int64_t size,
                                         const std::string& bucket, const std::string& key,
                                         const std::vector<net::Header>& headers, progressReader* progress) {
  net::Request req;
  req.method = "PUT";
  req.headers = headers;
  req.body_file = path;
  req.body_offset = 0;
  req.body_length = size;
  if (progress != nullptr) req.on_body_read = [progress](size_t n) { progress->Read(n); };
  const Target target = ObjectTarget(bucket, key, "");
  auto resp = Send(ctx, std::move(req), target);
  if (!resp) return Fail(resp.error());
  if (resp->status < 200 || resp->status > 299) return Fail(StoreError(*resp));
  return UploadResult{.Bucket = bucket,
                      .Key = key,
                      .Location = target.location,
                      .ETag = resp->Header("ETag"),
                      .Version = resp->Header("x-amz-version-id")};
}

// Creates the upload, sends the parts, then completes it. Once there is an upload id, a failure in
// any later stage is kept in failure and leads to the abort at the end. The size must be above
// zero.
Result<UploadResult> S3Client::MultipartUpload(const Context& ctx, const std::string& path, int64_t size,
                                               const std::string& bucket, const std::string& key,
                                               const std::vector<net::Header>& headers, progressReader* progress) {
  int64_t part_size = opts_.part_size;
  // Both divisions round up. With 8 MiB parts a 100 GiB file would need 12800, so the part size
  // grows to 10737419 bytes, which gives exactly 10000.
  if ((size + part_size - 1) / part_size > kMaxParts) part_size = (size + kMaxParts - 1) / kMaxParts;
  const int64_t parts = (size + part_size - 1) / part_size;
  const Target object = ObjectTarget(bucket, key, "");

  net::Request init;
  init.method = "POST";
  init.headers = headers;
  // The content type and metadata go with this request, as S3 fixes them when the upload is
  // created, not on its parts. The query ends in an equals sign because the signature's canonical
  // form writes a parameter without a value that way.
  auto created = Send(ctx, init, ObjectTarget(bucket, key, "uploads="));
  if (!created) return Fail(created.error());
  if (created->status != 200) return Fail(StoreError(*created));
  const std::string upload_id = XmlTag(created->body, "UploadId").value_or("");
  if (upload_id.empty()) return Fail("multipart upload failed: the store gave no upload id");
  const std::string id_query = "uploadId=" + AwsEscape(upload_id, false);
  log_->debug("Multipart upload of s3://{}/{}: {} parts of {} bytes", bucket, key, parts, part_size);

  // Parts go out `concurrency` at a time; the first failure stops the rest.
  auto part_ctx = Context::WithCancel(ctx);
  // One slot for each part. An index is claimed by a single worker, so the slots are filled
  // without a lock and read after the workers have been joined.
  std::vector<std::string> etags(static_cast<size_t>(parts));
  std::atomic<int64_t> next{0};
  Mutex err_mu;
  std::optional<Error> first_error;
  auto worker = [&] {
    for (;;) {
      // The atomic counter hands out each index once, so a worker that finishes early simply takes
      // the next part.
      const int64_t i = next.fetch_add(1);
      if (i >= parts || part_ctx.Done()) return;
      net::Request req;
      req.method = "PUT";
      req.body_file = path;
      req.body_offset = i * part_size;
      // The last part takes what is left: 20 MiB in parts of 8 MiB goes out as 8, 8 and 4.
      req.body_length = std::min(part_size, size - i * part_size);
      if (progress != nullptr) req.on_body_read = [progress](size_t n) { progress->Read(n); };
      // S3 numbers parts from 1, the index here starts at 0.
      auto resp = Send(part_ctx, std::move(req),
                       ObjectTarget(bucket, key, fmt::format("partNumber={}&{}", i + 1, id_query)));
      std::optional<Error> err;
      if (!resp) {
        err = resp.error();
      } else if (resp->status != 200) {
        err = StoreError(*resp);
      } else if (std::string etag = resp->Header("ETag"); etag.empty()) {
        // The completion request must list an ETag for every part, so a part without one cannot be
        // used.
        err = Error(fmt::format("part {}: the store gave no ETag", i + 1));
      } else {
        etags[static_cast<size_t>(i)] = etag;
      }
      if (err) {
        MutexLock lock(err_mu);
        // A part cancelled by another's failure must not hide that failure.
        if (!first_error) first_error = *err;
        // Makes the other workers stop at their next check and ends the requests that watch this
        // context.
        part_ctx.Cancel();
        return;
      }
    }
  };
  {
    // Leaving this block joins the threads, so no part is still being sent when the results are
    // read or the upload is aborted.
    std::vector<std::jthread> workers;
    const int64_t n = std::min<int64_t>(opts_.concurrency, parts);
    // Counts from 1 because the calling thread does a worker's share itself.
    for (int64_t w = 1; w < n; ++w) workers.emplace_back(worker);
    worker();
  }

  std::optional<Error> failure;
  {
    MutexLock lock(err_mu);
    failure = first_error;
  }
  // A worker that finds the context ended before it sends a part leaves without recording an
  // error. Without this check a cancelled upload could go on to completion with ETags missing.
  if (!failure && ctx.Done()) failure = ctx.Err();
  UploadResult result;
  if (!failure) {
    std::string body = "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
    // S3 wants the parts in ascending order; going by index gives that, whichever part finished
    // first.
    for (int64_t i = 0; i < parts; ++i) {
      body += fmt::format("<Part><PartNumber>{}</PartNumber><ETag>{}</ETag></Part>", i + 1,
                          str::XmlEscape(etags[static_cast<size_t>(i)]));
    }
    body += "</CompleteMultipartUpload>";
    net::Request complete;
    complete.method = "POST";
    complete.headers = {{"Content-Type", "application/xml"}};
    complete.body = std::move(body);
    auto done = Send(ctx, std::move(complete), ObjectTarget(bucket, key, id_query));
    if (!done) {
      failure = done.error();
    } else if (done->status != 200 || str::Contains(done->body, "<Error>")) {
      // The store may refuse the completion in a 200 answer.
      failure = StoreError(*done);
    } else {
      result.Bucket = bucket;
      result.Key = key;
      result.Location = object.location;
      // The answer's body names the ETag of the assembled object; the header is only a fallback.
      result.ETag = XmlTag(done->body, "ETag").value_or(done->Header("ETag"));
      result.Version = done->Header("x-amz-version-id");
    }
  }
  if (!failure) return result;

  // Leave no orphaned parts behind, even when the caller's context ended.
  net::Request abort;
  abort.method = "DELETE";
  // The 30 seconds limit how long a store that does not answer can delay the return.
  auto abort_ctx = Context::WithTimeout(Context::Background(), 30s);
  auto aborted = Send(abort_ctx, std::move(abort), ObjectTarget(bucket, key, id_query));
  if (!aborted || (aborted->status != 204 && aborted->status != 200)) {
    // A failed abort is only logged, so the caller still gets the error that ended the upload.
    log_->warn("Failed to abort multipart upload of s3://{}/{}: {}", bucket, key,
               aborted ? StoreError(*aborted).what() : aborted.error().what());
  }
  return FailWrap(fmt::format("multipart upload {} failed", upload_id), *failure);
}

// Takes the size once and uses it for all attempts, and each attempt sends the file again from its
// start, so the file must not change while this runs. Errors found before the loop, such as an
// unreadable file, are returned without a retry.
Result<UploadResult> S3Client::UploadFile(const Context& ctx, const std::string& local_path, const std::string& bucket,
                                          const std::string& key, const std::map<std::string, std::string>& metadata,
                                          const FileProgressFn& on_progress) {
  // Opened only to prove that the file can be read and to get its size; the transfer is given the
  // path.
  int fd = ::open(local_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::Wrap(fmt::format("failed to open file {}", local_path), Error::FromErrno(errno, "open", local_path)));
  struct stat st {};
  const int stat_rc = ::fstat(fd, &st);
  // Saved before close, which may overwrite errno.
  const int stat_errno = errno;
  ::close(fd);
  if (stat_rc != 0) return FailWrap("failed to get file info", Error::FromErrno(stat_errno, "stat", local_path));
  const int64_t size = st.st_size;

  std::vector<net::Header> headers;
  headers.push_back({"Content-Type", getContentType(local_path)});
  for (const auto& [k, v] : metadata) {
    // Checked ahead of the attempts, since sending again could not help.
    if (!net::ValidHeaderName(k) || !net::ValidHeaderValue(v)) {
      return Fail(Error::Invalid(fmt::format("failed to upload: metadata key {} cannot be sent", textform::Quote(k))));
    }
    headers.push_back({"x-amz-meta-" + k, v});
  }

  // Below one attempt the upload still makes one, so it never reports
  // success without a result.
  const int64_t attempts = std::max<int64_t>(1, retry_attempts_);
  std::optional<Error> last;
  for (int64_t attempt = 1; attempt <= attempts; ++attempt) {
    // Each attempt gets its own reader, so the percentage starts again from zero instead of
    // counting resent bytes twice. An empty file gets none.
    std::unique_ptr<progressReader> progress;
    if (on_progress && size > 0) progress = std::make_unique<progressReader>(size, on_progress);
    log_->info("Uploading {} to s3://{}/{} (attempt {}/{})", local_path, bucket, key, attempt, attempts);
    // A file of exactly the threshold size already goes in parts.
    Result<UploadResult> r = size > 0 && size >= opts_.multipart_threshold
                                 ? MultipartUpload(ctx, local_path, size, bucket, key, headers, progress.get())
                                 : PutObject(ctx, local_path, size, bucket, key, headers, progress.get());
    if (r) {
      log_->info("Successfully uploaded {} to s3://{}/{}", local_path, bucket, key);
      return r;
    }
    last = r.error();
    log_->warn("Upload attempt {} failed: {}", attempt, r.error().what());
    // Once the context has ended no attempt can succeed: skip the pause.
    if (attempt < attempts && !ctx.Done()) (void)ctx.SleepFor(std::chrono::seconds(retry_delay_));
  }
  // At least one attempt has run, and one that did not return has stored its error, so last is set
  // here.
  return Fail(Error::Wrap(fmt::format("failed to upload after {} attempts", attempts), *last));
}

// Sends the files one after another in the given order. The first failure ends the batch with an
// error and no results, while objects already uploaded stay in the store.
Result<std::vector<UploadResult>> S3Client::UploadMultipleFiles(const Context& ctx,
                                                                const std::vector<models::OutputFile>& files,
                                                                const std::string& bucket,
                                                                const KeyPrefix& key_prefix,
                                                                const std::map<std::string, std::string>& metadata,
                                                                const UploadProgressFn& on_progress) {
  std::vector<UploadResult> results;
  const int n = static_cast<int>(files.size());
  for (int i = 0; i < n; ++i) {
    const auto& f = files[static_cast<size_t>(i)];
    const std::string key = generateS3KeyWithMetadata(key_prefix, f.path, f.quality, metadata);
    const std::string name = BaseName(f.path);
    FileProgressFn file_progress;
    if (on_progress) {
      // The index is copied and the rest is taken by reference, which holds because the callback
      // is needed only while UploadFile below is running.
      file_progress = [&, i](double p) {
        // Finished files plus the current one's fraction: with one of four files done and the
        // second at 50 percent, (1 + 0.5) / 4 * 100 gives 37.5.
        on_progress(UploadProgress{.UploadedFiles = i,
                                   .TotalFiles = n,
                                   .FileProgress = p,
                                   .Overall = (i + p / 100) / n * 100,
                                   .CurrentFile = name});
      };
    }
    auto r = UploadFile(ctx, f.path, bucket, key, metadata, file_progress);
    if (!r) return FailWrap(fmt::format("failed to upload file {}", f.path), r.error());
    results.push_back(std::move(*r));
    if (on_progress) {
      // Needed even after a report of 100 percent for the file, because only here does
      // UploadedFiles include it. For an empty file this is the only report.
      on_progress(UploadProgress{.UploadedFiles = i + 1,
                                 .TotalFiles = n,
                                 .FileProgress = 100,
                                 .Overall = static_cast<double>(i + 1) / n * 100,
                                 .CurrentFile = name});
    }
  }
  return results;
}

// Writes the body to the file as it arrives, so the size of an object is not bound by memory.
// There is a single attempt; unlike UploadFile, this does not retry.
Status S3Client::DownloadFile(const Context& ctx, const std::string& bucket, const std::string& key,
                              const std::string& local_path) {
  int fd = ::open(local_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return FailWrap("failed to create local file", Error::FromErrno(errno, "open", local_path));
  // Closes the descriptor on every way out, after Send has finished with the sink that writes to
  // it.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  net::Request req;
  req.method = "GET";
  req.sink = [fd, &local_path](std::string_view data) -> Status {
    while (!data.empty()) {
      // A write may take fewer bytes than offered, so the loop goes on with the remainder, and a
      // call interrupted by a signal is simply repeated.
      ssize_t n = ::write(fd, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      // The error goes back through the sink's status, so a full disk is reported with the path.
      if (n < 0) return Fail(Error::FromErrno(errno, "write", local_path));
      data.remove_prefix(static_cast<size_t>(n));
    }
    return Ok();
  };
  auto resp = Send(ctx, std::move(req), ObjectTarget(bucket, key, ""));
  if (!resp) return FailWrap("failed to download file", resp.error());
  if (resp->status < 200 || resp->status > 299) return FailWrap("failed to download file", StoreError(*resp));
  return Ok();
}

}  // namespace tidemill::s3
