// Result<void, E> and the early-return macros.
#include "tarvik/text/result.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvik {
namespace {

// The success path returns a bare int, which converts implicitly into the Result. The failure path
// names the offending character.
Result<int, std::string> parse_digit(char c) {
  if (c < '0' || c > '9') return make_err(std::string("not a digit: ") + c);
  return c - '0';
}

// ok() builds the success value of a Result with no payload, so only the error path carries data.
Result<void, std::string> check_even(int n) {
  if (n % 2 != 0) return make_err(std::string("odd"));
  return ok();
}

// Sums two digits, stopping at the first failing step.
Result<int, std::string> sum_even_digits(char a, char b) {
  // Each macro returns the failing step's error from sum_even_digits at once, so later steps never
  // run. The cases below move the failure point through all four steps in turn.
  TARVIK_ASSIGN_OR_RETURN(int x, parse_digit(a));
  TARVIK_RETURN_IF_ERROR(check_even(x));
  TARVIK_ASSIGN_OR_RETURN(int y, parse_digit(b));
  TARVIK_RETURN_IF_ERROR(check_even(y));
  return x + y;
}

TEST(ResultTest, MacrosPropagateTheFirstError) {
  struct Case {
    const char* what;
    char a, b;
    bool ok;
    std::string expected;  // the error text, or the sum as text
  };
  const Case cases[] = {
      {"both steps pass", '2', '4', true, "6"},
      {"first value fails to parse", 'x', '4', false, "not a digit: x"},
      {"first value fails the check", '3', 'x', false, "odd"},
      {"second value fails to parse", '2', 'y', false, "not a digit: y"},
      {"second value fails the check", '2', '5', false, "odd"},
  };
  for (const Case& c : cases) {
    auto r = sum_even_digits(c.a, c.b);
    ASSERT_EQ(r.ok(), c.ok) << c.what;
    // *r is read only when ok is expected and error() only otherwise. The ASSERT_EQ above ends the
    // test on a mismatch, so neither is read from the wrong state.
    EXPECT_EQ(c.ok ? std::to_string(*r) : r.error(), c.expected) << c.what;
  }
}

TEST(ResultTest, VoidResultCarriesOnlyAnError) {
  Result<void, std::string> good = check_even(4);
  EXPECT_TRUE(good.ok());
  Result<void, std::string> bad = check_even(3);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "odd");
}

}  // namespace
}  // namespace tarvik
