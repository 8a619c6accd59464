#include "pkg/exp/json_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

namespace mv::exp {
namespace {

using BadText = JsonText::BadText;

nlohmann::json::error_handler_t HandlerOf(BadText bad) {
  return bad == BadText::kRefuse ? nlohmann::json::error_handler_t::strict
                                 : nlohmann::json::error_handler_t::replace;
}

// What the library's dump gives, or the message of what it throws.
std::string Dumped(const nlohmann::json& v, BadText bad) {
  try {
    return v.dump(-1, ' ', false, HandlerOf(bad));
  } catch (const nlohmann::json::exception& e) {
    return std::string("throws ") + e.what();
  }
}

// What the writer gives after `prefix`, or the message of what it throws; the prefix must stay.
template <typename Write>
std::string Written(BadText bad, Write&& write) {
  const std::string prefix = "{\"x\":";
  std::string out = prefix;
  try {
    JsonText w(out, bad);
    write(w);
  } catch (const nlohmann::json::exception& e) {
    return std::string("throws ") + e.what();
  }
  EXPECT_EQ(out.substr(0, prefix.size()), prefix);
  return out.substr(prefix.size());
}

void ExpectAsDumped(const nlohmann::json& v) {
  for (BadText bad : {BadText::kRefuse, BadText::kReplace}) {
    const std::string want = Dumped(v, bad);
    EXPECT_EQ(Written(bad, [&](JsonText& w) { w.Value(v); }), want) << want;
    if (v.is_string()) {
      EXPECT_EQ(Written(bad, [&](JsonText& w) { w.String(v.get<std::string>()); }), want);
    }
    if (v.is_number_float()) {
      EXPECT_EQ(Written(bad, [&](JsonText& w) { w.Number(v.get<double>()); }), want);
    }
  }
}

// Every kind of value, and text of every kind of byte, reads as the library writes it: escapes,
// number forms, and text that is not UTF-8 refused with the library's message or replaced.
TEST(JsonTextTest, WritesWhatTheLibraryDumps) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<nlohmann::json> values = {
      nullptr,
      true,
      false,
      0,
      -1,
      std::numeric_limits<int64_t>::min(),
      std::numeric_limits<uint64_t>::max(),
      0.0,
      -0.0,
      1.5,
      0.1,
      1.0 / 3,
      1e21,
      1e300,
      -2.5e-308,
      5e-324,
      123456789012345680000.0,
      std::nan(""),
      inf,
      -inf,
      "",
      "plain text / with: marks",
      "\"quoted\\\b\f\n\r\t\x01\x1f\x7f end",
      std::string("nul\0byte", 8),
      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
      "\xff",
      "ab\xc3",              // cut short at the end
      "\xc0\x80",            // overlong
      "\xe0\x80\x80",        // overlong
      "\xed\xa0\x80",        // surrogate
      "\xf4\x90\x80\x80",    // beyond U+10FFFF
      "ok\n\xe2\x82x\xf0",   // cut short inside, then at the end
      "\xc3\xa9\xff\"\xfe",  // valid, then not
      nlohmann::json::object(),
      nlohmann::json::array(),
      {{"b", 1}, {"a", {1, "two", nullptr, 2.5}}, {"\"k\\\n", {{"z", true}}}},
      {{"bad\xffkey", 1}},
      nlohmann::json::array({nlohmann::json::object(), nlohmann::json::array(), "x\xff"}),
      nlohmann::json::binary({1, 2, 3}, 7),
      nlohmann::json(nlohmann::json::value_t::discarded),
  };
  for (const auto& v : values) ExpectAsDumped(v);
  for (int c = 0; c < 256; ++c) ExpectAsDumped(std::string(1, static_cast<char>(c)));
}

// Whole numbers take a shorter way than other numbers: at the edge of that way (10^15, where the
// library turns to exponents, and 2^53, beyond which not every whole number is a double) and at
// every magnitude, with their neighbours one unit in the last place away, numbers read as the
// library writes them.
TEST(JsonTextTest, WholeNumbersAsTheLibraryDumpsThem) {
  std::vector<double> numbers = {0.0,    -0.0,       1,      -1,       9,           10,
                                 1e14,   1e15 - 1,   1e15,   1e15 + 1, -(1e15 - 1), -1e15,
                                 0x1p53, 0x1p53 + 2, 0x1p63, 0x1p64,   1e21,        1e22};
  std::mt19937_64 rng(74);
  for (int digits = 1; digits <= 18; ++digits) {
    std::uniform_int_distribution<int64_t> pick(1, static_cast<int64_t>(std::pow(10.0, digits)));
    for (int i = 0; i < 50; ++i) {
      const double d = static_cast<double>(pick(rng));
      numbers.insert(numbers.end(), {d, -d});
    }
  }
  const size_t whole = numbers.size();
  for (size_t i = 0; i < whole; ++i) {
    for (double toward : {-INFINITY, INFINITY})
      numbers.push_back(std::nextafter(numbers[i], toward));
  }
  for (double d : numbers) ExpectAsDumped(d);
}

// Short texts drawn from bytes that start, continue, cut or break UTF-8 sequences and need
// escapes, as the library writes them under both handlers.
TEST(JsonTextTest, MixedBytesAsTheLibraryDumpsThem) {
  static constexpr char kBytes[] =
      "a\"\\\n\x01\x7f\xc2\xc3\xa9\x80\xbf\xe0\xa0\xe2\x82\xac\xed"
      "\x9f\xf0\x90\x9f\x98\xf4\x8f\xff";
  std::mt19937 rng(74);
  std::uniform_int_distribution<size_t> len(0, 8), pick(0, sizeof(kBytes) - 2), at(0, 40);
  for (int i = 0; i < 4000; ++i) {
    std::string s(len(rng), ' ');
    for (char& c : s) c = kBytes[pick(rng)];
    ExpectAsDumped(s);
    // The same bytes anywhere in a longer plain text, which is read eight bytes at a time.
    std::string plain(at(rng), 'p');
    ExpectAsDumped(plain.substr(0, at(rng) % (plain.size() + 1)) + s + plain);
  }
}

// Plain text is found in pieces that depend on its length (sixteen bytes at a time, overlapping
// pieces at the end, shorter ones below eight): at every length up to past two sixteens, a byte
// that needs an escape, is not ASCII or is the edge of plain, at every place, reads as the library
// writes it, as a text and as a key after the punctuation in front of it.
TEST(JsonTextTest, EveryByteAtEveryPlaceAsTheLibraryDumpsIt) {
  const std::string specials[] = {"\"",   "\\",   "\n",       std::string(1, '\0'), "\x1f", " ",
                                  "\x7f", "\x80", "\xc3\xa9", "\xe2\x82\xac",       "\xff", "\xc3"};
  for (size_t size = 0; size <= 40; ++size) {
    std::string plain(size, 'p');
    for (size_t i = 0; i < size; ++i) plain[i] = static_cast<char>('a' + i % 26);
    std::vector<std::string> texts = {plain};
    for (size_t at = 0; at < size; ++at) {
      for (const std::string& special : specials) {
        texts.push_back(plain.substr(0, at) + special + plain.substr(at + 1));
      }
    }
    for (const std::string& text : texts) {
      for (BadText bad : {BadText::kRefuse, BadText::kReplace}) {
        const std::string want = Dumped(text, bad);
        ASSERT_EQ(Written(bad, [&](JsonText& w) { w.String(text); }), want) << text;
        const std::string key = want.starts_with("throws") ? want : want + ":";
        ASSERT_EQ(Written(bad, [&](JsonText& w) { w.Key(text); }), key) << text;
        ASSERT_EQ(Written(bad, [&](JsonText& w) { w.Key(',', text); }),
                  key.starts_with("throws") ? key : "," + key)
            << text;
      }
    }
  }
}

// Text read and written without a tree gives what parsing it (exceptions off) and dumping the
// value gives: keys put in order and made unique, blanks dropped, numbers in the dump's forms,
// escapes decoded, and what is not JSON as the discarded value.
TEST(JsonTextTest, ParsedTextAsTheLibraryWritesIt) {
  const std::vector<std::string> texts = {
      R"({"a.b|c":0.0,"a.b|d":1.5,"z":null})",
      R"({})",
      R"([])",
      R"({"b":1,"a":2})",
      R"({"a":1,"a":2})",
      R"({"a":{"y":1,"x":[{"k":2,"j":3}]},"b":[]})",
      R"({"a":1,"b":{"d":1,"c":2}})",
      " { \"a\" : [ 1 , 2.50 , -0 , 1E+2 , 0.1e-2 , 18446744073709551616 , -9223372036854775809 ] "
      "} ",
      R"(["\u00e9\ud83d\ude00\n\"\\\/","\u0000","\u001f"])",
      R"("plain")",
      R"(true)",
      R"(12)",
      R"({"a":1})"
      " trailing",
      R"({"a":1,})",
      R"({"a":"\ud800"})",
      "[\"\xff\"]",
      "",
      "nul",
  };
  for (const auto& text : texts) {
    for (BadText bad : {BadText::kRefuse, BadText::kReplace}) {
      EXPECT_EQ(Written(bad, [&](JsonText& w) { w.Parsed(text); }),
                Dumped(nlohmann::json::parse(text, nullptr, false), bad))
          << text;
    }
  }
}

}  // namespace
}  // namespace mv::exp
