// A list of types known at compile time, for code that must handle every member of a closed set
// of kinds: visiting the list in its order, and checking that another list (the same kinds in the
// order one caller needs them) holds exactly the same types, so that a kind added to the set and
// left out of such an order fails to compile.
#pragma once

#include <cstddef>
#include <type_traits>

namespace mv::base {

template <typename... Ts>
struct TypeList {
  static constexpr size_t size = sizeof...(Ts);
  template <typename T>
  static constexpr bool contains = (std::is_same_v<T, Ts> || ...);
};

namespace type_list_detail {

template <typename List>
struct Visit;

template <typename... Ts>
struct Visit<TypeList<Ts...>> {
  // Calls `f(std::type_identity<T>{})` for each type in order. When `f` returns a bool, false
  // ends the visit; the result says whether every call went on.
  template <typename F>
  static constexpr bool Run(F&& f) {
    return (Call<Ts>(f) && ...);
  }

  template <typename T, typename F>
  static constexpr bool Call(F& f) {
    if constexpr (std::is_void_v<decltype(f(std::type_identity<T>{}))>) {
      f(std::type_identity<T>{});
      return true;
    } else {
      return static_cast<bool>(f(std::type_identity<T>{}));
    }
  }
};

template <typename A, typename B>
struct SameTypes;

template <typename... As, typename... Bs>
struct SameTypes<TypeList<As...>, TypeList<Bs...>> {
  static constexpr bool value = sizeof...(As) == sizeof...(Bs) &&
                                (TypeList<Bs...>::template contains<As> && ...) &&
                                (TypeList<As...>::template contains<Bs> && ...);
};

template <typename List>
struct Distinct;

template <>
struct Distinct<TypeList<>> : std::true_type {};

template <typename T, typename... Ts>
struct Distinct<TypeList<T, Ts...>> : std::bool_constant<!TypeList<Ts...>::template contains<T> &&
                                                         Distinct<TypeList<Ts...>>::value> {};

template <template <typename> typename F, typename List>
struct Map;

template <template <typename> typename F, typename... Ts>
struct Map<F, TypeList<Ts...>> {
  using type = TypeList<typename F<Ts>::type...>;
};

}  // namespace type_list_detail

// Visits the types of `List` in order (see `Visit::Run`).
template <typename List, typename F>
constexpr bool ForEachType(F&& f) {
  return type_list_detail::Visit<List>::Run(f);
}

// Whether every type of the list appears once.
template <typename List>
inline constexpr bool kDistinctTypes = type_list_detail::Distinct<List>::value;

// Whether the two lists hold the same types, each once, in any order.
template <typename A, typename B>
inline constexpr bool kSameTypes =
    kDistinctTypes<A>&& kDistinctTypes<B>&& type_list_detail::SameTypes<A, B>::value;

// The list of `F<T>::type` for each T of the list.
template <template <typename> typename F, typename List>
using MapTypes = typename type_list_detail::Map<F, List>::type;

}  // namespace mv::base
