/*
 * Exercises the Manager against temporary files and a fake backend, and the registry lookups
 * against an in-memory registry and a registry file. The file cases go through the polling cycle:
 * fetch, ask whether to reload, set current, change the file and fetch again, with modification
 * times set by hand to make them predictable. Counters in loaders and in the fake client show how
 * often work was done, which the returned documents alone would not tell.
 */
#include "config/manager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/task/context.h"
#include "config/load.h"
#include "config/registry_values.h"

namespace mv::config {
namespace {

using std::chrono::seconds;

// Answers with what conf holds at that moment, so a case can change the backend's document between
// fetches through its shared pointer. Failed requests are counted too, as the counter moves before
// fail is looked at.
class FakeAdminClient : public AdminClient {
 public:
  base::Result<records::Conf> FetchConfig(const base::ContextPtr&) override {
    ++calls;
    if (fail) return base::Fail("backend unreachable");
    return conf;
  }
  records::Conf conf;
  bool fail = false;
  int calls = 0;
};

constexpr std::string_view kDoc = "version: v2\nagent_settings:\n  tag: t1\n";

class ManagerFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test binaries that run at the same time from sharing a file.
    path_ = ::testing::TempDir() + "manager_test_" + std::to_string(::getpid()) + ".yaml";
    Write(kDoc, 1'700'000'000);
  }
  void TearDown() override { std::remove(path_.c_str()); }
  // Replaces the content and sets both the access and the modification time to mtime. The change
  // time cannot be chosen and moves with the write, so the same bytes with the same mtime can
  // still be a new version to the Manager. A fatal assertion in here ends this helper, not the
  // calling test.
  void Write(std::string_view text, time_t mtime) {
    // The stream closes with this statement. Bytes flushed after utimensat would move the
    // modification time to the present.
    std::ofstream(path_) << text;
    struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);
  }
  std::string path_;
};

TEST(ManagerTest, NeedsAPathOrAClient) {
  auto m = Manager::New({});
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().message(), "either WithAdminClient or WithLocalPath option must be provided");
  // Construction reads nothing, so the path need not exist.
  EXPECT_TRUE(Manager::New({WithLocalPath("/x")}).has_value());
  EXPECT_TRUE(Manager::New({WithAdminClient(std::make_shared<FakeAdminClient>())}).has_value());
}

