// The preset routes: list, read, create, replace and delete presets.
#include "api/job_routes_internal.h"
#include "base/strings.h"
#include "presets/preset.h"

namespace tidemill::api::jobapi {

namespace {

// False (after answering 503) when the service runs without presets.
bool HavePresets(const Services& s, http::RequestContext& c) {
  if (s.s.presets) return true;
  c.JSON(503, json::Json{{"error", "Preset manager not available"}});
  return false;
}

// A preset from the request body, or the binding's text in `error`.
Result<presets::Preset> BindPreset(http::RequestContext& c) {
  auto doc = ReadJSONBody(c);
  if (!doc) return Fail(doc.error());
  presets::Preset p;
  if (auto st = doc->Decode(p); !st) return Fail(st.error());
  return p;
}

int NotFoundOr400(const Error& err) {
  if (IsServerWriteFailure(err)) return 500;
  return str::Contains(err.what(), "not found") ? 404 : 400;
}

}  // namespace

void listPresets(const Services& s, http::RequestContext& c) {
  if (!HavePresets(s, c)) return;
  c.JSON(200, json::Json{{"presets", json::Encode(s.s.presets->ListPresetSummaries(), json::kEmptyArray)}});
}

void getPreset(const Services& s, http::RequestContext& c) {
  if (!HavePresets(s, c)) return;
  auto info = s.s.presets->GetPresetInfo(c.Param("name"));
  if (!info) {
    c.JSON(404, json::Json{{"error", "Preset not found"}});
    return;
  }
  c.JSON(200, json::Json{{"built_in", info->built_in}, {"data", json::ToJson(info->preset)}});
}

void createPreset(const Services& s, http::RequestContext& c) {
  if (!HavePresets(s, c)) return;
  auto p = BindPreset(c);
  if (!p) return Error400(c, p.error().what());
  auto stored = s.s.presets->CreatePreset(std::move(*p));
  if (!stored) return Error400Or500(c, stored.error());
  c.JSON(201, json::Json{{"data", json::ToJson(*stored)}});
}

void updatePreset(const Services& s, http::RequestContext& c) {
  if (!HavePresets(s, c)) return;
  auto p = BindPreset(c);
  if (!p) return Error400(c, p.error().what());
  auto stored = s.s.presets->UpdatePreset(c.Param("name"), std::move(*p));
  if (!stored) {
    c.JSON(NotFoundOr400(stored.error()), json::Json{{"error", stored.error().what()}});
    return;
  }
  c.JSON(200, json::Json{{"data", json::ToJson(*stored)}});
}

void deletePreset(const Services& s, http::RequestContext& c) {
  if (!HavePresets(s, c)) return;
  if (auto st = s.s.presets->DeletePreset(c.Param("name")); !st) {
    c.JSON(NotFoundOr400(st.error()), json::Json{{"error", st.error().what()}});
    return;
  }
  c.JSON(200, json::Json{{"message", "preset deleted"}});
}

}  // namespace tidemill::api::jobapi
