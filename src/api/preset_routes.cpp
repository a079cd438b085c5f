// The preset routes: list, read, create, replace and delete presets.
#include "api/job_routes_internal.h"
#include "app/failures.h"
#include "api/server.h"
#include "base/strings.h"
#include "presets/preset_manager.h"
#include "presets/preset.h"

namespace tidemill::api {

using jobapi::ReadJSONBody;

namespace {

// False (after answering 503) when the service runs without presets.
bool HavePresets(Server& s, http::RequestContext& c) {
  if (s.preset_manager()) return true;
  ErrorAnswer(c, 503, "Preset manager not available");
  return false;
}

// A preset from the request body, or the decoder's text in `error`.
Result<presets::Preset> BindPreset(http::RequestContext& c) {
  auto doc = ReadJSONBody(c);
  if (!doc) return Fail(doc.error());
  presets::Preset p;
  if (auto st = doc->Decode(p); !st) return Fail(st.error());
  return p;
}

}  // namespace

void listPresets(Server& s, http::RequestContext& c) {
  if (!HavePresets(s, c)) return;
  c.JSON(200, json::Json{{"presets", json::Encode(s.preset_manager()->ListPresetSummaries(), json::kEmptyArray)}});
}

void getPreset(Server& s, http::RequestContext& c) {
  if (!HavePresets(s, c)) return;
  // Written straight from the stored record: a long description is copied
  // neither out of the store nor into a document first.
  std::string body;
  auto found = s.preset_manager()->ReadPreset(c.Param("name"), [&body](const presets::Preset& preset, bool built_in) {
    body = built_in ? R"({"built_in":true,"data":)" : R"({"built_in":false,"data":)";
    // Room for the long texts up front: a buffer grown step by step to a
    // few MiB is a fresh mapping at every step.
    body.reserve(body.size() + preset.name.size() + preset.description.size() + 4096);
    json::detail::AppendEncoded(body, preset, json::kAlways);
    body += '}';
  });
  if (!found) {
    ErrorAnswer(c, 404, "Preset not found");
    return;
  }
  c.Data(200, "application/json; charset=utf-8", std::move(body));
}

void createPreset(Server& s, http::RequestContext& c) {
  if (!HavePresets(s, c)) return;
  auto p = BindPreset(c);
  if (!p) return ErrorAnswer(c, 400, p.error().what());
  auto stored = s.preset_manager()->CreatePreset(std::move(*p));
  if (!stored) return ErrorAnswer(c, app::EditFailure(stored.error()));
  c.JSON(201, json::Json{{"data", json::ToJson(*stored)}});
}

void updatePreset(Server& s, http::RequestContext& c) {
  if (!HavePresets(s, c)) return;
  auto p = BindPreset(c);
  if (!p) return ErrorAnswer(c, 400, p.error().what());
  auto stored = s.preset_manager()->UpdatePreset(c.Param("name"), std::move(*p));
  if (!stored) return ErrorAnswer(c, app::PresetChangeFailure(stored.error()));
  c.JSON(200, json::Json{{"data", json::ToJson(*stored)}});
}

void deletePreset(Server& s, http::RequestContext& c) {
  if (!HavePresets(s, c)) return;
  if (auto st = s.preset_manager()->DeletePreset(c.Param("name")); !st) {
    return ErrorAnswer(c, app::PresetChangeFailure(st.error()));
  }
  c.JSON(200, json::Json{{"message", "preset deleted"}});
}

}  // namespace tidemill::api
