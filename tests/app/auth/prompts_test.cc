/*
 * Checks the console prompts and the functions that classify typed answers. A StreamConsole over
 * string streams supplies the typing and records the output, so the tests compare both the
 * returned value and the exact text shown, repeated prompts included. Running out of input throws
 * EndOfInputError instead of asking again.
 */
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "app/auth/authentication.h"
#include "app/terminal/console.h"

namespace zelnor {
namespace {

TEST(PromptStringTest, ReturnsTheLineWithoutItsEnd) {
  // Only the line end is removed: spaces on both sides of the answer are kept, and the second line
  // is not part of it.
  std::istringstream in("  B \nrest\n");
  std::ostringstream out;
  StreamConsole console(in, out);
  EXPECT_EQ(prompt_string("Please enter two-step authentication code", console), "  B ");
  EXPECT_EQ(out.str(), "Please enter two-step authentication code: ");
}

TEST(PromptStringTest, EndOfInputIsAnError) {
  std::istringstream in("");
  std::ostringstream out;
  StreamConsole console(in, out);
  EXPECT_THROW(prompt_string("Code", console), EndOfInputError);
}

TEST(PromptIntRangeTest, AsksUntilTheAnswerIsInRange) {
  struct Case {
    const char* typed;
    long long min_val;
    long long max_val;
    long long expected;
    const char* output;
  };
  // An empty line takes the default, here 0. Spaces around a number, a sign and leading zeros are
  // accepted, so -007 is read as -7 and then refused by range. A number too long for long long is
  // also reported as out of range, with its digits as typed.
  const Case cases[] = {
      {"\n", 0, 1, 0, "Please choose an option: [0]: "},
      {"  1  \n", 0, 1, 1, "Please choose an option: [0]: "},
      {"x\n1\n", 0, 1, 1,
       "Please choose an option: [0]: Invalid input: 'x' is not a valid integer\n"
       "Please choose an option: [0]: "},
      {"5\n+0\n", 0, 1, 0,
       "Please choose an option: [0]: Invalid input: 5 is not in the range 0-1\n"
       "Please choose an option: [0]: "},
      {"-007\n 1 5\n99999999999999999999999\n2\n", 0, 2, 2,
       "Please choose an option: [0]: Invalid input: -7 is not in the range 0-2\n"
       "Please choose an option: [0]: Invalid input: '1 5' is not a valid integer\n"
       "Please choose an option: [0]: Invalid input: 99999999999999999999999 is not in the range "
       "0-2\n"
       "Please choose an option: [0]: "},
  };
  for (const auto& [typed, min_val, max_val, expected, output] : cases) {
    std::istringstream in(typed);
    std::ostringstream out;
    StreamConsole console(in, out);
    EXPECT_EQ(prompt_int_range("Please choose an option:", "0", min_val, max_val, console),
              expected)
        << typed;
    EXPECT_EQ(out.str(), output) << typed;
  }
}

TEST(PromptIntRangeTest, EndOfInputIsAnError) {
  // The first line is refused and the second read finds the end, so the retry loop must stop by
  // throwing.
  std::istringstream in("x\n");
  std::ostringstream out;
  StreamConsole console(in, out);
  EXPECT_THROW(prompt_int_range("Pick", "0", 0, 1, console), EndOfInputError);
}

TEST(AnswerCheckTest, ClassifiesAnswers) {
  struct Case {
    const char* text;
    std::size_t device_count;
    bool empty;
    bool device_index;
    bool six_digit_code;
  };
  // A device index is one lower-case letter whose position is below device_count: with 3 devices
  // c, at position 2, passes and d, at position 3, does not. With 0 devices even a fails. A code
  // is exactly six digits, without letters or spaces.
  const Case cases[] = {
      {"", 3, true, false, false},        {"a", 3, false, true, false},
      {"c", 3, false, true, false},       {"d", 3, false, false, false},
      {"z", 26, false, true, false},      {"a", 0, false, false, false},
      {"A", 3, false, false, false},      {"ab", 3, false, false, false},
      {"1", 3, false, false, false},      {"123456", 3, false, false, true},
      {"12345", 3, false, false, false},  {"1234567", 3, false, false, false},
      {"12345a", 3, false, false, false}, {" 23456", 3, false, false, false},
  };
  for (const auto& [text, device_count, empty, device_index, six_digit_code] : cases) {
    EXPECT_EQ(is_empty_string(text), empty) << text;
    EXPECT_EQ(is_valid_device_index(text, device_count, DEVICE_INDEX_ALPHABET), device_index)
        << text;
    EXPECT_EQ(is_valid_six_digit_code(text), six_digit_code) << text;
  }
}

}  // namespace
}  // namespace zelnor
