#include "pkg/k8sext/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "pkg/k8sext/k8sext_testing.h"

namespace mv::k8sext {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::StubTest;

// Only the node varies between calls, so two pods made here share name and uid unless the test
// changes them. The two containers carry different ID schemes, docker and containerd.
k8s_stub::PodSpec WebPod(const std::string& node) {
  k8s_stub::PodSpec p;
  p.name = "web-5d8f7c9b6-abcde";
  p.ns = "shop";
  p.uid = "11111111-2222-3333-4444-555555555555";
  p.node = node;
  p.labels = {{"app", "web"}};
  p.owners = {{"ReplicaSet", "web-5d8f7c9b6"}};
  p.containers = {{"app", "docker://0123456789ab"}, {"sidecar", "containerd://feed"}};
  return p;
}

// Form-style escaping: a space becomes a plus sign, underscore and tilde stay, and reserved
// characters turn into upper-case hex, so "=" gives %3D and "/" gives %2F.
TEST(QueryEscapeTest, EscapesAsAQueryComponent) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"spec.nodeName=node-1", "spec.nodeName%3Dnode-1"},
      {"a b", "a+b"},
      {"x_y~z", "x_y~z"},
      {"a/b&c", "a%2Fb%26c"},
  };
  for (const auto& c : cases) EXPECT_EQ(QueryEscape(c.in), c.want) << c.in;
}

TEST(InClusterAddressTest, FromTheEnvironment) {
  setenv("KUBERNETES_SERVICE_HOST", "10.0.0.1", 1);
  setenv("KUBERNETES_SERVICE_PORT", "6443", 1);
  EXPECT_EQ(InClusterAddress(), "https://10.0.0.1:6443");
  // An IPv6 host has to be put in brackets, or its colons could not be told from the one before
  // the port.
  setenv("KUBERNETES_SERVICE_HOST", "fd00::1", 1);
  EXPECT_EQ(InClusterAddress(), "https://[fd00::1]:6443");
  // The environment belongs to the whole process, so the variables are removed before other tests
  // run. EXPECT_EQ does not return on a mismatch, so these lines are reached even then.
  unsetenv("KUBERNETES_SERVICE_HOST");
  unsetenv("KUBERNETES_SERVICE_PORT");
}

TEST_F(StubTest, ClientsKeepOneClientEachAndRetryAfterAFailure) {
  const std::string token_path = stub_->ServiceAccountDir() + "/token";
  // Read before the file is removed, because the same token is written back below.
  const std::string saved = stub_->Token();
  std::filesystem::remove(token_path);

  auto failed = clients_->Request();
  ASSERT_FALSE(failed);
  EXPECT_THAT(
      failed.error().message(),
      HasSubstr("unable to get k8s api client service token is unavailable, open " + token_path));

  // The next call reads the token file again.
  std::ofstream(token_path, std::ios::binary) << saved;
  auto first = clients_->Request();
  ASSERT_TRUE(first) << first.error().message();
  auto again = clients_->Request();
  ASSERT_TRUE(again);
  // Pointer equality shows that the second call returned the kept client rather than an equal new
  // one.
  EXPECT_EQ(first->get(), again->get());
  EXPECT_EQ((*first)->HTTPClient().Name(), "k8sapi");
  EXPECT_EQ((*first)->ServerURI(), stub_->Address());

  auto watch = clients_->Watch();
  ASSERT_TRUE(watch);
  EXPECT_NE(watch->get(), first->get());
  EXPECT_EQ((*watch)->HTTPClient().Name(), "k8s-watch-api");
}

TEST_F(StubTest, ListsThePodsOfOneNode) {
  // The pods differ in node and uid alone, so the UID check below is what proves that the node-1
  // pod was returned.
  stub_->SetPods({WebPod("node-1"), [] {
                    auto p = WebPod("node-2");
                    p.uid = "other";
                    return p;
                  }()});
  auto client = clients_->Request();
  ASSERT_TRUE(client);
  auto list = (*client)->GetPodsByNode("node-1");
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->Items.size(), 1u);
  const Pod& pod = list->Items[0];
  EXPECT_EQ(pod.Metadata.Name, "web-5d8f7c9b6-abcde");
  EXPECT_EQ(pod.Metadata.Namespace, "shop");
  EXPECT_EQ(pod.Metadata.UID, "11111111-2222-3333-4444-555555555555");
  EXPECT_EQ(pod.Metadata.Labels, (std::map<std::string, std::string>{{"app", "web"}}));
  ASSERT_EQ(pod.Metadata.OwnerReferences.size(), 1u);
  EXPECT_EQ(pod.Metadata.OwnerReferences[0].Kind, "ReplicaSet");
  EXPECT_EQ(pod.Metadata.OwnerReferences[0].Name, "web-5d8f7c9b6");
  ASSERT_EQ(pod.Status.ContainerStatuses.size(), 2u);
  EXPECT_EQ(pod.Status.ContainerStatuses[1].ContainerID, "containerd://feed");

  auto requests = stub_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/api/v1/pods/");
  // Only the "=" inside the selector's value is escaped; the one after fieldSelector separates key
  // and value and stays.
  EXPECT_EQ(requests[0].query, "fieldSelector=spec.nodeName%3Dnode-1");
  EXPECT_TRUE(requests[0].authorized);
}

