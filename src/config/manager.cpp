/*
 * Fetches the config document from a local file or the backend, stamps it with its update time and
 * decides whether it should replace the current one. FetchLatest picks the source and passes the
 * parsing through Load, which remembers the last failure under a key naming the document's
 * version. A fetched document does not become current by itself: the caller asks ShouldReload and
 * hands it to SetCurrent. mu_ guards the current document and the remembered failure, and is not
 * held during file, network or parsing work.
 */
#include "config/manager.h"

#include <sys/stat.h>

#include "base/sprintf.h"
#include "config/compare.h"
#include "config/load.h"
#include "pkg/log/log.h"

namespace mv::config {

ManagerOption WithLocalPath(std::string path) {
  return [path = std::move(path)](Manager& m) { m.conf_path_ = path; };
}

ManagerOption WithAdminClient(std::shared_ptr<AdminClient> client) {
  return [client = std::move(client)](Manager& m) { m.cl_ = client; };
}

ManagerOption WithShouldReloadFn(ShouldReloadFn fn) {
  return [fn = std::move(fn)](Manager& m) { m.should_reload_fn_ = fn; };
}

ManagerOption WithConfigLoader(ConfigLoader loader) {
  return [loader = std::move(loader)](Manager& m) { m.loader_ = loader; };
}

base::Result<std::unique_ptr<Manager>> Manager::New(std::vector<ManagerOption> options) {
  std::unique_ptr<Manager> m(new Manager());
  Manager* self = m.get();
  // Defaults go in before the options run, so an option can replace them. The raw pointer stays
  // valid when the unique_ptr is moved, because the Manager keeps its heap address.
  m->should_reload_fn_ = [self](const Config& cfg) {
    return self->ShouldReloadIfContentChanged(cfg);
  };
  m->loader_ = [](const std::string& path) { return LoadConfig(path); };
  for (auto& opt : options) opt(*m);
  if (m->conf_path_.empty() && m->cl_ == nullptr) {
    return base::Fail("either WithAdminClient or WithLocalPath option must be provided");
  }
  return m;
}

namespace {

// Names a file's version: it changes whenever its bytes or its modes do.
// How often a local document is read when the file keeps changing under the read.
constexpr int kMaxFileReads = 3;

// The change time is included because it also moves on a chmod, or on a rewrite that puts the old
// modification time back.
std::string FileKey(const struct stat& st) {
  return base::Sprintf("file %d:%d %d %d.%d %d.%d", static_cast<uint64_t>(st.st_dev),
                       static_cast<uint64_t>(st.st_ino), static_cast<int64_t>(st.st_size),
                       static_cast<int64_t>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec,
                       static_cast<int64_t>(st.st_ctim.tv_sec), st.st_ctim.tv_nsec);
}

}  // namespace

base::Result<Config> Manager::Load(const std::string& key,
                                   const std::function<base::Result<Config>()>& load) {
  if (!key.empty()) {
    std::lock_guard lock(mu_);
    if (key == refused_key_) return base::Fail(refused_error_);
  }
  auto cfg = load();
  std::lock_guard lock(mu_);
  if (cfg) {
    // One failure is remembered at a time and a success forgets it. An empty key stored on failure
    // matches nothing, as empty keys skip the check above.
    refused_key_.clear();
  } else {
    refused_key_ = key;
    refused_error_ = cfg.error();
  }
  return cfg;
}

base::Result<Config> Manager::FetchLatest(const base::ContextPtr& ctx) {
  if (!conf_path_.empty()) {
    const std::string clean = CleanPath(conf_path_);
    // The document is stamped with the time of the file it was read from: a file replaced while
    // it was read (an editor's rename) is read again, so that the old bytes never carry the new
    // file's time, which would make an unchanged document look changed.
    for (int attempt = 0;; ++attempt) {
      struct stat before {};
      const std::string key = ::stat(clean.c_str(), &before) == 0 ? FileKey(before) : "";
      auto cfg = Load(key, [&] { return loader_(conf_path_); });
      struct stat st {};
      const bool stamped = ::stat(clean.c_str(), &st) == 0;
      // With three reads allowed, attempts 0 and 1 may go round again and attempt 2 returns what
      // it has. This comes before the error check, so a failure on a file caught in the middle of
      // a change is retried too.
      if (!key.empty() && stamped && key != FileKey(st) && attempt < kMaxFileReads - 1) continue;
      if (!cfg) return cfg;
      if (!stamped) {
        log::Warn(
            "Failed to get config file stats. config reload functionality might be effected");
      } else {
        cfg->LastUpdated = TimePoint(std::chrono::duration_cast<TimePoint::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) +
            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
      }
      return cfg;
    }
  }
  auto conf = cl_->FetchConfig(ctx);
  if (!conf) return base::Fail(conf.error());
  // The prefix keeps these keys apart from file keys. The text alone names the document, so a new
  // Updated value does not get a refused text parsed again.
  auto cfg = Load("backend " + conf->Content, [&] { return UnmarshalAndValidate(conf->Content); });
  if (!cfg) return cfg;
  cfg->OrgID = conf->OrgID;
  auto updated = ParseBackendTime(conf->Updated);
  if (!updated) return base::Fail(updated.error());
  cfg->LastUpdated = *updated;
  return cfg;
}

bool Manager::ShouldReload(const Config& cfg) const { return should_reload_fn_(cfg); }

std::shared_ptr<const Config> Manager::Current() const {
  std::lock_guard lock(mu_);
  return current_;
}

bool Manager::ShouldReloadIfContentChanged(const Config& cfg) const {
  auto cur = Current();
  if (!cur) return true;
  // Not `==`: a document with a ".nan" in it would never equal itself and be rebuilt at every
  // check.
  return !SameContent(*cur, cfg);
}

bool Manager::ShouldReloadIfModified(const Config& cfg) const {
  auto cur = Current();
  if (!cur) return true;
  return cur->LastUpdated < cfg.LastUpdated;
}

void Manager::SetCurrent(Config cfg) {
  auto next = std::make_shared<const Config>(std::move(cfg));
  // Read before the swap, after which next holds the previous document, or null on the first call.
  // That reference is dropped when the function returns, outside the lock.
  TimePoint updated = next->LastUpdated;
  {
    std::lock_guard lock(mu_);
    current_.swap(next);
  }
  log::Debug("Current config is set. LastUpdatedTime is %v", updated);
}

namespace {

// Reads exactly n decimal digits from pos and leaves *out untouched on failure. For "+0200" with
// pos 1 and n 2 it gives 2.
bool Digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

base::Result<TimePoint> ParseBackendTime(std::string_view text) {
  auto bad = [&] {
    return base::Fail(base::Sprintf(
        "parsing time %q as \"2006-01-02 15:04:05.999999999 -0700 MST\": cannot parse", text));
  };
  // Date and time with fraction, then " -0700 MST".
  size_t sp = text.find(' ');
  if (sp == std::string_view::npos) return bad();
  size_t sp2 = text.find(' ', sp + 1);
  if (sp2 == std::string_view::npos) return bad();
  size_t sp3 = text.find(' ', sp2 + 1);
  if (sp3 == std::string_view::npos) return bad();
  std::string_view offset = text.substr(sp2 + 1, sp3 - sp2 - 1);
  std::string_view zone = text.substr(sp3 + 1);
  int oh = 0, om = 0;
  if (offset.size() != 5 || (offset[0] != '+' && offset[0] != '-') || !Digits(offset, 1, 2, &oh) ||
      !Digits(offset, 3, 2, &om)) {
    return bad();
  }
  bool zone_ok = zone.size() >= 3 && zone.size() <= 6;
  for (char c : zone) {
    if (!((c >= 'A' && c <= 'Z') || c == '+' || c == '-' || (c >= '0' && c <= '9')))
      zone_ok = false;
  }
  if (!zone_ok) return bad();
  std::string local(text.substr(0, sp2));
  std::string_view clock = text.substr(sp + 1, sp2 - sp - 1);
  // Eight characters are the time without a fraction. A fraction adds a dot and one to nine
  // characters, so 10 to 18; nine would be a dot with nothing after it.
  if (clock.size() < 8 ||
      (clock.size() > 8 && (clock[8] != '.' || clock.size() < 10 || clock.size() > 18))) {
    return bad();
  }
  // Turns "2020-06-30 08:05:00.5 +0200 CEST" into "2020-06-30 08:05:00.5+02:00". The zone name is
  // checked for its shape and dropped; the numeric offset decides the instant.
  std::string rfc = local + (offset[0] == '+' ? "+" : "-") + std::string(offset.substr(1, 2)) +
                    ":" + std::string(offset.substr(3, 2));
  auto t = ParseYamlTime(rfc);
  if (!t || text.substr(0, sp).size() != 10) return bad();
  return *t;
}

}  // namespace mv::config
