#include "shell/application/bindings.h"

#include <fmt/format.h>

#include <set>
#include <shared_mutex>

#include "base/json/json.h"
#include "shell/application/app.h"
#include "shell/application/diagnostics.h"

namespace kiv::shell::application {

const char kWindowContextKey = 0;

std::string CallError::JSON() const {
  std::string out = "{\"message\":";
  json::AppendString(out, Message, {});
  if (!Cause.empty()) {
    out += ",\"cause\":";
    out += Cause;
  }
  out += ",\"kind\":";
  json::AppendString(out, Kind, {});
  out += "}";
  return out;
}

Error MakeCallError(CallError call) {
  std::string text = call.Message;
  return Error::New(std::move(text)).WithPayload(std::move(call));
}

std::optional<std::string> defaultMarshalError(const Error& err) {
  if (const CallError* call = std::any_cast<CallError>(&err.Payload())) return call->JSON();
  return std::string("{}");
}

ErrorMarshaller WrapMarshaller(ErrorMarshaller first, ErrorMarshaller fallback) {
  return [first = std::move(first), fallback = std::move(fallback)](const Error& err) -> std::optional<std::string> {
    if (first) {
      if (auto bytes = first(err)) return bytes;
    }
    return fallback ? fallback(err) : std::nullopt;
  };
}

namespace {

std::shared_mutex g_registry_mu;
std::map<std::string, uint32_t>& Registry() {
  static auto* registry = new std::map<std::string, uint32_t>();
  return *registry;
}

// The service hooks are never bound.
bool IsServiceHook(const std::string& name) {
  return name == "ServiceName" || name == "ServiceStartup" || name == "ServiceShutdown" || name == "ServeHTTP";
}

}  // namespace

void RegisterBindingMethodIdentity(const std::string& identity, uint32_t id) {
  std::unique_lock lock(g_registry_mu);
  Registry()[identity] = id;
}

void UnregisterBindingMethodIdentity(const std::string& identity) {
  std::unique_lock lock(g_registry_mu);
  Registry().erase(identity);
}

std::optional<uint32_t> getRegisteredBindingMethodID(const std::string& identity) {
  std::shared_lock lock(g_registry_mu);
  auto it = Registry().find(identity);
  if (it == Registry().end()) return std::nullopt;
  return it->second;
}

uint32_t Fnv1a32(std::string_view bytes) {
  uint32_t hash = 2166136261u;
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 16777619u;
  }
  return hash;
}

Result<std::vector<BoundMethod>> getMethods(BindableService* instance) {
  if (instance == nullptr) return Fail(Error::New("<nil> is not a pointer to named type"));
  std::string type = instance->BindingTypeName();
  if (type.find('[') != std::string::npos || type.find('<') != std::string::npos) {
    return Fail(Error::New(fmt::format("{} is a generic type. Generic bound types are not supported", type)));
  }
  std::map<std::string, MethodBinding> by_name;
  for (auto& m : instance->BindingMethods()) {
    if (IsServiceHook(m.name)) continue;
    by_name[m.name] = std::move(m);
  }
  std::vector<BoundMethod> out;
  for (auto& [name, m] : by_name) {
    BoundMethod b;
    b.Name = name;
    b.FQN = type + "." + name;
    auto registered = getRegisteredBindingMethodID(m.identity);
    b.ID = registered ? *registered : Fnv1a32(b.FQN);
    b.Inputs = std::move(m.inputs);
    b.Outputs = std::move(m.outputs);
    b.needsContext = m.needsContext;
    b.invoke = std::move(m.invoke);
    out.push_back(std::move(b));
  }
  return out;
}

