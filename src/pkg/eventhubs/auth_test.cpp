/*
 * Checks credential parsing, token signing, the codecs, time formats and checkpoint files against
 * fixed texts and round trips. Tables of cases drive the parsers, with accepted and refused inputs
 * side by side. The token test builds its expected signature from the same codecs, so it leans on
 * the known HMAC vector checked in the codec test. The checkpoint test works on real files in a
 * fresh temporary directory, and its later steps count on the files written by the earlier ones.
 */
#include "pkg/eventhubs/auth.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <limits>

#include "pkg/eventhubs/checkpoint.h"

namespace mv::eventhubs {
namespace {

using namespace std::chrono;

TEST(ConnectionStringTest, Table) {
  struct Case {
    std::string text;
    std::string error;  // empty: parses
    std::string host = "", ns = "", key_name = "", key = "", hub = "";
  };
  // The second row covers the lenient side: spaces around names and values, mixed letter case, a
  // trailing ";" and a value split at its first "=" only, so "sharedAccessKey=v=" yields "v=". The
  // last row also lacks SharedAccessKey, yet must report the part without "=", so that check comes
  // before the one for missing keys.
  const std::vector<Case> cases = {
      {"Endpoint=sb://ns1.servicebus.windows.net/;SharedAccessKeyName=Root;"
       "SharedAccessKey=abc+/d==;EntityPath=hub1",
       "", "ns1.servicebus.windows.net", "ns1", "Root", "abc+/d==", "hub1"},
      {" endpoint = sb://a.b.c ; SHAREDACCESSKEYNAME=k ;sharedAccessKey=v=;entitypath=h;", "",
       "a.b.c", "a", "k", "v=", "h"},
      {"Endpoint=sb://ns/;SharedAccessKeyName=k;SharedAccessKey=v", "no EntityPath"},
      {"Endpoint=;SharedAccessKeyName=k;SharedAccessKey=v;EntityPath=h", "no Endpoint"},
      {"Endpoint=sb://ns/;SharedAccessKey=v;EntityPath=h", "no SharedAccessKeyName"},
      {"Endpoint=sb://ns/;SharedAccessKeyName=k;EntityPath=h", "no SharedAccessKey"},
      {"Endpoint=sb://ns/;SharedAccessKeyName=k;topsecret;EntityPath=h", "without \"=\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto cs = ParseConnectionString(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(cs.has_value());
      EXPECT_NE(cs.error().message().find(c.error), std::string::npos) << cs.error().message();
      // A part without "=" may be a stray piece of a key, so the error must not quote it.
      EXPECT_EQ(cs.error().message().find("topsecret"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(cs.has_value()) << cs.error().message();
    EXPECT_EQ(cs->Host(), c.host);
    EXPECT_EQ(cs->Namespace(), c.ns);
    EXPECT_EQ(cs->KeyName, c.key_name);
    EXPECT_EQ(cs->Key, c.key);
    EXPECT_EQ(cs->EntityPath, c.hub);
  }
}

TEST(TokenProviderTest, SignsTheEscapedAudienceAndExpiry) {
  auto p = TokenProvider::New("Root Key", "secret");
  ASSERT_TRUE(p.has_value());
  const TimePoint expiry(seconds(1700000000));
  const std::string token = p->Token("sb://ns.host/hub", expiry);
  const std::string sr = "sb%3A%2F%2Fns.host%2Fhub";
  // The signed text is the escaped audience, a newline and the expiry in seconds. Base64 can
  // contain "+", "/" and "=", which have meanings of their own in a query string, so the signature
  // is escaped once more.
  const std::string sig = QueryEscape(Base64Encode(HmacSha256("secret", sr + "\n1700000000")));
  EXPECT_EQ(token,
            "SharedAccessSignature sr=" + sr + "&sig=" + sig + "&se=1700000000&skn=Root%20Key");
  EXPECT_EQ(token.find("secret"), std::string::npos);
  EXPECT_FALSE(TokenProvider::New("", "k").has_value());
  EXPECT_FALSE(TokenProvider::New("n", "").has_value());
}

TEST(CodecTest, Base64AndHmac) {
  // RFC 4231 test case 2.
  EXPECT_EQ(Base64Encode(HmacSha256("Jefe", "what do ya want for nothing?")),
            "W9zBRr9gdU5qBCQmCJV1x1oAPwidJzmDnexYuWTsOEM=");
  // Lengths 0 to 3 cover each padding: "a" gives "YQ==", "ab" gives "YWI=" and "abc" gives "YWJj".
  // The last text passes its length because a plain literal would end at the leading zero byte.
  for (const std::string& s :
       std::vector<std::string>{"", "a", "ab", "abc", std::string("\0\xff\x10", 3)}) {
    auto back = Base64Decode(Base64Encode(s));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, s);
  }
  // In turn: missing padding, a character outside the alphabet, and a single symbol whose 6 bits
  // cannot fill a byte.
  for (std::string bad : {"abc", "ab$=", "a==="}) {
    EXPECT_FALSE(Base64Decode(bad).has_value()) << bad;
  }
}

TEST(TimeTest, FormatAndParse) {
  struct Case {
    TimePoint t;
    std::string text;
  };
  // The time one microsecond before the epoch needs rounding down to the second: it is second -1
  // plus 999999 microseconds, not second 0 with a negative fraction.
  const std::vector<Case> cases = {
      {kZeroTime, "0001-01-01T00:00:00Z"},
      {TimePoint(sys_days(year(2024) / 5 / 1)) + hours(12) + milliseconds(120),
       "2024-05-01T12:00:00.12Z"},
      {TimePoint(microseconds(-1)), "1969-12-31T23:59:59.999999Z"},
      {TimePoint(seconds(0)), "1970-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatTime(c.t), c.text);
    auto back = ParseTime(c.text);
    ASSERT_TRUE(back.has_value()) << c.text;
    EXPECT_EQ(*back, c.t) << c.text;
  }
  // The offset is subtracted to reach UTC: 14:00:00.5 at +02:00 is 12:00:00.5.
  EXPECT_EQ(ParseTime("2024-05-01T14:00:00.5+02:00").value(),
            TimePoint(sys_days(year(2024) / 5 / 1)) + hours(12) + milliseconds(500));
  // Refused are an empty text, a date alone, a time without a zone, month 13 and a decimal point
  // with no digits after it.
  for (std::string bad :
       {"", "2024-05-01", "2024-05-01T12:00:00", "2024-13-01T00:00:00Z", "2024-05-01T12:00:00.Z"}) {
    EXPECT_FALSE(ParseTime(bad).has_value()) << bad;
  }
  EXPECT_EQ(UnixMillis(kZeroTime), -62135596800000);
  // AMQP timestamps come from the peer: outside what the clock's nanosecond time point holds
  // (1677-09-21T00:12:43.145224192Z to 2262-04-11T23:47:16.854775807Z) they give no time.
  struct Edge {
    int64_t ms;
    const char* text;  // null: no time
  };
  // The limit is the largest int64 count of nanoseconds, 9223372036854775807. So 9223372036854 ms
  // still fits once multiplied by 1000000, and one more millisecond does not; the negative side
  // mirrors this.
  const Edge edges[] = {
      {0, "1970-01-01T00:00:00Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {9223372036854, "2262-04-11T23:47:16.854Z"},
      {9223372036855, nullptr},
      {-9223372036854, "1677-09-21T00:12:43.146Z"},
      {-9223372036855, nullptr},
      {std::numeric_limits<int64_t>::max(), nullptr},
      {std::numeric_limits<int64_t>::min(), nullptr},
      {UnixMillis(kZeroTime), nullptr},
  };
  for (const Edge& e : edges) {
    SCOPED_TRACE(e.ms);
    const auto t = FromUnixMillis(e.ms);
    if (e.text == nullptr) {
      // The streamed text is evaluated only when the expectation fails, so t holds a value
      // whenever it is dereferenced here.
      EXPECT_FALSE(t.has_value()) << FormatTime(*t);
      continue;
    }
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(FormatTime(*t), e.text);
    EXPECT_EQ(UnixMillis(*t), e.ms);
  }
  const std::string id = NewUUID();
  EXPECT_EQ(id.size(), 36u);
  EXPECT_NE(id, NewUUID());
}

TEST(CheckpointTest, FilesPerPartitionReplacedWhole) {
  // The random name keeps parallel runs apart, and the missing "nested/dir" makes New create the
  // parents too.
  const auto dir =
      std::filesystem::temp_directory_path() / ("mv-cp-" + NewUUID()) / "nested" / "dir";
  auto p = FilePersister::New(dir.string(), "ns", "hub");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ((*p)->PathOf("$Default", "3"), (dir / "ns_hub_Default_3").string());
  EXPECT_EQ((*p)->Read("$Default", "3"), Checkpoint{}) << "no file: the empty position";

  Checkpoint cp{"12345", 42, TimePoint(sys_days(year(2024) / 1 / 2)) + milliseconds(5)};
  ASSERT_TRUE((*p)->Write("$Default", "3", cp).has_value());
  EXPECT_EQ((*p)->Read("$Default", "3"), cp);
  // Reads the raw text rather than going through Read, which pins the key order and spelling on
  // disk.
  std::ifstream in(dir / "ns_hub_Default_3");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text,
            R"({"offset":"12345","sequenceNumber":42,"enqueueTime":"2024-01-02T00:00:00.005Z"})");
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++files;
  EXPECT_EQ(files, 1u) << "no temporary file is left behind";

  // Positions are the agent's state: readable by its user alone, whatever the umask, and also
  // when an older version left its temporary file behind with a wider mode.
  const mode_t old_mask = ::umask(0);
  // The unnamed stream is closed at the end of the statement, so the leftover file exists before
  // Write opens it.
  std::ofstream(dir / "ns_hub_Default_5.tmp") << "x";
  std::filesystem::permissions(dir / "ns_hub_Default_5.tmp", std::filesystem::perms(0644));
  // Kept in a variable so that the umask is restored before an assertion can leave the test.
  const bool wrote = (*p)->Write("$Default", "5", cp).has_value();
  ::umask(old_mask);
  ASSERT_TRUE(wrote);
  for (const char* name : {"ns_hub_Default_3", "ns_hub_Default_5"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }

  std::ofstream(dir / "ns_hub_Default_4") << "{\"offset\":";
  EXPECT_EQ((*p)->Read("$Default", "4"), Checkpoint{}) << "unreadable: the empty position";
  // Two steps up from "dir" is the randomly named directory, so the whole tree goes.
  std::filesystem::remove_all(dir.parent_path().parent_path());
}

}  // namespace
}  // namespace mv::eventhubs
