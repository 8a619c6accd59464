#include "internal/input/mvport/decode.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace mv::input::mvport {
namespace {

using Kind = DecodeOutcome::Kind;

constexpr Identity kWant{"cfg-1", "heavy"};

std::string Rec(const std::string& members) {
  return R"({"source_type":"File","source_name":"app","log_type":"log","timestamp":5)" +
         (members.empty() ? "" : "," + members) + "}";
}
std::string Own(const std::string& more = "") {
  return Rec(R"("config_id":"cfg-1","tag":"heavy")" + (more.empty() ? "" : "," + more));
}

// Without an identity the decoder takes exactly what the record list decoder takes, and gives
// the same records.
TEST(DecodeBatch, AgreesWithTheListDecoder) {
  const std::string cases[] = {
      "[]",
      " [ ] ",
      "null",
      "[null]",
      "[" + Rec(R"("message":"a, ] } \" [ {")") + " , " + Rec(R"("metric_value":1.5)") + "]",
      "[" + Rec(R"("custom_tags":{"a":"b","c":"}"}, "extra":[1,{"x":[]}])") + "]",
      "[" + Rec(R"("Source_Name":"folded")") + "]",
      "[" + Rec("") + "]\r",
      "",
      "[",
      "[{}",
      "[{},]",
      "[,{}]",
      "[{}]x",
      "[{}] []",
      "[{}}]",
      "[1]",
      "[\"s\"]",
      "[[]]",
      "[tru]",
      "{}",
      "3",
      "[{\"source_type\":\"\xff\"}]",
      "[" + Rec(R"("timestamp":"now")") + "]",
      "[{\"message\":\"unterminated]",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    std::vector<records::FlattenedObservation> want_out, got;
    const bool want_ok = records::FromJSON(text, want_out).has_value();
    const DecodeOutcome o = DecodeBatch(text, std::nullopt, got);
    EXPECT_EQ(o.kind == Kind::kOk, want_ok) << o.error;
    if (want_ok) {
      EXPECT_EQ(got, want_out);
    }
  }
}

// With an identity, the first foreign record ends the decoding: what a peer without the
// identity costs does not grow with the records it sends.
TEST(DecodeBatch, StopsAtTheFirstForeignRecord) {
  std::string flood = "[";
  for (int i = 0; i < 200000; ++i) flood += i == 0 ? "{}" : ",{}";
  flood += "]";
  // A first record so deep that a document tree of it would be large.
  const std::string deep =
      "[{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}," + Own() + "]";
  struct Case {
    const char* name;
    std::string text;
    Kind kind;
    size_t examined;
    std::string tag;
  } cases[] = {
      {"empty records", flood, Kind::kForeignConfigID, 1, ""},
      {"deep first record", deep, Kind::kForeignConfigID, 1, ""},
      {"null record", "[null," + Own() + "]", Kind::kForeignConfigID, 1, ""},
      {"foreign third",
       "[" + Own() + "," + Own() + "," + Rec(R"("config_id":"cfg-1","tag":"x")") + "," + Own() +
           "]",
       Kind::kForeignTag, 3, "x"},
      {"config id as a number", "[" + Rec(R"("config_id":1,"tag":"heavy")") + "]",
       Kind::kForeignConfigID, 1, ""},
      {"identity in a nested object only",
       "[" + Rec(R"("custom_tags":{"config_id":"cfg-1","tag":"heavy"})") + "]",
       Kind::kForeignConfigID, 1, ""},
      // The reader takes the exact key before a folded one: the folded one may not vouch.
      {"folded key beside the exact one",
       "[" + Rec(R"("config_id":"other","CONFIG_ID":"cfg-1","tag":"heavy")") + "]",
       Kind::kForeignConfigID, 1, ""},
      {"folded key alone", "[" + Rec(R"("Config_Id":"cfg-1","TAG":"heavy")") + "]", Kind::kOk, 1,
       ""},
      {"own records", "[" + Own() + "," + Own(R"("metric_value":2)") + "]", Kind::kOk, 2, ""},
      {"invalid after own", "[" + Own() + ",{\"a\":}]", Kind::kInvalid, 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<records::FlattenedObservation> out(1);  // kept unless the batch is taken
    const DecodeOutcome o = DecodeBatch(c.text, kWant, out);
    EXPECT_EQ(o.kind, c.kind) << o.error;
    EXPECT_EQ(o.examined, c.examined);
    EXPECT_EQ(o.tag, c.tag);
    EXPECT_EQ(out.size(), c.kind == Kind::kOk ? c.examined : 1u);
  }
}

// A line still being read is judged by its first record as soon as that record is complete.
TEST(CheckFirstRecord, JudgesOnceTheFirstRecordIsComplete) {
  struct Case {
    const char* name;
    std::string partial;
    std::optional<Kind> kind;  // nothing: not known yet
  } cases[] = {
      {"empty", "", std::nullopt},
      {"open array", " [ ", std::nullopt},
      {"incomplete record", "[{\"config_id\":\"cfg-1\",\"tag\"", std::nullopt},
      {"brace in a string", "[{\"message\":\"}\"", std::nullopt},
      {"scalar first", "[12", std::nullopt},
      {"not an array", "{\"a\":1}", std::nullopt},
      {"foreign", "[{},{},{", Kind::kForeignConfigID},
      {"foreign tag", "[" + Rec(R"("config_id":"cfg-1","tag":"x")") + ",", Kind::kForeignTag},
      {"malformed", "[{\"a\":}", Kind::kInvalid},
      {"own", "[" + Own() + ",{\"config_id\":", Kind::kOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<DecodeOutcome> o = CheckFirstRecord(c.partial, kWant);
    ASSERT_EQ(o.has_value(), c.kind.has_value());
    if (o) {
      EXPECT_EQ(o->kind, *c.kind);
    }
  }
}

}  // namespace
}  // namespace mv::input::mvport
