// VantyrClient is the service's client of the platform's HTTP API: one handle
// per platform base URL. This header holds what every platform operation
// shares: construction and base URL normalisation, the request rules (URLs,
// escaping, the header set of each kind of request, the 30-second bound),
// the JSON:API list read and the write path with its single retry without
// app context. The operations themselves are declared with it and defined in
// the files of their subject (titles, media, ...).
//
// The handle holds no credentials and nothing in it changes after
// construction: callers pass the operator's token, and the app id of
// app-scoped calls, on every call. It is safe for concurrent use. The token
// is only ever sent to the base URL's own origin (scheme, host and port);
// every id placed in a path is escaped as one path segment.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "logger/logger.h"
#include "models/remote.h"
#include "net/http_client.h"
#include "vantyr/admin_auth.h"
#include "vantyr/errors.h"
#include "vantyr/jsonapi.h"
#include "vantyr/tus.h"
#include "vantyr/value.h"
#include "vantyr/workspace.h"

namespace tidemill::vantyr {

inline constexpr std::string_view kJSONAPIType = "application/vnd.api+json";
inline constexpr std::string_view kUserAgent = "tidemill/1.0";
inline constexpr std::chrono::seconds kRequestTimeout{30};

// Trims the base URL, drops one trailing "/" and then a trailing "/api/v1".
std::string normalizeBaseURL(std::string_view base_url);
// The admin web app origin that stands in when none is configured.
std::string DeriveAdminURL(std::string_view api_base);

// Query text in the standard form encoding: keys sorted, keys and values
// escaped as query values (brackets become %5B and %5D, a blank "+").
std::string EncodeQuery(const std::map<std::string, std::string>& values);

// When a request sends the operator's token.
enum class AuthRule { kNever, kWhenSet, kAlways };

// The header set of one kind of request. An empty text means the client sets
// no such header.
struct HeaderRule {
  std::string_view accept;
  std::string_view content_type;
  bool user_agent = true;
  AuthRule auth = AuthRule::kWhenSet;
  bool app_id = false;  // X-App-ID when the app id is non-empty
};

// The kinds of request and their headers.
namespace headers {
// JSON:API list reads and the included-record read.
inline constexpr HeaderRule kJSONAPIList{kJSONAPIType, kJSONAPIType, true, AuthRule::kWhenSet, true};
// Title-search pages: the search requires a token.
inline constexpr HeaderRule kSearchPage{kJSONAPIType, kJSONAPIType, true, AuthRule::kAlways, true};
// JSON:API writes.
inline constexpr HeaderRule kJSONAPIWrite{kJSONAPIType, kJSONAPIType, true, AuthRule::kWhenSet, true};
// One title by id or record.
inline constexpr HeaderRule kTitleRead{kJSONAPIType, "", true, AuthRule::kWhenSet, false};
// One chapter or media record.
inline constexpr HeaderRule kRecordRead{kJSONAPIType, "", true, AuthRule::kWhenSet, true};
// Single-page reference lists (categories, tags, ...).
inline constexpr HeaderRule kReferenceList{kJSONAPIType, kJSONAPIType, true, AuthRule::kWhenSet, false};
// The unauthenticated guest lists.
inline constexpr HeaderRule kGuestList{kJSONAPIType, kJSONAPIType, true, AuthRule::kNever, false};
// Organisations and apps of the signed-in user.
inline constexpr HeaderRule kWorkspace{kJSONAPIType, "", true, AuthRule::kAlways, false};
// Image upload; the caller gives the multipart type with its boundary.
inline constexpr HeaderRule kImageUpload{"application/json", "", true, AuthRule::kAlways, true};
// TUS create and chunk requests; chunks give their own content type.
inline constexpr HeaderRule kTUS{"application/json", "", true, AuthRule::kAlways, true};
// Upload progress read.
inline constexpr HeaderRule kUploadProgress{"", "", false, AuthRule::kWhenSet, false};
// Sign-in start.
inline constexpr HeaderRule kSignInStart{"application/json", "application/json", false, AuthRule::kNever, false};
// Current user e-mail.
inline constexpr HeaderRule kUserEmail{"application/json", "", false, AuthRule::kAlways, false};
}  // namespace headers

// One request to the platform, before the headers of its kind are added.
struct PlatformRequest {
  std::string method = "GET";
  std::string url;
  HeaderRule rule = headers::kJSONAPIList;
  std::string_view auth_token{};
  std::string_view app_id{};
  std::string body{};
  // A streamed body instead of `body`: `body_length` bytes from the reader.
  net::BodyReader body_reader{};
  int64_t body_length = -1;
  // Overrides the rule's Content-Type (multipart boundaries, TUS chunks).
  std::string content_type{};
  // Further headers, sent after those of the rule (TUS protocol headers).
  std::vector<net::Header> extra_headers{};
  // The caller's cancellation and time-out; platform calls have none of
  // their own beyond the client's request time-out, TUS uploads bring
  // theirs.
  Context ctx{};
  std::optional<std::chrono::milliseconds> timeout{};
};

class VantyrClient {
 public:
  VantyrClient(std::string_view base_url, logger::Logger log);
  VantyrClient(const VantyrClient&) = delete;
  VantyrClient& operator=(const VantyrClient&) = delete;