TEST_F(StubTest, PodListFailuresQuoteLittleOfTheAnswer) {
  const std::string env_secret = "hunter2-in-an-env-value";
  // The secret starts at offset 300, beyond the 256 characters that the "long refusal" case
  // expects to see quoted.
  const std::string long_body = std::string(300, 'x') + env_secret;
  // Valid JSON whose name is a number. The expected error gives the body's length, 35 bytes here,
  // in place of its text.
  const std::string wrong_type = R"({"items":[{"metadata":{"name":7}}]})";
  // `want` is a part of the message, not all of it. In the "not JSON" case parsing breaks right at
  // the secret, so an error quoting the text at that spot would show it.
  struct Case {
    std::string name;
    k8s_stub::Reply reply;
    std::string want;
  } cases[] = {
      {"refused",
       {403, R"({"kind":"Status","message":"forbidden"})"},
       "k8s api not ok response, url: " + stub_->Address() +
           "/api/v1/pods/?fieldSelector=spec.nodeName%3Dn, status: 403 Forbidden, response: "
           R"({"kind":"Status","message":"forbidden"})"},
      {"long refusal",
       {404, long_body},
       "status: 404 Not Found, response: " + std::string(256, 'x')},
      {"not JSON",
       {200, "{\"items\": [" + env_secret},
       "unable decode k8s api pod list response, url: " + stub_->Address() +
           "/api/v1/pods/?fieldSelector=spec.nodeName%3Dn, err: invalid JSON at byte "},
      {"wrong member type",
       {200, wrong_type},
       "err: member \"items[0].metadata.name\" is not a string, response: <" +
           std::to_string(wrong_type.size()) + " bytes>"},
  };
  auto client = clients_->Request();
  ASSERT_TRUE(client);
  for (const auto& c : cases) {
    stub_->QueuePodsReply(c.reply);
    auto list = (*client)->GetPodsByNode("n");
    ASSERT_FALSE(list) << c.name;
    EXPECT_THAT(list.error().message(), HasSubstr(c.want)) << c.name;
    EXPECT_THAT(list.error().message(), Not(HasSubstr(env_secret))) << c.name;
  }
}

TEST_F(StubTest, ServerErrorsAreTriedAgain) {
  stub_->SetPods({WebPod("n")});
  stub_->QueuePodsReply({500, "busy"});
  stub_->QueuePodsReply({503, "busy"});
  auto client = clients_->Request();
  ASSERT_TRUE(client);
  auto list = (*client)->GetPodsByNode("n");
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(list->Items.size(), 1u);
  // Two queued failures, 500 and 503, and then the pod list make three requests for one call.
  EXPECT_EQ(stub_->PodRequests(), 3u);
}

TEST_F(StubTest, TrustsTheServiceAccountCAOnlyWhenItIsAFile) {
  const std::string ca = stub_->ServiceAccountDir() + "/ca.crt";
  std::filesystem::remove(ca);
  // A directory at the CA's path exists but cannot be read as a certificate; getting a client must
  // still succeed.
  std::filesystem::create_directory(ca);
  auto client = clients_->Request();
  ASSERT_TRUE(client) << client.error().message();
  // Without the CA the stand-in's certificate is checked against the system's roots, and fails.
  // A short deadline keeps the retry of the transport error from running its 5 s.
  auto short_ctx = base::WithTimeout(base::Background(), std::chrono::milliseconds(300));
  auto list = (*client)->GetPodsByNode("n", short_ctx.ctx);
  ASSERT_FALSE(list);
  EXPECT_THAT(list.error().message(), HasSubstr("unable to get pod meta from api, url: "));
  // The connection fails at the certificate check, before a pod request can reach the server.
  EXPECT_EQ(stub_->PodRequests(), 0u);
}

TEST_F(StubTest, TheTokenNeverReachesLogsOrErrors) {
  log::SetTraceFilesForTest("*");
  clients_ = NewClients();  // made again with tracing on
  auto client = clients_->Request();
  ASSERT_TRUE(client);
  stub_->SetPods({WebPod("n")});
  ASSERT_TRUE((*client)->GetPodsByNode("n"));
  // The server echoes the token in its refusal, so quoting the body unmasked would put it into the
  // error.
  stub_->QueuePodsReply({403, "refused for Bearer " + stub_->Token()});
  auto refused = (*client)->GetPodsByNode("n");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), Not(HasSubstr(stub_->Token())));
  // The 500 is retried and the retry gets the undecodable 200, so one call covers both paths.
  stub_->QueuePodsReply({500, "x"});
  stub_->QueuePodsReply({200, "not json"});
  EXPECT_FALSE((*client)->GetPodsByNode("n"));
  EXPECT_THAT(Logged(), HasSubstr("k8sapi"));  // the trace layer did write
  EXPECT_THAT(Logged(), Not(HasSubstr(stub_->Token())));
  EXPECT_THAT(Logged(), Not(HasSubstr("Authorization")));
}

TEST(DecodeTest, IgnoresUnknownMembersAndNulls) {
  auto list = DecodePodList(
      R"({"kind":"PodList","extra":{"a":1},"items":[null,{"metadata":{"name":"p","labels":null},
          "status":{"containerStatuses":[{"name":"c","containerID":null,"ready":true}]}}]})");
  ASSERT_TRUE(list) << list.error().message();
  // The null item still counts: it becomes an empty pod at index 0, which keeps the real one at
  // index 1.
  ASSERT_EQ(list->Items.size(), 2u);
  EXPECT_EQ(list->Items[1].Metadata.Name, "p");
  EXPECT_EQ(list->Items[1].Status.ContainerStatuses[0].Name, "c");

  // 2147483648 is one more than the largest int32_t.
  auto ev = DecodeWatchedEvent(R"({"type":"ADDED","object":{"count":2147483648}})");
  ASSERT_FALSE(ev);
  EXPECT_EQ(ev.error().message(), "member \"object.count\" is not a 32-bit integer");
  // This is valid JSON, but the top level must be an object.
  EXPECT_FALSE(DecodeWatchedEvent("[1]"));
}

}  // namespace
}  // namespace mv::k8sext
