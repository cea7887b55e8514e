#include "clients/contract/boundary/security.h"

#include <memory>

#include "clients/contract/boundary/pointer.h"
#include "clients/contract/validation/uri.h"

namespace kiv::clients::contract::boundary {

using validation::Invalid;
using validation::ParseUriRef;
using validation::PercentDecode;
using validation::ResolveUri;
using validation::UriRef;

namespace {

bool Complete(const AuthenticatedInputContext& c) {
  return !c.AccountID.empty() && !c.PeerID.empty() && !c.SessionID.empty() && !c.SessionEpoch.empty() &&
         !c.AttemptID.empty();
}

// Keyword lookups count a keyword only with the JSON type named at its use.
const json::Value* Keyword(const json::Value& node, std::string_view name) {
  return node.is_object() ? node.Find(name) : nullptr;
}
const std::string* TextKeyword(const json::Value& node, std::string_view name) {
  const json::Value* v = Keyword(node, name);
  return v ? v->if_string() : nullptr;
}
const json::Array* ListKeyword(const json::Value& node, std::string_view name) {
  const json::Value* v = Keyword(node, name);
  return v ? v->if_array() : nullptr;
}
const json::Object* ObjectKeyword(const json::Value& node, std::string_view name) {
  const json::Value* v = Keyword(node, name);
  return v ? v->if_object() : nullptr;
}
bool BoolKeyword(const json::Value& node, std::string_view name, bool want) {
  const json::Value* v = Keyword(node, name);
  return v && v->if_bool() && *v->if_bool() == want;
}

bool IsObjectSchema(const json::Value& s) {
  const json::Value* type = Keyword(s, "type");
  if (!type) return false;
  if (const std::string* t = type->if_string()) return *t == "object";
  if (const json::Array* list = type->if_array()) {
    for (const json::Value& t : *list) {
      if (t.if_string() && *t.if_string() == "object") return true;
    }
  }
  return false;
}

bool ForbiddenNode(const json::Value& s, std::string_view operation, bool under_all_of, bool all_of_member) {
  if (const bool* b = s.if_bool()) return *b && !all_of_member;
  const json::Object* obj = s.if_object();
  if ((!obj || obj->empty()) && !all_of_member) return true;
  if (BoolKeyword(s, "x-kiv-sensitive", true) || BoolKeyword(s, "writeOnly", true)) return true;
  if (BoolKeyword(s, "x-kiv-syncable", false) && !rules::LocalRetention(operation)) return true;
  const json::Value* additional = Keyword(s, "additionalProperties");
  const bool skip_open_test =
      under_all_of && !additional &&
      (all_of_member || (ObjectKeyword(s, "properties") && !ObjectKeyword(s, "properties")->empty()));
  if (!skip_open_test && IsObjectSchema(s) && !(additional && additional->if_bool() && !*additional->if_bool()) &&
      !TextKeyword(s, "$ref") && !ListKeyword(s, "oneOf") && !ListKeyword(s, "anyOf") && !ListKeyword(s, "allOf")) {
    return true;
  }
  const json::Object* pattern_props = ObjectKeyword(s, "patternProperties");
  return pattern_props && !pattern_props->empty();
}

// Deep equality of decoded values: numbers by their decimal text (1 and 1.0 differ), objects by
// their members whatever their order.
bool SameValue(const json::Value& a, const json::Value& b) {
  if (a.kind() != b.kind()) return false;
  if (const json::Array* x = a.if_array()) {
    const json::Array& y = *b.if_array();
    if (x->size() != y.size()) return false;
    for (size_t i = 0; i < x->size(); ++i) {
      if (!SameValue((*x)[i], y[i])) return false;
    }
    return true;
  }
  if (const json::Object* x = a.if_object()) {
    if (x->size() != b.if_object()->size()) return false;
    for (const json::Member& m : *x) {
      const json::Value* other = b.Find(m.name);
      if (!other || !SameValue(m.value, *other)) return false;
    }
    return true;
  }
  return a == b;
}

bool BranchMatches(const json::Value& branch, const json::Value& v) {
  if (TextKeyword(branch, "$ref")) return true;
  if (const std::string* type = TextKeyword(branch, "type"); type && *type == "null") return v.is_null();
  const json::Object* props = ObjectKeyword(branch, "properties");
  if (!props) return true;
  static const json::Value kNull;
  for (const json::Member& p : *props) {
    const json::Value* want = Keyword(p.value, "const");
    if (!want) continue;
    const json::Value* got = v.is_object() ? v.Find(p.name) : nullptr;
    if (!SameValue(*want, got ? *got : kNull)) return false;
  }
  return true;
}

// visitedRefs as an immutable list shared by the steps below a reference.
struct Visited {
  std::string uri;
  std::shared_ptr<const Visited> parent;
};
bool Contains(const std::shared_ptr<const Visited>& v, std::string_view uri) {
  for (const Visited* p = v.get(); p; p = p->parent.get()) {
    if (p->uri == uri) return true;
  }
  return false;
}

struct Walk {
  std::string_view operation;
  const OriginMap* origins;
  std::shared_ptr<const Visited> visited;
  bool under_all_of;
  bool all_of_member;
};

class ShapeWalker {
 public:
  explicit ShapeWalker(const SecuritySchemas& schemas) : schemas_(schemas) {}

