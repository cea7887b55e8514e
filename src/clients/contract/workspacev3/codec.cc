#include "clients/contract/workspacev3/codec.h"

#include <optional>
#include <string>
#include <utility>

namespace kiv::clients::contract::workspacev3 {
namespace {

// A number that is not finite has no JSON form; the checks refuse such values anyway.
json::Value Number(double d) {
  auto v = json::Value::FromDouble(d);
  return v ? std::move(*v) : json::Value();
}

json::Value Counter(std::uint64_t v) { return json::Value(static_cast<std::int64_t>(v)); }

json::Value Text(const std::string& s) { return json::Value(std::string(s)); }

json::Value LayoutValue(const std::string& arrangement, const std::optional<std::string>& focused, double dpr, bool modal,
                        const std::vector<Canvas>& canvases, const std::vector<Region>& regions) {
  json::Object o{{"arrangement", Text(arrangement)}};
  if (focused) o.push_back({"focusedSessionId", Text(*focused)});
  o.push_back({"devicePixelRatio", Number(dpr)});
  o.push_back({"modal", json::Value(modal)});
  json::Array cs;
  for (const Canvas& c : canvases) {
    cs.push_back(json::Value(json::Object{{"sessionId", Text(c.SessionID)},
                                          {"generation", Counter(c.Generation)},
                                          {"kind", Text(c.Kind)},
                                          {"rect", EncodeRect(c.Rect)}}));
  }
  o.push_back({"canvases", json::Value(std::move(cs))});
  json::Array rs;
  for (const Region& r : regions) {
    json::Object region;
    if (!r.ID.empty()) region.push_back({"id", Text(r.ID)});
    region.push_back({"kind", Text(r.Kind)});
    region.push_back({"rect", EncodeRect(r.Rect)});
    rs.push_back(json::Value(std::move(region)));
  }
  o.push_back({"regions", json::Value(std::move(rs))});
  return json::Value(std::move(o));
}

}  // namespace

json::Value EncodeRect(const Rect& r) {
  return json::Value(json::Object{
      {"left", Number(r.Left)}, {"top", Number(r.Top)}, {"width", Number(r.Width)}, {"height", Number(r.Height)}});
}

json::Value EncodeHead(const Head& h) {
  return json::Value(json::Object{{"admittedGeneration", Counter(h.AdmittedGeneration)},
                                  {"committedGeneration", Counter(h.CommittedGeneration)},
                                  {"authorityRevision", Counter(h.AuthorityRevision)}});
}

json::Value EncodeFocusAllocationRef(const FocusAllocationRef& a) {
  return json::Value(json::Object{{"issuer", Text(a.Issuer)},
                                  {"resourceId", Text(a.ResourceID)},
                                  {"documentId", Text(a.DocumentID)},
                                  {"documentEpoch", Counter(a.DocumentEpoch)},
                                  {"sessionId", Text(a.SessionID)},
                                  {"generation", Counter(a.Generation)}});
}

json::Value EncodeLayout(const Layout& l) {
  const std::optional<std::string> focused =
      l.FocusedSessionID.empty() ? std::nullopt : std::optional<std::string>(l.FocusedSessionID);
  return LayoutValue(l.Arrangement, focused, l.DevicePixelRatio, l.Modal, l.Canvases, l.Regions);
}

json::Value EncodeHistoricalLayout(const HistoricalLayout& l) {
  return LayoutValue(l.Arrangement, l.FocusedSessionID, l.DevicePixelRatio, l.Modal, l.Canvases, l.Regions);
}

}  // namespace kiv::clients::contract::workspacev3
