/*
 * Turns the status and body of a failed platform answer into text for the operator.
 * formatVantyrAPIError builds a whole Error from status, action and URL, with methodFromAction and
 * vantyrPermissionForURL naming the permission a 403 asks for; parseVantyrError returns only a
 * message. Both decode the body, check the shape of all its error entries and then read the first.
 * A body that does not decode or has another shape is no failure here: it gives no detail, and the
 * text does without it or shows the raw body or the status.
 */
#include "vantyr/errors.h"

#include <initializer_list>

#include "base/strings.h"
#include "logger/logger.h"
#include "vantyr/jsonapi.h"
#include "vantyr/value.h"

namespace tidemill::vantyr {

namespace {

// The text member `key` of an object; "" when missing, null or not a text
// (a body of another shape names no detail).
std::string TextMember(const Value& object, std::string_view key) {
  const Value* v = Member(object, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// The first entry of a decoded {"errors": [...]}, or nullptr.
const Value* FirstError(const Value& doc) {
  const Value* errors = Member(doc, "errors");
  // An empty list is ruled out before the index below, since reading element 0 of an empty list is
  // undefined behaviour.
  if (errors == nullptr || !errors->is_array() || errors->empty()) return nullptr;
  return &(*errors)[0];
}

bool TextOrNull(const Value* v) { return v == nullptr || v->is_null() || v->is_string(); }

// Whether a decoded body has the shape of an error body: an object (or null)
// whose "errors" is a list of objects with texts under `entry_keys`, and whose
// `top_key` (when given) is a text. A body of another shape names nothing.
bool ErrorBodyShapeOK(const Value& doc, std::initializer_list<const char*> entry_keys, const char* top_key) {
  if (doc.is_null()) return true;
  if (!doc.is_object()) return false;
  if (top_key != nullptr && !TextOrNull(Member(doc, top_key))) return false;
  const Value* errors = Member(doc, "errors");
  if (errors == nullptr || errors->is_null()) return true;
  if (!errors->is_array()) return false;
  // Every entry is checked although only the first is read, so [{"detail":"a"},{"detail":5}] gives
  // no detail at all.
  for (const auto& e : *errors) {
    if (e.is_null()) continue;
    if (!e.is_object()) return false;
    for (const char* key : entry_keys) {
      if (!TextOrNull(Member(e, key))) return false;
    }
  }
  return true;
}

}  // namespace

std::string methodFromAction(std::string_view action) {
  std::string lower = str::ToLower(action);
  // The action's wording decides which permission a 403 names: "update chapter" gives PATCH and so
  // an edit permission, "create chapter" gives POST. A new update action without either word would
  // be reported as a create.
  return str::Contains(lower, "update") || str::Contains(lower, "patch") ? "PATCH" : "POST";
}

std::string vantyrPermissionForURL(std::string_view method, std::string_view url) {
  std::string lower = str::ToLower(url);
  bool edit = method == "PATCH";
  // The order matters: a nested path such as /titles/7/chapters holds two of these names and the
  // inner one must win, so "/titles" comes last.
  if (str::Contains(lower, "/media")) return edit ? "edit media" : "create media";
  if (str::Contains(lower, "/chapters")) return edit ? "edit chapters" : "create chapters";
  if (str::Contains(lower, "/titles")) return edit ? "edit titles" : "create titles";
  return "";
}

std::string extractJSONAPIErrorDetail(std::string_view body) {
  auto doc = DecodeFirstValue(body);
  if (!doc || !ErrorBodyShapeOK(*doc, {"detail", "title"}, nullptr)) return "";
  const Value* first = FirstError(*doc);
  if (first == nullptr) return "";
  std::string detail = TextMember(*first, "detail");
  // An empty detail counts as missing: {"detail":"","title":"Forbidden"} gives "Forbidden".
  return detail.empty() ? TextMember(*first, "title") : detail;
}

Error formatVantyrAPIError(int status, std::string_view body, std::string_view action, std::string_view app_id,
                           std::string_view url) {
  std::string detail = extractJSONAPIErrorDetail(body);
  std::string suffix = detail.empty() ? std::string() : ": " + detail;
  std::string permission = vantyrPermissionForURL(methodFromAction(action), url);
  switch (status) {
    case 401:
      return Error(fmt::format("Vantyr authentication failed for {} (401){} \u2014 sign in again", action, suffix));
    case 403:
      if (!permission.empty()) {
        return Error(fmt::format(
            "Vantyr denied {} (403): needs {} for app {} (platform admins: ensure super-admin role or deploy latest "
            "Vantyr API){}",
            action, textform::Quote(permission), app_id.empty() ? std::string_view("the selected app") : app_id, suffix));
      }
      return Error(fmt::format("Vantyr denied {} (403){}", action, suffix));
    default:
      return Error(fmt::format("Vantyr {} failed with status {}: {}", action, status,
                               detail.empty() ? str::TrimSpace(body) : detail));
  }
}

std::string parseVantyrError(std::string_view body, int status) {
  auto doc = DecodeFirstValue(body);
  // Differs from extractJSONAPIErrorDetail: "message" replaces "title" as the second choice, and a
  // top-level "message" that is not a text, such as 5, discards the whole body, good entries
  // included.
  if (doc && ErrorBodyShapeOK(*doc, {"detail", "message"}, "message")) {
    if (const Value* first = FirstError(*doc)) {
      std::string text = str::FirstNonEmpty({TextMember(*first, "detail"), TextMember(*first, "message")});
      if (!text.empty()) return text;
    }
    if (std::string top = TextMember(*doc, "message"); !top.empty()) return top;
  }
  return fmt::format("Vantyr API request failed with status {}", status);
}

}  // namespace tidemill::vantyr
