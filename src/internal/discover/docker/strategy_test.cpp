#include "internal/discover/docker/strategy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "engine_stub/engine_stub.h"
#include "pkg/log/log.h"

namespace mv::discover::docker {
namespace {

using mv::testing::EngineStub;
using mv::testing::StubContainer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// 64 characters, the length of a full container id; `c` must be a hexadecimal digit for the id to
// pass as valid.
std::string Hex(char c) { return std::string(64, c); }

// Collects log text in one string with nothing added between lines, so the tests look for
// substrings and not for whole lines.
class CapturingWriter : public log::Writer {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    text_.append(line);
  }
  // Hands over the text and leaves the buffer empty, so each call covers only what was logged
  // since the one before.
  std::string Take() {
    std::lock_guard lock(mu_);
    return std::exchange(text_, {});
  }

 private:
  std::mutex mu_;
  std::string text_;
};

class DockerStrategyTest : public ::testing::Test {
 protected:
  // Skip lines are written at debug level; at a higher level the checks for them would find
  // nothing.
  void SetUp() override {
    previous_ = log::SetWriterForTest(writer_);
    log::SetLevelWithName("debug");
  }
  void TearDown() override {
    log::SetLevelWithName("info");
    log::SetWriterForTest(previous_);
  }

  // `self` is always passed on as a set value, so the result never depends on whether the tests
  // themselves run in a container. Each call gives a strategy that has logged no skip line yet.
  std::unique_ptr<Strategy> Make(std::vector<std::string> include,
                                 std::vector<std::string> exclude = {}, std::string self = "") {
    records::SourceDef def;
    def.Type = "Docker";
    def.Containers.Include = std::move(include);
    def.Containers.Exclude = std::move(exclude);
    auto client = dockerext::EngineClient::New({.socket_path = stub_.socket_path()});
    EXPECT_TRUE(client.has_value());
    auto s = NewStrategy(def, {.client = *client, .self_id = self});
    EXPECT_TRUE(s.has_value()) << s.error().message();
    return std::move(*s);
  }

  static std::vector<std::string> IDs(const std::vector<watcher::WatchItemPtr>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i->ID());
    return out;
  }

  EngineStub stub_;
  std::shared_ptr<CapturingWriter> writer_ = std::make_shared<CapturingWriter>();
  std::shared_ptr<log::Writer> previous_;
};

