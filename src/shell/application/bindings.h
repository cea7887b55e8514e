// Bound service methods: a service declares each public method it offers to pages with one
// registration (its name, its implementation as a pointer to member, and with it the
// parameter and result types, one JSON decoder per parameter). Binding gives each method a
// fully qualified name and a 32-bit id: the id registered in advance for that implementation
// (RegisterBindingMethodID), else the FNV-1a hash of the name. A page calls a method by name
// or id with JSON arguments; the method runs on the caller's task with a call context of its
// own.
#pragma once

#include <cxxabi.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/json/lenient.h"
#include "base/json/value.h"

namespace kiv::shell::application {

// A bound-method failure: its text is Message. Kind is "ReferenceError", "TypeError" or
// "RuntimeError"; Cause is raw JSON, or empty for none.
struct CallError {
  std::string Message;
  std::string Cause;
  std::string Kind;
  // {"message":…,"cause":…,"kind":…}, the cause left out when empty.
  std::string JSON() const;
};
Error MakeCallError(CallError call);
inline constexpr const char* kTypeError = "TypeError";
inline constexpr const char* kRuntimeError = "RuntimeError";
inline constexpr const char* kReferenceError = "ReferenceError";

// An error's JSON bytes, or none. The default: a CallError (or an error carrying a JSON form of
// its own) as that form, any other error as "{}".
using ErrorMarshaller = std::function<std::optional<std::string>(const Error&)>;
std::optional<std::string> defaultMarshalError(const Error& err);
// `first`'s bytes, or `fallback`'s when `first` gives none.
ErrorMarshaller WrapMarshaller(ErrorMarshaller first, ErrorMarshaller fallback);

struct Parameter {
  std::string Name;
  std::string TypeName;  // "error" for an error
  bool IsType(std::string_view name) const { return TypeName == name; }
  bool IsError() const { return TypeName == "error"; }
};

// What one bound call gave: the results that are not errors in order, and the non-empty
// errors in order; or, when an argument did not decode, its index and the decoder's error.
struct BoundOutcome {
  std::vector<json::Value> values;
  std::vector<Error> errors;
  std::optional<std::pair<size_t, Error>> bad_argument;
};

// One method as a service declares it.
struct MethodBinding {
  std::string name;
  std::string identity;  // the implementation's identity (see MethodIdentity)
  std::vector<Parameter> inputs;
  std::vector<Parameter> outputs;
  bool needsContext = false;
  // Decodes the JSON arguments (the context not among them) and runs the method.
  std::function<BoundOutcome(const Context& ctx, const std::vector<std::string>& args)> invoke;
};

// A service whose methods pages may call. TypeName is the type's fully qualified name
// (package path, ".", type name); BindingMethods lists the public methods, each once.
class BindableService {
 public:
  virtual ~BindableService() = default;
  virtual std::string BindingTypeName() const = 0;
  virtual std::vector<MethodBinding> BindingMethods() = 0;
};

namespace binding_internal {

template <class T>
std::string PrintedName() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, std::string>) return "string";
  else if constexpr (std::is_same_v<U, bool>) return "bool";
  else if constexpr (std::is_same_v<U, int64_t>) return "int";
  else if constexpr (std::is_same_v<U, double>) return "float64";
  else if constexpr (std::is_same_v<U, Status>) return "error";
  else {
    int status = 0;
    char* name = abi::__cxa_demangle(typeid(U).name(), nullptr, nullptr, &status);
    std::string out = status == 0 && name != nullptr ? name : typeid(U).name();
    std::free(name);
    return out;
  }
}

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {
  using held = T;
};
template <class T>
struct IsTuple : std::false_type {};
template <class... T>
struct IsTuple<std::tuple<T...>> : std::true_type {};

