// Field tables of the API records, kept apart from the JSON machinery so the
// headers that define records (the manifest's and quota database's among them)
// can carry their tables without pulling in the JSON library.
#pragma once

#include <string_view>
#include <tuple>

namespace morvane::core::api {

template <class T, class M>
struct Field {
  std::string_view name;
  M T::*member;
  bool required;
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view name, M T::*member) {
  return {name, member, true};
}
// Absent from the input: the member keeps its default value.
template <class T, class M>
constexpr Field<T, M> optional_field(std::string_view name, M T::*member) {
  return {name, member, false};
}

// Specialised per record with `static constexpr std::string_view name` and
// `static constexpr auto fields = std::make_tuple(field(...), ...)`, in the
// order the members are written. Use MORVANE_RECORD inside this namespace.
template <class T>
struct RecordInfo;

template <class T>
concept Record = requires { RecordInfo<T>::fields; };

}  // namespace morvane::core::api

#define MORVANE_RECORD(Type, ...)                                \
  template <>                                                    \
  struct RecordInfo<Type> {                                      \
    static constexpr std::string_view name = #Type;              \
    static constexpr auto fields = std::make_tuple(__VA_ARGS__); \
  }