TEST_F(DockerStrategyTest, JudgesEachNameWithTheImage) {
  // Conditions joined by a comma within one rule must all hold: `name=web,image=^nginx` takes
  // `/web-1` with `nginx:1.25` but not with `my/nginx`, where the image does not start with
  // `nginx`.
  struct Case {
    std::string what;
    std::vector<std::string> include, exclude, names;
    std::string image;
    bool followed;
  } cases[] = {
      {"unanchored name", {"name=web"}, {}, {"/web-1"}, "nginx", true},
      {"only the second name is included", {"name=^/api"}, {}, {"/other", "/api-2"}, "x", true},
      {"no names", {"name="}, {}, {}, "nginx", false},
      {"name both included and excluded", {"name=web"}, {"name=bad"}, {"/web-bad"}, "x", false},
      {"first name excluded, second included",
       {"name=web"},
       {"name=bad"},
       {"/bad-1", "/web-1"},
       "x",
       true},
      {"empty include list", {}, {}, {"/web-1"}, "nginx", false},
      {"name and image", {"name=web,image=^nginx"}, {}, {"/web-1"}, "nginx:1.25", true},
      {"name but not image", {"name=web,image=^nginx"}, {}, {"/web-1"}, "my/nginx", false},
      {"the leading slash is part of the name", {"name=^web"}, {}, {"/web-1"}, "x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    stub_.SetContainers({{.id = Hex('a'), .names = c.names, .image = c.image}});
    // A new strategy for each case is needed: the container id is the same throughout, so a reused
    // one would hold back the second identical "filtered out" line.
    auto s = Make(c.include, c.exclude);
    auto items = s->List(base::Background());
    ASSERT_TRUE(items.has_value()) << items.error().message();
    EXPECT_EQ(items->size(), c.followed ? 1u : 0u);
    // Taken in every case, followed or not, so that no text is left over for the next one.
    std::string logged = writer_->Take();
    if (c.followed) {
      EXPECT_THAT(logged, Not(HasSubstr("Skipping discovery")));
    } else {
      EXPECT_THAT(logged,
                  HasSubstr("Skipping discovery for " + Hex('a') + " reason: filtered out"));
    }
  }
}

TEST_F(DockerStrategyTest, SkipsStoppedSelfAndUnsafeIDsAndKeepsTheEngineOrder) {
  const std::string self = Hex('5');
  stub_.SetContainers({
      {.id = Hex('3'), .names = {"/web-3"}},
      {.id = Hex('1'), .names = {"/web-1"}},
      {.id = Hex('2'), .names = {"/web-2"}, .state = "exited"},
      {.id = self, .names = {"/web-agent"}},
      {.id = "abc123", .names = {"/web-short"}},
      {.id = "../../../../etc/x", .names = {"/web-path"}},
  });
  // Twelve characters is the shortest own id that still excludes anything, and it is matched as a
  // prefix of the listed 64.
  auto s = Make({"name=web"}, {}, self.substr(0, 12));
  auto items = s->List(base::Background());
  ASSERT_TRUE(items.has_value()) << items.error().message();
  // `ElementsAre` checks the order too: 3 comes before 1 as the engine gave them, so sorting in
  // `List` would fail here.
  EXPECT_THAT(IDs(*items), ElementsAre(Hex('3'), Hex('1')));
  std::string logged = writer_->Take();
  EXPECT_THAT(logged, HasSubstr("Skipping discovery for " + self + " reason: self exclusion"));
  EXPECT_THAT(logged, HasSubstr("Skipping discovery for abc123 reason: invalid container id"));
  EXPECT_THAT(logged,
              HasSubstr("Skipping discovery for ../../../../etc/x reason: invalid container id"));

  // Not running as a container (no own id): the agent's container is followed like any other.
  auto plain = Make({"name=web"}, {}, "");
  // The three are 3, 1 and the agent's 5; the stopped container and the two invalid ids stay out
  // whatever the own id is.
  EXPECT_EQ(plain->List(base::Background())->size(), 3u);
  // A host name that is no container id excludes nothing.
  auto host = Make({"name=web"}, {}, "5");
  // "5" does start the agent's id, so if `NewStrategy` kept it the count would be 2.
  EXPECT_EQ(host->List(base::Background())->size(), 3u);
}

// One strategy serves all the listings here, because the memory of written lines under test
// belongs to it.
TEST_F(DockerStrategyTest, SkipLineOncePerRunOfListingsThatSkipIt) {
  StubContainer skipped{.id = Hex('b'), .names = {"/db"}};
  stub_.SetContainers({{.id = Hex('a'), .names = {"/web"}}, skipped});
  auto s = Make({"name=web"});
  const std::string line = "Skipping discovery for " + Hex('b') + " reason: filtered out";
  ASSERT_TRUE(s->List(base::Background()).has_value());
  EXPECT_THAT(writer_->Take(), HasSubstr(line));
  ASSERT_TRUE(s->List(base::Background()).has_value());
  EXPECT_THAT(writer_->Take(), Not(HasSubstr(line)));

  // Gone from the listing, then back: the set was trimmed, so it is reported again.
  stub_.RemoveContainer(Hex('b'));
  // This listing without the container is what drops its line from the set. Removed and added back
  // between two listings, it would count as skipped all along and stay quiet.
  ASSERT_TRUE(s->List(base::Background()).has_value());
  stub_.AddContainer(skipped);
  ASSERT_TRUE(s->List(base::Background()).has_value());
  EXPECT_THAT(writer_->Take(), HasSubstr(line));
}

TEST_F(DockerStrategyTest, NamePopulateAndCustomAttributes) {
  stub_.SetContainers({{.id = Hex('c'), .names = {"/web-b", "/web-a"}, .image = "nginx:1.25"}});
  auto s = Make({"name=web", "image=nginx"});
  // Two separate rules are joined by a comma, and the empty exclude list leaves nothing after
  // `excl:`.
  EXPECT_EQ(s->Name(), "DockerWatcher-incl:name=web,image=nginx-excl:");
  EXPECT_EQ(Make({}, {"name=a", "name=b"})->Name(), "DockerWatcher-incl:-excl:name=a,name=b");

  auto items = s->List(base::Background());
  ASSERT_TRUE(items.has_value());
  ASSERT_EQ(items->size(), 1u);
  records::SourceDef def;
  def.Type = "Docker";
  def.Tag = "t";
  s->PopulateSrcDef(def, *items->front());
  EXPECT_EQ(def.ContainerID, Hex('c'));
  EXPECT_EQ(def.ContainerImage, "nginx:1.25");
  // Fields the strategy does not own must survive: the tag set above is kept and the path stays
  // empty.
  EXPECT_EQ(def.Tag, "t");
  EXPECT_EQ(def.Path, "");
  EXPECT_EQ(s->GetCustomAttributes(*items->front()),
            (std::map<std::string, std::string>{{"containerName", "/web-b-/web-a"},
                                                {"imageName", "nginx:1.25"}}));

  // An item of a foreign type must leave the definition as it was and yield no attributes, with a
  // warning in place of a crash.
  struct Other : watcher::WatchItem {
    std::string ID() const override { return "x"; }
  } other;
  records::SourceDef untouched;
  s->PopulateSrcDef(untouched, other);
  EXPECT_EQ(untouched.ContainerID, "");
  EXPECT_TRUE(s->GetCustomAttributes(other).empty());
  EXPECT_THAT(writer_->Take(), HasSubstr("expected WatchItem to be of type container but got"));
}

TEST_F(DockerStrategyTest, Failures) {
  records::SourceDef def;
  def.Containers.Include = {"pod=x"};
  auto client = dockerext::EngineClient::New({.socket_path = stub_.socket_path()});
  // No own id is given, yet none is looked up: the rule is refused before `NewStrategy` gets that
  // far.
  auto bad = NewStrategy(def, {.client = *client});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "pod is not supported for source Docker");

  // The engine's error comes back unchanged, naming the socket; nothing is listed.
  stub_.SetFailure("/containers/json", 500, R"({"message":"boom"})");
  // Making the strategy succeeds although the stub already fails, since the container list is
  // first asked for in `List`.
  auto s = Make({"name="});
  auto items = s->List(base::Background());
  ASSERT_FALSE(items.has_value());
  EXPECT_THAT(items.error().message(), HasSubstr("unix://" + stub_.socket_path()));
  EXPECT_THAT(items.error().message(), HasSubstr("boom"));

  // The listing ends with the watcher's stop context.
  stub_.ClearFailures();
  // Cancelled before the call, so the outcome does not depend on timing. The stub's failure has to
  // be cleared first, so that cancellation is the only cause of an error.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  items = s->List(ctx);
  ASSERT_FALSE(items.has_value());
  EXPECT_TRUE(items.error().Is(base::kKindCanceled));
}

}  // namespace
}  // namespace mv::discover::docker
