#include "internal/input/file/tail_pool.h"

#include <poll.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string_view>
#include <utility>

#include "internal/ilog/message.h"
#include "internal/input/file/seeker.h"

namespace mv::input::file {

namespace {

// What a change to a followed file, or to where a rotation moves it, looks like in its folder.
constexpr uint32_t kWatchMask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE |
                                IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                IN_ONLYDIR;

// The folder and the file name of a cleaned path.
std::pair<std::string, std::string> SplitPath(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

int DefaultTailWorkers() {
  int cores = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) cores = CPU_COUNT(&set);
  if (cores <= 0) cores = static_cast<int>(std::thread::hardware_concurrency());
  return TailWorkersFor(cores);
}

int TailWorkersFor(int cores) {
  return std::clamp((std::max(cores, 0) + 1) / 2, kMinTailWorkers, kMaxTailWorkers);
}

TailPool::TailPool(int workers, bool notices, std::string name) {
  if (notices) {
    notify_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (notify_fd_ >= 0) {
      wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (wake_fd_ < 0) {
        ::close(notify_fd_);
        notify_fd_ = -1;
      }
    }
  }
  workers = std::max(workers, 1);
  running_since_.resize(static_cast<size_t>(workers));
  workers_.reserve(static_cast<size_t>(workers));
  for (int i = 0; i < workers; ++i) {
    workers_.emplace_back(name + "-" + std::to_string(i),
                          [this, i] { Worker(static_cast<size_t>(i)); });
  }
  if (notify_fd_ >= 0) notifier_ = base::NamedThread(name + "-watch", [this] { Notifier(); });
}

TailPool::~TailPool() {
  std::vector<std::pair<base::Clock*, base::TimerId>> timers;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    ready_.clear();
    // Members should have left; whatever is left is not woken again.
    for (auto& [id, e] : entries_) {
      e->left = true;
      timers.emplace_back(e->clock, std::exchange(e->timer, 0));
    }
    for (auto& [interval, g] : groups_) {
      timers.emplace_back(&base::RealClock(), std::exchange(g.timer, 0));
    }
  }
  for (auto [clock, timer] : timers) clock->StopTimer(timer);
  work_cv_.notify_all();
  if (wake_fd_ >= 0) {
    const uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof(one));
  }
  workers_.clear();
  notifier_ = base::NamedThread();
  {
    std::lock_guard lock(mu_);
    entries_.clear();
  }
  if (notify_fd_ >= 0) ::close(notify_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

TailPool& TailPool::Default() {
  // Never destroyed: tailers of static objects may leave it during exit.
  static TailPool* pool = new TailPool(DefaultTailWorkers(), true, "file-tail");
  return *pool;
}

TailPool::Membership TailPool::Join(TailMember member) {
  auto e = std::make_shared<Entry>();
  e->clock = member.clock != nullptr ? member.clock : &base::RealClock();
  if (member.interval <= std::chrono::nanoseconds(0)) member.interval = std::chrono::seconds(1);
  if (member.notices && notify_fd_ >= 0 && !member.path.empty()) {
    const CleanedPath cleaned(member.path);
    const std::string& clean = cleaned.str();
    auto [dir, name] = SplitPath(clean);
    e->wants.push_back(Want{dir, name, -1});
    // A symbolic link: its target's folder tells of writes to it. Only a link at the path's end
    // names another folder to watch (the watch of a folder reached through linked folders is the
    // watch of the folder itself), so a path that is no link is not resolved.
    struct stat st {};
    const bool link = member.link.has_value()
                          ? *member.link
                          : ::lstat(clean.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    if (char* real = link ? ::realpath(clean.c_str(), nullptr) : nullptr; real != nullptr) {
      auto [real_dir, real_name] = SplitPath(real);
      ::free(real);
      if (real_dir != dir || real_name != name) {
        e->wants.push_back(Want{std::move(real_dir), std::move(real_name), -1});
      }
    }
  }
  e->member = std::move(member);
  e->member.path = std::string();  // its folders are in `wants` now
  std::lock_guard lock(mu_);
  if (stopping_) return Membership();
  e->id = next_id_++;
  entries_.emplace(e->id, e);
  Watch(*e);
  if (e->clock == &base::RealClock()) {
    Group& g = groups_[e->member.interval];
    if (g.timer == 0) ArmGroup(g, e->member.interval, e->clock->SteadyNow() + e->member.interval);
    g.ids.push_back(e->id);
  } else {
    Arm(*e, e->clock->SteadyNow() + e->member.interval);
  }
  return Membership(this, e->id);
}

size_t TailPool::WatchedFolders() const {
  std::lock_guard lock(mu_);
  return folders_.size();
}

void TailPool::Arm(Entry& e, base::SteadyTime when) {
  const uint64_t id = e.id;
  e.timer = e.clock->AfterFunc(when, [this, id, when] { Due(id, when); });
}

void TailPool::Due(uint64_t id, base::SteadyTime when) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  const std::shared_ptr<Entry> e = it->second;
  if (e->left) return;
  // The next poll keeps to the grid; the ones missed meanwhile are not made up.
  const std::chrono::nanoseconds period = e->member.interval;
  const base::SteadyTime now = e->clock->SteadyNow();
  base::SteadyTime next = when + period;
  if (next <= now) next += period * ((now - next) / period + 1);
  Arm(*e, next);
  Watch(*e);
  Wake(e);
}

void TailPool::ArmGroup(Group& g, std::chrono::nanoseconds interval, base::SteadyTime when) {
  g.timer = base::RealClock().AfterFunc(when, [this, interval, when] { GroupDue(interval, when); });
}

void TailPool::GroupDue(std::chrono::nanoseconds interval, base::SteadyTime when) {
  std::lock_guard lock(mu_);
  auto it = groups_.find(interval);
  if (it == groups_.end() || stopping_) return;
  Group& g = it->second;
  g.timer = 0;
  const base::SteadyTime now = base::RealClock().SteadyNow();
  base::SteadyTime next = when + interval;
  if (next <= now) next += interval * ((now - next) / interval + 1);
  // Members that left are dropped here, once per interval, rather than searched for one by one
  // as each leaves: a thousand tailers stopping at once would cost a million steps.
  size_t kept = 0;
  size_t queued = 0;
  for (uint64_t id : g.ids) {
    auto e = entries_.find(id);
    if (e == entries_.end() || e->second->left) continue;
    g.ids[kept++] = id;
    Watch(*e->second);
    if (Wake(e->second, /*notify=*/false)) ++queued;
  }
  g.ids.resize(kept);
  // The workers are told once for the lot, not once per member.
  if (queued >= workers_.size()) {
    work_cv_.notify_all();
  } else {
    for (size_t i = 0; i < queued; ++i) work_cv_.notify_one();
  }
  if (kept == 0) {
    groups_.erase(it);
    return;
  }
  ArmGroup(g, interval, next);
}

bool TailPool::Wake(const std::shared_ptr<Entry>& e, bool notify) {
  if (e->left || stopping_) return false;
  switch (e->state) {
    case State::kIdle:
      e->state = State::kQueued;
      ready_.push_back(e);
      if (notify) work_cv_.notify_one();
      return true;
    case State::kQueued:
      break;
    case State::kRunning:
      e->again = true;
      break;
  }
  return false;
}

std::chrono::steady_clock::time_point TailPool::HelpFrom() const {
  std::optional<std::chrono::steady_clock::time_point> latest;
  for (const auto& since : running_since_) {
    if (since.has_value() && (!latest.has_value() || *since > *latest)) latest = since;
  }
  return latest.has_value() ? *latest + kHelpAfter : std::chrono::steady_clock::time_point::min();
}

void TailPool::Worker(size_t self) {
  std::unique_lock lock(mu_);
  // Whether the thread may keep blocks from the steps it ran.
  bool stocked = false;
  for (;;) {
    std::chrono::steady_clock::time_point help_from{};
    while (!stopping_) {
      if (!ready_.empty()) {
        help_from = HelpFrom();
        if (help_from <= std::chrono::steady_clock::now()) break;
      }
      if (stocked) {
        // Nothing for it to run now: the blocks kept for the next lines go back as well.
        stocked = false;
        lock.unlock();
        ilog::ReleaseThreadStock();
        lock.lock();
        continue;
      }
      if (ready_.empty()) {
        work_cv_.wait(lock);
      } else {
        work_cv_.wait_until(lock, help_from);
      }
    }
    if (stopping_) return;
    std::shared_ptr<Entry> e = std::move(ready_.front());
    ready_.pop_front();
    e->state = State::kRunning;
    e->again = false;
    e->runner = std::this_thread::get_id();
    running_since_[self] = std::chrono::steady_clock::now();
    stocked = true;
    lock.unlock();
    const StepOutcome outcome = e->member.step();
    lock.lock();
    running_since_[self].reset();
    e->state = State::kIdle;
    e->runner = std::thread::id();
    if (e->left) {
      entries_.erase(e->id);
    } else if (outcome == StepOutcome::kMore || e->again) {
      // Behind the members that are due meanwhile.
      e->again = false;
      e->state = State::kQueued;
      ready_.push_back(e);
    }
    done_cv_.notify_all();
  }
}

bool TailPool::Leave(uint64_t id, std::chrono::nanoseconds wait, bool unbounded) {
  std::unique_lock lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return true;
  const std::shared_ptr<Entry> e = it->second;
  base::TimerId timer = 0;
  if (!e->left) {
    e->left = true;
    timer = std::exchange(e->timer, 0);
    if (e->state == State::kQueued) {
      ready_.erase(std::remove(ready_.begin(), ready_.end(), e), ready_.end());
      e->state = State::kIdle;
    }
    // A grouped member stays in its group's list until the group's next wake-up, which drops it
    // (and ends an emptied group).
    Unwatch(*e);
  }
  if (e->state != State::kRunning) entries_.erase(id);
  lock.unlock();
  // Waits for a wake-up being delivered right now; it finds the member gone.
  e->clock->StopTimer(timer);
  lock.lock();
  if (e->state == State::kRunning && e->runner == std::this_thread::get_id()) return true;
  const auto done = [&] { return e->state != State::kRunning; };
  if (unbounded) {
    done_cv_.wait(lock, done);
    return true;
  }
  return done_cv_.wait_for(lock, wait, done);
}

void TailPool::Watch(Entry& e) {
  for (Want& w : e.wants) {
    if (w.wd >= 0) continue;
    int wd = -1;
    if (auto it = folder_wd_.find(w.dir); it != folder_wd_.end()) {
      wd = it->second;
    } else {
      // A folder that is not there (yet) is tried again at the next poll.
      wd = ::inotify_add_watch(notify_fd_, w.dir.c_str(), kWatchMask);
      if (wd < 0) continue;
      folder_wd_[w.dir] = wd;
      Folder& f = folders_[wd];
      if (std::find(f.dirs.begin(), f.dirs.end(), w.dir) == f.dirs.end()) f.dirs.push_back(w.dir);
    }
    folders_[wd].names[w.name].push_back(e.id);
    w.wd = wd;
  }
}

void TailPool::Unwatch(Entry& e) {
  for (Want& w : e.wants) {
    if (w.wd < 0) continue;
    const int wd = std::exchange(w.wd, -1);
    auto f = folders_.find(wd);
    if (f == folders_.end()) continue;
    if (auto n = f->second.names.find(w.name); n != f->second.names.end()) {
      std::erase(n->second, e.id);
      if (n->second.empty()) f->second.names.erase(n);
    }
    if (!f->second.names.empty()) continue;
    ::inotify_rm_watch(notify_fd_, wd);
    for (const std::string& dir : f->second.dirs) folder_wd_.erase(dir);
    folders_.erase(f);
  }
}

void TailPool::Notifier() {
  alignas(struct inotify_event) char buf[16 * (sizeof(struct inotify_event) + NAME_MAX + 1)];
  struct pollfd fds[2] = {{notify_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  for (;;) {
    const int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if ((fds[1].revents & POLLIN) != 0) return;
    const ssize_t len = ::read(notify_fd_, buf, sizeof(buf));
    if (len <= 0) continue;
    std::lock_guard lock(mu_);
    const auto wake_id = [&](uint64_t id) {
      if (auto it = entries_.find(id); it != entries_.end()) Wake(it->second);
    };
    const auto wake_all = [&](const Folder& f) {
      for (const auto& [name, ids] : f.names) {
        for (uint64_t id : ids) wake_id(id);
      }
    };
    for (const char* p = buf; p < buf + len;) {
      const auto* ev = reinterpret_cast<const struct inotify_event*>(p);
      p += sizeof(struct inotify_event) + ev->len;
      if ((ev->mask & IN_Q_OVERFLOW) != 0) {
        // Notices were lost: every member looks.
        for (const auto& [wd, f] : folders_) wake_all(f);
        continue;
      }
      auto f = folders_.find(ev->wd);
      if (f == folders_.end()) continue;
      if ((ev->mask & IN_IGNORED) != 0) {
        // The folder went away: its members poll, and watch it again once it is back.
        for (const auto& [name, ids] : f->second.names) {
          for (uint64_t id : ids) {
            auto it = entries_.find(id);
            if (it == entries_.end()) continue;
            for (Want& w : it->second->wants) {
              if (w.wd == ev->wd) w.wd = -1;
            }
            Wake(it->second);
          }
        }
        for (const std::string& dir : f->second.dirs) folder_wd_.erase(dir);
        folders_.erase(f);
        continue;
      }
      const std::string_view name = ev->len > 0 ? std::string_view(ev->name) : std::string_view();
      if (name.empty()) {
        wake_all(f->second);
        continue;
      }
      // The followed file itself, or a name a rotation gives it (the path's name is its start).
      const auto& names = f->second.names;
      for (size_t k = 1; k <= name.size(); ++k) {
        auto it = names.find(name.substr(0, k));
        if (it == names.end()) continue;
        for (uint64_t id : it->second) wake_id(id);
      }
    }
  }
}

TailPool::Membership::Membership(Membership&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)),
      id_(std::exchange(other.id_, 0)),
      left_(std::exchange(other.left_, false)) {}

TailPool::Membership& TailPool::Membership::operator=(Membership&& other) noexcept {
  if (this != &other) {
    Finish();
    pool_ = std::exchange(other.pool_, nullptr);
    id_ = std::exchange(other.id_, 0);
    left_ = std::exchange(other.left_, false);
  }
  return *this;
}

TailPool::Membership::~Membership() { Finish(); }

bool TailPool::Membership::Leave(std::chrono::nanoseconds wait) {
  if (pool_ == nullptr) return true;
  left_ = true;
  return pool_->Leave(id_, std::max(wait, std::chrono::nanoseconds(0)), false);
}

void TailPool::Membership::Finish() {
  if (pool_ == nullptr) return;
  (void)pool_->Leave(id_, std::chrono::nanoseconds(0), true);
  pool_ = nullptr;
  id_ = 0;
  left_ = false;
}

}  // namespace mv::input::file