  Result Step(const json::Value& v, const json::Value& s, const std::string& base, const std::string& p,
              const Walk& w) {
    if (s.if_bool() && !*s.if_bool()) return Invalid("SECURITY_SCHEMA_FALSE", p);
    if (TextKeyword(s, "$dynamicRef") || TextKeyword(s, "$dynamicAnchor") || TextKeyword(s, "$recursiveRef") ||
        (Keyword(s, "$recursiveAnchor") && Keyword(s, "$recursiveAnchor")->is_bool())) {
      return Invalid("UNSUPPORTED_DYNAMIC_SECURITY_SCHEMA", p);
    }
    if (ForbiddenNode(s, w.operation, w.under_all_of, w.all_of_member)) {
      if (const Allowance* a = rules::SensitiveAllowance(w.operation, p)) {
        return ValidateOrigin(w.operation, w.origins, p, a);
      }
      if (!rules::StructuralAllowance(w.operation, p)) return Invalid("FORBIDDEN_SECURITY_NODE", p);
    }
    if (const std::string* ref = TextKeyword(s, "$ref")) {
      std::optional<ResolvedSchema> target = ResolveRef(*ref, base, schemas_);
      if (!target) return Invalid("UNRESOLVED_SECURITY_SCHEMA_REF", p);
      if (Contains(w.visited, target->reference_uri)) return Invalid("RECURSIVE_SECURITY_SCHEMA", p);
      Walk next = w;
      next.visited = std::make_shared<const Visited>(Visited{target->reference_uri, w.visited});
      if (Result r = Step(v, *target->node, target->document_uri, p, next); !r.OK) return r;
    }
    if (const json::Array* all = ListKeyword(s, "allOf")) {
      Walk next = w;
      next.under_all_of = true;
      next.all_of_member = true;
      for (const json::Value& member : *all) {
        if (Result r = Step(v, member, base, p, next); !r.OK) return r;
      }
    }
    for (std::string_view kw : {"oneOf", "anyOf"}) {
      const json::Array* branches = ListKeyword(s, kw);
      if (!branches) continue;
      std::vector<const json::Value*> candidates;
      for (const json::Value& b : *branches) {
        if (BranchMatches(b, v)) candidates.push_back(&b);
      }
      if (candidates.empty()) {
        for (const json::Value& b : *branches) candidates.push_back(&b);
      }
      if (candidates.empty()) return Invalid("FORBIDDEN_SECURITY_NODE", p);
      Walk next = w;
      next.all_of_member = false;
      std::optional<Result> first, last_forbidden;
      bool passed = false;
      for (const json::Value* c : candidates) {
        Result r = Step(v, *c, base, p, next);
        if (r.OK) {
          passed = true;
          break;
        }
        if (!first) first = r;
        if (r.Code == "SENSITIVE_ORIGIN_FORBIDDEN" || r.Code == "FORBIDDEN_SECURITY_NODE") last_forbidden = r;
      }
      if (!passed) return last_forbidden ? *last_forbidden : *first;
    }
    if (const json::Object* obj = v.if_object()) {
      static const json::Object kNoProperties;
      const json::Object* props_ptr = ObjectKeyword(s, "properties");
      const json::Object& props = props_ptr ? *props_ptr : kNoProperties;
      auto property = [&](std::string_view name) -> const json::Value* {
        for (const json::Member& m : props) {
          if (m.name == name) return &m.value;
        }
        return nullptr;
      };
      const json::Value* additional = Keyword(s, "additionalProperties");
      if (additional && additional->if_bool() && !*additional->if_bool()) {
        for (const json::Member& m : *obj) {
          if (property(m.name)) continue;
          if (m.name == "securityPolicy" || m.name == "identity") return Invalid("FORBIDDEN_SECURITY_NODE", p);
          return Invalid("SECURITY_UNKNOWN_MEMBER", p);
        }
      }
      Walk next = w;
      next.all_of_member = false;
      for (const json::Member& m : *obj) {
        const json::Value* node = property(m.name);
        if (!node) continue;
        if (Result r = Step(m.value, *node, base, p + "/" + EscapePointer(m.name), next); !r.OK) return r;
      }
    }
    if (const json::Array* arr = v.if_array()) {
      const json::Array* prefix = ListKeyword(s, "prefixItems");
      const json::Value* items = Keyword(s, "items");
      Walk next = w;
      next.all_of_member = false;
      for (size_t j = 0; j < arr->size(); ++j) {
        const json::Value* node = prefix && j < prefix->size() ? &(*prefix)[j] : items;
        if (!node) continue;
        if (Result r = Step((*arr)[j], *node, base, p + "/" + std::to_string(j), next); !r.OK) return r;
      }
    }
    return ValidateOrigin(w.operation, w.origins, p, rules::SensitiveAllowance(w.operation, p));
  }

