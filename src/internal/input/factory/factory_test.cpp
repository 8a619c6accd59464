#include "internal/input/factory/factory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/task/chan.h"
#include "base/type_list.h"
#include "config/inputs.h"
#include "internal/input/file/positions.h"
#include "internal/input/ingest/ingester.h"
#include "internal/runtime/environment_testing.h"
#include "pkg/health/health.h"
#include "records/source.h"
#include "records/source_id.h"

namespace mv::input::factory {
namespace {

using ::testing::HasSubstr;

TEST(NewTailerTest, ChoosesByTheExactType) {
  struct Case {
    std::string type;
    bool ok;
    std::string err;  // substring of the error
  };
  const Case cases[] = {
      {"File", true, ""},
      {"ECS", true, ""},
      {"K8s", true, ""},
      {"file", false, "unsupported source type"},
      {"FILE", false, "unsupported source type"},
      {"", false, "unsupported source type"},
      {"Syslog", false, "unsupported source type"},
      {"Port", false, "Not supported protocol"},
      {"Exec", false, "invalid interval"},
      {"Demo", true, ""},
      {"Docker", true, ""},
      {"K8sEvent", true, ""},
      {"WinEvent", true, ""},
      {"eventhub", false, "connection string"},
      {"mvportcollector", false, "Protocol \"\" is not supported by mvport tailer"},
  };
  base::Chan<ilog::Message> queue(10);
  for (const auto& c : cases) {
    records::SourceDef def;
    def.Tag = "t";
    def.Host = "h";
    def.Type = c.type;
    def.Path = "/nonexistent/dir/a.log";
    def.ContainerID = "0123456789abcdef";
    auto ing =
        ingest::NewDefaultIngester("wf", std::make_shared<ingest::QueueSink>(queue), {}, def);
    auto t = NewTailer(def, ing, nullptr);
    EXPECT_EQ(t.has_value(), c.ok) << c.type;
    if (t) {
      EXPECT_NE(*t, nullptr);
    } else {
      EXPECT_THAT(t.error().message(), HasSubstr(c.err)) << c.type;
      if (c.err == "unsupported source type") {
        EXPECT_EQ(t.error().message(), "unsupported source type");
      }
    }
  }
}

// A tailer of an instance uses that instance's services: a file tailer's position goes into its
// book and its health into its registry, not the process's.
TEST(NewTailerTest, AFileTailerUsesItsInstancesServices) {
  char tmpl[] = "/tmp/mv_factory_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string path = std::string(tmpl) + "/a.log";
  std::ofstream(path) << "first line\n";
  const runtime::EnvironmentPtr env = runtime::testing::WithOwnServices();
  base::Chan<ilog::Message> queue(10);
  records::SourceDef def;
  def.Tag = "t";
  def.Host = "h";
  def.Type = "File";
  def.Path = path;
  auto ing = ingest::NewDefaultIngester("wf", std::make_shared<ingest::QueueSink>(queue), {}, def);
  auto t = NewTailer(def, ing, nullptr, env);
  ASSERT_TRUE(t) << t.error().message();
  ASSERT_TRUE((*t)->Start());
  const std::string health_name = def.Name() + "-tailer";
  EXPECT_FALSE(env->health().View(health_name).is_null());
  EXPECT_TRUE(health::DefaultRegistry().View(health_name).is_null());
  ASSERT_TRUE((*t)->Stop());
  EXPECT_TRUE(env->services->positions().Find(path).has_value());
  EXPECT_FALSE(file::PositionBook::Process().Find(path).has_value());
  std::filesystem::remove_all(tmpl);
}

TEST(TailerKindsTest, EverySourceTypeHasExactlyOneRow) {
  // Every type word a source may carry (records/source.h).
  const std::string_view known[] = {
      records::kSourceFile,
      records::kSourcePort,
      records::kSourceDemo,
      records::kSourceExec,
      records::kSourceDocker,
      records::kSourceECS,
      records::kSourceK8s,
      records::kSourceK8sEvent,
      records::kSourceWinEvent,
      records::kSourceEventHub,
      records::kSourceMVPortCollector,
  };
  std::map<std::string_view, int> rows;
  for (const TailerKind& kind : TailerKinds()) {
    ++rows[kind.type];
    EXPECT_NE(kind.make, nullptr) << kind.type;
  }
  for (std::string_view type : known) EXPECT_EQ(rows[type], 1) << type;
  // A row under any other text could never be reached from a valid document.
  EXPECT_EQ(rows.size(), std::size(known));
}

TEST(TailerKindsTest, EveryTailedInputKindHasItsSourceID) {
  // The source id's detail is chosen by the type word (records/source.cpp), below the layer
  // that knows the kinds: a kind whose type it does not know would be named "Unknown".
  size_t tailed = 0;
  base::ForEachType<config::InputKinds>([&]<typename K>(std::type_identity<K>) {
    if constexpr (config::kTailed<K>) {
      ++tailed;
      records::SourceDef d;
      d.Type = std::string(K::kSourceType);
      EXPECT_EQ(records::NameParts(d).Type, d.Type) << K::kKey;
    }
  });
  EXPECT_EQ(tailed, TailerKinds().size());
}

}  // namespace
}  // namespace mv::input::factory
