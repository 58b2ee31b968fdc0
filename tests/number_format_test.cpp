/*
 * Checks how numbers become text with commas between groups of three digits, either starting at
 * their first digit or padded with zeros to a fixed width. Both forms are written into a buffer
 * the caller supplies and the returned pointer leads into it, so a text lasts only until the
 * buffer is used again. Shorter fields are cut from the padded form by starting further along in
 * it, and the count field of an output line must agree with such a cut.
 */
#include "cli/number_format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "output/phrase_writer.h"

namespace {

struct GroupedCase {
  uint64_t value;
  const char* text;
};

TEST(FormatGroupedTest, GroupsDigitsByThreesAndEndsAtTheLastCharacter) {
  // The largest value has 20 digits and 6 commas, 26 characters in all, so it fills the text
  // length exactly and no uint64_t needs more.
  const GroupedCase cases[] = {
      {0, "0"},
      {999, "999"},
      {1000, "1,000"},
      {1023, "1,023"},
      {16777216, "16,777,216"},
      {134217793, "134,217,793"},
      {UINT64_MAX, "18,446,744,073,709,551,615"},
  };
  for (const GroupedCase& c : cases) {
    SCOPED_TRACE(c.value);
    NumberBuffer buffer;
    const char* text = FormatGrouped(buffer, c.value);
    EXPECT_STREQ(c.text, text);
    // Right-aligned: the NUL is the buffer's 27th character.
    EXPECT_EQ(buffer + kNumberTextLength, text + strlen(text));
  }
}

struct PaddedCase {
  uint64_t value;
  const char* percent_tail;
  const char* rate_tail;
  const char* count_tail;
};

TEST(FormatPaddedGroupedTest, FillsAllCharactersSoThatEveryTailHasItsShape) {
  const PaddedCase cases[] = {
      {0, "000", "00,000,000", "0,000,000"},
      {5, "005", "00,000,005", "0,000,005"},
      {100, "100", "00,000,100", "0,000,100"},
      {123456789, "789", "23,456,789", "3,456,789"},
  };
  for (const PaddedCase& c : cases) {
    SCOPED_TRACE(c.value);
    NumberBuffer buffer;
    char* text = FormatPaddedGrouped(buffer, c.value);
    EXPECT_EQ(buffer, text);
    EXPECT_EQ(static_cast<size_t>(kNumberTextLength), strlen(text));
    // A tail is an offset into the one padded text: 123456789 gives 00,000,000,000,123,456,789,
    // whose last 3, 10 and 9 characters are the strings expected here.
    EXPECT_STREQ(c.percent_tail, text + kPercentTail);
    EXPECT_STREQ(c.rate_tail, text + kRateTail);
    EXPECT_STREQ(c.count_tail, text + kCountTail);
  }
}

TEST(FormatPaddedGroupedTest, FullFieldOfZeroAndOfTheLargestValue) {
  NumberBuffer buffer;
  EXPECT_STREQ("00,000,000,000,000,000,000", FormatPaddedGrouped(buffer, 0));
  EXPECT_STREQ("00,000,000,000,000,123,456", FormatPaddedGrouped(buffer, 123456));
  EXPECT_STREQ("18,446,744,073,709,551,615", FormatPaddedGrouped(buffer, UINT64_MAX));
}

TEST(NumberBufferTest, FormattingAgainIntoTheSameBufferChangesTheFirstText) {
  NumberBuffer buffer;
  const char* first = FormatGrouped(buffer, 1000);
  // The string copies the characters, while first still points into the buffer, whose last digit
  // the next call turns into 7.
  std::string before = first;
  FormatGrouped(buffer, 7);
  EXPECT_EQ("1,000", before);
  EXPECT_STRNE("1,000", first);

  char* padded = FormatPaddedGrouped(buffer, 5);
  FormatPaddedGrouped(buffer, 6);
  EXPECT_STREQ("006", padded + kPercentTail);
}

// The count field of an output line must be the count tail of the padded
// form for every printable count.
void ExpectCountFieldMatchesTail(uint32_t count) {
  NumberBuffer buffer;
  const char* tail = FormatPaddedGrouped(buffer, count) + kCountTail;
  char field[kCountFieldLength + 1];
  memset(field, 0, sizeof field);
  FormatCountField(field, count);
  ASSERT_EQ(std::string(tail), std::string(field, kCountFieldLength)) << "count " << count;
}

TEST(FormatCountFieldTest, EqualsTheCountTailOfThePaddedForm) {
  for (uint32_t count = 0; count < 20000; count++) ExpectCountFieldMatchesTail(count);
  for (uint32_t count = 20000; count < 9999999; count += 997) ExpectCountFieldMatchesTail(count);
  // The stride of 997 ends at 9,999,970, so the largest counts and the step to seven digits are
  // named here.
  for (uint32_t count : {999999u, 1000000u, 1234567u, 9999998u, 9999999u}) {
    ExpectCountFieldMatchesTail(count);
  }
}

}  // namespace