  // The platform origin without a trailing "/" and "/api/v1".
  const std::string& baseURL() const { return base_url_; }
  const logger::Logger& log() const { return log_; }
  // The time-out of requests that bring none of their own (kRequestTimeout
  // unless set). Set it before the client is shared.
  void SetRequestTimeout(std::chrono::milliseconds timeout) { request_timeout_ = timeout; }

  // baseURL + "/api/v1/" + path; the caller has escaped the path's ids
  // (Segment) and query values (EncodeQuery, Segment).
  std::string apiURL(std::string_view path) const;
  // One id or other value as a single path segment: "/" and "?" cannot
  // leave it, whatever the id holds.
  static std::string Segment(std::string_view id);

  // Sends one request with the headers of its kind. The token is attached
  // only when the URL lies on the base URL's origin. Any answer is returned
  // whatever its status; the error of a request that could not be built or
  // got no answer comes back unwrapped (see WrapSendError).
  Result<net::Response> Send(const PlatformRequest& req) const;
  // "failed to create request: <cause>" for a request that could not be built,
  // else "failed to make request: <cause>".
  static Error WrapSendError(const Error& err);
  // True for the error of a request that could not be built (as opposed to
  // one that got no answer).
  static bool IsBuildError(const Error& err);
  // False only for the error of a create or update that surely did not
  // happen: never sent, or refused by the platform (a 4xx answer). A write
  // that got no answer (a time-out, a dropped connection) or failed on the
  // platform's side may still have been carried out there.
  static bool WriteMayHaveHappened(const Error& err);

  // --- JSON:API transports --------------------------------------------------

  // The generic JSON:API list read of `raw_url`.
  Result<std::vector<Value>> fetchJSONAPICollectionURL(std::string_view raw_url, std::string_view app_id,
                                                       std::string_view auth_token) const;

  // One page of a JSON:API list and the next page its answer links, if any.
  struct LinkedPage {
    std::vector<Value> records;
    std::string next{};  // a URL on the platform's origin, or ""
  };
  Result<LinkedPage> fetchJSONAPIPage(std::string_view raw_url, std::string_view app_id,
                                      std::string_view auth_token) const;
  // The list at `raw_url` with every page its answers link as next, read to
  // the end; a failed page fails the list.
  Result<std::vector<Value>> fetchAllLinkedPages(std::string_view raw_url, std::string_view app_id,
                                                 std::string_view auth_token, int max_pages) const;

  // The one write path: POST or PATCH of a JSON:API document, repeated once
  // without X-App-ID when the platform refuses the app context (403).
  // `action` names the write in error texts ("create chapter").
  Result<Value> writeJSONAPI(std::string_view raw_url, std::string_view method, std::string_view app_id,
                             const Value& payload, std::string_view auth_token, std::string_view action) const;

  struct WriteAttempt {
    Result<Value> record;
    int status = 0;  // 0 when no answer arrived
  };
  // One attempt of a write.
  WriteAttempt doWriteJSONAPI(std::string_view raw_url, std::string_view method, std::string_view app_id,
                              const Value& payload, std::string_view auth_token, std::string_view action) const;

  // The title create and update path: each URL in turn, the first success wins.
  Result<Value> writeTitle(const std::vector<std::string>& urls, std::string_view method, std::string_view app_id,
                           const Value& payload, std::string_view auth_token) const;

  // --- Titles and guest lists -----------------------------------------------

