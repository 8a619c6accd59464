#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/ilog/log_buffer.h"
#include "internal/ilog/message.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace mv::ilog {
namespace {

LogPtr L(std::string raw) {
  auto log = std::make_shared<Log>();
  log->RawData = MakeBytes(std::move(raw));
  return log;
}

std::vector<std::string> Raws(const std::vector<ConstLogPtr>& logs) {
  std::vector<std::string> out;
  for (const auto& l : logs) out.emplace_back(l->Raw());
  return out;
}

TEST(MessageTest, SizePrefersBytesOverCustomSize) {
  struct Case {
    std::string data;
    int64_t custom;
    double want;
  } cases[] = {{"0123456789", 500, 10}, {"", 500, 500}, {"", 0, 0}, {"abc", 0, 3}};
  for (const auto& c : cases) {
    Message m;
    m.Data = MakeBytes(c.data);
    m.CustomSize = c.custom;
    EXPECT_EQ(m.Size(), c.want) << c.data << "/" << c.custom;
  }
}

TEST(BytesTest, CopiesShareOneBlockThatOutlivesTheFirstHolder) {
  EXPECT_FALSE(MakeBytes(""));  // empty bytes are no bytes: no block is made
  EXPECT_FALSE(Bytes::Of({"", ""}));
  Bytes line = MakeLine("GET /a 200");
  EXPECT_EQ(View(line), "GET /a 200\n");
  EXPECT_EQ(View(Bytes::Of({"ab", "", "cd"})), "abcd");
  Bytes copy = line;
  EXPECT_EQ(copy.get(), line.get());
  Bytes moved = std::move(line);
  EXPECT_FALSE(line);  // NOLINT: moved-from is null
  EXPECT_EQ(moved.get(), copy.get());
  moved = copy;  // self-shared assignment keeps the block
  moved.reset();
  copy = copy;                            // NOLINT: self-assignment is harmless
  EXPECT_EQ(View(copy), "GET /a 200\n");  // the last holder still reads it (ASan checks)
  std::vector<Bytes> many(64, copy);
  copy = nullptr;
  EXPECT_EQ(View(many.back()), "GET /a 200\n");
}

// Every hold a text gives out comes back exactly once: the sanitizer build reports a text freed
// while held (a hold given back twice) and one never freed (a hold kept), whatever the order in
// which threads let go of their copies, take them from a stock, or end.
TEST(SharedTextTest, HoldsComeBackOnceAcrossStocksThreadsAndThreadEnds) {
  SharedText id("wf|/var/log/app.log");
  {
    TextStock stock(id, 8);
    std::vector<SharedText> copies;
    for (int i = 0; i < 11; ++i) copies.push_back(stock.Take());  // one lot and part of a second
    EXPECT_EQ(copies.back().str(), "wf|/var/log/app.log");
    EXPECT_TRUE(copies.front() == id);
    TextStock moved(std::move(stock));
    copies.push_back(moved.Take());
  }  // the stocks give back what was not taken; the copies theirs
  EXPECT_EQ(id.str(), "wf|/var/log/app.log");
  EXPECT_TRUE(TextStock(SharedText(), 4).Take().empty());

  // Threads let go of runs of copies (deferred), of other texts in between, and end; the last
  // holder may be any of them.
  struct LateHolder {
    SharedText text;
  };
  for (int round = 0; round < 20; ++round) {
    auto* text = new SharedText("round " + std::to_string(round));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([copy = *text, t] {
        // Made before this thread first lets go of a text, so gone after the thread's own
        // bookkeeping at its end.
        thread_local LateHolder late;
        late.text = copy;
        for (int i = 0; i < 100; ++i) {
          SharedText a = copy;
          SharedText other("other " + std::to_string(t));
          SharedText b = a;
        }
      });
    }
    delete text;
    for (auto& th : threads) th.join();
  }
}

