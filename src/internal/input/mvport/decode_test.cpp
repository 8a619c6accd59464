#include "internal/input/mvport/decode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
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

// A batch is checked whole with at most its first records kept; the rest, read a slice at a
// time from where the check stopped keeping, are the records the whole decoding gives.
TEST(CheckBatch, KeepsTheFirstRecordsAndSlicesTheRest) {
  std::string many = "[";
  for (int i = 0; i < 40; ++i) {
    many += (i == 0 ? "" : " , ") + Own(R"("metric_value":)" + std::to_string(i));
  }
  many += "]";
  std::vector<records::FlattenedObservation> all;
  ASSERT_EQ(DecodeBatch(many, kWant, all).kind, Kind::kOk);
  ASSERT_EQ(all.size(), 40u);
  const size_t one = RecordCost(all[0]);
  struct Case {
    const char* name;
    size_t keep_cost, keep_records;
    size_t slice_cost, slice_records;
    size_t kept;
  } cases[] = {
      {"keep none", 0, 10, 0, 1, 0},
      {"keep by count", SIZE_MAX, 7, SIZE_MAX, 5, 7},
      {"keep by cost", 3 * one, 100, 2 * one, 100, 3},
      {"keep all", SIZE_MAX, 100, 1, 1, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<records::FlattenedObservation> got;
    const DecodeOutcome o = CheckBatch(many, kWant, c.keep_cost, c.keep_records, got);
    ASSERT_EQ(o.kind, Kind::kOk);
    EXPECT_EQ(o.examined, 40u);
    EXPECT_EQ(got.size(), c.kept);
    BatchReader reader(many, o.rest);
    std::vector<records::FlattenedObservation> slice;
    while (reader.Next(c.slice_cost, c.slice_records, slice)) {
      EXPECT_LE(slice.size(), c.slice_records);
      size_t cost = 0;
      for (size_t i = 0; i + 1 < slice.size(); ++i) cost += RecordCost(slice[i]);
      EXPECT_LT(cost, std::max<size_t>(c.slice_cost, 1));  // the last one may cross it
      got.insert(got.end(), slice.begin(), slice.end());
    }
    EXPECT_EQ(got, all);
  }
  // Nothing to read after an empty batch or null.
  for (const std::string text : {"[]", " null "}) {
    std::vector<records::FlattenedObservation> got(1);
    const DecodeOutcome o = CheckBatch(text, std::nullopt, 0, 0, got);
    EXPECT_EQ(o.kind, Kind::kOk);
    EXPECT_TRUE(got.empty());
    std::vector<records::FlattenedObservation> slice;
    EXPECT_FALSE(BatchReader(text, o.rest).Next(1, 1, slice));
  }
}

// What a batch may hold is bounded before any record's document is built: the records of a
// batch, and the nesting and values of one record. A foreign record is still told as foreign.
TEST(CheckBatch, Bounds) {
  const auto repeat = [](const std::string& item, size_t n) {
    std::string s = "[";
    for (size_t i = 0; i < n; ++i) s += (i == 0 ? "" : ",") + item;
    return s + "]";
  };
  const auto nested = [](int levels) {  // a record nesting `levels` deep in all
    return "[" + Rec("\"x\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']')) + "]";
  };
  const auto values = [](size_t n) {  // a record holding about n values
    std::string list = "[0";
    for (size_t i = 1; i < n; ++i) list += ",0";
    return "[" + Rec("\"x\":" + list + "]") + "]";
  };
  struct Case {
    const char* name;
    std::string text;
    std::optional<Identity> want;
    Kind kind;
  } cases[] = {
      {"records at the cap", repeat("{}", kMaxBatchRecords), std::nullopt, Kind::kOk},
      {"records past the cap", repeat("null", kMaxBatchRecords + 1), std::nullopt,
       Kind::kTooManyRecords},
      {"own records past the cap", repeat(Own(), kMaxBatchRecords + 1), kWant,
       Kind::kTooManyRecords},
      {"nesting at the bound", nested(kMaxRecordDepth), std::nullopt, Kind::kOk},
      {"nesting past the bound", nested(kMaxRecordDepth + 1), std::nullopt, Kind::kInvalid},
      {"values within the bound", values(kMaxRecordValues - 20), std::nullopt, Kind::kOk},
      {"values past the bound", values(kMaxRecordValues), std::nullopt, Kind::kInvalid},
      {"foreign and deep", nested(100000), kWant, Kind::kForeignConfigID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<records::FlattenedObservation> first;
    const DecodeOutcome o = CheckBatch(c.text, c.want, 1000, 1, first);
    EXPECT_EQ(o.kind, c.kind) << o.error;
    if (c.kind == Kind::kTooManyRecords) {
      EXPECT_EQ(o.examined, kMaxBatchRecords + 1);
    }
    if (c.kind == Kind::kInvalid) {
      EXPECT_NE(o.error.find("json: a record"), std::string::npos) << o.error;
    }
    EXPECT_LE(first.size(), 1u);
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
