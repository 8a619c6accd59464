/*
 * Pins down how the core records are compared and written: which fields count towards UniqueCode,
 * what String may show, and the exact JSON of each record tried. The JSON tests compare whole
 * texts, so a renamed key, another order or a field newly written or left out fails them. Most
 * records are then read back and compared with the original.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "backend/core/records.h"

namespace mv::core {
namespace {

using namespace std::chrono_literals;
using records::Conf;

// Each case changes a copy of one record and compares codes. For the Influx record, TokenID and
// ErrorMessage must not count, while Token must.
TEST(FingerprintTest, ChangesExactlyWithTheSettingsInUse) {
  InfluxResourcePayload base{"h", "org", "bn", "bid", "tok", "tid", ""};
  auto other_id = base;
  other_id.TokenID = "tid2";
  other_id.ErrorMessage = "boom";
  auto other_token = base;
  other_token.Token = "tok2";
  EXPECT_EQ(base.UniqueCode(), other_id.UniqueCode());
  EXPECT_FALSE(base.UniqueCode() == other_token.UniqueCode());
  // Field boundaries matter: the same letters in other fields differ.
  ElasticResourcePayload e1{"a", "b", "c", ""}, e2{"a", "b", "c", "err"}, e3{"a", "bc", "", ""};
  EXPECT_EQ(e1.UniqueCode(), e2.UniqueCode());
  // Joined without boundaries, the fields of both records read "abc", so a code made by plain
  // joining would wrongly be equal here.
  EXPECT_FALSE(e1.UniqueCode() == e3.UniqueCode());
  // For this record Window is not part of the code, but the secret is.
  ArchiveStoreResourcePayload s1;
  s1.AccessKeySecret = "s";
  auto s2 = s1;
  s2.Window = "10m";
  auto s3 = s1;
  s3.AccessKeySecret = "t";
  EXPECT_EQ(s1.UniqueCode(), s2.UniqueCode());
  EXPECT_FALSE(s1.UniqueCode() == s3.UniqueCode());
  AgentLogIngestResourcePayload a1{true, "1", "", 60s, 100, ""};
  auto a2 = a1;
  a2.ErrorMessage = "x";
  // Here Window does count, unlike in the archive record above, so the two cases can't share one
  // rule.
  auto a3 = a1;
  a3.Window = 90s;
  EXPECT_EQ(a1.UniqueCode(), a2.UniqueCode());
  EXPECT_FALSE(a1.UniqueCode() == a3.UniqueCode());
}

// The marked values share the prefix "SECRET", so one search finds a leak of any of them. The user
// name of the archive record is held back too, and the printed form of a UniqueCode is checked as
// well.
TEST(FingerprintTest, TextFormsNeverShowCredentials) {
  InfluxResourcePayload i{"h", "org", "bn", "bid", "SECRET1", "tid", ""};
  ElasticResourcePayload e{"cloud", "idx", "SECRET2", ""};
  ArchiveStoreResourcePayload s;
  s.AccessKeyID = "SECRET3";
  s.AccessKeySecret = "SECRET4";
  s.User = "SECRET5";
  for (const std::string& text : {i.String(), e.String(), s.String(), i.UniqueCode().String()}) {
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  }
  // Guards the other side: an empty String() would pass the loop, but the bucket name has to stay
  // visible.
  EXPECT_NE(i.String().find("bn"), std::string::npos);
}

// Every key is written, in this order, even when empty, and read back under the same name.
TEST(JsonTest, StringRecordsKeepTheirKeysBothWays) {
  // Each field gets its own short value, so two swapped keys would show in the text; equal values
  // would hide that.
  Conf c{"i", "o", "t", "c", "d", "cr", "ca", "u", "ua", "r"};
  EXPECT_EQ(ToJSON(c),
            R"({"id":"i","orgID":"o","tag":"t","content":"c","description":"d","creator":"cr",)"
            R"("created":"ca","updater":"u","updated":"ua","retrieved":"r"})");
  OrgResource o{"o", "c", "r", "t", "p", "s", "ca", "ua"};
  EXPECT_EQ(ToJSON(o),
            R"({"orgID":"o","cloud":"c","region":"r","type":"t","payload":"p","state":"s",)"
            R"("created":"ca","updated":"ua"})");
  EXPECT_EQ(ToJSON(OrgSetting{"o", "t", "", "u"}),
            R"({"orgID":"o","type":"t","payload":"","updated":"u"})");
  EXPECT_EQ(ToJSON(ElasticResourcePayload{"c", "i", "t", "e"}),
            R"({"cloud_id":"c","index":"i","token":"t","error_message":"e"})");
  InfluxResourcePayload in{"h", "o", "bn", "bi", "t", "ti", "e"};
  EXPECT_EQ(ToJSON(in),
            R"({"host":"h","influx_org_id":"o","bucket_name":"bn","bucket_id":"bi","token":"t",)"
            R"("token_id":"ti","error_message":"e"})");
  Template t{"n", "ty", "img", "v", "ver", "l", "d"};
  EXPECT_EQ(ToJSON(t), R"({"name":"n","type":"ty","image_url":"img","value":"v","version":"ver",)"
                       R"("labels":"l","deploy":"d"})");
  ArchiveStoreResourcePayload a{"1", "w", "s",  "gz", "pf", "yf", "r",
                                "b", "u", "up", "k",  "x",  "e"};
  EXPECT_EQ(ToJSON(a),
            R"({"version":"1","window":"w","size_byte":"s","compression":"gz","path_flag":"pf",)"
            R"("payload_flag":"yf","region":"r","bucket":"b","user":"u","user_policy":"up",)"
            R"("access_key_id":"k","access_key_secret":"x","error_message":"e"})");

  // Reading goes into fresh records, so a key that is written but not read leaves its field at the
  // default and the comparison fails.
  Conf cb;
  ASSERT_TRUE(FromJSON(ToJSON(c), cb));
  EXPECT_EQ(cb, c);
  OrgResource ob;
  ASSERT_TRUE(FromJSON(ToJSON(o), ob));
  EXPECT_EQ(ob, o);
  Template tb;
  ASSERT_TRUE(FromJSON(ToJSON(t), tb));
  EXPECT_EQ(tb, t);
  InfluxResourcePayload inb;
  ASSERT_TRUE(FromJSON(ToJSON(in), inb));
  EXPECT_EQ(inb, in);
  ArchiveStoreResourcePayload ab;
  ASSERT_TRUE(FromJSON(ToJSON(a), ab));
  EXPECT_EQ(ab, a);
  // A number where a text is expected is an error, not converted to "1".
  EXPECT_FALSE(FromJSON(R"({"id":1})", cb));
}

TEST(JsonTest, PayloadsAndRequests) {
  // The duration is written as a count of nanoseconds, 30 s being 30000000000. The empty error
  // message is left out, unlike in the string records above, and the record read back must still
  // be equal.
  AgentLogIngestResourcePayload a{true, "2", "h1,h2", 30s, 1024, ""};
  EXPECT_EQ(ToJSON(a),
            R"({"enabled":true,"version":"2","allow_hosts":"h1,h2","window":30000000000,)"
            R"("size_byte":1024})");
  AgentLogIngestResourcePayload back;
  ASSERT_TRUE(FromJSON(ToJSON(a), back));
  EXPECT_EQ(back, a);

  ArchiveStoreResourcePayload s;
  // Keys may be missing when reading. The size is a text in this record, while the agent record
  // writes it as a number.
  ASSERT_TRUE(FromJSON(R"({"bucket":"b","access_key_id":"k","size_byte":"100"})", s));
  EXPECT_EQ(s.BucketName, "b");
  EXPECT_EQ(s.SizeByte, "100");

  // The length 9 is given because the content holds a zero byte, where a plain C string would end.
  // The content travels as base64, so the zero and the 0xff byte survive; nine bytes make twelve
  // characters with no padding.
  LogIngestRequest r{"h", "t", std::string("line 1\n\0\xff", 9)};
  EXPECT_EQ(ToJSON(r), R"({"host":"h","tag":"t","content":"bGluZSAxCgD/"})");
  LogIngestRequest rb;
  ASSERT_TRUE(FromJSON(ToJSON(r), rb));
  EXPECT_EQ(rb, r);
  // Three characters are no full base64 group of four, so the read must fail.
  EXPECT_FALSE(FromJSON(R"({"content":"abc"})", rb));

  // A set is written as an object whose keys are the words, each with the value true. The words
  // come out sorted, "error" before "fail" despite the order given, and the empty positive set
  // gets no key.
  SentimentWords w{{"fail", "error"}, {}};
  EXPECT_EQ(ToJSON(w), R"({"negative_words":{"error":true,"fail":true}})");
  SentimentWords wb;
  ASSERT_TRUE(FromJSON(R"({"negative_words":{"error":true},"positive_words":{"ok":true}})", wb));
  EXPECT_EQ(wb.NegativeWords, std::set<std::string>{"error"});
  EXPECT_EQ(wb.PositiveWords, std::set<std::string>{"ok"});

  // The last member is 0 and does not appear in the text, yet the record read back has to compare
  // equal.
  PatternHistory ph{"p", {{1, 2}, {3, 4.5}}, 0};
  EXPECT_EQ(ToJSON(ph),
            R"({"item":"p","data":[{"timestamp":1,"count":2},{"timestamp":3,"count":4.5}]})");
  PatternHistory phb;
  ASSERT_TRUE(FromJSON(ToJSON(ph), phb));
  EXPECT_EQ(phb, ph);
  EXPECT_EQ(ToJSON(PatternSum{"p", 3, -0.25}), R"({"item":"p","count":3,"sentiment":-0.25})");
  // The empty texts and the zero are left out, and the keys here start with capitals, unlike those
  // of the other records.
  DataPoint dp{"m", 5, "", "", "", "", 0, {{"k", "v"}}};
  EXPECT_EQ(ToJSON(dp), R"({"Name":"m","Nanosec":5,"Attributes":{"k":"v"}})");
}

}  // namespace
}  // namespace mv::core
