// A bound method: the typed glue between one App method and the wire. Bind
// reads the positional JSON arguments into the method's parameter types with
// the project's JSON rules, calls the method and writes its result; a wrong
// argument count or type becomes the call's error, never a crash.
//
//   Bind("OpenPath", &App::OpenPath)     // base::Status OpenPath(const std::string&)
//   Bind("GetPaths", &App::GetPaths)     // Paths GetPaths(), written by ToJSON(const Paths&)
//
// Parameters may be any type base::JsonReader decodes (texts, bools,
// integers, floats, lists, maps, optionals, records with ReadFields).
// Results may be void, base::Status, base::Result<T> or a T: a text, bool,
// number, list, optional, base::Json or a record with ToJSON.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace gui::bridge {

// MethodOf<S> is one entry of a method table of the service S.
template <typename S>
struct MethodOf {
  std::string_view name;
  std::function<base::Result<base::Json>(S&, const base::Json& args)> call;  // empty: not built yet
};

namespace internal {
template <typename T>
struct isVector : std::false_type {};
template <typename T>
struct isVector<std::vector<T>> : std::true_type {};
template <typename T>
struct isOptional : std::false_type {};
template <typename T>
struct isOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct isResult : std::false_type {};
template <typename T>
struct isResult<base::Result<T>> : std::true_type {};

template <typename T>
base::Json Encode(const T& v) {
  if constexpr (std::is_same_v<T, base::Json>) {
    return v;
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
                       std::is_same_v<T, bool>) {
    return base::Json(v);
  } else if constexpr (std::is_integral_v<T>) {
    return base::Json(static_cast<long long>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    return base::JsonFloat(v);
  } else if constexpr (isVector<T>::value) {
    base::Json a = base::Json::array();
    for (const auto& item : v)
      a.push_back(Encode(item));
    return a;
  } else if constexpr (isOptional<T>::value) {
    return v ? Encode(*v) : base::Json(nullptr);
  } else {
    return ToJSON(v);  // a record: found by argument-dependent lookup
  }
}

template <typename R>
base::Result<base::Json> EncodeResult(R&& r) {
  using T = std::decay_t<R>;
  if constexpr (std::is_same_v<T, base::Status>) {
    if (!r) return r.error();
    return base::Json(nullptr);
  } else if constexpr (isResult<T>::value) {
    if (!r) return r.error();
    return Encode(*r);
  } else {
    return Encode(r);
  }
}

std::string ArgCountError(std::string_view method, size_t want, size_t got);
// NulError names the first text in the arguments that holds a NUL byte: no
// path, address or name the page sends can hold one, and the C calls behind
// them would act on the text before it.
std::optional<std::string> NulError(const base::Json& args);

template <typename T>
void DecodeArg(base::JsonReader& r, const base::Json& arg, T& value, size_t i) {
  // A null argument is refused: left at its zero value it would run the
  // method with input nobody gave (an empty settings record saved, say).
  // Only a parameter that may be absent takes it.
  if (arg.is_null() && isOptional<T>::value) return;
  r.Decode(arg, value, fmt::format("args[{}]", i));
}

template <typename Tuple, size_t... I>
base::Status DecodeArgs(const base::Json& args, Tuple& values, std::index_sequence<I...>) {
  static const base::Json noObject = base::Json::object();
  base::JsonReader r(noObject, "");
  (DecodeArg(r, args[I], std::get<I>(values), I), ...);
  if (r.failed()) return *r.error();
  return base::Ok();
}

template <typename S, typename R, typename Fn, typename... A>
auto Bound(std::string_view name, Fn fn) {
  return [name, fn](S& service, const base::Json& args) -> base::Result<base::Json> {
    constexpr size_t n = sizeof...(A);
    if (!args.is_array() || args.size() != n) {
      return base::Error(ArgCountError(name, n, args.is_array() ? args.size() : 1), base::ErrorKind::Invalid);
    }
    std::tuple<std::decay_t<A>...> values;
    if (auto st = DecodeArgs(args, values, std::index_sequence_for<A...>{}); !st) {
      return base::Error(fmt::format("{}: {}", name, st.error().message()), base::ErrorKind::Invalid);
    }
    if (auto nul = NulError(args)) return base::Error(fmt::format("{}: {}", name, *nul), base::ErrorKind::Invalid);
    if constexpr (std::is_void_v<R>) {
      std::apply([&](auto&... a) { (service.*fn)(a...); }, values);
      return base::Json(nullptr);
    } else {
      return EncodeResult(std::apply([&](auto&... a) -> R { return (service.*fn)(a...); }, values));
    }
  };
}

}  // namespace internal

template <typename S, typename R, typename... A>
MethodOf<S> Bind(std::string_view name, R (S::*fn)(A...)) {
  return {name, internal::Bound<S, R, decltype(fn), A...>(name, fn)};
}
template <typename S, typename R, typename... A>
MethodOf<S> Bind(std::string_view name, R (S::*fn)(A...) const) {
  return {name, internal::Bound<S, R, decltype(fn), A...>(name, fn)};
}

// Unbound names a method whose part of the program is not built yet: every
// call of it fails with "nicht verfügbar: <name>".
template <typename S>
MethodOf<S> Unbound(std::string_view name) {
  return {name, {}};
}

// Dispatch runs one call of a bound service to its end.
using Dispatch = std::function<base::Result<base::Json>(std::string_view method, const base::Json& args)>;

std::string UnknownMethodError(std::string_view method);
std::string UnavailableError(std::string_view method);

// Dispatcher looks methods up in the table by exact name. The table must
// outlive the result.
template <typename S>
Dispatch Dispatcher(S& service, std::span<const MethodOf<S>> table) {
  return [&service, table](std::string_view method, const base::Json& args) -> base::Result<base::Json> {
    for (const MethodOf<S>& m : table) {
      if (m.name != method) continue;
      if (!m.call) return base::Error(UnavailableError(method));
      return m.call(service, args);
    }
    return base::Error(UnknownMethodError(method), base::ErrorKind::NotFound);
  };
}

}  // namespace gui::bridge
