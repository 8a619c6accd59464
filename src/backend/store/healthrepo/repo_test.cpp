/*
 * Runs the health repository against a stub store in one sequence: two entries are written, a
 * third is refused by a queued reply, and one of the stored entries is then found by its
 * component. The later counts depend on exactly those two writes having succeeded.
 */
#include "backend/store/healthrepo/repo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/log/capture.h"
#include "pkg/log/log.h"
#include "search_stub/search_stub.h"

namespace mv::healthrepo {
namespace {

using json = nlohmann::json;

TEST(HealthRepoTest, WritesThroughThePipelineAndReadsBack) {
  search_stub::SearchStub stub;
  elastic::Endpoint ep;
  ep.Addresses = {stub.URL()};
  ep.Index = "mv-agent-health";
  auto cl = elastic::NewClient({elastic::WithEndpoint(ep)});
  ASSERT_TRUE(cl);
  auto repo = NewRepo(std::move(*cl));

  // Trace lines are captured just around the writes. The settings are put back before the first
  // ASSERT that follows, because a failing ASSERT leaves the test at once and would keep the
  // capture on for later tests.
  auto lines = std::make_shared<log::CapturedLines>();
  auto previous = log::SetWriterForTest(lines);
  log::SetLevelWithName("debug");
  log::SetTraceFilesForTest("*");
  records::HealthEntry e;
  e.Component = "router";
  e.Status = "nok";
  e.ErrorCount = 2;
  EXPECT_TRUE(repo->WriteHealthEntry(base::Background(), e));
  // A second component gives the search below an entry it must leave out.
  e.Component = "tailer";
  EXPECT_TRUE(repo->WriteHealthEntry(base::Background(), e));
  // The queued reply answers the third write, so that entry isn't stored and the document count
  // stays at two.
  stub.QueueReply("POST", "/mv-agent-health/_doc", {400, "{\"error\":\"refused\"}", {}});
  auto refused = repo->WriteHealthEntry(base::Background(), e);
  log::SetTraceFilesForTest("");
  log::SetLevelWithName("info");
  log::SetWriterForTest(previous);
  ASSERT_FALSE(refused);
  // The error holds the refused entry as JSON, with just the three fields set above, followed by
  // the store's status and reply.
  EXPECT_EQ(
      refused.error().message(),
      "unable to write entry: {\"component\":\"tailer\",\"status\":\"nok\",\"error_count\":2}, "
      "status: 400, resp: {\"error\":\"refused\"}");
  EXPECT_THAT(lines->Text(),
              ::testing::HasSubstr("Operation:HealthRepo.WriteHealthEntry latency:"));
  EXPECT_THAT(lines->Text(), ::testing::HasSubstr("success:false"));
  ASSERT_EQ(stub.Documents("mv-agent-health").size(), 2u);
  EXPECT_EQ(stub.Documents("mv-agent-health")[0].pipeline, "mv_agent_health");

  core::HealthQuery q;
  q.Component = "router";
  q.Size = 5;
  auto got = repo->Get(base::Background(), q, "mv-agent-health");
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Component, "router");
  EXPECT_EQ((*got)[0].ErrorCount, 2);
  // The search body is compared as text: size and the component filter appear, and nothing is
  // added for what the query leaves unset.
  EXPECT_EQ(stub.RequestsTo("/mv-agent-health/_search").back().body,
            R"({"size":5,"query":{"bool":{"filter":[{"term":{"component":"router"}}]}}})");

  // An unknown index is an error, not an empty list.
  auto missing = repo->Get(base::Background(), q, "nope");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(),
              ::testing::HasSubstr("unable to search health entries, status: 404"));
  EXPECT_TRUE(repo->Stop());
}

}  // namespace
}  // namespace mv::healthrepo
