/*
 * Drives index creation and deletion and the customer token calls against a stub of the search
 * store, checking stored state, error texts and captured log lines. Tests start their own stub,
 * register the admin name on it and reach it through clients that log in either by password or by
 * token. The token test is one long sequence: the key created first is used for writing, then
 * invalidated, and its secret is finally searched for in the log text, so its steps can't be
 * reordered.
 */
#include "backend/store/esadmin/admin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/log/capture.h"
#include "pkg/log/log.h"
#include "records/json_reader.h"
#include "search_stub/search_stub.h"

namespace mv::esadmin {
namespace {

using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kAdmin = "elastic-admin";
constexpr const char* kPassword = "Pa55-w0rd-never-shown";

// An empty token selects login by admin name and password. With a token the name and password stay
// unset, so the client has just the rights of that token.
std::unique_ptr<elastic::Client> ClientFor(const search_stub::SearchStub& stub, std::string token,
                                           std::string index) {
  elastic::Endpoint ep;
  ep.Addresses = {stub.URL()};
  ep.Token = std::move(token);
  ep.Index = std::move(index);
  if (ep.Token.empty()) {
    ep.Username = kAdmin;
    ep.Password = kPassword;
  }
  auto cl = elastic::NewClient({elastic::WithEndpoint(ep)});
  EXPECT_TRUE(cl);
  return std::move(*cl);
}

// Trace logging on for every file, lines kept.
class TraceCapture {
 public:
  TraceCapture() : lines_(std::make_shared<log::CapturedLines>()) {
    // The writer, level and trace file setting outlive this object unless they are put back, so
    // the writer found here is kept for the destructor.
    previous_ = log::SetWriterForTest(lines_);
    log::SetLevelWithName("debug");
    log::SetTraceFilesForTest("*");
  }
  ~TraceCapture() {
    log::SetTraceFilesForTest("");
    // The level goes back to a fixed value, not to the one found at construction; only the writer
    // is saved and restored.
    log::SetLevelWithName("info");
    log::SetWriterForTest(previous_);
  }
  std::string Text() { return lines_->Text(); }