template <class T>
Result<json::Value> ToValue(const T& v) {
  // Plain values need no JSON round.
  if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::string> || (std::is_integral_v<T> && !std::is_same_v<T, char>)) {
    return json::Value(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    return json::Value::FromDouble(static_cast<double>(v));
  }
  std::string bytes;
  Status st = json::Lenient<T>::Write(bytes, v);
  if (!st) return Fail(st.error());
  Result<json::Value> value = json::DecodeStrict(bytes, json::Limits(bytes.size() + 1, json::kMaxDepth, {json::DepthRule::Scalars::kDoNotCount, json::DepthRule::Root::kLevel1}));
  if (!value) return Fail(value.error());
  return std::move(*value);
}

template <class T>
void Collect(BoundOutcome& out, const T& v) {
  if constexpr (std::is_same_v<T, Status>) {
    if (!v) out.errors.push_back(v.error());
  } else {
    Result<json::Value> value = ToValue(v);
    if (!value) {
      out.errors.push_back(value.error());
      return;
    }
    out.values.push_back(std::move(*value));
  }
}

template <class R>
void Outputs(std::vector<Parameter>& out) {
  if constexpr (std::is_void_v<R>) {
  } else if constexpr (IsResult<R>::value) {
    if constexpr (!std::is_void_v<typename IsResult<R>::held>) out.push_back({"", PrintedName<typename IsResult<R>::held>()});
    out.push_back({"", "error"});
  } else if constexpr (IsTuple<R>::value) {
    std::apply([&](const auto&... e) { (out.push_back({"", PrintedName<decltype(e)>()}), ...); }, R{});
  } else {
    out.push_back({"", PrintedName<R>()});
  }
}

// Sorts a method's results: errors count only when not empty, and once one is collected the
// other results are dropped.
template <class R>
void Sort(BoundOutcome& out, R&& r) {
  using T = std::remove_cvref_t<R>;
  if constexpr (IsResult<T>::value) {
    if (!r) {
      out.errors.push_back(r.error());
      return;
    }
    if constexpr (!std::is_void_v<typename IsResult<T>::held>) Collect(out, *r);
  } else if constexpr (IsTuple<T>::value) {
    std::apply([&](const auto&... e) { (Collect(out, e), ...); }, r);
  } else {
    Collect(out, r);
  }
  if (!out.errors.empty()) out.values.clear();
}

// The slot a parameter decodes into: the call context is passed by pointer.
template <class A>
using Decoded = std::conditional_t<std::is_same_v<std::remove_cvref_t<A>, Context>, const Context*, std::remove_cvref_t<A>>;
template <class S>
decltype(auto) Unslot(S& slot) {
  if constexpr (std::is_same_v<S, const Context*>) return *slot;
  else return (slot);
}

}  // namespace binding_internal

// The identity of a method implementation: its pointer to member's type and bytes. Naming the
// method at registration and at binding gives the same identity.
template <class PM>
std::string MethodIdentity(PM pm) {
  static_assert(std::is_member_function_pointer_v<PM>, "binding method ID registration expects a function");
  std::string id = typeid(PM).name();
  id.push_back('#');
  char bytes[sizeof(PM)];
  std::memcpy(bytes, &pm, sizeof(PM));
  id.append(bytes, sizeof(PM));
  return id;
}

