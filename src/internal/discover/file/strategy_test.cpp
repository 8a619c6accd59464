#include "internal/discover/file/strategy.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/discover/file/glob.h"
#include "internal/input/file/file_testing.h"

namespace mv::discover::file {
namespace {

namespace fs = std::filesystem;

class FileStrategyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "filediscover-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(root_ / "locked", fs::perms::owner_all, ec);
    fs::remove_all(root_, ec);
  }
  void Touch(const std::string& rel) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel) << "x\n";
  }
  std::string P(const std::string& rel) const { return (root_ / rel).string(); }

  // The listed paths (ids) and their "globPath" tags.
  std::vector<std::string> ListIDs(const std::string& path, std::string* err = nullptr) {
    records::SourceDef def;
    def.Type = "File";
    def.Path = path;
    Strategy s(def);
    auto items = s.List(nullptr);
    if (!items) {
      if (err != nullptr) *err = items.error().message();
      return {"<error>"};
    }
    std::vector<std::string> ids;
    for (const auto& it : *items) {
      ids.push_back(it->ID());
      records::SourceDef copy = def;
      s.PopulateSrcDef(copy, *it);
      EXPECT_EQ(copy.Path, it->ID());
      const std::string want_glob = path.find('*') == std::string::npos ? "" : path;
      EXPECT_EQ(s.GetCustomAttributes(*it),
                (std::map<std::string, std::string>{{"globPath", want_glob}}));
    }
    return ids;
  }

  fs::path root_;
};

TEST_F(FileStrategyTest, LiteralPath) {
  Strategy named([] {
    records::SourceDef d;
    d.Path = "/var/log/a.log";
    return d;
  }());
  EXPECT_EQ(named.Name(), "FileWatcher:/var/log/a.log");

  // A file that does not exist yet lists empty without an error, then appears.
  EXPECT_EQ(ListIDs(P("later.log")), std::vector<std::string>{});
  EXPECT_EQ(ListIDs(P("nodir/later.log")), std::vector<std::string>{});
  Touch("later.log");
  EXPECT_EQ(ListIDs(P("later.log")), std::vector<std::string>{P("later.log")});

  // A directory lists nothing; "?" and "[" without "*" are taken literally.
  fs::create_directories(root_ / "dir");
  EXPECT_EQ(ListIDs(P("dir")), std::vector<std::string>{});
  Touch("a1.log");
  EXPECT_EQ(ListIDs(P("a?.log")), std::vector<std::string>{});
  Touch("a?.log");
  EXPECT_EQ(ListIDs(P("a?.log")), std::vector<std::string>{P("a?.log")});
  Touch("b[1].log");
  EXPECT_EQ(ListIDs(P("b[1].log")), std::vector<std::string>{P("b[1].log")});

  // A link is followed: to a file it is listed under its own name, to a directory not at all.
  fs::create_symlink(root_ / "a1.log", root_ / "link.log");
  EXPECT_EQ(ListIDs(P("link.log")), std::vector<std::string>{P("link.log")});
  fs::create_directory_symlink(root_ / "dir", root_ / "dirlink");
  EXPECT_EQ(ListIDs(P("dirlink")), std::vector<std::string>{});
}

TEST_F(FileStrategyTest, PatternOrderDotFilesAndDirectories) {
  for (const char* f : {"logs/b.log", "logs/a.log", "logs/.hidden.log", "logs/B.log", "logs/a.txt",
                        "logs/_x.log", "other/c.log"}) {
    Touch(f);
  }
  fs::create_directories(root_ / "logs/dir.log");
  fs::create_symlink(root_ / "logs/a.log", root_ / "logs/z-link.log");
  fs::create_directory_symlink(root_ / "other", root_ / "logs/y-dirlink.log");
  // Byte order: "." < "B" < "_" < "a"; dot files are matched by "*"; directories (also through
  // a link) are left out; a link to a file is listed.
  EXPECT_EQ(ListIDs(P("logs/*.log")),
            (std::vector<std::string>{P("logs/.hidden.log"), P("logs/B.log"), P("logs/_x.log"),
                                      P("logs/a.log"), P("logs/b.log"), P("logs/z-link.log")}));
  EXPECT_EQ(ListIDs(P("logs/*.nothing")), std::vector<std::string>{});
  EXPECT_EQ(ListIDs(P("missing/*.log")), std::vector<std::string>{});
  // Directory by directory, each in byte order; "?" and classes within a pattern.
  EXPECT_EQ(ListIDs(P("*/?.log")), (std::vector<std::string>{P("logs/B.log"), P("logs/a.log"),
                                                             P("logs/b.log"), P("other/c.log")}));
  EXPECT_EQ(ListIDs(P("*/[a-b].log")),
            (std::vector<std::string>{P("logs/a.log"), P("logs/b.log")}));
  EXPECT_EQ(ListIDs(P("*/[^a-b].log")),
            (std::vector<std::string>{P("logs/B.log"), P("other/c.log")}));
  // A literal element after a pattern element.
  EXPECT_EQ(ListIDs(P("*/c.log")), std::vector<std::string>{P("other/c.log")});
}

TEST_F(FileStrategyTest, MalformedPattern) {
  for (const char* p : {"logs/[*.log", "logs/*[]", "logs/*[a-", "logs/*\\", "logs/*[z-a]"}) {
    std::string err;
    EXPECT_EQ(ListIDs(P(p), &err), std::vector<std::string>{"<error>"}) << p;
    EXPECT_EQ(err, "syntax error in pattern") << p;
  }
}

TEST_F(FileStrategyTest, UnreadableDirectories) {
  Touch("locked/a.log");
  Touch("open/a.log");
  fs::permissions(root_ / "locked", fs::perms::none);
  // Root reads every directory through its capabilities; this thread gives them up meanwhile.
  input::file::testing::NoReadOverride no_override;
  if (!input::file::testing::CanNotOpen(P("locked/a.log"))) {
    GTEST_SKIP() << "this process reads mode-000 directories";
  }
  EXPECT_EQ(ListIDs(P("*/*.log")), std::vector<std::string>{P("open/a.log")});
  // A literal path below an unreadable directory cannot be examined: that is an error.
  std::string err;
  EXPECT_EQ(ListIDs(P("locked/a.log"), &err), std::vector<std::string>{"<error>"});
  EXPECT_EQ(err, "stat " + P("locked/a.log") + ": permission denied");
}

TEST(GlobMatchTest, Elements) {
  struct Case {
    const char* pattern;
    const char* name;
    bool want;
  };
  const Case cases[] = {
      {"*", ".hidden", true},   {"*.log", ".log", true},
      {"a*b*c", "abxbc", true}, {"a*b*c", "abxbcx", false},
      {"?", "é", true},         {"??", "é", false},
      {"[é]", "é", true},       {"\\*", "*", true},
      {"\\*", "a", false},      {"[\\]]", "]", true},
      {"[a-c]x", "bx", true},   {"[^a-c]x", "bx", false},
      {"*", "", true},          {"a*", "a", true},
      {"**z", "aaz", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchElement(c.pattern, c.name), c.want) << c.pattern << " ~ " << c.name;
  }
}

}  // namespace
}  // namespace mv::discover::file
