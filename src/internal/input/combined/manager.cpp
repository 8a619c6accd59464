#include "internal/input/combined/manager.h"

#include <nlohmann/json.hpp>
#include <span>

#include "pkg/exp/exp.h"
#include "pkg/exp/json_text.h"
#include "pkg/log/log.h"

namespace mv::input::combined {
namespace {

// The view of the manager on the variables page, kept until the registration is withdrawn.
class VarsHealthView final : public exp::HealthView {
 public:
  explicit VarsHealthView(const Manager& m) : m_(m) {}
  const std::string& ViewName() const override { return name_; }
  nlohmann::json ViewValue() const override { return m_.VarsView(); }
  void WriteView(exp::JsonText& w) const override { m_.WriteVarsView(w); }

 private:
  const Manager& m_;
  const std::string name_{kHealthName};
};

}  // namespace

// {"id": {"member": true, ...}, ...}
nlohmann::json Manager::TableJsonLocked(const Table& table) const {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [id, members] : table) {
    nlohmann::json set = nlohmann::json::object();
    for (const auto& m : members) set[m] = true;
    out[id] = std::move(set);
  }
  for (const std::string& id : solo_) out[id] = nlohmann::json{{id, true}};
  return out;
}

void Manager::WriteTableLocked(const Table& table, exp::JsonText& w) const {
  char before = '{';
  // `{"id":{"member":true,...}` after `before`.
  const auto group = [&](std::string_view id, const auto& members) {
    w.Key(before, id);
    before = ',';
    char member_before = '{';
    for (const auto& m : members) {
      w.Key(member_before, m);
      member_before = ',';
      w.Bool(true);
    }
    w.EndObject(member_before);
  };
  auto t = table.begin();
  auto s = solo_.begin();
  while (t != table.end() || s != solo_.end()) {
    // A solo source is written over a table entry of the same id, as TableJsonLocked does.
    if (s != solo_.end() && (t == table.end() || *s <= t->first)) {
      if (t != table.end() && *s == t->first) ++t;
      group(*s, std::span(&*s, 1));
      ++s;
      continue;
    }
    group(t->first, t->second);
    ++t;
  }
  w.EndObject(before);
}

std::string Manager::TableTextLocked(const Table& table) const {
  std::string text;
  exp::JsonText w(text, exp::JsonText::BadText::kRefuse);
  WriteTableLocked(table, w);
  return text;
}

Manager::~Manager() { (void)Stop(); }

void Manager::UnSoloLocked(const std::string& id) {
  auto node = solo_.extract(id);
  if (node.empty()) return;
  source_groups_[id].insert(id);
  group_sources_[id].insert(std::move(node.value()));
}

void Manager::Add(const std::string& source_id, const std::string& group_id) {
  std::lock_guard lock(mu_);
  if (source_id == group_id) {
    if (solo_.contains(source_id)) return;
    if (!source_groups_.contains(source_id) && !group_sources_.contains(source_id)) {
      solo_.insert(source_id);
      return;
    }
  } else {
    UnSoloLocked(source_id);
    UnSoloLocked(group_id);
  }
  source_groups_[source_id].insert(group_id);
  group_sources_[group_id].insert(source_id);
}

void Manager::DeleteBySourceID(const std::string& source_id) {
  std::lock_guard lock(mu_);
  if (auto it = solo_.find(source_id); it != solo_.end()) {
    solo_.erase(it);
    return;
  }
  auto src = source_groups_.find(source_id);
  if (src == source_groups_.end()) return;
  // Only the source's own groups are visited, never the whole group table.
  for (const auto& group : src->second) {
    auto g = group_sources_.find(group);
    if (g == group_sources_.end()) continue;
    g->second.erase(source_id);
    if (g->second.empty()) group_sources_.erase(g);
  }
  source_groups_.erase(src);
}

std::vector<std::string> Manager::GetGroupsBySourceID(std::string_view source_id) const {
  std::vector<std::string> out;
  GetGroupsBySourceID(source_id, out);
  return out;
}

