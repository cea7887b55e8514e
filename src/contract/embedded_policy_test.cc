#include "contract/embedded_policy.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "contract/boundary/numeric_policy.h"
#include "contract/boundary/pointer.h"
#include "contract/contractset/contractset.h"

namespace kiv::contract {
namespace {

using boundary::NumericPolicy;
using boundary::NumericPolicyRow;
using boundary::NumericSelector;
using validation::Decimal;

std::string Text(const std::optional<Decimal>& d) {
  if (!d) return "absent";
  return (d->negative ? "-" : "+") + d->digits + "e" + std::to_string(d->exponent);
}

std::string Text(const NumericSelector& s) {
  return s.Pointer + "=" + std::to_string(static_cast<int>(s.Const.kind())) + ":" +
         (s.Const.if_string() ? *s.Const.if_string()
          : s.Const.is_number() ? std::string(*s.Const.if_number())
          : s.Const.if_bool()   ? (*s.Const.if_bool() ? "true" : "false")
                                : "null");
}

// Every field of a row, as text, so that a difference names itself (the const's kind and text
// stand for the value).
std::vector<std::string> Fields(const NumericPolicyRow& r) {
  std::vector<std::string> out = {r.EntryURI, r.Pattern, r.Kind, Text(r.Minimum), Text(r.Maximum),
                                  Text(r.ExclusiveMinimum), Text(r.ExclusiveMaximum), Text(r.MultipleOf),
                                  Text(r.Const), r.has_allowed ? "allowed" : "-",
                                  r.CanonicalUnsignedInteger ? "canonical" : "-",
                                  r.Selector ? Text(*r.Selector) : "no union",
                                  r.has_required_selectors_text ? "required" : "-"};
  for (const Decimal& a : r.Allowed) out.push_back("allowed " + Text(std::optional<Decimal>(a)));
  for (const NumericSelector& s : r.RequiredSelectors) {
    out.push_back("required " + Text(s));
  }
  return out;
}

bool SameDecimal(const std::optional<Decimal>& a, const std::optional<Decimal>& b) {
  if (!a || !b) return !a && !b;
  return a->negative == b->negative && a->digits == b->digits && a->exponent == b->exponent;
}

bool SameSelector(const NumericSelector& a, const NumericSelector& b) {
  return a.Pointer == b.Pointer && a.Const == b.Const && a.Const.kind() == b.Const.kind();
}

bool SameRow(const NumericPolicyRow& a, const NumericPolicyRow& b) {
  if (a.EntryURI != b.EntryURI || a.Pattern != b.Pattern || a.Kind != b.Kind ||
      !SameDecimal(a.Minimum, b.Minimum) || !SameDecimal(a.Maximum, b.Maximum) ||
      !SameDecimal(a.ExclusiveMinimum, b.ExclusiveMinimum) || !SameDecimal(a.ExclusiveMaximum, b.ExclusiveMaximum) ||
      !SameDecimal(a.MultipleOf, b.MultipleOf) || !SameDecimal(a.Const, b.Const) || a.has_allowed != b.has_allowed ||
      a.CanonicalUnsignedInteger != b.CanonicalUnsignedInteger ||
      a.has_required_selectors_text != b.has_required_selectors_text || a.Allowed.size() != b.Allowed.size() ||
      a.RequiredSelectors.size() != b.RequiredSelectors.size() || a.Selector.has_value() != b.Selector.has_value()) {
    return false;
  }
  for (size_t i = 0; i < a.Allowed.size(); ++i) {
    if (!SameDecimal(a.Allowed[i], b.Allowed[i])) return false;
  }
  for (size_t i = 0; i < a.RequiredSelectors.size(); ++i) {
    if (!SameSelector(a.RequiredSelectors[i], b.RequiredSelectors[i])) return false;
  }
  return !a.Selector || SameSelector(*a.Selector, *b.Selector);
}

// The policy file of the embedded set, decoded.
kiv::Result<NumericPolicy> DecodeEmbeddedFile() {
  std::optional<std::string_view> file = contractset::Find("schemas/tooling/numeric-policy.json");
  if (!file) return Fail(Error::New("numeric-policy.json missing from the embedded set"));
  return NumericPolicy::Decode(*file);
}

// The table the build writes holds exactly the rows that decoding the embedded policy file gives.
TEST(EmbeddedPolicyTest, TableHoldsTheDecodedRows) {
  kiv::Result<NumericPolicy> decoded = DecodeEmbeddedFile();
  ASSERT_TRUE(decoded) << decoded.error().Text();
  const NumericPolicy table = NumericPolicy::FromTable(internal::kEmbeddedPolicyTable);
  ASSERT_FALSE(decoded->Rows().empty());
  ASSERT_EQ(table.Rows().size(), decoded->Rows().size());
  size_t with_selectors = 0;
  for (size_t i = 0; i < table.Rows().size(); ++i) {
    const NumericPolicyRow& a = table.Rows()[i];
    const NumericPolicyRow& b = decoded->Rows()[i];
    if (!SameRow(a, b)) {
      EXPECT_EQ(Fields(a), Fields(b));
      FAIL() << "row " << i << " differs";
    }
    with_selectors += a.RequiredSelectors.empty() ? 0 : 1;
  }
  EXPECT_GT(with_selectors, 0u);
  // The two index the rows alike: the same entry and segments reach the same rows.
  const NumericPolicyRow& first = decoded->Rows().front();
  NumericPolicy::MatchState sa, sb;
  table.BeginMatch(first.EntryURI, sa);
  decoded->BeginMatch(first.EntryURI, sb);
  EXPECT_EQ(sa.empty(), sb.empty());
  EXPECT_FALSE(sa.empty());
}

// The rows a policy's matching reaches for each row's own pattern, walked from its entry, as
// text, one list per row of `rows`.
std::vector<std::vector<std::vector<std::string>>> MatchedByPattern(const NumericPolicy& policy,
                                                                    const std::vector<NumericPolicyRow>& rows) {
  std::vector<std::vector<std::vector<std::string>>> out;
  NumericPolicy::MatchState state, next;
  std::vector<const NumericPolicyRow*> matched;
  for (const NumericPolicyRow& r : rows) {
    policy.BeginMatch(r.EntryURI, state);
    for (std::string_view seg : boundary::SplitPointer(r.Pattern)) {
      NumericPolicy::StepMatch(state, seg, next);
      state.swap(next);
    }
    policy.MatchedRows(state, matched);
    std::vector<std::vector<std::string>>& texts = out.emplace_back();
    for (const NumericPolicyRow* m : matched) texts.push_back(Fields(*m));
  }
  return out;
}

// The table's policy builds an entry's rows on its first match: matching it, before anything
// else of it is built, reaches the very rows the decoded file's policy reaches, in file order,
// for every pattern of the file, and an entry the file does not name matches nothing.
TEST(EmbeddedPolicyTest, EntriesBuiltOnFirstMatchMatchAsTheDecodedFile) {
  kiv::Result<NumericPolicy> decoded = DecodeEmbeddedFile();
  ASSERT_TRUE(decoded) << decoded.error().Text();
  const NumericPolicy table = NumericPolicy::FromTable(internal::kEmbeddedPolicyTable);
  const auto want = MatchedByPattern(*decoded, decoded->Rows());
  const auto got = MatchedByPattern(table, decoded->Rows());
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    ASSERT_FALSE(want[i].empty()) << "row " << i;
    ASSERT_EQ(got[i], want[i]) << "row " << i << " " << decoded->Rows()[i].EntryURI << " " << decoded->Rows()[i].Pattern;
  }
  NumericPolicy::MatchState none;
  table.BeginMatch("https://contracts.kiv.invalid/no-such-entry", none);
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace kiv::contract
