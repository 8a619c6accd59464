/*
 * Checks pod-log discovery at three depths: the helpers that parse paths and container fields, the
 * strategy listing real files against a stub Kubernetes API, and a watcher running that strategy.
 * The fixture points the clients at the stub, lays log files under a temporary root and hands the
 * strategy a fake clock. A listing takes paths from disk and resolves their pod UIDs through the
 * API, so a test sets up both sides. The stub's request count and the captured log lines then show
 * whether an answer came from the cache, a new request or the cool-down.
 */
#include "internal/discover/kubernetes/strategy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "base/eventually.h"
#include "base/task/clock.h"
#include "base/testpeer.h"
#include "internal/discover/watcher/watcher.h"
#include "k8s_stub/k8s_stub.h"
#include "pkg/log/capture.h"
#include "pkg/log/log.h"

namespace mv::discover::kubernetes {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// These UIDs are 36 characters long, dashes included, and the path cases below depend on that
// length when they drop or add one character.
const std::string kUID1 = "11111111-2222-3333-4444-555555555555";
const std::string kUID2 = "66666666-7777-8888-9999-000000000000";
const std::string kUID3 = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
// No test gives this UID to the stub, so a path carrying it parses but finds no pod.
const std::string kGoneUID = "99999999-9999-9999-9999-999999999999";

// Rows with one directory below the root use the old layout and rows with two use the new one. In
// the old layout the container name ends at the last underscore, so app_x_3.log gives app_x, and a
// pod id of 35 or 37 characters is refused. In the new layout the id follows the last underscore
// of the directory name, and lengths 32 and 36 pass while 33 and 35 fail.
TEST(ParsePathTest, BothLayouts) {
  const std::string r = "/var/log/pods/";
  struct Case {
    std::string path;
    // An empty error marks a row that must parse. Otherwise it is the start of the message, and
    // the check appends the whole path to it.
    std::string pod_id, container, error;
  } cases[] = {
      {r + kUID1 + "/app_0.log", kUID1, "app", ""},
      {r + kUID1 + "/app_x_3.log", kUID1, "app_x", ""},
      {r + kUID1 + "/_0.log", "", "", "container name not found, pre 1.14 path "},
      {r + kUID1 + "/app.log", "", "", "container name not found, pre 1.14 path "},
      {r + kUID1.substr(1) + "/app_0.log", "", "", "invalid pod id, pre 1.14 path "},
      {r + kUID1 + "x/app_0.log", "", "", "invalid pod id, pre 1.14 path "},
      {r + "shop_web-1_" + kUID1 + "/app/0.log", kUID1, "app", ""},
      {r + std::string(32, 'f') + "/app/0.log", std::string(32, 'f'), "app", ""},
      {r + std::string(33, 'f') + "/app/0.log", "", "", "invalid pod id length, 1.14+ path: "},
      {r + std::string(35, 'f') + "/app/0.log", "", "", "invalid pod id length, 1.14+ path: "},
      {r + "shop_web-1_" + kUID1 + "//0.log", "", "", "container name not found, 1.14+ path: "},
      {r + "app_0.log", "", "", "unsupported log path format "},
      {r + "a/b/c/0.log", "", "", "unsupported log path format "},
      {"/elsewhere/" + kUID1 + "/app_0.log", "", "", "unsupported log path format "},
  };
  for (const auto& c : cases) {
    auto got = parsePath("/var/log/pods", c.path);
    if (c.error.empty()) {
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // successful result.
      ASSERT_TRUE(got) << c.path << ": " << got.error().message();
      EXPECT_EQ(got->pod_id, c.pod_id) << c.path;
      EXPECT_EQ(got->container_name, c.container) << c.path;
    } else {
      ASSERT_FALSE(got) << c.path;
      EXPECT_EQ(got.error().message(), c.error + c.path);
    }
  }
  // Another root counts the pieces below it.
  auto custom = parsePath("/tmp/pods/", "/tmp/pods/" + kUID1 + "/db_1.log");
  // This root is given with a trailing slash and the one in the table without, and both forms have
  // to work.
  ASSERT_TRUE(custom);
  EXPECT_EQ(custom->container_name, "db");
}

TEST(ContainerFieldsTest, RuntimeIDsAndOwnerNames) {
  struct IDCase {
    std::string in, want;
  } ids[] = {
      {"docker://0123456789abcdef", "0123456789abcdef"},
      {"containerd://0123456789abcdef", "containerd://0123456789abcdef"},
      {"docker:/", "docker:/"},
      {"", ""},
  };
  for (const auto& c : ids) EXPECT_EQ(DockerID(c.in), c.want) << c.in;
  struct OwnerCase {
    std::string in, want;
  } owners[] = {{"web-5d8f7c9b6", "web"}, {"a-b-c", "a-b"}, {"solo", "solo"}, {"-x", ""}};
  for (const auto& c : owners) EXPECT_EQ(ControllerLogicalName(c.in), c.want) << c.in;
}

// The node is fixed to the name that Make gives the strategy. Labels and owners stay unset, so a
// test that needs them fills them in on the returned spec.
k8s_stub::PodSpec Pod(std::string name, std::string ns, std::string uid,
                      std::vector<k8s_stub::ContainerState> containers) {
  k8s_stub::PodSpec p;
  p.name = std::move(name);
  p.ns = std::move(ns);
  p.uid = std::move(uid);
  p.node = "node-a";
  p.containers = std::move(containers);
  return p;
}

class StrategyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stub_ = std::make_unique<k8s_stub::K8sStub>();
    if (!stub_->ok())
      MV_PEER_DID_NOT_START("openssl", "the openssl command could not make test certificates");
    // The clients must point at the stub before a strategy is made, because NewStrategy already
    // needs the service-account token.
    clients_.SetServiceAccountDir(stub_->ServiceAccountDir());
    clients_.SetServerAddress(stub_->Address());
    clients_.SetRequestTimeout(testwait::ScaledWait(std::chrono::seconds(60)));
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/mv_podlogsXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // A repeated failure is logged at debug level, and the tests that count messages need to see
    // it.
    log::SetLevelWithName("debug");
    previous_ = log::SetWriterForTest(lines_);
  }
  void TearDown() override {
    log::SetWriterForTest(previous_);
    log::SetLevelWithName("info");
    std::error_code ec;
    // root_ is still empty if SetUp stopped before the directory was made. The error_code overload
    // reports a failed removal without throwing.
    if (!root_.empty()) fs::remove_all(root_, ec);
    stub_.reset();
  }

  // The temporary stream closes at the end of its statement, so the content is on disk before the
  // path is returned. That path is also the id the strategy gives the item.
  std::string File(const std::string& rel) {
    const fs::path p = fs::path(root_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "line\n";
    return p.string();
  }
  // Tag, host and type come back as parts of the source name that the watcher test compares.
  records::SourceDef Def(std::vector<std::string> include, std::vector<std::string> exclude = {}) {
    records::SourceDef d;
    d.Tag = "t";
    d.Host = "h";
    d.Type = "K8s";
    d.Pods.Include = std::move(include);
    d.Pods.Exclude = std::move(exclude);
    return d;
  }
  // A failure is recorded here and null is returned, so callers assert on the pointer before using
  // it.
  std::unique_ptr<Strategy> Make(const records::SourceDef& def) {
    auto s = NewStrategy(
        def, {.root = root_, .clock = &clock_, .node_name = "node-a", .clients = &clients_});
    EXPECT_TRUE(s) << s.error().message();
    return s ? std::move(*s) : nullptr;
  }
  // Runs one full listing and sorts the ids, which frees the tests from directory order. The
  // listing itself must succeed, so an empty result means that no item was selected, not that List
  // returned an error.
  std::vector<std::string> IDs(Strategy& s) {
    auto items = s.List(base::Background());
    EXPECT_TRUE(items) << items.error().message();
    std::vector<std::string> out;
    if (items) {
      for (const auto& i : *items) out.push_back(i->ID());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
  // twice in "aaa".
  size_t Count(const std::string& text) {
    const std::string t = lines_->Text();
    size_t n = 0;
    for (size_t at = t.find(text); at != std::string::npos; at = t.find(text, at + 1)) ++n;
    return n;
  }

  std::unique_ptr<k8s_stub::K8sStub> stub_;
  k8sext::Clients clients_;
  std::string root_;
  // Time stands still until a test calls Advance, so listings made back to back fall within the
  // same cool-down.
  base::FakeClock clock_;
  std::shared_ptr<log::CapturedLines> lines_ = std::make_shared<log::CapturedLines>();
  std::shared_ptr<log::Writer> previous_;
};

// Six files are laid out and two come back. The dns pod falls to the exclude rule, the init
// container and the gone pod cannot be resolved, and the last path does not parse.
TEST_F(StrategyTest, ListsThePodFilesItsRulesSelect) {
  auto web = Pod("web-5d8f7c9b6-abcde", "shop", kUID1, {{"app", "docker://0123456789abcdef"}});
  web.labels = {{"app", "web"}};
  web.owners = {{"ReplicaSet", "web-5d8f7c9b6"}};
  stub_->SetPods({web, Pod("db-0", "shop", kUID2, {{"db", "containerd://feed"}}),
                  Pod("dns", "kube-system", kUID3, {{"dns", "docker://aa"}})});
  const std::string web_log = File("shop_web-5d8f7c9b6-abcde_" + kUID1 + "/app/0.log");
  File("shop_web-5d8f7c9b6-abcde_" + kUID1 + "/init/0.log");  // no status: an init container
  const std::string db_log = File(kUID2 + "/db_0.log");       // the old layout
  File("kube-system_dns_" + kUID3 + "/dns/0.log");
  File("x_gone_" + kGoneUID + "/app/0.log");  // a pod the node no longer has
  File("unparsable/0.log");

  auto s = Make(Def({"pod="}, {"namespace=^kube-system$"}));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Name(), "K8sPodWatcher-incl:pod=-excl:namespace=^kube-system$");
  // The db path comes first because its directory starts with 6, which sorts before the s of shop.
  EXPECT_THAT(IDs(*s), ElementsAre(db_log, web_log));
  // One pod listing served every path; the deleted pod's UID waits out the cool-down.
  EXPECT_EQ(stub_->PodRequests(), 1u);
  // %3D is the encoded equals sign inside the selector value, so the request asks for the pods of
  // this node alone.
  EXPECT_THAT(stub_->Requests()[0].query, "fieldSelector=spec.nodeName%3Dnode-a");
  // The path has one directory below the root, so it is read as the old layout, and "unparsable"
  // is too short for a pod id.
  EXPECT_THAT(
      lines_->Text(),
      HasSubstr(s->Name() + " failed to get container for path: " + root_ +
                "/unparsable/0.log, err: unable to parse log path: invalid pod id, pre 1.14 "
                "path " +
                root_ + "/unparsable/0.log"));

  // The clock has not moved, so the unknown UID causes no second request. The vector must outlive
  // web_item and db_item, which refer to objects it holds.
  auto items = s->List(base::Background());
  ASSERT_TRUE(items);
  EXPECT_EQ(stub_->PodRequests(), 1u);
  const watcher::WatchItem& web_item =
      **std::find_if(items->begin(), items->end(), [&](auto& i) { return i->ID() == web_log; });
  records::SourceDef def = Def({"pod="});
  s->PopulateSrcDef(def, web_item);
  EXPECT_EQ(def.PodNamespace, "shop");
  EXPECT_EQ(def.PodName, "web-5d8f7c9b6-abcde");
  EXPECT_EQ(def.ContainerName, "app");
  EXPECT_EQ(def.Path, web_log);
  EXPECT_EQ(def.Type, "K8s");
  // The whole map is compared, so an unexpected extra attribute fails the test as surely as a
  // missing one.
  EXPECT_EQ(s->GetCustomAttributes(web_item),
            (std::map<std::string, std::string>{{"labels.app", "web"},
                                                {"controllerKind", "ReplicaSet"},
                                                {"controllerName", "web-5d8f7c9b6"},
                                                {"controllerLogicalName", "web"},
                                                {"pod_name", "web-5d8f7c9b6-abcde"},
                                                {"pod_id", kUID1},
                                                {"container_name", "app"},
                                                {"docker_id", "0123456789abcdef"},
                                                {"namespace_name", "shop"}}));
  const watcher::WatchItem& db_item =
      **std::find_if(items->begin(), items->end(), [&](auto& i) { return i->ID() == db_log; });
  auto db_attrs = s->GetCustomAttributes(db_item);
  EXPECT_FALSE(db_attrs.contains("controllerKind"));
  EXPECT_EQ(db_attrs["docker_id"], "containerd://feed");

  // Once the cool-down has passed, the unknown UID asks again, and the new list replaces the
  // cache whole: a pod that left the node is no longer resolved.
  clock_.Advance(kAPICoolDown);
  stub_->RemovePod(kUID2);
  // The db file is still on disk, so it drops out because its pod can no longer be resolved.
  EXPECT_THAT(IDs(*s), ElementsAre(web_log));
  EXPECT_EQ(stub_->PodRequests(), 2u);
}

TEST_F(StrategyTest, AFailedPodListingStartsTheCoolDownAndIsToldOnce) {
  File("shop_web_" + kUID1 + "/app/0.log");
  auto s = Make(Def({"pod="}));
  ASSERT_TRUE(s);
  // Two refusals are queued for the two requests expected below; the listing between them must not
  // use one up.
  stub_->QueuePodsReply({403, R"({"kind":"Status","reason":"Forbidden"})"});
  stub_->QueuePodsReply({403, R"({"kind":"Status","reason":"Forbidden"})"});
  EXPECT_TRUE(IDs(*s).empty());
  const std::string told = "failed to get container for path: " + root_ + "/shop_web_" + kUID1 +
                           "/app/0.log, err: get pod error: API error k8s api not ok response";
  EXPECT_THAT(lines_->Text(), HasSubstr(told));
  EXPECT_THAT(lines_->Text(), HasSubstr("status: 403 Forbidden"));

  EXPECT_TRUE(IDs(*s).empty());  // within the cool-down: no request
  EXPECT_EQ(stub_->PodRequests(), 1u);
  clock_.Advance(kAPICoolDown);
  EXPECT_TRUE(IDs(*s).empty());  // the same failure again: told at debug level only
  EXPECT_EQ(stub_->PodRequests(), 2u);
  EXPECT_EQ(Count("ERROR"), 1u);
  // Three listings leave two copies: one at error level, one at debug level, and none from the
  // listing within the cool-down.
  EXPECT_EQ(Count(told), 2u);

  stub_->SetPods({Pod("web", "shop", kUID1, {{"app", "docker://ab"}})});
  clock_.Advance(kAPICoolDown);
  // A failure does not stick: after another cool-down the same file resolves.
  EXPECT_EQ(IDs(*s).size(), 1u);
}

TEST_F(StrategyTest, MakingFailsWithoutTokenOrWithBadRules) {
  fs::remove(stub_->ServiceAccountDir() + "/token");
  auto no_token = NewStrategy(Def({"pod="}), {.root = root_, .clients = &clients_});
  ASSERT_FALSE(no_token);
  EXPECT_THAT(no_token.error().message(),
              HasSubstr("unable to get k8s api client service token is unavailable, "));
  // The token is put back through the same clients, so the next failure can come from the rule
  // alone.
  std::ofstream(stub_->ServiceAccountDir() + "/token") << stub_->Token();
  auto bad_rule = NewStrategy(Def({"name=web"}), {.root = root_, .clients = &clients_});
  ASSERT_FALSE(bad_rule);
  EXPECT_EQ(bad_rule.error().message(), "name is not supported for source K8s");
}

// The watcher drives the strategy: a pod's new-layout file is added with its path, and removed
// once the pod is gone.
TEST_F(StrategyTest, AWatcherAddsAPodFileAndRemovesItWhenThePodIsGone) {
  stub_->SetPods({Pod("web-1", "shop", kUID1, {{"app", "docker://0123456789abcdef"}})});
  const std::string log_path = File("shop_web-1_" + kUID1 + "/app/0.log");

  watcher::WatcherOptions opts;
  // The watcher and its strategy share this clock, so one Advance moves both the refresh and the
  // cool-down.
  opts.clock = &clock_;
  // The removal of a gone pod's file is what is checked here, so at the first listing that misses
  // it; the watcher's grace for missing items is tested with the watcher.
  opts.missing_grace = std::chrono::nanoseconds(0);
  opts.new_strategy =
      [this](const records::SourceDef& def) -> base::Result<std::unique_ptr<watcher::Strategy>> {
    auto s = NewStrategy(
        def, {.root = root_, .clock = &clock_, .node_name = "node-a", .clients = &clients_});
    if (!s) return base::Fail(s.error());
    // The factory returns the watcher's base type, so ownership moves into a base-class pointer.
    return std::unique_ptr<watcher::Strategy>(std::move(*s));
  };
  auto w = watcher::NewWatcher(Def({"namespace=shop"}), opts);
  ASSERT_TRUE(w) << w.error().message();
  base::Chan<records::PipelineOp> out;
  auto attrs = std::make_shared<attributes::Provider>();
  records::RuleDef rule;
  rule.Name = "r";
  (*w)->AddRuleDef("wf", rule, out, attrs, {});
  (*w)->Start();
  // The deadline turns a missing operation into an empty result, which fails the assertion instead
  // of hanging the test.
  auto take = [&] {
    auto t = base::WithTimeout(base::Background(), testwait::ScaledWait(60s));
    return out.Recv(t.ctx);
  };

  auto add = take();  // from the listing at start
  ASSERT_TRUE(add);
  EXPECT_EQ(add->Operation, "Add");
  EXPECT_EQ(add->Source.Path, log_path);
  EXPECT_EQ(add->Source.Name(), "t|stat|h|K8s|shop#web-1#app#" + log_path);
  auto tags = attrs->GetCustomTags(add->Source.Name());
  ASSERT_TRUE(tags);
  EXPECT_EQ(tags->at("pod_name"), "web-1");

  // File and pod both go before the clock moves, so the refresh cannot see half of the change.
  fs::remove_all(fs::path(root_) / ("shop_web-1_" + kUID1));
  stub_->RemovePod(kUID1);
  clock_.Advance(watcher::kRefreshInterval);
  auto remove = take();
  ASSERT_TRUE(remove);
  EXPECT_EQ(remove->Operation, "Remove");
  EXPECT_EQ(remove->Source.Path, log_path);

  stopper::Done done;
  (*w)->Stop(done);
  // Nothing waits between Stop and this check, so Stop must have signalled by the time it returns.
  EXPECT_TRUE(done.Signalled());
}

}  // namespace
}  // namespace mv::discover::kubernetes
