// The one result type of the back end: a value, or the error text shown to
// the player. Operations that give nothing return Status. A few modules
// carry a richer error (E) in the same type.
//
// A failure passes up as `if (!opened) return opened.failure();`, whatever
// the value types of the two results.
//
// Every result must be looked at: dropping one is a compile warning (an
// error in CI). Where dropping is truly meant, the caller casts it to void
// beside a comment saying why.
#pragma once

#include <expected>
#include <string>
#include <utility>

template <class T, class E = std::string>
class [[nodiscard]] Result : public std::expected<T, E> {
 public:
  using std::expected<T, E>::expected;
  // What std::expected's own operations (and_then, transform, ...) give.
  constexpr Result(std::expected<T, E> plain) : std::expected<T, E>(std::move(plain)) {}
  // This result's error, as the answer of a result of any value type.
  constexpr std::unexpected<E> failure() const& { return std::unexpected<E>(this->error()); }
  constexpr std::unexpected<E> failure() && { return std::unexpected<E>(std::move(this->error())); }
  // Compared as std::expected (std's mixed overload would take a Result for
  // a value and compare it with this one's value).
  friend constexpr bool operator==(const Result& a, const Result& b) {
    return static_cast<const std::expected<T, E>&>(a) == static_cast<const std::expected<T, E>&>(b);
  }
};

using Status = Result<void>;