void Manager::GetGroupsBySourceID(std::string_view source_id, std::vector<std::string>& out) const {
  std::lock_guard lock(mu_);
  if (solo_.contains(source_id)) {
    out.resize(1);
    out[0].assign(source_id);
    return;
  }
  auto it = source_groups_.find(source_id);
  if (it == source_groups_.end()) {
    out.clear();
    return;
  }
  // Assigning into the strings already there keeps their buffers: no allocation per message in
  // the steady state.
  out.resize(it->second.size());
  size_t i = 0;
  for (const auto& g : it->second) out[i++].assign(g);
}

std::vector<std::string> Manager::GetSourceByGroupID(std::string_view group_id) const {
  std::lock_guard lock(mu_);
  if (solo_.contains(group_id)) return {std::string(group_id)};
  auto it = group_sources_.find(group_id);
  if (it == group_sources_.end()) return {};
  return std::vector<std::string>(it->second.begin(), it->second.end());
}

std::vector<std::string> Manager::GetSourceByGroupIDIgnoringGivenSourceID(
    std::string_view group_id, std::string_view source_id) const {
  std::vector<std::string> out;
  std::lock_guard lock(mu_);
  if (solo_.contains(group_id)) {
    if (group_id != source_id) out.emplace_back(group_id);
    return out;
  }
  auto it = group_sources_.find(group_id);
  if (it == group_sources_.end()) return out;
  for (const auto& s : it->second) {
    if (s != source_id) out.push_back(s);
  }
  return out;
}

void Manager::Clear() {
  std::lock_guard lock(mu_);
  solo_ = Set();
  source_groups_ = Table();
  group_sources_ = Table();
}

base::Status Manager::Start() {
  if (!running_.TurnOn()) return base::Ok();
  health_ = health_registry_.Hold(std::string(kHealthName), [this] { return Health(); });
  // A health metric holds text, so the registry's own view would show the tables as escaped
  // JSON text; the variables page shows them as the objects they are. Unregistering the health
  // function withdraws this view too.
  if (exp::Endpoint* endpoint = health_registry_.endpoint(); endpoint != nullptr) {
    endpoint->PublishHealth(std::make_shared<const VarsHealthView>(*this));
  }
  log::Debug("%s started", std::string(kManagerName));
  return base::Ok();
}

base::Status Manager::Stop() {
  if (!running_.TurnOff()) return base::Ok();
  health_.Reset();
  log::Debug("%s stopped", std::string(kManagerName));
  return base::Ok();
}

namespace {
// The health without the tables.
std::shared_ptr<health::Health> HealthOfItsOwn() {
  auto h = std::make_shared<health::Health>();
  h->Status = std::string(health::kStatusOK);
  h->Metrics["component"] = std::string("combined_source_manager");
  return h;
}
}  // namespace

std::shared_ptr<health::Health> Manager::Health() const {
  auto h = HealthOfItsOwn();
  std::lock_guard lock(mu_);
  // Copies of the tables, never the live ones: the view is serialised later on another task.
  h->Metrics["groups"] = TableTextLocked(group_sources_);
  h->Metrics["sources"] = TableTextLocked(source_groups_);
  return h;
}

nlohmann::json Manager::VarsView() const {
  nlohmann::json view = health_registry_.View(std::string(kHealthName));
  if (!view.is_object()) return view;
  std::lock_guard lock(mu_);
  view["groups"] = TableJsonLocked(group_sources_);
  view["sources"] = TableJsonLocked(source_groups_);
  return view;
}

void Manager::WriteVarsView(exp::JsonText& w) const {
  // Both tables under one hold of the lock, as in VarsView; it is taken by the first one written,
  // inside the health mutex (the order the registry's reporter takes them in too).
  std::unique_lock lock(mu_, std::defer_lock);
  const auto table = [&](const Table& t) {
    return [&lock, &t, this](exp::JsonText& w) {
      if (!lock.owns_lock()) lock.lock();
      WriteTableLocked(t, w);
    };
  };
  const health::ViewField fields[] = {{"groups", table(group_sources_)},
                                      {"sources", table(source_groups_)}};
  // The tables are written as fields: the health's texts of them would be made for nothing.
  health_registry_.WriteView(std::string(kHealthName), w, fields, HealthOfItsOwn);
}

std::shared_ptr<Manager> NewManager(health::Registry& health) {
  return std::make_shared<Manager>(health);
}

}  // namespace mv::input::combined