Status Bindings::Add(BindableService* instance, const ErrorMarshaller& service_marshal) {
  Result<std::vector<BoundMethod>> methods = getMethods(instance);
  if (!methods) return Fail(methods.error());
  ErrorMarshaller marshal = service_marshal ? WrapMarshaller(service_marshal, marshalError_) : marshalError_;
  for (const auto& m : *methods) {
    if (boundMethods_.count(m.FQN) != 0) {
      return Fail(Error::New(fmt::format(
          "bound method '{}' is already registered. Please note that you can register at most one service of each type; "
          "additional instances must be wrapped in dedicated structs",
          m.FQN)));
    }
    if (auto it = boundByID_.find(m.ID); it != boundByID_.end()) {
      return Fail(Error::New(fmt::format(
          "oh wow, we're sorry about this! Amazingly, a hash collision was detected for method '{}' (it generates the same hash as "
          "'{}'). To use this method, please rename it. Sorry :(",
          m.FQN, it->second->FQN)));
    }
    std::string line = fmt::format("Registering bound method: fqn={} id={}", m.FQN, m.ID);
    for (const auto& [alias, target] : methodAliases_) {
      if (target == m.ID) {
        line += fmt::format(" alias={}", alias);
        break;
      }
    }
    if (debug_) debug_(std::move(line));
  }
  for (auto& m : *methods) {
    m.marshalError = marshal;
    auto shared = std::make_shared<BoundMethod>(std::move(m));
    boundMethods_[shared->FQN] = shared;
    boundByID_[shared->ID] = shared;
  }
  return Ok();
}

const BoundMethod* Bindings::Get(const std::string& fqn) const {
  auto it = boundMethods_.find(fqn);
  return it == boundMethods_.end() ? nullptr : it->second.get();
}

const BoundMethod* Bindings::GetByID(uint32_t id) const {
  if (auto alias = methodAliases_.find(id); alias != methodAliases_.end()) id = alias->second;
  auto it = boundByID_.find(id);
  return it == boundByID_.end() ? nullptr : it->second.get();
}

namespace {

std::string MarshalOrEmpty(const ErrorMarshaller& marshal, const Error& err) {
  if (!marshal) return "{}";
  auto bytes = marshal(err);
  return bytes ? *bytes : std::string();
}

}  // namespace

std::pair<std::optional<json::Value>, Status> BoundMethod::Call(const Context& ctx, const std::vector<std::string>& args, App* app) const {
  size_t expected = Inputs.size();
  size_t given = args.size() + (needsContext ? 1 : 0);
  if (expected != given) {
    return {std::nullopt, Fail(MakeCallError({fmt::format("{} expects {} arguments, got {}", FQN, expected, given), "", kTypeError}))};
  }
  BoundOutcome out;
  try {
    out = invoke(ctx, args);
  } catch (...) {
    Error err = PanicError(std::current_exception());
    if (app != nullptr) {
      if (auto handler = app->Config().PanicHandler) {
        handler(PanicDetails{err, app->clock().Now()});
      } else {
        app->handleError(Error::New(fmt::format("panic in bound method {}: {}\n", FQN, err.Text())));
      }
    }
    return {std::nullopt, Fail(MakeCallError({fmt::format("{}: panic: {}", FQN, err.Text()), "", kRuntimeError}))};
  }
  if (out.bad_argument) {
    const auto& [index, err] = *out.bad_argument;
    return {std::nullopt,
            Fail(MakeCallError({fmt::format("could not parse argument #{}: {}", index, err.Text()), MarshalOrEmpty(marshalError, err), kTypeError}))};
  }
  if (!out.errors.empty()) {
    std::string message;
    for (size_t i = 0; i < out.errors.size(); ++i) {
      if (i > 0) message += "\n";
      message += out.errors[i].Text();
    }
    std::string cause;
    if (out.errors.size() == 1) {
      cause = MarshalOrEmpty(marshalError, out.errors[0]);
    } else {
      cause = "[";
      for (size_t i = 0; i < out.errors.size(); ++i) {
        if (i > 0) cause += ",";
        std::string one = MarshalOrEmpty(marshalError, out.errors[i]);
        cause += one.empty() ? "null" : one;
      }
      cause += "]";
    }
    return {std::nullopt, Fail(MakeCallError({message, cause, kRuntimeError}))};
  }
  if (out.values.size() >= 2) return {json::Value(json::Array(std::move(out.values))), Ok()};
  if (out.values.size() == 1) return {std::move(out.values[0]), Ok()};
  return {std::nullopt, Ok()};
}

}  // namespace kiv::shell::application