// Freed log and line blocks are kept per thread and made again from: a made log is as
// `make_shared` makes one, a block kept is not handed out twice, the stock stays within its
// bound, and a thread hands back what it keeps when it ends or is asked to. The sanitizer build
// reports a kept block read after it was let go of, and a block never freed.
TEST(BlockStockTest, LogsAndLinesReuseFreedBlocksWithinABound) {
  ReleaseThreadStock();
  ASSERT_EQ(detail::StockedBytesForTest(), 0u);
  {
    LogPtr log = MakeLog();
    EXPECT_TRUE(log->SourceID.empty());
    EXPECT_EQ(log->Timestamp, 0);
    EXPECT_EQ(log->OriginalByteSize, 0);
    EXPECT_FALSE(log->RawData);
    EXPECT_TRUE(log->Fields.empty() && log->Metadata.empty());
    log->RawData = MakeLine("first");
    log->Fields["k"] = "v";
  }
  const size_t kept = detail::StockedBytesForTest();
  EXPECT_GT(kept, 0u);  // the log's block and the line's
  {
    // Made from the kept blocks: nothing of the earlier log shows through.
    LogPtr log = MakeLog();
    Bytes line = MakeLine("second");
    EXPECT_LT(detail::StockedBytesForTest(), kept);
    EXPECT_TRUE(log->Fields.empty());
    EXPECT_EQ(View(line), "second\n");
  }

  // Live blocks are distinct whatever their sizes (line lengths cross every class), and a
  // thread keeps no more than its bound.
  std::vector<std::pair<LogPtr, Bytes>> live;
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < 4000; ++i) {
      live.emplace_back(MakeLog(), MakeLine(std::string(i % 700, static_cast<char>('a' + i % 26))));
      live.back().first->RawData = live.back().second;
    }
    for (size_t i = 0; i < live.size(); ++i) {
      ASSERT_EQ(View(live[i].first->RawData).size(), i % 700 + 1);
      ASSERT_EQ(View(live[i].second).front(),
                i % 700 == 0 ? '\n' : 'a' + static_cast<char>(i % 26));
    }
    live.clear();
    EXPECT_LE(detail::StockedBytesForTest(), detail::StockLimitForTest());
  }
  EXPECT_GT(detail::StockedBytesForTest(), 0u);
  ReleaseThreadStock();
  EXPECT_EQ(detail::StockedBytesForTest(), 0u);

  // Made on one thread, let go of on others (which hold the only copies), which keep the
  // blocks and free them as they end.
  std::vector<LogPtr> handed;
  for (int i = 0; i < 200; ++i) {
    handed.push_back(MakeLog());
    handed.back()->RawData = MakeLine("line " + std::to_string(i));
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    std::vector<LogPtr> part(std::make_move_iterator(handed.begin() + t * 50),
                             std::make_move_iterator(handed.begin() + (t + 1) * 50));
    threads.emplace_back([part = std::move(part)]() mutable {
      part.clear();
      EXPECT_GT(detail::StockedBytesForTest(), 0u);
      LogPtr again = MakeLog();  // from this thread's own stock
      EXPECT_FALSE(again->RawData);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(detail::StockedBytesForTest(), 0u);
}

// `log` is held once and reads as a log just made.
void ExpectNewLog(const LogPtr& log) {
  EXPECT_EQ(log.use_count(), 1);
  EXPECT_TRUE(log->SourceID.empty());
  EXPECT_EQ(log->Timestamp, 0);
  EXPECT_EQ(log->OriginalByteSize, 0);
  EXPECT_FALSE(log->RawData);
  EXPECT_TRUE(log->Fields.empty() && log->Metadata.empty());
  // A reused log carries no scan of the bytes it had: a step would read it for the next line's.
  EXPECT_EQ(log->Scanned.set, 0u);
  EXPECT_EQ(log->Scanned.data, nullptr);
  EXPECT_EQ(log->Scanned.found, 0u);
  EXPECT_TRUE(log->Scanned.ascii);
}

// A log given back comes out of the next MakeLog as a new one would, and only a log nobody else
// holds is given back: a holder's copy keeps what it had. The thread keeps no more than its bound,
// and none once it caught up or ended.
TEST(LogPoolTest, OnlyUnsharedLogsComeBackEmptiedWithinABound) {
  if (detail::PoolLimitForTest() == 0) GTEST_SKIP() << "logs are not reused in this build";
  ReleaseThreadStock();
  LogPtr log = MakeLog();
  const Log* record = log.get();
  log->SourceID = SharedText("group");
  log->Timestamp = 7;
  log->OriginalByteSize = 3;
  log->RawData = MakeLine("ab");
  log->Fields["k"] = "v";
  log->Metadata["m"] = "w";
  log->Scanned = {.set = 7, .data = "ab\n", .size = 3, .found = 1, .ascii = false};
  Recycle(log);
  EXPECT_EQ(log, nullptr);
  EXPECT_EQ(detail::PooledLogsForTest(), 1u);
  LogPtr again = MakeLog();
  EXPECT_EQ(again.get(), record);
  ExpectNewLog(again);

  // Held elsewhere: let go of, not emptied, not handed out again.
  again->RawData = MakeLine("kept");
  ConstLogPtr holder = again;
  Recycle(again);
  EXPECT_EQ(detail::PooledLogsForTest(), 0u);
  EXPECT_EQ(holder->Raw(), "kept\n");
  EXPECT_NE(MakeLog().get(), holder.get());

  std::vector<LogPtr> many;
  for (size_t i = 0; i < detail::PoolLimitForTest() + 10; ++i) many.push_back(MakeLog());
  RecycleAll(many);
  EXPECT_EQ(detail::PooledLogsForTest(), detail::PoolLimitForTest());
  ReleaseThreadStock();
  EXPECT_EQ(detail::PooledLogsForTest(), 0u);

  // A thread that ends with logs kept frees them (the sanitizer build reports a leak otherwise).
  std::thread([] {
    LogPtr mine = MakeLog();
    mine->RawData = MakeLine("line");
    Recycle(mine);
    EXPECT_EQ(detail::PooledLogsForTest(), 1u);
  }).join();
}

// A list given back whole keeps, in order and in place, the logs nobody else holds, emptied as
// new ones; holes and shared logs leave it (a holder's copy keeps what it had). The thread keeps
// one list, of a bounded length: a further or longer one goes back log by log. Taking it leaves
// the thread none; catching up or ending frees it.
TEST(LogPoolTest, AListGivenBackServesWholeAsNewLogs) {
  if (detail::PoolLimitForTest() == 0) GTEST_SKIP() << "logs are not reused in this build";
  ReleaseThreadStock();
  std::vector<LogPtr> none;
  TakeKeptLogs(none);
  EXPECT_TRUE(none.empty()) << "nothing kept yet";

  std::vector<LogPtr> list;
  for (const char* raw : {"a", "b", "c", "d"}) {
    LogPtr& log = list.emplace_back(MakeLog());
    log->SourceID = SharedText("group");
    log->Timestamp = 7;
    log->OriginalByteSize = 2;
    log->RawData = MakeLine(raw);
    log->Fields["k"] = "v";
    log->Scanned = {.set = 7, .data = "a\n", .size = 2, .found = 1, .ascii = false};
  }
  const Log* first = list[0].get();
  const Log* third = list[2].get();
  const Log* fourth = list[3].get();
  ConstLogPtr holder = list[1];
  list.insert(list.begin() + 2, nullptr);  // a hole, as a step that took its log leaves
  RecycleList(list);
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(holder->Raw(), "b\n");
  EXPECT_EQ(holder->Fields.at("k"), "v");

  std::vector<LogPtr> again;
  again.reserve(1);
  TakeKeptLogs(again);
  ASSERT_EQ(again.size(), 3u);
  EXPECT_EQ(again[0].get(), first);
  EXPECT_EQ(again[1].get(), third);
  EXPECT_EQ(again[2].get(), fourth);
  for (const LogPtr& log : again) ExpectNewLog(log);
  std::vector<LogPtr> taken;
  TakeKeptLogs(taken);
  EXPECT_TRUE(taken.empty()) << "the list was taken";

  // One list at a time: a second goes to the pool log by log, and so does one past the bound.
  RecycleList(again);
  std::vector<LogPtr> second{MakeLog(), MakeLog()};
  RecycleList(second);
  EXPECT_TRUE(second.empty());
  EXPECT_EQ(detail::PooledLogsForTest(), 2u);
  // The kept list's logs count against the thread's bound.
  std::vector<LogPtr> fill;
  for (size_t i = 0; i < detail::PoolLimitForTest(); ++i) fill.push_back(MakeLog());
  RecycleAll(fill);
  EXPECT_EQ(detail::PooledLogsForTest(), detail::PoolLimitForTest() - 3);
  TakeKeptLogs(taken);
  EXPECT_EQ(taken.size(), 3u);
  std::vector<LogPtr> many;
  for (size_t i = 0; i < detail::PoolLimitForTest() + 1; ++i) many.push_back(MakeLog());
  RecycleList(many);
  TakeKeptLogs(many);
  EXPECT_TRUE(many.empty()) << "too long to be kept whole";

  RecycleList(taken);
  ReleaseThreadStock();
  TakeKeptLogs(taken);
  EXPECT_TRUE(taken.empty()) << "let go of once the thread caught up";
  // A thread that ends with a list kept frees it (the sanitizer build reports a leak otherwise).
  std::thread([] {
    std::vector<LogPtr> mine{MakeLog()};
    mine[0]->RawData = MakeLine("line");
    RecycleList(mine);
  }).join();
}

#if defined(__SANITIZE_ADDRESS__)
// A log kept for reuse is poisoned: reading it through a pointer kept after it was given back is
// reported.
TEST(LogPoolDeathTest, ReadingAKeptLogIsReported) {
  EXPECT_DEATH(
      {
        LogPtr log = MakeLog();
        const Log* record = log.get();
        Recycle(log);
        std::printf("%d\n",
                    static_cast<int>(*reinterpret_cast<const volatile char*>(&record->Timestamp)));
      },
      "use-after-poison");
}

// A kept block is poisoned: reading a line's bytes through a pointer kept after the last holder
// let go of them is reported as it would be without the stock.
TEST(BlockStockDeathTest, ReadingAKeptBlockIsReported) {
  EXPECT_DEATH(
      {
        Bytes line = MakeLine("gone");
        const char* text = View(line).data();
        line.reset();
        std::printf("%c\n", *static_cast<const volatile char*>(text));
      },
      "use-after-poison");
}

// The blocks a thread keeps are not leaks: a thread that still holds a stock of several blocks
// when the leak checker runs (as one not yet ended at the process's end) is not reported.
TEST(BlockStockTest, BlocksAThreadKeepsAreNotLeaks) {
  std::atomic<bool> stocked{false}, done{false};
  std::thread keeper([&] {
    std::vector<Bytes> lines;
    for (int i = 0; i < 20; ++i) lines.push_back(MakeLine("kept " + std::to_string(i)));
    // Freed with its room, so that nothing but the stock leads to the blocks.
    std::vector<Bytes>().swap(lines);
    stocked = true;
    while (!done) std::this_thread::yield();
  });
  while (!stocked) std::this_thread::yield();
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
  done = true;
  keeper.join();
}
#endif

TEST(LogTest, StringQuotesAndSortsMaps) {
  Log log;
  log.SourceID = "t|stat|h|File|/var/log/a b";
  log.RawData = MakeBytes("say \"hi\"\tthen\n\\ \x01 \xff é");
  log.Fields = {{"z", "1"}, {"a", "x y"}};
  EXPECT_EQ(log.String(),
            "SourceID=\"t|stat|h|File|/var/log/a b\","
            "RawData=\"say \\\"hi\\\"\\tthen\\n\\\\ \\x01 \\xff é\","
            "Fields=map[a:x y z:1],Metadata=map[]");
  Log empty;
  EXPECT_EQ(empty.String(), "SourceID=\"\",RawData=\"\",Fields=map[],Metadata=map[]");
}

TEST(LogTest, LogsOfOneMessageShareBytesButNotFields) {
  Message m;
  m.ID = "t|stat|h|File|/a";
  m.Timestamp = 42;
  m.Data = MakeBytes("GET /index.html 200");
  m.Fields = {{"status", "200"}};
  Log a = LogFromMessage(m, "t|stat|h|web|combined");
  Log b = LogFromMessage(m, "t|stat|h|web|combined");
  EXPECT_EQ(a.RawData.get(), m.Data.get());
  EXPECT_EQ(b.RawData.get(), m.Data.get());
  EXPECT_EQ(a.SourceID, "t|stat|h|web|combined");
  EXPECT_EQ(a.Timestamp, 42);
  EXPECT_EQ(a.OriginalByteSize, 19);
  a.Fields["user"] = "bob";  // one pipe's annotations stay in its own record
  EXPECT_EQ(b.Fields, (FieldMap{{"status", "200"}}));
  EXPECT_EQ(m.Fields, (FieldMap{{"status", "200"}}));

  Message observation;
  observation.CustomSize = 300;
  EXPECT_EQ(LogFromMessage(observation, "x").OriginalByteSize, 300);
}

TEST(LogTest, QuoteEscapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"\a\b\f\r\v\x7f", "\"\\a\\b\\f\\r\\v\\x7f\""},
      {"\xc2\x85", "\"\\u0085\""},                   // C1 control, valid UTF-8
      {"\xe2\x80\xa8", "\"\\u2028\""},               // line separator
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // printable emoji kept
      {"\xc0\xaf", "\"\\xc0\\xaf\""},                // overlong form is not UTF-8
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},       // surrogate half
      {"\xe2\x82", "\"\\xe2\\x82\""},                // truncated sequence at the end
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want);
}

