/*
 * Checks that records depend only on the bytes a container wrote, not on how frames or socket
 * reads divide them. `Header` and `Frame` build an engine body by hand, and `ReadAll` drives a
 * `StreamReader` over it in chunks of a chosen size, gathering records, piece count and error text
 * in an `Outcome`. The remaining tests call the reader or the scanner directly where the state
 * between calls matters.
 */
#include "internal/input/docker/stream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/bufioext/regex_split.h"

namespace mv::input::docker {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Bytes 1 to 3 stay zero. The length is independent of any payload, so a test can announce more
// than it sends or go over the limit.
std::string Header(uint8_t stream, uint32_t len) {
  std::string h(8, '\0');
  h[0] = static_cast<char>(stream);
  h[4] = static_cast<char>(len >> 24);
  h[5] = static_cast<char>(len >> 16);
  h[6] = static_cast<char>(len >> 8);
  h[7] = static_cast<char>(len);
  return h;
}

std::string Frame(uint8_t stream, std::string_view payload) {
  return Header(stream, static_cast<uint32_t>(payload.size())) + std::string(payload);
}

struct Outcome {
  // Copies, because the views given to the emitter are valid only during the call.
  std::vector<std::string> records;
  int pieces = 0;
  std::string err;  // empty: the stream ended cleanly
};

// Runs `body` through a reader, cut into pieces of `chunk` bytes as a socket might deliver it.
Outcome ReadAll(std::string_view body, size_t chunk, bool tty = false,
                bufioext::SplitFunc split = PlainLines) {
  Outcome out;
  StreamReader reader(std::move(split), [&](std::string_view rec, bool piece) {
    out.records.emplace_back(rec);
    out.pieces += piece ? 1 : 0;
    return base::Ok();
  });
  reader.Begin(tty);
  base::Status st;
  // Stops at the first failed `Feed` and passes that status to `End`, as the reader's contract
  // asks.
  for (size_t i = 0; i < body.size() && st; i += chunk) st = reader.Feed(body.substr(i, chunk));
  st = reader.End(std::move(st));
  if (!st) out.err = st.error().message();
  return out;
}

TEST(StreamReaderTest, FramesToRecords) {
  const std::string big(65536, 'x');
  struct Case {
    std::string name;
    std::string body;
    std::vector<std::string> records;
    int pieces;
    std::string err;  // substring; empty: clean end
  };
  // In "65536 bytes and a line feed" the full piece is followed by two line feeds: the first only
  // ends the long record, the second is an empty record. In "a cut payload" 4 of the 10 announced
  // bytes arrive, so 6 are missing, yet the unfinished "cd" is still expected as a record.
  const std::vector<Case> cases = {
      {"two streams", Frame(1, "a\nb\n") + Frame(2, "c\n"), {"a", "b", "c"}, 0, ""},
      {"a line across frames",
       Frame(1, "hel") + Frame(2, "lo\nwor") + Frame(1, "ld\n"),
       {"hello", "world"},
       0,
       ""},
      {"crlf", Frame(1, "x\r\ny\r\n\r\n"), {"x", "y", ""}, 0, ""},
      {"no last line feed", Frame(1, "a\nlast"), {"a", "last"}, 0, ""},
      {"empty frames", Frame(1, "") + Frame(1, "a\n") + Frame(2, ""), {"a"}, 0, ""},
      {"empty stream", "", {}, 0, ""},
      {"65537 bytes", Frame(1, big) + Frame(1, "x\nnext\n"), {big, "x", "next"}, 1, ""},
      {"65536 bytes and a line feed",
       Frame(1, big) + Frame(1, "\n\nnext\n"),
       {big, "", "next"},
       1,
       ""},
      {"two pieces and a tail",
       Frame(1, big) + Frame(1, big) + Frame(1, "yz\n"),
       {big, big, "yz"},
       2,
       ""},
      {"stream byte 3", Frame(1, "a\n") + Frame(3, "b\n"), {"a"}, 0, "stream byte 3"},
      {"stream byte 0", Frame(0, "a\n"), {}, 0, "stream byte 0"},
      {"length 65537", Frame(1, "a\n") + Header(1, 65537) + "zz", {"a"}, 0, "payload length 65537"},
      {"a cut header",
       Frame(1, "a\nb") + Header(1, 5).substr(0, 5),
       {"a", "b"},
       0,
       "frame header cut short after 5 of 8 bytes"},
      {"a cut payload",
       Frame(1, "a\n") + Header(2, 10) + "b\ncd",
       {"a", "b", "cd"},
       0,
       "6 of 10 bytes missing"},
  };
  // PlainLines takes the scanner's own line path; wrapped, it goes through the split function.
  const bufioext::SplitFunc wrapped = [](std::string_view d, bool eof) {
    return PlainLines(d, eof);
  };
  for (const Case& c : cases) {
    // Sizes 1 and 3 split the headers, 8 equals the header size, and 1 << 20 is larger than every
    // body here, so the whole body arrives in one call.
    for (size_t chunk : {size_t{1}, size_t{3}, size_t{8}, size_t{4096}, size_t{1} << 20}) {
      for (int generic = 0; generic < 2; ++generic) {
        SCOPED_TRACE(c.name + " in pieces of " + std::to_string(chunk) +
                     (generic ? " through the split function" : ""));
        Outcome got =
            ReadAll(c.body, chunk, false, generic ? wrapped : bufioext::SplitFunc(PlainLines));
        // Fatal on a mismatch, since the loop below indexes both vectors by the same position.
        ASSERT_EQ(got.records.size(), c.records.size());
        for (size_t i = 0; i < c.records.size(); ++i) {
          ASSERT_EQ(got.records[i], c.records[i]) << "record " << i;
        }
        EXPECT_EQ(got.pieces, c.pieces);
        if (c.err.empty()) {
          EXPECT_EQ(got.err, "");
        } else {
          EXPECT_THAT(got.err, HasSubstr(c.err));
        }
      }
    }
  }
}

// Read as frames, this body would fail: bytes 4 to 7 are "ab\nc", a length far over 65536. The
// explicit count of 4 keeps the zero bytes, at which a plain literal would end.
TEST(StreamReaderTest, TerminalOutputIsReadAsPlainBytes) {
  // What looks like a header is text here.
  const std::string body = std::string("\x01\0\0\0", 4) + "ab\ncd\n";
  for (size_t chunk : {size_t{1}, size_t{4096}}) {
    Outcome got = ReadAll(body, chunk, /*tty=*/true);
    EXPECT_THAT(got.records, ElementsAreArray({std::string("\x01\0\0\0ab", 6), std::string("cd")}));
    EXPECT_EQ(got.err, "");
  }
}

TEST(StreamReaderTest, PatternRecordsDoNotDependOnFraming) {
  const std::string pattern = R"(\d{4}-\d\d-\d\d )";
  const std::string text =
      "2024-01-02 start\n  at frame one\n  at frame two\n2024-01-02 next\n2024-01-03 last\n";
  // What the stock scanner makes of the plain bytes is what the frames must give.
  auto split = bufioext::SplitLinesByRegexFunc(pattern);
  ASSERT_TRUE(split.has_value());
  std::vector<std::string> want;
  bufioext::Scanner ref(bufioext::StringReader(text));
  ref.Split(*split);
  while (ref.Scan()) want.push_back(ref.Text());
  // Guards the reference itself: the two indented lines belong to the first record, so five lines
  // make three records.
  ASSERT_EQ(want.size(), 3u);

  std::string body;
  // Five bytes per frame means the 11-byte date prefix never fits into one frame. As the step is
  // odd, `i % 2` alternates and the frames switch between stdout and stderr.
  for (size_t i = 0; i < text.size(); i += 5) body += Frame(1 + i % 2, text.substr(i, 5));
  for (size_t chunk : {size_t{1}, size_t{7}, size_t{4096}}) {
    Outcome got = ReadAll(body, chunk, false, *split);
    EXPECT_EQ(got.records, want) << chunk;
    EXPECT_EQ(got.err, "");
  }
}

// The emitter refuses "b", so "c" and "d" from the same frame are not handed out.
TEST(StreamReaderTest, EmitterErrorEndsTheStream) {
  int seen = 0;
  StreamReader reader(PlainLines, [&](std::string_view, bool) -> base::Status {
    if (++seen == 2) return base::Fail(base::Error("stopped", std::string(kKindStopped)));
    return base::Ok();
  });
  reader.Begin(false);
  base::Status st = reader.Feed(Frame(1, "a\nb\nc\nd\n"));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(kKindStopped));
  // The stored error answers this call and the `End` below, although the frame is valid and the
  // read status is fine; `seen` staying at 2 shows that the emitter was not called again.
  EXPECT_FALSE(reader.Feed(Frame(1, "e\n")).has_value());
  EXPECT_TRUE(reader.End(base::Ok()).error().Is(kKindStopped));
  EXPECT_EQ(seen, 2);

  // The next stream starts afresh.
  reader.Begin(false);
  // Moves the counter past 2 so that the emitter accepts records again; "f" then makes it 11.
  seen = 10;
  EXPECT_TRUE(reader.Feed(Frame(1, "f\n")).has_value());
  EXPECT_TRUE(reader.End(base::Ok()).has_value());
  EXPECT_EQ(seen, 11);
}

TEST(RecordScannerTest, SplitWithoutPiecesEndsWithTooLong) {
  RecordScanner s(bufioext::ScanLines, 16);
  std::vector<std::string> got;
  auto emit = [&](std::string_view r, bool) {
    got.emplace_back(r);
    return base::Ok();
  };
  ASSERT_TRUE(s.Feed("short\n0123456789", emit).has_value());
  // Ten bytes are already held and the limit is 16, so six of these eight are taken. The full
  // buffer has no line feed, and `ScanLines` without the pieces flag makes that an error.
  base::Status st = s.Feed("abcdefgh", emit);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(bufioext::kKindTooLong));
  EXPECT_EQ(got, std::vector<std::string>{"short"});
}

}  // namespace
}  // namespace mv::input::docker
