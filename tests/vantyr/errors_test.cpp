/*
 * Checks the texts shown to users when a platform call fails; no server is involved.
 * formatVantyrAPIError builds a full sentence from status, body, action phrase, app id and URL.
 * The tests after it cover the pieces such a sentence contains: the permission name found from
 * action and URL, and the detail taken from a JSON:API error body. parseVantyrError is a separate,
 * shorter form that returns only a message.
 */
#include "vantyr/errors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tidemill::vantyr {
namespace {

// Ends in a slash so that rows can append a bare path such as "chapters/9".
constexpr const char* kBase = "https://platform.example/api/v1/";

// The status picks the sentence: 403 reads as denied, 401 as a failed sign-in with advice to sign
// in again, and the others as a failure with status and body. The strings are compared whole, so
// wording and punctuation are part of what is fixed here.
TEST(FormatVantyrAPIErrorTest, Texts) {
  struct Case {
    int status;
    std::string body, action, app, url, want;
  };
  // The detail is present but blank, so the text has to fall back to the title, "Forbidden".
  const std::string forbidden = R"({"errors":[{"detail":"","title":"Forbidden"}]})";
  // The permission hint needs a known permission: "chapters" and "media" get one, while the
  // "title-contributions" row ends right after "(403)". An empty app id is replaced by the words
  // "the selected app". An empty body leaves out the closing colon and detail for 403 and 401, but
  // the general form keeps its colon, as the 204 row shows.
  std::vector<Case> cases = {
      {403, forbidden, "update chapter", "12", std::string(kBase) + "chapters/9",
       "Vantyr denied update chapter (403): needs \"edit chapters\" for app 12 (platform admins: ensure super-admin "
       "role or deploy latest Vantyr API): Forbidden"},
      {403, forbidden, "update chapter", "", std::string(kBase) + "chapters/9",
       "Vantyr denied update chapter (403): needs \"edit chapters\" for app the selected app (platform admins: "
       "ensure super-admin role or deploy latest Vantyr API): Forbidden"},
      {403, R"({"errors":[{"detail":"no access","title":"Forbidden"}]})", "create series", "3",
       std::string(kBase) + "series", "Vantyr denied create series (403): no access"},
      {403, "", "create title contribution", "3", std::string(kBase) + "title-contributions",
       "Vantyr denied create title contribution (403)"},
      {403, "", "create media record", "5", std::string(kBase) + "media",
       "Vantyr denied create media record (403): needs \"create media\" for app 5 (platform admins: ensure "
       "super-admin role or deploy latest Vantyr API)"},
      {401, R"({"errors":[{"title":"Unauthorized"}]})", "create chapter", "", std::string(kBase) + "chapters",
       "Vantyr authentication failed for create chapter (401): Unauthorized \u2014 sign in again"},
      {401, "", "get media", "", std::string(kBase) + "media/1",
       "Vantyr authentication failed for get media (401) \u2014 sign in again"},
      {500, "  boom \n", "create chapter", "", std::string(kBase) + "chapters",
       "Vantyr create chapter failed with status 500: boom"},
      {204, "", "update chapter", "", std::string(kBase) + "chapters/1",
       "Vantyr update chapter failed with status 204: "},
      {422, R"({"errors":[{"detail":"title is blank","title":"Invalid"}]})", "write title", "", std::string(kBase) + "titles",
       "Vantyr write title failed with status 422: title is blank"},
      // An errors body of another shape names no detail: the body is shown.
      {500, R"({"errors":[{"detail":5}]})", "create chapter", "", std::string(kBase) + "chapters",
       R"(Vantyr create chapter failed with status 500: {"errors":[{"detail":5}]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatVantyrAPIError(c.status, c.body, c.action, c.app, c.url).what(), c.want);
  }
}

// The action phrase gives the verb and the URL gives the noun. "update chapter" on "chapters/1"
// becomes "edit chapters", while "get chapter" on the same URL becomes "create chapters", because
// only update and patch actions lead to "edit" here.
TEST(PermissionTest, ByActionAndURL) {
  struct Case {
    std::string action, path, want;
  };
  // An id in the path doesn't turn a write into an edit: "write title" gives "create titles" for
  // both "titles" and "titles/5". The last row shows that neither the action nor the path is
  // matched by case. An empty result means that no permission name is known.
  for (const auto& c : std::vector<Case>{{"create media record", "media", "create media"},
                                         {"update media record", "media/1", "edit media"},
                                         {"get media", "media/1", "create media"},
                                         {"write title", "titles", "create titles"},
                                         {"write title", "titles/5", "create titles"},
                                         {"create chapter", "chapters", "create chapters"},
                                         {"update chapter", "chapters/1", "edit chapters"},
                                         {"get chapter", "chapters/1", "create chapters"},
                                         {"create series", "series", ""},
                                         {"create person", "people", ""},
                                         {"create title contribution", "title-contributions", ""},
                                         {"Patch thing", "TITLES/1", "edit titles"}}) {
    EXPECT_EQ(vantyrPermissionForURL(methodFromAction(c.action), std::string(kBase) + c.path), c.want)
        << c.action << " " << c.path;
  }
  // The whole URL counts, the base included ("https://media..." holds "/media").
  EXPECT_EQ(vantyrPermissionForURL("POST", "https://media.example/api/v1/series"), "create media");
  // "series" has no permission of its own, so the matches in the lines around this one come from
  // "/media" in the host or the base path.
  EXPECT_EQ(vantyrPermissionForURL("POST", "https://p.example/api/v1/series"), "");
  EXPECT_EQ(vantyrPermissionForURL("POST", "https://x.example/media/api/v1/series"), "create media");
}

// Only the first entry counts, so "d" is returned and "x" is ignored. An empty list, a wrong shape
// or text that isn't JSON gives an empty string, not a failure.
TEST(ExtractDetailTest, FirstErrorDetailElseTitle) {
  EXPECT_EQ(extractJSONAPIErrorDetail(R"({"errors":[{"detail":"d","title":"t"},{"detail":"x"}]})"), "d");
  EXPECT_EQ(extractJSONAPIErrorDetail(R"({"errors":[{"title":"t"}]})"), "t");
  EXPECT_EQ(extractJSONAPIErrorDetail(R"({"errors":[]})"), "");
  EXPECT_EQ(extractJSONAPIErrorDetail("not json"), "");
  EXPECT_EQ(extractJSONAPIErrorDetail(R"({"errors":"x"})"), "");
}

// The sources are tried in order: the first error's detail, its message, the top-level message,
// and last a general text with the status. A detail of blanks counts as missing, so the second row
// gives "m".
TEST(ParseVantyrErrorTest, Table) {
  struct Case {
    std::string body;
    int status;
    std::string want;
  };
  // The first error's detail is trimmed, but the top-level message is returned as it stands, hence
  // " top " with its blanks. A message of the wrong type is skipped like a missing one.
  for (const auto& c : std::vector<Case>{
           {R"({"errors":[{"detail":"  d  ","message":"m"}]})", 400, "d"},
           {R"({"errors":[{"detail":" ","message":"m"}]})", 400, "m"},
           {R"({"errors":[{"detail":""}],"message":" top "})", 400, " top "},
           {R"({"message":"top"})", 401, "top"},
           {R"({"errors":[]})", 500, "Vantyr API request failed with status 500"},
           {"<html>", 502, "Vantyr API request failed with status 502"},
           {R"({"message":5})", 500, "Vantyr API request failed with status 500"},
       }) {
    EXPECT_EQ(parseVantyrError(c.body, c.status), c.want) << c.body;
  }
}

}  // namespace
}  // namespace tidemill::vantyr