 private:
  const SecuritySchemas& schemas_;
};

bool ArmHolds(const json::Value& doc, const IpcArm& arm) {
  const json::Value* type = doc.is_object() ? doc.Find("messageType") : nullptr;
  if (!type || !type->if_string() || *type->if_string() != arm.messageType) return false;
  const json::Value* disc = doc.Find(arm.discriminator);
  if (!disc || !disc->if_string()) return false;
  for (const std::string& v : arm.values) {
    if (v == *disc->if_string()) return true;
  }
  return false;
}

}  // namespace

Result ValidateProvenance(std::string_view operation, const AuthenticatedInputContext* a,
                          const AuthenticatedInputContext* e) {
  if (rules::ProvenanceRequired(operation)) {
    if (!a || !e) return Invalid("AUTHENTICATED_CONTEXT_REQUIRED");
  } else {
    if (!a && !e) return validation::Valid();
    if (!a || !e) return Invalid("AUTHENTICATED_CONTEXT_REQUIRED");
  }
  if (!Complete(*a) || !Complete(*e)) return Invalid("AUTHENTICATED_CONTEXT_INCOMPLETE");
  if (!(*a == *e)) return Invalid("AUTHENTICATED_CONTEXT_MISMATCH");
  return validation::Valid();
}

Result ValidateOrigin(std::string_view operation, const OriginMap* origins, std::string_view pointer,
                      const Allowance* allowance) {
  const ValueOrigin* origin = nullptr;
  if (origins) {
    auto it = origins->find(pointer);
    if (it != origins->end()) origin = &it->second;
  }
  const std::string p(pointer);
  if (allowance && !allowance->origin.empty() && (!origin || *origin != allowance->origin)) {
    return Invalid("SENSITIVE_ORIGIN_FORBIDDEN", p);
  }
  const bool ipc = operation.substr(0, 4) == "ipc." || operation == "ui.view";
  if (ipc && (PointerMatches("/data/summary", pointer) || PointerMatches("/data/error/message", pointer)) &&
      (!origin || *origin != "fixed-safe-template")) {
    return Invalid("SENSITIVE_ORIGIN_FORBIDDEN", p);
  }
  if (origin && rules::ForbiddenOrigin(*origin) && (!allowance || *origin != allowance->origin)) {
    return Invalid("SENSITIVE_ORIGIN_FORBIDDEN", p);
  }
  return validation::Valid();
}

const json::Value* ResolveFragmentPointer(const json::Value& document, std::string_view text) {
  if (text.empty() || text == "#") return &document;
  if (text.substr(0, 2) != "#/") return nullptr;
  const json::Value* cur = &document;
  std::string_view rest = text.substr(2);
  for (;;) {
    const size_t slash = rest.find('/');
    std::optional<std::string> seg = PercentDecode(rest.substr(0, slash));
    if (!seg) return nullptr;
    const std::string name = UnescapePointerToken(*seg);
    if (const json::Object* obj = cur->if_object()) {
      (void)obj;
      cur = cur->Find(name);
      if (!cur) return nullptr;
    } else if (const json::Array* arr = cur->if_array()) {
      if (name.empty() || name.size() > 18) return nullptr;
      size_t idx = 0;
      for (char c : name) {
        if (c < '0' || c > '9') return nullptr;
        idx = idx * 10 + static_cast<size_t>(c - '0');
      }
      if (idx >= arr->size()) return nullptr;
      cur = &(*arr)[idx];
    } else {
      return nullptr;
    }
    if (slash == std::string_view::npos) return cur;
    rest = rest.substr(slash + 1);
  }
}

std::optional<ResolvedSchema> ResolveSchemaURIFrom(std::string_view uri, const SecuritySchemas& schemas) {
  std::optional<UriRef> parsed = ParseUriRef(uri);
  if (!parsed || !parsed->scheme) return std::nullopt;
  std::string fragment;
  if (parsed->fragment) {
    std::optional<std::string> decoded = PercentDecode(*parsed->fragment);
    if (!decoded) return std::nullopt;
    fragment = *decoded;
  }
  ResolvedSchema out;
  out.document_uri = parsed->WithoutFragment();
  out.reference_uri = std::string(uri);
  auto it = schemas.find(out.document_uri);
  if (it == schemas.end()) return std::nullopt;
  out.node = ResolveFragmentPointer(it->second, "#" + fragment);
  if (!out.node) return std::nullopt;
  return out;
}

std::optional<ResolvedSchema> ResolveRef(std::string_view ref, std::string_view base, const SecuritySchemas& schemas) {
  std::optional<UriRef> b = ParseUriRef(base);
  std::optional<UriRef> r = ParseUriRef(ref);
  if (!b || !r) return std::nullopt;
  std::optional<UriRef> resolved = ResolveUri(*b, *r);
  if (!resolved) return std::nullopt;
  return ResolveSchemaURIFrom(resolved->Text(), schemas);
}

Result ValidateInboundSecurityWith(const SecuritySchemas& schemas, const json::Value& document,
                                   std::string_view entry, std::string_view operation, const OriginMap* origins,
                                   const AuthenticatedInputContext* authenticated,
                                   const AuthenticatedInputContext* expected) {
  const std::vector<std::string>* entries = rules::OperationEntries(operation);
  if (!entries) return Invalid("UNKNOWN_BOUNDARY_OPERATION");
  bool allowed = false;
  for (const std::string& e : *entries) allowed = allowed || e == entry;
  if (!allowed) return Invalid("BOUNDARY_OPERATION_ENTRY_MISMATCH");
  if (Result r = ValidateProvenance(operation, authenticated, expected); !r.OK) return r;
  if (const IpcArm* arm = rules::OperationArm(operation); arm && rules::ArmCheckedEntry(entry)) {
    if (!ArmHolds(document, *arm)) return Invalid("IPC_OPERATION_ARM_MISMATCH");
  }
  std::optional<ResolvedSchema> root = ResolveSchemaURIFrom(entry, schemas);
  if (!root) return Invalid("MISSING_SECURITY_ENTRY_SCHEMA");
  ShapeWalker walker(schemas);
  return walker.Step(document, *root->node, root->document_uri, "", Walk{operation, origins, nullptr, false, false});
}

Result ValidateInboundSecurity(const json::Value& document, std::string_view entry, std::string_view operation,
                               const OriginMap* origins, const AuthenticatedInputContext* authenticated,
                               const AuthenticatedInputContext* expected) {
  return ValidateInboundSecurityWith(ProcessSecuritySchemas(), document, entry, operation, origins, authenticated,
                                     expected);
}

}  // namespace kiv::clients::contract::boundary
