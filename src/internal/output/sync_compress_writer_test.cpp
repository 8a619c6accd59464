/*
 * Checks the writer by decoding what it hands out: raw header bytes, round-tripped text, batch
 * shape, independence of handed-out bytes from later writes, and completeness under concurrent
 * use. Gunzip turns one member or several joined ones back into text, and Bytes reaches the
 * compressed string inside a batch. Fake clocks make the header time and the batch timestamp exact
 * where those are compared.
 */
#include "internal/output/sync_compress_writer.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/task/clock.h"

namespace mv::output {
namespace {

using namespace std::chrono_literals;

// Inflates every gzip member of `data` in turn; fails the test on a broken or truncated stream.
std::string Gunzip(const std::string& data) {
  std::string out;
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  char buf[65536];
  while (zs.avail_in > 0) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof(buf);
    int rc = inflate(&zs, Z_NO_FLUSH);
    // Appended before the code is looked at, because the call that returns Z_STREAM_END can also
    // deliver the member's last text.
    out.append(buf, sizeof(buf) - zs.avail_out);
    if (rc == Z_STREAM_END) {
      // inflateReset leaves next_in and avail_in alone, so decoding goes on at the first byte of
      // the next member.
      inflateReset(&zs);
      continue;
    }
    if (rc != Z_OK) {
      ADD_FAILURE() << "inflate: " << rc;
      break;
    }
  }
  EXPECT_EQ(zs.avail_in, 0u);
  inflateEnd(&zs);
  return out;
}

// The reference points into the batch, so it is valid only while the batch's observation lives.
const std::string& Bytes(const records::Observations& batch) {
  return *batch.Groups.at(0)->Observations.at(0)->BinaryValue;
}

// Each byte passes through unsigned char so that values from 0x80 up are not sign-extended. The
// time 1'700'000'123 is 0x6553F17B, stored as 7B F1 53 65; a negative F1 would set all the higher
// bits.
uint32_t LittleEndian32(const std::string& s, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(s[at])) |
         static_cast<uint32_t>(static_cast<unsigned char>(s[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(s[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(s[at + 3])) << 24;
}

TEST(SyncCompressBinaryWriterTest, MemberHeaders) {
  const base::SysTime start{std::chrono::seconds(1'700'000'123)};
  base::FakeClock clock(start);
  auto w = NewSyncCompressBinaryWriter(64, nullptr, {WithWriterClock(clock)});
  ASSERT_TRUE(w->Write("a"));
  auto first = w->GetDataAsObservationsAndReset();
  ASSERT_TRUE(first);
  ASSERT_TRUE(w->Write("b"));
  auto later = w->GetDataAsObservationsAndReset();
  ASSERT_TRUE(later);

  // Gzip's fixed header takes 10 bytes: magic and method at 0 to 2, flags at 3, time at 4 to 7,
  // operating system at 9. The name follows at 10 and fills 10 bytes, nine letters and the closing
  // NUL, hence a size above 20.
  const std::string& f = Bytes(*first);
  ASSERT_GT(f.size(), 20u);
  EXPECT_EQ(f.substr(0, 3), std::string("\x1f\x8b\x08", 3));
  EXPECT_EQ(f[3], 0x08) << "only the file name flag";
  EXPECT_EQ(LittleEndian32(f, 4), 1'700'000'123u);
  EXPECT_EQ(static_cast<unsigned char>(f[9]), 255);
  EXPECT_EQ(f.substr(10, 10), std::string("morvantis\0", 10));

  const std::string& l = Bytes(*later);
  EXPECT_EQ(l.substr(0, 3), std::string("\x1f\x8b\x08", 3));
  EXPECT_EQ(l[3], 0) << "no flags";
  EXPECT_EQ(LittleEndian32(l, 4), 0u);
  EXPECT_EQ(static_cast<unsigned char>(l[9]), 255);

  EXPECT_EQ(Gunzip(f), "a\n");
  EXPECT_EQ(Gunzip(l), "b\n");
}

TEST(SyncCompressBinaryWriterTest, WritesAndCuts) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"nothing written: an empty member", {}, ""},
      {"an empty line stores one newline", {""}, "\n"},
      {"lines end in newlines", {"abc", "de", ""}, "abc\nde\n\n"},
      {"beyond the initial size",
       {std::string(100'000, 'x'), "tail"},
       std::string(100'000, 'x') + "\ntail\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::FakeClock clock(base::SysTime{std::chrono::seconds(42)});
    auto attr = std::make_shared<const records::ObservationAttributes>();
    auto w = NewSyncCompressBinaryWriter(16, attr, {WithWriterClock(clock)});
    size_t len = 0;
    for (const std::string& line : c.lines) {
      auto n = w->Write(line);
      ASSERT_TRUE(n);
      EXPECT_EQ(*n, line.size() + 1);
      len += *n;
    }
    // Len counts text, not compressed bytes: "abc", "de" and "" give 4 + 3 + 1 = 8.
    EXPECT_EQ(w->Len(), len);
    // Moving the clock between the writes and the cut shows that the stamp is taken at the cut: 42
    // s plus 5 ns is 42'000'000'005.
    clock.Advance(5ns);
    auto batch = w->GetDataAsObservationsAndReset();
    ASSERT_TRUE(batch);
    EXPECT_EQ(w->Len(), 0u);
    ASSERT_EQ(batch->Groups.size(), 1u);
    EXPECT_EQ(batch->Groups[0]->Attributes, attr) << "the attributes are shared, not copied";
    ASSERT_EQ(batch->Groups[0]->Observations.size(), 1u);
    const records::Observation& obs = *batch->Groups[0]->Observations[0];
    EXPECT_EQ(obs.Timestamp, 42'000'000'005);
    EXPECT_FALSE(obs.StringValue || obs.FloatValue || obs.IntValue);
    EXPECT_EQ(obs.Interval, 0);
    EXPECT_TRUE(obs.Tags.empty());
    ASSERT_NE(obs.BinaryValue, nullptr);
    EXPECT_EQ(Gunzip(*obs.BinaryValue), c.want);
  }
}

TEST(SyncCompressBinaryWriterTest, HandedOutBytesStayIntact) {
  auto w = NewSyncCompressBinaryWriter(1024, nullptr);
  ASSERT_TRUE(w->Write("kept"));
  auto batch = w->GetDataAsObservationsAndReset();
  ASSERT_TRUE(batch);
  // A deep copy to compare with later; if the batch shared the writer's buffer, the writes below
  // would change its bytes.
  const std::string copy = Bytes(*batch);
  // Far past the reserved size, so the writer's storage grows and moves.
  for (int i = 0; i < 20000; ++i) ASSERT_TRUE(w->Write("line " + std::to_string(i * 7919)));
  EXPECT_EQ(Bytes(*batch), copy);
  EXPECT_EQ(Gunzip(copy), "kept\n");

  // This drops a member that is already partly compressed. The next one must decode by itself,
  // with no reference back to the discarded lines.
  w->Reset();
  EXPECT_EQ(w->Len(), 0u);
  ASSERT_TRUE(w->Write("after reset"));
  auto next = w->GetDataAsObservationsAndReset();
  ASSERT_TRUE(next);
  EXPECT_EQ(Gunzip(Bytes(*next)), "after reset\n") << "a reset drops what was written";
}

TEST(SyncCompressBinaryWriterTest, ConcurrentWritersAndCutsLoseNothing) {
  constexpr int kThreads = 8;
  constexpr int kLines = 10000;
  auto w = NewSyncCompressBinaryWriter(4096, nullptr);
  // Needs no lock: only the cutter appends while it runs, and the main thread touches it after the
  // join.
  std::string members;
  std::atomic<bool> done{false};
  std::thread cutter([&] {
    while (!done.load()) {
      auto batch = w->GetDataAsObservationsAndReset();
      ASSERT_TRUE(batch);
      members += Bytes(*batch);
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&w, t] {
      for (int i = 0; i < kLines; ++i) {
        ASSERT_TRUE(w->Write("writer " + std::to_string(t) + " line " + std::to_string(i)));
      }
    });
  }
  for (auto& th : writers) th.join();
  done.store(true);
  cutter.join();
  // Picks up the lines written after the cutter's last round.
  auto last = w->GetDataAsObservationsAndReset();
  ASSERT_TRUE(last);
  members += Bytes(*last);

  const std::string text = Gunzip(members);
  std::map<std::string, int> seen;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    ASSERT_NE(nl, std::string::npos) << "a line without its newline";
    ++seen[text.substr(pos, nl - pos)];
    pos = nl + 1;
  }
  // 8 threads times 10000 lines makes 80000 distinct texts. A lost line would lower this count,
  // and a duplicated one would show as a count above 1 in the last loop.
  ASSERT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; i += 997) {
      EXPECT_EQ(seen["writer " + std::to_string(t) + " line " + std::to_string(i)], 1);
    }
  }
  for (const auto& [line, n] : seen) ASSERT_EQ(n, 1) << line;
}

}  // namespace
}  // namespace mv::output
