/*
 * Checks the number and date text helpers: general-format floats with a dot, currency with four
 * implied decimals, dates in a code form without leading zeros and a JSON form with them, date
 * parsing and its error message, and half-to-even rounding.
 */
#include <gtest/gtest.h>

#include <clocale>

#include "values/date_time.h"
#include "values/errors.h"
#include "values/number_text.h"

namespace px {
namespace {

// Fifteen significant digits print 0.1+0.2 as 0.3. 1E15 and 1.5E-6 take an exponent, while
// 123456789012345 and 0.00001 do not. Each text parses back to what std::stod reads.
TEST(FloatText, GeneralFormatWithFifteenDigitsAndDotSeparator) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {0, "0"},           {1.5, "1.5"},          {-2, "-2"},
      {0.1, "0.1"},       {1.0 / 3, "0.333333333333333"}, {123456789012345.0, "123456789012345"},
      {1e15, "1E15"},     {1.5e20, "1.5E20"},    {0.00001, "0.00001"},
      {1.5e-6, "1.5E-6"}, {-2.25e-7, "-2.25E-7"}, {100, "100"},
      {0.1 + 0.2, "0.3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(floatToText(c.v), c.text);
    EXPECT_EQ(parseFloat(c.text).value(), std::stod(c.text)) << c.text;
  }
}

TEST(FloatText, IgnoresTheUserLocale) {
  const char* old = std::setlocale(LC_NUMERIC, nullptr);
  std::string saved = old ? old : "C";
  // The checks run only when a comma-decimal locale is installed, and the saved locale name is
  // restored either way.
  if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") || std::setlocale(LC_NUMERIC, "fr_FR.UTF-8")) {
    EXPECT_EQ(floatToText(2.5), "2.5");
    EXPECT_EQ(parseFloat("2.5").value(), 2.5);
  }
  std::setlocale(LC_NUMERIC, saved.c_str());
}

TEST(CurrencyText, FourDecimalsAtMostAndExactParsing) {
  EXPECT_EQ(currencyToText(PxCurrency{0}), "0");
  EXPECT_EQ(currencyToText(PxCurrency{15000}), "1.5");
  EXPECT_EQ(currencyToText(PxCurrency{-1}), "-0.0001");
  // INT64_MIN scaled by 10000 is -922337203685477.5808. One above INT64_MAX fails, and a fifth
  // decimal rounds half to even.
  EXPECT_EQ(currencyToText(PxCurrency{INT64_MIN}), "-922337203685477.5808");
  EXPECT_EQ(parseCurrency("922337203685477.5807")->scaled, INT64_MAX);
  EXPECT_EQ(parseCurrency("1.23455")->scaled, 12346);   // ties to even
  EXPECT_EQ(parseCurrency("1.23445")->scaled, 12344);
  EXPECT_EQ(parseCurrency("-0.5")->scaled, -5000);
  EXPECT_FALSE(parseCurrency("922337203685477.5808"));
  EXPECT_FALSE(parseCurrency("1.2.3"));
}

TEST(DateText, CodeFormWithoutLeadingZeros) {
  TDateTime day = encodeDate(2024, 3, 5);
  EXPECT_EQ(day, 45356);
  EXPECT_EQ(dateTimeToCodeText(day), "2024-3-5");
  double t = (14 * 3600 + 7 * 60 + 9) / 86400.0 + 50 / 86400000.0;
  // The 50 milliseconds are written as ".50", unpadded. For -1.25 the date counts one day back
  // from day 0 and the time comes from the fraction's size, 6:00.
  EXPECT_EQ(dateTimeToCodeText(day + t), "2024-3-5 14:7:9.50");
  EXPECT_EQ(dateTimeToCodeText(0.5), "12:0:0.0");
  EXPECT_EQ(dateTimeToCodeText(-1.25), "1899-12-29 6:0:0.0");
}

TEST(DateText, JsonFormWithLeadingZeros) {
  TDateTime day = encodeDate(2024, 3, 5);
  // Zero renders as empty, and a pure fraction drops the date. Milliseconds appear only when
  // nonzero, padded to three digits.
  EXPECT_EQ(dateTimeToJsonText(0), "");
  EXPECT_EQ(dateTimeToJsonText(day), "2024-03-05");
  EXPECT_EQ(dateTimeToJsonText(day + 0.5), "2024-03-05T12:00:00");
  EXPECT_EQ(dateTimeToJsonText(day + 0.5 + 7 / 86400000.0), "2024-03-05T12:00:00.007");
  EXPECT_EQ(dateTimeToJsonText(0.25), "06:00:00");
}

TEST(DateParse, AcceptsTheWrittenFormsAndRoundTrips) {
  TDateTime day = encodeDate(2024, 3, 5);
  struct Case {
    const char* text;
    double value;
  } cases[] = {
      {"2024-3-5", day},
      {"2024/03/05", day},
      {"2024-03-05T12:00:00", day + 0.5},
      {"2024-3-5 12:0:0.0", day + 0.5},
      {"2024-03-05T06:00:00+03:30", day + 0.25},  // zone suffix ignored
      {"6:0:0", 0.25},
      {"1899-12-29 6:0:0.0", -1.25},
  };
  // Both separators are read and a zone suffix is ignored. Text from dateTimeToCodeText reads back
  // within 1e-9.
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(parseDateTime(c.text), c.value) << c.text;
  for (double v : {day, day + 0.75, 0.125, -1.25, day + 0.5 + 7 / 86400000.0})
    EXPECT_NEAR(parseDateTime(dateTimeToCodeText(v)), v, 1e-9);
}

TEST(DateParse, BadTextFailsWithTheDateFormatMessage) {
  // Each text has an out-of-range or missing part, and its EConvertError must contain the "Invalid
  // date format." line.
  for (const char* bad : {"2024-13-1", "2024-2-30", "abc", "2024-3", "12:61:00", "2024-3-5 x:1"}) {
    try {
      parseDateTime(bad);
      ADD_FAILURE() << bad;
    } catch (const EConvertError& e) {
      EXPECT_NE(std::string(e.what()).find("\r\nInvalid date format."), std::string::npos) << bad;
    }
  }
}

TEST(Rounding, HalfToEven) {
  EXPECT_EQ(roundHalfEven(2.5), 2);
  EXPECT_EQ(roundHalfEven(3.5), 4);
  EXPECT_EQ(roundHalfEven(-2.5), -2);
  EXPECT_EQ(roundCurrencyToInt(PxCurrency{25000}), 2);
  EXPECT_EQ(roundCurrencyToInt(PxCurrency{35000}), 4);
  EXPECT_EQ(roundCurrencyToInt(PxCurrency{-35000}), -4);
  // Currency just above a half, 25001, rounds up to 3.
  EXPECT_EQ(roundCurrencyToInt(PxCurrency{25001}), 3);
}

}  // namespace
}  // namespace px
