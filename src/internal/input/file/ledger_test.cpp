#include "internal/input/file/ledger.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "pkg/delivery/delivery.h"

namespace mv::input::file {
namespace {

using Mark = DeliveryLedger::Mark;

Mark At(int64_t offset) { return Mark{1, 2, offset}; }

TEST(DeliveryLedgerTest, TheMarkMovesOverAnUnbrokenRunOfCompletedReads) {
  std::vector<int64_t> advanced;
  auto ledger = DeliveryLedger::New(At(0), [&](const Mark& m) { advanced.push_back(m.offset); });
  // Three reads, each kept by a destination after the tailer let go of its own hold.
  std::vector<delivery::Holds> kept(3);
  for (int i = 0; i < 3; ++i) {
    delivery::Hold read = ledger->Open();
    {
      delivery::Current current(read.ticket());
      kept[i].AddCurrent();
    }
    ledger->Seal(read, At(100 * (i + 1)), true);
  }
  EXPECT_EQ(ledger->Pending(), 3u);
  kept[1].Done();  // out of order: the first still holds the mark back
  EXPECT_EQ(ledger->Delivered(), At(0));
  kept[0].Done();
  EXPECT_EQ(ledger->Delivered(), At(200));
  // A read whose lines were thrown away unsent stops the mark for good.
  kept[2].Abandon();
  EXPECT_EQ(ledger->Delivered(), At(200));
  EXPECT_TRUE(ledger->Stuck());
  delivery::Hold later = ledger->Open();
  ledger->Seal(later, At(400), true);
  EXPECT_EQ(ledger->Delivered(), At(200));
  EXPECT_EQ(ledger->Pending(), 0u);
  EXPECT_EQ(advanced, (std::vector<int64_t>{200}));
}

TEST(DeliveryLedgerTest, ALateCompletionOutlivesTheTailersLedger) {
  int64_t seen = -1;
  delivery::Holds kept;
  {
    auto ledger = DeliveryLedger::New(At(0), [&](const Mark& m) { seen = m.offset; });
    delivery::Hold read = ledger->Open();
    kept.Add(read.ticket());
    ledger->Seal(read, At(10), true);
  }  // the tailer let go of its ledger; the destination still holds the read
  kept.Done();
  EXPECT_EQ(seen, 10);
}

}  // namespace
}  // namespace mv::input::file