// Declares one method of `self` for binding.
template <class C, class R, class... A>
MethodBinding BindMethod(std::string name, R (C::*pm)(A...), C* self) {
  MethodBinding b;
  b.name = std::move(name);
  b.identity = MethodIdentity(pm);
  constexpr bool kContext = [] {
    if constexpr (sizeof...(A) == 0) return false;
    else return std::is_same_v<std::remove_cvref_t<std::tuple_element_t<0, std::tuple<A...>>>, Context>;
  }();
  b.needsContext = kContext;
  (b.inputs.push_back(Parameter{"", std::is_same_v<std::remove_cvref_t<A>, Context> ? "context.Context" : binding_internal::PrintedName<A>()}), ...);
  binding_internal::Outputs<R>(b.outputs);
  b.invoke = [pm, self](const Context& ctx, const std::vector<std::string>& raw) -> BoundOutcome {
    BoundOutcome out;
    std::tuple<binding_internal::Decoded<A>...> args;
    size_t json_index = 0;
    bool ok = true;
    auto decode = [&](auto& slot) {
      using S = std::remove_cvref_t<decltype(slot)>;
      if (!ok) return;
      if constexpr (std::is_same_v<S, const Context*>) {
        slot = &ctx;
      } else {
        // The argument's text was bounded when the call was read.
        json::LenientLimits limits;
        limits.max_bytes = raw[json_index].size();
        Status st = json::DecodeLenient(raw[json_index], slot, limits);
        if (!st) {
          out.bad_argument = std::make_pair(json_index, st.error());
          ok = false;
        }
        ++json_index;
      }
    };
    std::apply([&](auto&... slot) { (decode(slot), ...); }, args);
    if (!ok) return out;
    if constexpr (std::is_void_v<R>) {
      std::apply([&](auto&... a) { (self->*pm)(binding_internal::Unslot(a)...); }, args);
    } else {
      binding_internal::Sort(out, std::apply([&](auto&... a) { return (self->*pm)(binding_internal::Unslot(a)...); }, args));
    }
    return out;
  };
  return b;
}

// Fixes the id of a method implementation in advance; replaces an earlier registration.
void RegisterBindingMethodIdentity(const std::string& identity, uint32_t id);
void UnregisterBindingMethodIdentity(const std::string& identity);
std::optional<uint32_t> getRegisteredBindingMethodID(const std::string& identity);
template <class PM>
void RegisterBindingMethodID(PM pm, uint32_t id) {
  RegisterBindingMethodIdentity(MethodIdentity(pm), id);
}
template <class PM>
void UnregisterBindingMethodID(PM pm) {
  UnregisterBindingMethodIdentity(MethodIdentity(pm));
}

// FNV-1a, 32 bits.
uint32_t Fnv1a32(std::string_view bytes);

class App;

struct BoundMethod {
  std::string Name;
  std::string FQN;
  std::string Comments;
  std::vector<Parameter> Inputs;
  std::vector<Parameter> Outputs;
  ErrorMarshaller marshalError;
  uint32_t ID = 0;
  bool needsContext = false;
  bool isVariadic = false;
  std::function<BoundOutcome(const Context&, const std::vector<std::string>&)> invoke;

  const std::string& String() const { return FQN; }
  // Runs the method with the JSON arguments; a fault inside it is answered as a RuntimeError
  // (and handed to the application's panic handler, or logged, when `app` is given).
  std::pair<std::optional<json::Value>, Status> Call(const Context& ctx, const std::vector<std::string>& args, App* app) const;
};

// The methods of an instance, in name order, without the service hooks; an error for
// an instance whose type cannot be bound.
Result<std::vector<BoundMethod>> getMethods(BindableService* instance);

class Bindings {
 public:
  Bindings(ErrorMarshaller marshal, std::map<uint32_t, uint32_t> aliases, std::function<void(std::string)> debug)
      : marshalError_(std::move(marshal)), methodAliases_(std::move(aliases)), debug_(std::move(debug)) {}
  // Binds every method of the service, or none of them.
  Status Add(BindableService* instance, const ErrorMarshaller& service_marshal);
  const BoundMethod* Get(const std::string& fqn) const;
  // Through the aliases, one step.
  const BoundMethod* GetByID(uint32_t id) const;

 private:
  ErrorMarshaller marshalError_;
  std::map<std::string, std::shared_ptr<BoundMethod>> boundMethods_;
  std::map<uint32_t, std::shared_ptr<BoundMethod>> boundByID_;
  std::map<uint32_t, uint32_t> methodAliases_;
  std::function<void(std::string)> debug_;
};

// The key under which a bound call's context carries its target window.
extern const char kWindowContextKey;

}  // namespace kiv::shell::application