TEST(LogBufferTest, RejectsANegativeSize) {
  for (int size : {-1, -100}) {
    auto b = NewLogBuffer(size);
    ASSERT_FALSE(b.has_value()) << size;
    EXPECT_EQ(b.error().message(), "size must be positive");
  }
}

TEST(LogBufferTest, SizeZeroIsARingThatKeepsNothing) {
  auto b = NewLogBuffer(0);
  ASSERT_TRUE(b.has_value()) << b.error().message();
  EXPECT_EQ((*b)->Capacity(), 0u);
  for (int i = 0; i < 3; ++i) (*b)->Write(L(std::to_string(i)));
  EXPECT_TRUE((*b)->Read().empty());
  (*b)->Reset();
  EXPECT_TRUE((*b)->Read().empty());
}

TEST(LogBufferTest, KeepsNewestOldestFirst) {
  struct Case {
    int size;
    std::vector<std::string> writes, want;
  } cases[] = {
      {3, {}, {}},
      {3, {"A", "B"}, {"A", "B"}},
      {3, {"A", "B", "C"}, {"A", "B", "C"}},
      {3, {"A", "B", "C", "D", "E"}, {"C", "D", "E"}},
      {3, {"A", "B", "C", "D", "E", "F", "G"}, {"E", "F", "G"}},
      {1, {"A"}, {"A"}},
      {1, {"A", "B", "C"}, {"C"}},
  };
  for (const auto& c : cases) {
    auto b = NewLogBuffer(c.size).value();
    for (const auto& w : c.writes) b->Write(L(w));
    EXPECT_EQ(Raws(b->Read()), c.want) << "size " << c.size << " writes " << c.writes.size();
  }
}