 private:
  std::shared_ptr<log::CapturedLines> lines_;
  std::shared_ptr<log::Writer> previous_;
};

TEST(AdminTest, IndicesAreCreatedOnceAndDeleted) {
  search_stub::SearchStub stub;
  stub.AddUser(kAdmin, kPassword);
  auto cl = ClientFor(stub, "", "");
  const auto ctx = base::Background();
  EXPECT_TRUE(CreateIndex(*cl, ctx, "org-logs"));
  EXPECT_TRUE(stub.HasIndex("org-logs"));
  // Creating the same index again must come back as an error that carries the store's own reply,
  // so callers can tell a repeat from a first creation.
  auto again = CreateIndex(*cl, ctx, "org-logs");
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().message(),
              HasSubstr("unable to create index: org-logs, status: 400, resp: {\"error\""));
  EXPECT_THAT(again.error().message(), HasSubstr("resource_already_exists_exception"));
  EXPECT_TRUE(DeleteIndex(*cl, ctx, "org-logs"));
  auto gone = DeleteIndex(*cl, ctx, "org-logs");
  ASSERT_FALSE(gone);
  EXPECT_THAT(gone.error().message(), HasSubstr("unable to delete index: org-logs, status: 404"));
}

TEST(AdminTest, CustomerTokenRoundTripAndNoSecretInAnyLine) {
  search_stub::SearchStub stub;
  stub.AddUser(kAdmin, kPassword);
  TraceCapture trace;
  auto admin = ClientFor(stub, "", "");
  const auto ctx = base::Background();

  // The quote in the organisation id would break the request if the id were put into the JSON
  // unescaped. The role name is the id plus "-role", and the prefix "o-logs-" becomes the pattern
  // "o-logs-*".
  auto token = CreateCustomerToken(*admin, ctx, "o\"x", "o-logs-");
  ASSERT_TRUE(token) << token.error().message();
  auto keys = stub.APIKeys();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].name, "o\"x");
  EXPECT_EQ(keys[0].role_descriptors,
            json::parse(R"({"o\"x-role":{"index":[{"names":["o-logs-*","mv-agent-health*"],)"
                        R"("privileges":["create_doc"]}]}})"));
  // The token is the Base64 form of "id:key". Deleting it later relies on this shape to find the
  // id.
  EXPECT_EQ(*records::Base64Decode(*token), keys[0].id + ":" + keys[0].key);

  // The token writes documents, in bulk and one by one, and searches nothing.
  auto writer = ClientFor(stub, *token, "o-logs-2024");
  elastic::Log l;
  l.Name = "n";
  // The index "o-logs-2024" falls under the pattern "o-logs-*", which is why the key may write
  // here.
  EXPECT_TRUE(writer->WriteLog(ctx, l));
  EXPECT_TRUE(writer->BulkWriteLogEntries(ctx, {l, l}));
  const elastic::BulkIndexer* bi = writer->bulk_indexer();
  // The indexer is closed before its counters are read, so that both entries have been sent and
  // counted. The cast is there because the accessor hands out a const pointer.
  const_cast<elastic::BulkIndexer*>(bi)->Close();
  EXPECT_EQ(bi->Stats().indexed, 2u);
  // The key holds just "create_doc", so a search gives 403: known but not allowed. After the key
  // is invalidated the same client gets 401 instead.
  auto search = writer->SearchLog(ctx, "o-logs-2024", "{}");
  ASSERT_FALSE(search);
  EXPECT_THAT(search.error().message(), HasSubstr("status: 403"));

  EXPECT_TRUE(DeleteCustomerToken(*admin, ctx, *token));
  EXPECT_TRUE(stub.APIKeys()[0].invalidated);
  auto refused = writer->WriteLog(ctx, l);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("status: 401"));
  // This token is well formed, so the request does go out and the store answers 404. The error
  // names the id part.
  auto twice = DeleteCustomerToken(*admin, ctx, records::Base64Encode("unknown-id:k"));
  ASSERT_FALSE(twice);
  EXPECT_THAT(twice.error().message(),
              HasSubstr("unable invalidate api key id: unknown-id, status: 404"));

  // The three bad tokens decode to no colon, to two colons, or not at all. The unchanged request
  // count proves they are refused locally, and the errors must repeat neither the token nor its
  // decoded text.
  const size_t before = stub.Requests().size();
  for (const std::string& bad :
       {records::Base64Encode("no-colon-secret"), records::Base64Encode("id:two:colons-secret"),
        std::string("%%%")}) {
    auto st = DeleteCustomerToken(*admin, ctx, bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_THAT(st.error().message(), Not(HasSubstr("secret")));
    EXPECT_THAT(st.error().message(), Not(HasSubstr(bad)));
  }
  EXPECT_EQ(stub.Requests().size(), before) << "refused before any request";

  // Both clients are stopped before the text is read, so lines logged during shutdown are searched
  // too.
  EXPECT_TRUE(writer->Stop());
  EXPECT_TRUE(admin->Stop());
  const std::string text = trace.Text();
  // Shows that the capture did record client lines; on an empty text the checks below would pass
  // without proving anything.
  EXPECT_THAT(text, HasSubstr("bulk operation success"));
  // The last entry is the Base64 form of "name:password", as sent in a Basic authorization header,
  // so an encoded leak is found as well as a plain one.
  for (const std::string& secret : {std::string(kPassword), *token, keys[0].key,
                                    records::Base64Encode(std::string(kAdmin) + ":" + kPassword)}) {
    EXPECT_THAT(text, Not(HasSubstr(secret)));
  }
}

TEST(AdminTest, ErrorsShowNoCredentials) {
  search_stub::SearchStub stub;
  // The stub knows the admin under another password, so the login made by ClientFor is answered
  // with 401.
  stub.AddUser(kAdmin, "another");
  auto cl = ClientFor(stub, "", "");
  auto st = CreateCustomerToken(*cl, base::Background(), "org", "p");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "unable create customer api key org id: org, status: 401");
  // The queued reply takes the place of the 401, so a success status with an unreadable body
  // reaches the decoding step.
  stub.QueueReply("POST", "/_security/api_key", {200, "not json", {}});
  st = CreateCustomerToken(*cl, base::Background(), "org", "p");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("unable decode api key response error: "));

  elastic::Endpoint ep;
  // Nothing is expected to listen on this port, so the request fails without any HTTP status.
  // Building the client still succeeds; the failure shows up at the first call.
  ep.Addresses = {"http://127.0.0.1:1"};
  ep.Username = kAdmin;
  ep.Password = kPassword;
  auto down = elastic::NewClient({elastic::WithEndpoint(ep)});
  ASSERT_TRUE(down);
  auto failed = CreateIndex(**down, base::Background(), "x");
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), HasSubstr("unable to create index, error: "));
  EXPECT_THAT(failed.error().message(), Not(HasSubstr(kPassword)));
}

}  // namespace
}  // namespace mv::esadmin