TEST_F(ManagerFileTest, LocalFileIsStampedWithItsModificationTime) {
  auto client = std::make_shared<FakeAdminClient>();
  auto m = Manager::New({WithLocalPath(path_), WithAdminClient(client)});
  ASSERT_TRUE(m.has_value());
  auto cfg = (*m)->FetchLatest(base::Background());
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_EQ(cfg->LastUpdated, TimePoint(seconds(1'700'000'000)));
  EXPECT_EQ(cfg->MVSettings.Tag, "t1");
  EXPECT_EQ(client->calls, 0) << "a path wins over the backend";
}

TEST_F(ManagerFileTest, ReloadDecisions) {
  auto m = Manager::New({WithLocalPath(path_)});
  ASSERT_TRUE(m.has_value());
  Manager& mgr = **m;
  auto first = mgr.FetchLatest(base::Background());
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(mgr.ShouldReload(*first)) << "nothing is current yet";
  EXPECT_TRUE(mgr.ShouldReloadIfModified(*first));
  // This document stays current to the end of the test, so the later fetches are compared with tag
  // t1 and time 1'700'000'000.
  mgr.SetCurrent(*first);
  ASSERT_NE(mgr.Current(), nullptr);

  auto same = mgr.FetchLatest(base::Background());
  ASSERT_TRUE(same.has_value());
  EXPECT_FALSE(mgr.ShouldReload(*same));
  EXPECT_FALSE(mgr.ShouldReloadIfModified(*same));

  // Same content, new modification time: a change for both tests.
  Write(kDoc, 1'700'000'100);
  auto touched = mgr.FetchLatest(base::Background());
  ASSERT_TRUE(touched.has_value());
  // The text is the same, so the stamped LastUpdated is the difference that the content comparison
  // finds.
  EXPECT_TRUE(mgr.ShouldReload(*touched));
  EXPECT_TRUE(mgr.ShouldReloadIfModified(*touched));

  // New content with the old time: only the content test sees it.
  Write("version: v2\nagent_settings:\n  tag: t2\n", 1'700'000'000);
  auto edited = mgr.FetchLatest(base::Background());
  ASSERT_TRUE(edited.has_value());
  EXPECT_TRUE(mgr.ShouldReloadIfContentChanged(*edited));
  // Both times are 1'700'000'000 and the comparison is strict, so an edit that keeps the old time
  // goes unnoticed by this rule.
  EXPECT_FALSE(mgr.ShouldReloadIfModified(*edited));

  // A broken file fails the fetch and leaves the current document alone.
  Write("version: v2\nbogus: 1\n", 1'700'000'200);
  EXPECT_FALSE(mgr.FetchLatest(base::Background()).has_value());
  EXPECT_EQ(mgr.Current()->MVSettings.Tag, "t1");
}

TEST_F(ManagerFileTest, UnchangedDocumentWithNaNsIsNotReloaded) {
  // A ".nan" in each kind of number field: plain, optional, map value, list element's field.
  const std::string doc =
      "version: v2\n"
      "agent_settings:\n"
      "  tag: t1\n"
      "  soft_cpu_limit: .nan\n"
      "  anomaly_tolerance: .NaN\n"
      "  resource_limits:\n"
      "    cpu_utilization_limit: .nan\n"
      "    memory_utilization_limit_inMB: .nan\n"
      "processors:\n"
      "  regexes:\n"
      "    - name: r\n"
      "      pattern: 'a(?P<v>\\d+)'\n"
      "      trigger_thresholds:\n"
      "        upper_limit_absolute: .nan\n"
      "thresholds:\n"
      "  - name: th\n"
      "    metric_name: m\n"
      "    operator: '>'\n"
      "    value: .nan\n"
      "filters:\n"
      "  - name: f\n"
      "    pattern: x\n"
      "    success_sample_rate: .nan\n";
  Write(doc, 1'700'000'000);
  auto m = Manager::New({WithLocalPath(path_)});
  ASSERT_TRUE(m.has_value());
  Manager& mgr = **m;
  auto first = mgr.FetchLatest(base::Background());
  ASSERT_TRUE(first.has_value()) << first.error().message();
  mgr.SetCurrent(*first);
  auto again = mgr.FetchLatest(base::Background());
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(mgr.ShouldReload(*again));

  // A NaN that becomes a number is a change; 0 becoming -0 is none, as for `==`.
  std::string changed = doc;
  // The modification time stays fixed through the writes below, which leaves the edited value as
  // the difference between documents. The lengths 11, 10 and 8 passed to replace are those of the
  // texts searched for.
  changed.replace(changed.find("value: .nan"), 11, "value: 1.5");
  Write(changed, 1'700'000'000);
  auto edited = mgr.FetchLatest(base::Background());
  ASSERT_TRUE(edited.has_value()) << edited.error().message();
  EXPECT_TRUE(mgr.ShouldReload(*edited));
  mgr.SetCurrent(*edited);
  changed.replace(changed.find("value: 1.5"), 10, "value: 0");
  Write(changed, 1'700'000'000);
  auto zero = mgr.FetchLatest(base::Background());
  ASSERT_TRUE(zero.has_value());
  // Moves the baseline to 0, so that the last comparison is between 0 and -0.0 and not against
  // 1.5.
  mgr.SetCurrent(*zero);
  changed.replace(changed.find("value: 0"), 8, "value: -0.0");
  Write(changed, 1'700'000'000);
  auto minus_zero = mgr.FetchLatest(base::Background());
  ASSERT_TRUE(minus_zero.has_value());
  EXPECT_FALSE(mgr.ShouldReload(*minus_zero));
}

TEST_F(ManagerFileTest, ReloadDisabledNeverReloads) {
  // Nothing is set as current, a state in which the default rule answers true, so the false below
  // comes from the supplied function.
  auto m =
      Manager::New({WithLocalPath(path_), WithShouldReloadFn([](const Config&) { return false; })});
  ASSERT_TRUE(m.has_value());
  Write("version: v2\nagent_settings:\n  tag: changed\n", 1'700'000'500);
  auto cfg = (*m)->FetchLatest(base::Background());
  ASSERT_TRUE(cfg.has_value());
  EXPECT_FALSE((*m)->ShouldReload(*cfg));
}

TEST_F(ManagerFileTest, ReplaceableLoaderAndMissingStats) {
  // The loader captures these two by reference. Declared before the manager, they outlive it.
  std::string seen;
  Config stamped;
  stamped.Version = "v2";
  stamped.LastUpdated = TimePoint(seconds(42));
  // stat fails for this path both before and after the load, so the key is empty, the loader runs
  // without a look at remembered failures, and no file time replaces the 42 seconds.
  auto m = Manager::New({WithLocalPath(path_ + ".absent"),
                         WithConfigLoader([&](const std::string& p) -> base::Result<Config> {
                           seen = p;
                           return stamped;
                         })});
  ASSERT_TRUE(m.has_value());
  auto cfg = (*m)->FetchLatest(base::Background());
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(seen, path_ + ".absent");
  EXPECT_EQ(cfg->LastUpdated, TimePoint(seconds(42))) << "kept when the file has no stats";
}

// A file replaced while it is read (an editor's rename) is read again: the document handed on is
// the one of the file whose time it carries, so old bytes never come stamped with the new time
// (an unchanged document would look changed, and the instance be built again for nothing).
TEST_F(ManagerFileTest, AFileReplacedDuringTheReadIsReadAgain) {
  int loads = 0;
  auto m = Manager::New(
      {WithLocalPath(path_), WithConfigLoader([&](const std::string& p) -> base::Result<Config> {
         auto cfg = LoadConfig(p);
         // The document is parsed before the file is replaced, so the first read holds t1 while
         // the file already has t2. Replacing it once lets the second read settle; doing so on
         // every load would use up the attempts.
         if (++loads == 1) Write("version: v2\nagent_settings:\n  tag: t2\n", 1'700'000'100);
         return cfg;
       })});
  ASSERT_TRUE(m.has_value());
  auto cfg = (*m)->FetchLatest(base::Background());
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  // The first round finds different file keys before and after the load and starts over; the
  // second finds them equal and returns.
  EXPECT_EQ(loads, 2);
  EXPECT_EQ(cfg->MVSettings.Tag, "t2");
  EXPECT_EQ(cfg->LastUpdated, TimePoint(seconds(1'700'000'100)));
}

// A document that fails to load is not run again at every check while it stays as it is: the
// check gives its error again. Any change of the file (its bytes, times or modes) loads it anew.
TEST_F(ManagerFileTest, RefusedDocumentIsNotLoadedAgainUntilItChanges) {
  int loads = 0;
  auto m = Manager::New(
      {WithLocalPath(path_), WithConfigLoader([&](const std::string& p) -> base::Result<Config> {
         ++loads;
         return LoadConfig(p);
       })});
  ASSERT_TRUE(m.has_value());
  // Builds a template that is short to store but costly to run: 300 numbers padded to 999999
  // characters would come to about 300 million. The bound on printf's text refuses it.
  std::string wide = "{{ printf \"";
  for (int i = 0; i < 300; ++i) wide += "%999999d";
  wide += "\"";
  for (int i = 0; i < 300; ++i) wide += " 1";
  wide += " }}";
  Write(wide, 1'700'000'100);
  auto first = (*m)->FetchLatest(base::Background());
  ASSERT_FALSE(first.has_value());
  EXPECT_NE(first.error().message().find("text returned by printf is larger than"),
            std::string::npos)
      << first.error().message();
  for (int i = 0; i < 3; ++i) {
    auto again = (*m)->FetchLatest(base::Background());
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message(), first.error().message());
  }
  // Four fetches made one load, as the three repeats were answered with the remembered error.
  EXPECT_EQ(loads, 1);

  // The same bytes touched: loaded again (and refused again).
  Write(wide, 1'700'000'200);
  EXPECT_FALSE((*m)->FetchLatest(base::Background()).has_value());
  EXPECT_EQ(loads, 2);
  // A chmod leaves the bytes and the modification time alone but moves the change time, which is
  // enough to give the file a new key.
  ASSERT_EQ(::chmod(path_.c_str(), 0640), 0);
  EXPECT_FALSE((*m)->FetchLatest(base::Background()).has_value());
  EXPECT_EQ(loads, 3);
  // Mended: loaded, and a later failure of the same bytes as an earlier one is loaded too.
  Write(kDoc, 1'700'000'300);
  EXPECT_TRUE((*m)->FetchLatest(base::Background()).has_value());
  EXPECT_EQ(loads, 4);
  // The success just before cleared the remembered failure, so going back to the refused bytes and
  // their earlier modification time still runs the loader.
  Write(wide, 1'700'000'200);
  EXPECT_FALSE((*m)->FetchLatest(base::Background()).has_value());
  EXPECT_EQ(loads, 5);
}

TEST(ManagerTest, RefusedBackendDocumentGivesItsErrorUntilItChanges) {
  auto client = std::make_shared<FakeAdminClient>();
  client->conf.Content = "version: v3\n";
  client->conf.Updated = "2020-06-30 08:05:00.5 +0200 CEST";
  auto m = Manager::New({WithAdminClient(client)});
  ASSERT_TRUE(m.has_value());
  // The second round gets its error from memory, yet the backend is asked again, since the text
  // has to be downloaded before it can be compared with the refused one.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ((*m)->FetchLatest(base::Background()).error().message(),
              "Config version \"v3\" is not supported");
  }
  client->conf.Content = "version: v2\nagent_settings:\n  tag: remote\n";
  auto cfg = (*m)->FetchLatest(base::Background());
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_EQ(cfg->MVSettings.Tag, "remote");
  EXPECT_EQ(client->calls, 3) << "the backend is asked at every check";
}

TEST(ManagerTest, BackendDocumentIsStampedWithOrgAndUpdateTime) {
  auto client = std::make_shared<FakeAdminClient>();
  // The document carries its own org_id to show that the record's OrgID overrides it.
  client->conf.Content = "version: v2\norg_id: from-doc\nagent_settings:\n  tag: remote\n";
  client->conf.OrgID = "org-42";
  client->conf.Updated = "2020-06-30 08:05:00.5 +0200 CEST";
  auto m = Manager::New({WithAdminClient(client)});
  ASSERT_TRUE(m.has_value());
  auto cfg = (*m)->FetchLatest(base::Background());
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_EQ(cfg->OrgID, "org-42");
  EXPECT_EQ(cfg->MVSettings.Tag, "remote");
  // 06:05:00.5 UTC.
  EXPECT_EQ(cfg->LastUpdated, TimePoint(seconds(1593497100)) + std::chrono::milliseconds(500));

  client->conf.Content = "version: v3\n";
  EXPECT_EQ((*m)->FetchLatest(base::Background()).error().message(),
            "Config version \"v3\" is not supported");
  // A failed request returns before any parsing, so its error comes through unwrapped and is not
  // remembered as a refused document.
  client->fail = true;
  EXPECT_EQ((*m)->FetchLatest(base::Background()).error().message(), "backend unreachable");
}

TEST(ManagerTest, BackendUpdateTimeForms) {
  struct Case {
    std::string text;
    // Seconds since the epoch, or nullopt for a text that must be refused.
    std::optional<int64_t> want_unix;
  };
  // The first three name the same instant: 08:05 at +0200, 06:05 at +0000 and 01:05 at -0500 are
  // all 06:05 UTC. Two of the refused texts lack a third space because the zone or the offset is
  // absent. The one with slashes has a ten-character date and passes the splitting checks, so it
  // is ParseYamlTime that turns it down.
  const std::vector<Case> cases = {
      {"2020-06-30 08:05:00 +0200 CEST", 1593497100},
      {"2020-06-30 06:05:00 +0000 UTC", 1593497100},
      {"2020-06-30 01:05:00.123456789 -0500 EST", 1593497100},
      {"", std::nullopt},
      {"2020-06-30T08:05:00Z", std::nullopt},
      {"2020-06-30 08:05:00 +0200", std::nullopt},
      {"2020-06-30 08:05:00 CEST", std::nullopt},
      {"30/06/2020 08:05:00 +0200 CEST", std::nullopt},
  };
  for (const auto& c : cases) {
    auto t = ParseBackendTime(c.text);
    if (!c.want_unix) {
      EXPECT_FALSE(t.has_value()) << c.text;
      continue;
    }
    ASSERT_TRUE(t.has_value()) << c.text << ": " << t.error().message();
    // floor drops the fraction of the .123456789 case before the comparison.
    EXPECT_EQ(std::chrono::floor<seconds>(t->time_since_epoch()).count(), *c.want_unix) << c.text;
  }
  // The document itself is good, so the fetch fails on the update time, after the parsing has
  // succeeded.
  auto client = std::make_shared<FakeAdminClient>();
  client->conf.Content = std::string(kDoc);
  client->conf.Updated = "";
  auto m = Manager::New({WithAdminClient(client)});
  ASSERT_TRUE(m.has_value());
  EXPECT_FALSE((*m)->FetchLatest(base::Background()).has_value());
}

TEST(ManagerTest, CurrentDocumentIsSwappedWhole) {
  // The path is not read, as this case makes no fetch.
  auto m = Manager::New({WithLocalPath("/unused")});
  ASSERT_TRUE(m.has_value());
  Manager& mgr = **m;
  Config a, b;
  // Each document has the same letter in Tag and in Misc, so a reader that saw parts of both would
  // find the two unequal.
  a.MVSettings.Tag = "a";
  a.MVSettings.Misc = {{"k", "a"}};
  b.MVSettings.Tag = "b";
  b.MVSettings.Misc = {{"k", "b"}};
  // Must come before the reader starts, because the thread dereferences the current document
  // without a null check.
  mgr.SetCurrent(a);
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop.load()) {
      // Holding the shared pointer keeps this document alive through both reads, even if the
      // writer swaps in another meanwhile.
      auto cur = mgr.Current();
      if (cur->MVSettings.Misc.at("k") != cur->MVSettings.Tag) ++torn;
      (void)mgr.ShouldReload(a);
    }
  });
  for (int i = 0; i < 2000; ++i) mgr.SetCurrent(i % 2 ? a : b);
  stop = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
}

// A registry held in memory that records the last path opened and how many keys were closed. The
// count lives here and not in Key, because a key is handed over by unique_ptr and may be gone by
// the time a case looks.
class MapRegistry : public base::Registry {
 public:
  class Key : public base::RegistryKey {
   public:
    Key(MapRegistry* owner) : owner_(owner) {}
    base::Result<std::string> GetStringValue(std::string_view name) override {
      auto it = owner_->values.find(std::string(name));
      if (it == owner_->values.end()) return base::Fail(std::string(base::kRegistryNotFound));
      return it->second;
    }
    base::Status Close() override {
      ++owner_->closes;
      return base::Ok();
    }

   private:
    // Not owned: the registry has to outlive the keys it gave out.
    MapRegistry* owner_;
  };
  base::Result<std::unique_ptr<base::RegistryKey>> OpenKey(base::RegistryRoot root,
                                                           std::string_view path) override {
    // Recorded before the failure check, so a refused open leaves its path here too.
    opened = std::string(base::RegistryRootName(root)) + "\\" + std::string(path);
    if (missing_key) return base::Fail("Access is denied.");
    return std::unique_ptr<base::RegistryKey>(std::make_unique<Key>(this));
  }
  std::map<std::string, std::string> values;
  std::string opened;
  bool missing_key = false;
  int closes = 0;
};

TEST(RegistryValuesTest, ApiKeyRules) {
  struct Case {
    std::string stored;
    std::optional<std::string> want;
  };
  // The accepted form is 36 characters: groups of 8, 4, 4, 4 and 12 hexadecimal digits joined by
  // hyphens. Surrounding blanks are trimmed and capitals come back in lower case. The refused
  // texts include one a digit short, one a digit long, one without hyphens, one ending in g and
  // one with an x in front.
  const std::vector<Case> cases = {
      {"0f8fad5b-d9cb-469f-a165-70867728950e", "0f8fad5b-d9cb-469f-a165-70867728950e"},
      {"  0F8FAD5B-D9CB-469F-A165-70867728950E \n", "0f8fad5b-d9cb-469f-a165-70867728950e"},
      {"0f8fad5b-d9cb-469f-a165-70867728950", std::nullopt},
      {"0f8fad5b-d9cb-469f-a165-70867728950ee", std::nullopt},
      {"0f8fad5bd9cb469fa16570867728950e", std::nullopt},
      {"0f8fad5b-d9cb-469f-a165-70867728950g", std::nullopt},
      {"x0f8fad5b-d9cb-469f-a165-70867728950e", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    // A new registry for each row starts the count of closes at zero, so the 1 expected below
    // belongs to this lookup, refused values included.
    MapRegistry reg;
    reg.values["ApiKey"] = c.stored;
    auto key = APIKey(reg);
    EXPECT_EQ(reg.opened, "HKEY_LOCAL_MACHINE\\SOFTWARE\\Morvantis");
    EXPECT_EQ(reg.closes, 1) << "the key is closed before returning";
    if (c.want) {
      ASSERT_TRUE(key.has_value()) << c.stored << ": " << key.error().message();
      EXPECT_EQ(*key, *c.want);
    } else {
      ASSERT_FALSE(key.has_value()) << c.stored;
      EXPECT_NE(key.error().message().find("invalid api token format"), std::string::npos);
      // Searching for an empty text succeeds at position 0, so the check that the error does not
      // repeat the value makes sense for non-empty values only.
      if (!c.stored.empty()) {
        EXPECT_EQ(key.error().message().find(c.stored), std::string::npos)
            << "the value is not repeated";
      }
    }
  }
}

TEST(RegistryValuesTest, AppPathAndRegistryFailures) {
  MapRegistry reg;
  reg.values["AppPath"] = "C:\\Program Files\\Morvantis";
  EXPECT_EQ(AppPath(reg).value(), "C:\\Program Files\\Morvantis");
  // The key opens but holds no ApiKey value, and the registry's own error comes back unchanged.
  EXPECT_EQ(APIKey(reg).error().message(), base::kRegistryNotFound);
  // The lookup that failed closed its key as well, which makes two.
  EXPECT_EQ(reg.closes, 2);
  reg.missing_key = true;
  EXPECT_EQ(AppPath(reg).error().message(), "Access is denied.");
  EXPECT_EQ(APIKey(reg).error().message(), "Access is denied.");
}

TEST(RegistryValuesTest, ReadsTheRegistryFileStandIn) {
  const std::string path =
      ::testing::TempDir() + "registry_values_" + std::to_string(::getpid()) + ".reg";
  // The doubled backslashes are C++ escapes; the section name in the file has single ones. The
  // blanks and capitals in the second value show that text read from a file is normalised like
  // that of the in-memory registry.
  std::ofstream(path) << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Morvantis]\n"
                         "\"AppPath\"=\"/opt/morvantis\"\n"
                         "\"ApiKey\"=\" 0F8FAD5B-D9CB-469F-A165-70867728950E \"\n";
  base::FileRegistry reg(path);
  EXPECT_EQ(AppPath(reg).value(), "/opt/morvantis");
  EXPECT_EQ(APIKey(reg).value(), "0f8fad5b-d9cb-469f-a165-70867728950e");
  std::remove(path.c_str());
}

}  // namespace
}  // namespace mv::config