  // The title by record id through the guest endpoint, without any token.
  Result<models::VantyrTitleResponse> GetTitleByID(std::string_view record_id) const;
  // The platform record of a title by record id, by UUID, or both.
  Result<Value> GetRemoteTitle(std::string_view record_id, std::string_view title_uuid, std::string_view app_id,
                               std::string_view auth_token) const;
  // The platform's apps: {id, name, description}, all texts.
  Result<std::vector<Value>> GetApps() const;
  // The first 100 titles of an app: {id, title, type, attributes}.
  Result<std::vector<Value>> GetTitles(std::string_view app_id) const;

  // --- Media records ----------------------------------------------------------

  // Creates a media record from the caller's JSON:API document; the new id.
  Result<std::string> CreateMediaRecord(const Value& media_data, std::string_view auth_token,
                                        std::string_view app_id) const;
  // Updates a media record; sets the document's data.id and data.type in place.
  Result<std::string> UpdateMediaRecord(std::string_view media_id, Value& media_data, std::string_view auth_token,
                                        std::string_view app_id) const;
  // Reads one media record.
  Result<Value> GetMedia(std::string_view media_id, std::string_view app_id, std::string_view auth_token) const;

  // --- Title search and ISBN look-up (search.cpp) ------------------------------

  // One page of an app's titles, searched and filtered; falls back on the
  // guest lists when every authenticated endpoint fails.
  Result<models::RemoteTitlesResponse> SearchRemoteTitles(const models::RemoteTitlesQuery& query,
                                                          std::string_view auth_token) const;
  // Every title of one app, read to the end; all or nothing.
  Result<std::vector<Value>> ListAllAppTitles(std::string_view app_id, std::string_view auth_token) const;
  // The first title whose ISBN attributes equal `isbn` loosely.
  Result<Value> FindTitleByISBN(std::string_view app_id, std::string_view isbn, std::string_view auth_token) const;

  // --- Title writes and chapters (writes.cpp) ----------------------------------

  Result<Value> CreateTitle(std::string_view app_id, const Value& payload, std::string_view auth_token) const;
  Result<Value> UpdateTitle(std::string_view title_id, std::string_view app_id, const Value& payload,
                            std::string_view auth_token) const;
  // The chapters, tracks or media records of a title: the first look-up
  // that gives records wins. A not-found error means the title has none; any
  // other error means the look-up failed.
  Result<std::vector<Value>> GetTitleChapters(std::string_view record_id, std::string_view title_uuid,
                                              std::string_view app_id, std::string_view auth_token) const;
  Result<Value> CreateChapter(std::string_view app_id, const Value& payload, std::string_view auth_token) const;
  Result<Value> GetChapter(std::string_view chapter_id, std::string_view app_id, std::string_view auth_token) const;
  Result<Value> UpdateChapter(std::string_view chapter_id, std::string_view app_id, const Value& payload,
                              std::string_view auth_token) const;

  // --- Reference lists, series, people, contributions (references.cpp) ---------

  // An app's "content-types", "people", "series", "categories", "tags" (any
  // other name reads like "categories"); paged lists are read whole.
  Result<std::vector<Value>> GetAppResource(std::string_view app_id, std::string_view resource,
                                            std::string_view auth_token) const;
  Result<Value> CreateSeries(std::string_view app_id, std::string_view name, std::string_view auth_token) const;
  // Every page of the series the platform matches with the name (the app's
  // list, else the global one); all or nothing per list.
  Result<std::vector<Value>> FindSeriesByName(std::string_view app_id, std::string_view name,
                                              std::string_view auth_token) const;
  Result<Value> CreatePerson(std::string_view app_id, std::string_view first_name, std::string_view surname,
                             std::string_view auth_token) const;
  Result<std::vector<Value>> ListTitleContributions(std::string_view app_id, std::string_view title_id,
                                                    std::string_view auth_token) const;
  Result<Value> CreateTitleContribution(std::string_view app_id, std::string_view title_id,
                                        std::string_view person_id, std::string_view role, int64_t order,
                                        std::string_view auth_token) const;

  // --- Image upload (images.cpp) -----------------------------------------------

  // Posts the file as a multipart form; the stored image's address.
  Result<std::string> UploadImage(std::string_view resource, std::string_view resource_id, std::string_view field,
                                  const std::string& file_path, std::string_view auth_token,
                                  std::string_view app_id) const;

  // --- TUS document upload (tus.cpp) --------------------------------------------

