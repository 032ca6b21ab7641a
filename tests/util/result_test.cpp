// Failures as values: a wrap says where it failed and keeps what a caller
// acts on.
#include <gtest/gtest.h>

#include <string>
#include <type_traits>

#include "util/result.hpp"

namespace qarn {
namespace {

// A failure is no text: it cannot be read, compared or passed as one by
// mistake, only through `.text`.
static_assert(!std::is_convertible_v<Failure, std::string>);
static_assert(!std::is_convertible_v<Failure, std::string_view>);
static_assert(!std::is_convertible_v<std::string, Failure>);
static_assert(!std::is_base_of_v<std::string, Failure>);

Status refuse_rows() { return fail(FailureKind::ShortcutRefused, "held by another program", {"snipe"}); }

Status register_rows() {
  if (auto s = refuse_rows(); !s) return fail("register", s.error());
  return {};
}

Result<int> apply_rows() {
  QARN_TRY_STATUS(register_rows());  // passed on as it is
  return 1;
}

Status save_rows() {
  auto applied = apply_rows();
  if (!applied) return fail(std::string("apply"), std::move(applied).error());
  return {};
}

Status update_rows() {
  auto saved = save_rows();
  if (!saved) return fail(saved.error());
  return {};
}

TEST(Failure, AWrapKeepsTheKindAndSubjectsOfWhatItWraps) {
  auto s = update_rows();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), (Failure{FailureKind::ShortcutRefused, "apply: register: held by another program", {"snipe"}}));

  // Three wraps deep, as each step adds itself.
  auto deep = fail("one", fail("two", fail("three", fail(FailureKind::NoAnswer, "no reply").error()).error()).error());
  EXPECT_EQ(deep.error(), (Failure{FailureKind::NoAnswer, "one: two: three: no reply", {}}));

  // A text wrapped in a step is a failure of no kind.
  EXPECT_EQ(fail("step", "cause").error(), (Failure{FailureKind::Other, "step: cause", {}}));
  EXPECT_EQ(fail("only words").error(), (Failure{FailureKind::Other, "only words", {}}));
}

}  // namespace
}  // namespace qarn
