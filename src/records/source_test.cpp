/*
 * Checks the texts that name a source and the text form that hides its credentials. `Src` gives a
 * source with a fixed tag and host, `IdCases` pairs sources of the different kinds with the ids
 * expected of them, and `IdsByKind` runs each row through the four naming methods. The remaining
 * tests cover what the table leaves out: combined groups, the statistics flags, connection string
 * parsing and redaction. Redaction is checked by planting the word SECRET in the settings and
 * searching the text for it.
 */
#include "records/source.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "records/text_forms.h"

namespace mv::records {
namespace {

// Tag and host are the same in every case, so the expected ids differ only in kind word, type and
// detail.
SourceDef Src(std::string type) {
  SourceDef s;
  s.Tag = "tg";
  s.Host = "h1";
  s.Type = std::move(type);
  return s;
}

// `name` is the expected group id as well, since no row sets `GroupName`. `add` fills the fields
// by position, so their order matters.
struct IdCase {
  std::string label;
  SourceDef src;
  std::string name, short_name, cluster;
};

std::vector<IdCase> IdCases() {
  std::vector<IdCase> cases;
  // Takes the source by value, so later changes to `s` leave the rows already added as they are.
  // Rows such as "docker short id" rely on this and alter one field of the row before.
  auto add = [&](std::string label, SourceDef s, std::string name, std::string short_name,
                 std::string cluster) {
    cases.push_back({std::move(label), std::move(s), std::move(name), std::move(short_name),
                     std::move(cluster)});
  };
  SourceDef s = Src("File");
  s.Path = "/var/log/a.log";
  add("file", s, "tg|stat|h1|File|/var/log/a.log", "/var/log/a.log",
      "tg|cluster|h1|File|/var/log/a.log");
  s = Src("WinEvent");
  s.Path = "Application";
  add("winevent", s, "tg|stat|h1|WinEvent|Application", "Application",
      "tg|cluster|h1|WinEvent|Application");
  s = Src("Demo");
  s.SetSettings<DemoSettings>().Name = "d1";
  add("demo", s, "tg|stat|h1|Demo|d1", "d1", "tg|cluster|h1|Demo|d1");
  s = Src("Exec");
  s.SetSettings<ExecSettings>().Name = "uptime";
  add("exec", s, "tg|stat|h1|Exec|uptime", "uptime", "tg|cluster|h1|Exec|uptime");
  s = Src("Port");
  s.Port = 514;
  add("port", s, "tg|stat|h1|Port|514", "514", "tg|cluster|h1|Port|514");
  // Port 514 is still set from the row before; with `ProtocolInID` the detail goes from "514" to
  // "514/udp".
  s.Protocol = "udp";
  s.ProtocolInID = true;
  add("port listened on with both protocols", s, "tg|stat|h1|Port|514/udp", "514/udp",
      "tg|cluster|h1|Port|514/udp");
  s = Src("Docker");
  s.ContainerImage = "nginx";
  // Twenty characters, of which the detail keeps the first 12, "0123456789ab".
  s.ContainerID = "0123456789abcdef0123";
  add("docker", s, "tg|stat|h1|Docker|nginx-0123456789ab", "nginx-0123456789ab",
      "tg|cluster|h1|Docker|nginx-0123456789ab");
  // Eight characters are fewer than the cut at 12, so the id stays whole.
  s.ContainerID = "01234567";
  add("docker short id", s, "tg|stat|h1|Docker|nginx-01234567", "nginx-01234567",
      "tg|cluster|h1|Docker|nginx-01234567");
  s.ContainerID = "";
  add("docker no id", s, "tg|stat|h1|Docker|nginx-", "nginx-", "tg|cluster|h1|Docker|nginx-");
  s = Src("ECS");
  s.ContainerImage = "app";
  s.ContainerID = "abcdefabcdefXYZ";
  add("ecs", s, "tg|stat|h1|ECS|app-abcdefabcdef", "app-abcdefabcdef",
      "tg|cluster|h1|ECS|app-abcdefabcdef");
  s = Src("K8s");
  s.PodNamespace = "ns";
  s.PodName = "pod";
  s.ContainerName = "c";
  s.Path = "/var/log/pods/x.log";
  add("k8s", s, "tg|stat|h1|K8s|ns#pod#c#/var/log/pods/x.log", "ns#pod#c#/var/log/pods/x.log",
      "tg|cluster|h1|K8s|ns#pod#c#/var/log/pods/x.log");
  s = Src("K8sEvent");
  s.K8sEvents = true;
  // The source id ends in "-", but the short name is the type word, and the cluster name ends in
  // the short name.
  add("k8s events", s, "tg|stat|h1|K8sEvent|-", "K8sEvent", "tg|cluster|h1|K8sEvent|K8sEvent");
  s = Src("eventhub");
  // The access key's value "k+1=" holds a second "=", so that part is skipped; the endpoint and
  // the entity path make up the detail, joined by "#".
  s.SetSettings<EventHubSettings>().ConnectionString =
      "Endpoint=sb://ns.example.net/;SharedAccessKeyName=r;SharedAccessKey=k+1=;EntityPath=hub";
  add("eventhub", s, "tg|stat|h1|eventhub|sb://ns.example.net/#hub", "sb://ns.example.net/#hub",
      "tg|cluster|h1|eventhub|sb://ns.example.net/#hub");
  s.SetSettings<EventHubSettings>().ConnectionString = "Endpoint=sb://ns.example.net/";
  add("eventhub no entity", s, "tg|stat|h1|eventhub|sb://ns.example.net/#", "sb://ns.example.net/#",
      "tg|cluster|h1|eventhub|sb://ns.example.net/#");
  s = Src("mvportcollector");
  s.Protocol = "tcp";
  s.Port = 8080;
  add("collector", s, "tg|stat|h1|mvportcollector|tcp-8080", "tcp-8080",
      "tg|cluster|h1|mvportcollector|tcp-8080");
  // Type words are compared with case, so "file" finds no row. The source id then shows "Unknown"
  // as type and detail, while the cluster name keeps the word as given.
  s = Src("file");
  s.Path = "/x";
  add("lower-case type", s, "tg|stat|h1|Unknown|Unknown", "Unknown", "tg|cluster|h1|file|Unknown");
  s = Src("Port");
  s.Port = 1;
  s.AgentStats = true;
  add("known type wins over flags", s, "tg|stat|h1|Port|1", "1", "tg|cluster|h1|Port|1");
  s = Src("");
  // Two flags at once pin the order in which they are tried: agent before system here, container
  // before process in the next row. The empty type leaves an empty part in the cluster name
  // ("h1||Unknown").
  s.AgentStats = s.SystemStats = true;
  add("agent stats first", s, "tg|agentstat|h1|agent|-", "Unknown", "tg|cluster|h1||Unknown");
  s = Src("");
  s.ContainerStats = s.ProcessStats = true;
  add("container stats", s, "tg|containerstat|h1|container|-", "Unknown", "tg|cluster|h1||Unknown");
  s = Src("");
  s.SystemStats = true;
  add("system stats", s, "tg|systemstat|h1|system|-", "Unknown", "tg|cluster|h1||Unknown");
  s = Src("");
  s.ProcessStats = true;
  add("process stats", s, "tg|processstat|h1|process|-", "Unknown", "tg|cluster|h1||Unknown");
  s = Src("");
  s.K8sEvents = true;  // not a statistics flag
  add("nothing set", s, "tg|stat|h1|Unknown|Unknown", "Unknown", "tg|cluster|h1||Unknown");
  return cases;
}

TEST(SourceDefTest, IdsByKind) {
  for (const auto& c : IdCases()) {
    EXPECT_EQ(c.src.Name(), c.name) << c.label;
    EXPECT_EQ(c.src.ShortName(), c.short_name) << c.label;
    EXPECT_EQ(c.src.ClusterFullSourceName(), c.cluster) << c.label;
    // A source that stands alone is its own group.
    EXPECT_EQ(c.src.GroupID(), c.name) << c.label;
  }
}

TEST(SourceDefTest, CombinedSourcesShareOneGroupID) {
  SourceDef a = Src("File"), b = Src("Docker"), c = Src("File");
  a.Path = "/a";
  b.ContainerID = "x";
  // The group id keeps tag and host but has the group name in place of the type and "combined" in
  // place of the detail, so a file and a container source in "web" share it.
  a.GroupName = b.GroupName = "web";
  c.GroupName = "db";
  EXPECT_EQ(a.GroupID(), "tg|stat|h1|web|combined");
  EXPECT_EQ(a.GroupID(), b.GroupID());
  EXPECT_NE(a.GroupID(), c.GroupID());
  EXPECT_EQ(a.Name(), "tg|stat|h1|File|/a");  // the source id itself is unchanged
}

TEST(SourceDefTest, IsStatSource) {
  SourceDef s;
  EXPECT_FALSE(s.IsStatSource());
  s.K8sEvents = true;
  EXPECT_FALSE(s.IsStatSource());
  for (bool SourceDef::*flag : {&SourceDef::AgentStats, &SourceDef::ContainerStats,
                                &SourceDef::SystemStats, &SourceDef::ProcessStats}) {
    // A fresh source for each flag shows that one flag alone is enough.
    SourceDef t;
    t.*flag = true;
    EXPECT_TRUE(t.IsStatSource());
  }
}

TEST(SourceDefTest, ParseEventHubConnStr) {
  struct Case {
    std::string conn;
    EventHub want;
  } cases[] = {
      {"Endpoint=sb://a/;SharedAccessKey=abc==;EntityPath=e", {"sb://a/", "e"}},
      {"Endpoint=sb://a/", {"sb://a/", ""}},
      {"", {"", ""}},
      {";;EntityPath=e;;", {"", "e"}},
      {"endpoint=x;Endpoint=y;Endpoint=z", {"z", ""}},  // exact keys, last one wins
      {"Endpoint=a=b;EntityPath=", {"", ""}},           // value with "=" is skipped
      {"Endpoint;EntityPath=e", {"", "e"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseEventHubConnStr(c.conn), c.want) << c.conn;
}

TEST(SourceDefTest, PlusStringRedactsCredentials) {
  SourceDef s = Src("eventhub");
  s.SetSettings<EventHubSettings>().ConnectionString =
      "Endpoint=sb://a/;SharedAccessKey=TOPSECRET;EntityPath=e";
  s.SetSettings<EventHubSettings>().StorageAccountKey = "ALSOSECRET";
  s.SetSettings<EventHubSettings>().StorageAccountName = "acct";
  std::string text = s.PlusString();
  // One search covers both planted values, since TOPSECRET and ALSOSECRET contain the same word.
  // The account name must still show.
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  EXPECT_NE(text.find("StorageAccountName:acct"), std::string::npos) << text;
  EXPECT_NE(text.find("Tag:tg Host:h1 Type:eventhub"), std::string::npos) << text;
}

// A command's arguments may carry credentials: the text form (the pipeline manager's info line
// about every definition it is sent) shows the program only.
TEST(SourceDefTest, PlusStringShowsOnlyTheProgramOfACommand) {
  // Each expected text ends with the blank that separates two fields. "uptime " therefore shows
  // two blanks: its own, kept because there is nothing to mask, and the separator.
  const std::pair<std::string, std::string> cases[] = {
      {"curl -s -H Authorization:Bearer-SECRET https://h/x", "ExecCommand:curl [redacted] "},
      {"/usr/bin/check --password=SECRET", "ExecCommand:/usr/bin/check [redacted] "},
      {"/opt/run.sh", "ExecCommand:/opt/run.sh "},
      {"uptime ", "ExecCommand:uptime  "},
      {"", "ExecCommand: "},
  };
  for (const auto& [command, shown] : cases) {
    SourceDef s = Src("Exec");
    s.SetSettings<ExecSettings>().Name = "probe";
    s.SetSettings<ExecSettings>().Command = command;
    s.SetSettings<ExecSettings>().Script = "echo SECRET";
    const std::string text = s.PlusString();
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
    // Adding the next field's name pins the end of the command's value, so an argument left
    // standing after the mask would fail the match.
    EXPECT_NE(text.find(shown + "ExecScript:"), std::string::npos) << text;
  }
  EXPECT_EQ(MaskArguments("  env TOKEN=SECRET run", "*"), "  env *");
}

}  // namespace
}  // namespace mv::records
