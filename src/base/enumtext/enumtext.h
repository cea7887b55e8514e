// A closed set of values, each with its one text: the text a record stores, a peer is sent or a
// diagnostic prints. The table is the one place a value and its text meet; a text no row has is
// never read as one of the values.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>

namespace kiv::enumtext {

// A row of a table: a value and its text. A table whose rows carry more declares a row type of
// its own with the members `value` and `text` beside the rest.
template <typename E>
struct Row {
  E value;
  std::string_view text;
};

namespace internal {
// Never defined: a table built with rows out of order or a text given twice calls it, which no
// compile-time evaluation can do, so such a table does not compile.
void RowsOutOfOrderOrTextGivenTwice();
}  // namespace internal

// The rows list the values in the order of the enumeration, consecutive from the first row's
// value (which need not be 0), and each text once. Tables are built at compile time only.
template <typename R, std::size_t N>
class Table {
 public:
  using Enum = std::remove_cv_t<decltype(R::value)>;
  static_assert(std::is_enum_v<Enum>, "a table's rows hold values of an enumeration");
  static_assert(N > 0, "a table has at least one row");

  consteval explicit Table(const R (&rows)[N]) {
    for (std::size_t i = 0; i < N; ++i) rows_[i] = rows[i];
    for (std::size_t i = 0; i < N; ++i) {
      if (Offset(rows_[i].value) != static_cast<std::intmax_t>(i)) internal::RowsOutOfOrderOrTextGivenTwice();
      for (std::size_t j = 0; j < i; ++j) {
        if (rows_[j].text == rows_[i].text) internal::RowsOutOfOrderOrTextGivenTwice();
      }
    }
  }

  // The value's text; empty for a value outside the table.
  constexpr std::string_view TextOf(Enum value) const {
    const R* row = Find(value);
    return row != nullptr ? row->text : std::string_view();
  }

  // The value a text names, if any; the match is exact (case included).
  constexpr std::optional<Enum> ParseOf(std::string_view text) const {
    for (const R& row : rows_) {
      if (row.text == text) return row.value;
    }
    return std::nullopt;
  }

  // The value's row; null for a value outside the table.
  constexpr const R* Find(Enum value) const {
    const std::intmax_t at = Offset(value);
    return at >= 0 && at < static_cast<std::intmax_t>(N) ? &rows_[static_cast<std::size_t>(at)] : nullptr;
  }

  static constexpr std::size_t size() { return N; }
  constexpr const R* begin() const { return rows_.data(); }
  constexpr const R* end() const { return rows_.data() + N; }

 private:
  constexpr std::intmax_t Offset(Enum value) const {
    using U = std::underlying_type_t<Enum>;
    return static_cast<std::intmax_t>(static_cast<U>(value)) - static_cast<std::intmax_t>(static_cast<U>(rows_[0].value));
  }

  std::array<R, N> rows_{};
};

template <typename T>
using RowOf = std::conditional_t<std::is_enum_v<T>, Row<T>, T>;

// A table of an enumeration's texts (MakeTable<Color>({{Color::kRed, "red"}, ...})), or of rows
// of a type of the caller's own (MakeTable<ColorRow>({...})).
template <typename T, std::size_t N>
consteval Table<RowOf<T>, N> MakeTable(const RowOf<T> (&rows)[N]) {
  return Table<RowOf<T>, N>(rows);
}

}  // namespace kiv::enumtext