// Writing a batch at once leaves the ring as writing each log of it would: from an empty, a part
// filled and a wrapped ring, with batches shorter than, as long as and longer than the ring.
TEST(LogBufferTest, WriteManyEndsAsWritingEach) {
  struct Case {
    int size;
    std::vector<std::vector<std::string>> batches;
  } cases[] = {
      {3, {{}}},
      {3, {{"A", "B"}}},
      {3, {{"A", "B", "C"}}},
      {3, {{"A", "B", "C", "D", "E"}}},
      {3, {{"A"}, {"B", "C", "D"}, {"E"}}},
      {3, {{"A", "B"}, {"C", "D", "E", "F", "G", "H", "I"}, {"J", "K"}}},
      {4, {{"A", "B", "C", "D", "E"}, {"F", "G"}, {}, {"H", "I", "J", "K", "L", "M"}}},
      {1, {{"A", "B"}, {"C"}}},
      {0, {{"A", "B"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.size << ", " << c.batches.size() << " batches");
    auto many = NewLogBuffer(c.size).value();
    auto each = NewLogBuffer(c.size).value();
    for (const auto& batch : c.batches) {
      std::vector<ConstLogPtr> logs;
      for (const auto& w : batch) {
        logs.push_back(L(w));
        each->Write(logs.back());
      }
      many->WriteMany(logs);
      EXPECT_EQ(Raws(many->Read()), Raws(each->Read()));
    }
    // Later single writes go on from where the batches left the ring.
    for (auto w : {"x", "y"}) {
      many->Write(L(w));
      each->Write(L(w));
    }
    EXPECT_EQ(Raws(many->Read()), Raws(each->Read()));
  }
}

TEST(LogBufferTest, ResetEmptiesAndRestartsTheRing) {
  auto b = NewLogBuffer(3).value();
  for (auto w : {"A", "B", "C", "D"}) b->Write(L(w));
  b->Reset();
  EXPECT_TRUE(b->Read().empty());
  b->Write(L("X"));
  EXPECT_EQ(Raws(b->Read()), std::vector<std::string>{"X"});
  for (auto w : {"Y", "Z", "W"}) b->Write(L(w));
  EXPECT_EQ(Raws(b->Read()), (std::vector<std::string>{"Y", "Z", "W"}));
}

TEST(LogBufferTest, SharesRecordsAndReadIsASnapshot) {
  auto b = NewLogBuffer(2).value();
  auto a = L("A");
  b->Write(a);
  auto snap = b->Read();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].get(), a.get());  // the same record, not a copy
  b->Write(L("B"));
  b->Write(L("C"));
  EXPECT_EQ(Raws(snap), std::vector<std::string>{"A"});  // earlier list unchanged
  // The bytes of one message are shared by all logs made from it.
  Log other = *a;
  EXPECT_EQ(other.RawData.get(), a->RawData.get());
}

TEST(LogBufferTest, ConcurrentWritersAndReaders) {
  auto b = NewLogBuffer(8).value();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) b->Write(L(std::to_string(i)));
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 2000; ++i) {
      auto got = b->Read();
      ASSERT_LE(got.size(), 8u);
      for (const auto& l : got) ASSERT_NE(l, nullptr);
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(b->Read().size(), 8u);
}

}  // namespace
}  // namespace mv::ilog
