// Lexical path helpers for Unix paths, touching no disk: Clean("") is ".", repeated separators and "." elements go,
// ".." eats the element before it and is dropped above the root, no trailing
// separator. Join skips empty elements and gives "" when all are empty. Pure
// functions; thread-safe.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace tidemill::filepath {

std::string Clean(std::string_view path);
std::string Join(std::span<const std::string_view> elems);
template <class... S>
  requires(sizeof...(S) > 0 && (std::is_convertible_v<const S&, std::string_view> && ...))
std::string Join(const S&... elems) {
  const std::array<std::string_view, sizeof...(S)> parts{std::string_view(elems)...};
  return Join(std::span<const std::string_view>(parts));
}

}  // namespace tidemill::filepath