  // Uploads the document to the title over TUS and returns the platform's
  // media id for it. Blocks until done; `on_progress` (optional) runs on the
  // calling thread after each accepted chunk and once more with 100. The
  // context ends the upload, also in the middle of a chunk.
  Result<DocumentUploadResult> UploadDocument(const Context& ctx, const std::string& file_path,
                                              std::string_view title_uuid, std::string_view auth_token,
                                              std::string_view app_id, const UploadProgressFn& on_progress) const;

  // --- Admin sign-in calls (admin_auth.cpp) --------------------------------------

  // The platform's login address for the browser, else the admin web app's
  // external-login address built here. Never fails.
  AdminBrowserLogin ResolveAdminBrowserLogin(std::string_view admin_base, std::string_view redirect_uri,
                                             std::string_view state, const ExternalAuthClient& client) const;
  std::string BuildAdminLoginURL(std::string_view admin_base, std::string_view redirect_uri, std::string_view state,
                                 const ExternalAuthClient& client) const;
  // The e-mail address of the token's owner.
  Result<std::string> CurrentUserEmail(std::string_view auth_token) const;

  // --- Workspace of the signed-in user (workspace.cpp) ---------------------------

  // The apps the operator may work in, grouped by organisation.
  Result<vantyr::AuthWorkspace> AuthWorkspace(std::string_view auth_token) const;

 private:
  // search.cpp
  std::vector<std::string> remoteTitleURLs(const models::RemoteTitlesQuery& query) const;
  Result<CollectionWithMeta> fetchRemoteTitlesPage(const std::string& url, std::string_view app_id,
                                                   std::string_view auth_token) const;
  Result<models::RemoteTitlesResponse> searchRemoteTitlesFromApps(const models::RemoteTitlesQuery& query,
                                                                  const std::optional<Error>& cause) const;
  // writes.cpp
  Result<std::vector<Value>> fetchJSONAPIIncluded(const std::string& url, std::string_view app_id,
                                                  std::string_view auth_token) const;
  // references.cpp
  Result<std::vector<Value>> fetchReferencePage(const std::string& url, std::string_view resource,
                                                std::string_view app_id, std::string_view auth_token) const;
  // admin_auth.cpp
  Result<BrowserAuthStart> tryBrowserStart(std::string_view redirect_uri, std::string_view client_id,
                                           std::string_view state) const;
  // tus.cpp
  std::optional<DocumentUploadResult> fetchUploadProgress(std::string_view upload_url,
                                                          std::string_view auth_token) const;
  // workspace.cpp
  struct WorkspaceList;
  Result<WorkspaceList> getJSONAPICollection(std::string_view auth_token, const std::string& url,
                                             const std::map<std::string, std::string>& query) const;
  Result<std::vector<WorkspaceOrganisation>> listOrganisations(std::string_view auth_token) const;
  std::vector<WorkspaceOrganisation> organisationsWithApps(std::string_view auth_token,
                                                           const std::vector<WorkspaceOrganisation>& orgs) const;
  Result<std::vector<WorkspaceApp>> listOrganisationApps(std::string_view auth_token, std::string_view org_id) const;
  struct AppListing;
  Result<AppListing> listAuthenticatedApps(std::string_view auth_token, int max_pages) const;

  Result<Value> fetchTitleJSON(const std::string& url, std::string_view auth_token) const;
  Result<Value> findTitleInAppLists(std::string_view title_uuid, std::string_view app_id) const;
  // The token goes only to the base URL's origin.
  bool SameOrigin(std::string_view url) const;

  std::string base_url_;
  std::optional<net::Origin> origin_;  // of base_url_; none when it cannot be parsed
  logger::Logger log_;
  std::unique_ptr<net::Client> http_;
  std::chrono::milliseconds request_timeout_{kRequestTimeout};
};

// A handle on the base URL (normalised); never fails. An empty base URL gives
// a handle whose requests fail when they are sent.
std::shared_ptr<VantyrClient> NewVantyrClient(std::string_view base_url, logger::Logger log);

// Whether a title entry's id, or its attributes' uuid, equals the target
// exactly (text forms, byte for byte).
bool titleMatchesUUID(const Value& entry, std::string_view target);

// A playable address from a media record read back from the platform, or ""
// when none is found.
std::string PlaybackURLFromMediaItem(const Value& record);
bool looksLikeMediaURL(std::string_view text);

}  // namespace tidemill::vantyr
