/*
 * Keeps the read position of each hub partition in a small JSON file and limits how often it is
 * written. CheckpointPacer takes each accepted position and either writes it at once through its
 * Checkpointer or holds the newest one for a later Flush. FilePersister stores a position by
 * writing a temporary file, syncing it and renaming it over the old one, so a reader finds the old
 * or the new checkpoint whole. Reading falls back to the empty position when the file cannot be
 * used.
 */
#include "pkg/eventhubs/checkpoint.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/sprintf.h"
#include "pkg/log/log.h"

namespace mv::eventhubs {

std::string Checkpoint::ToJSON() const {
  // The ordered type keeps the keys as inserted; the plain json type would sort them and put
  // enqueueTime first.
  nlohmann::ordered_json j;
  j["offset"] = Offset;
  j["sequenceNumber"] = SequenceNumber;
  j["enqueueTime"] = FormatTime(EnqueueTime);
  return j.dump();
}

base::Result<Checkpoint> Checkpoint::FromJSON(std::string_view text) {
  // With exceptions turned off, malformed text comes back as a discarded value, which the next
  // line tests.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::Fail("checkpoint is not a JSON object");
  Checkpoint cp;
  // A missing key leaves the field at its default, so "{}" parses to the empty position, but a key
  // with the wrong type fails the whole text.
  if (auto it = j.find("offset"); it != j.end()) {
    if (!it->is_string()) return base::Fail("checkpoint offset is not a text");
    cp.Offset = it->get<std::string>();
  }
  if (auto it = j.find("sequenceNumber"); it != j.end()) {
    // A number written with a fraction, such as 42.0, is not an integer here and is refused.
    if (!it->is_number_integer()) return base::Fail("checkpoint sequenceNumber is not an integer");
    cp.SequenceNumber = it->get<int64_t>();
  }
  if (auto it = j.find("enqueueTime"); it != j.end()) {
    if (!it->is_string()) return base::Fail("checkpoint enqueueTime is not a text");
    auto t = ParseTime(it->get<std::string>());
    if (!t) return base::Fail(t.error());
    cp.EnqueueTime = *t;
  }
  return cp;
}

std::string CheckpointFileName(std::string_view ns, std::string_view hub, std::string_view group,
                               std::string_view partition) {
  std::string name;
  for (std::string_view part : {ns, hub, group, partition}) {
    if (!name.empty()) name += '_';
    for (char c : part) {
      // Drops "$", so group "$Default" of partition 3 gives "ns_hub_Default_3". Existing files are
      // found by this name, so changing the rule would lose their positions.
      if (c != '$') name += c;
    }
  }
  return name;
}

base::Result<std::unique_ptr<FilePersister>> FilePersister::New(std::string dir, std::string ns,
                                                                std::string hub) {
  std::error_code ec;
  // The error_code form does not throw, and a directory that exists already is no error.
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::Fail(ec.message());
  if (!std::filesystem::is_directory(dir, ec)) return base::Fail("not a directory");
  return std::unique_ptr<FilePersister>(
      new FilePersister(std::move(dir), std::move(ns), std::move(hub)));
}

std::string FilePersister::PathOf(const std::string& group, const std::string& partition) const {
  return (std::filesystem::path(dir_) / CheckpointFileName(ns_, hub_, group, partition)).string();
}

Checkpoint FilePersister::Read(const std::string& group, const std::string& partition) {
  std::ifstream in(PathOf(group, partition), std::ios::binary);
  if (!in) return Checkpoint{};
  std::stringstream ss;
  ss << in.rdbuf();
  auto cp = Checkpoint::FromJSON(ss.str());
  // Damaged content reads the same as no file, so a caller cannot tell the two apart.
  return cp ? *cp : Checkpoint{};
}

base::Status FilePersister::Write(const std::string& group, const std::string& partition,
                                  const Checkpoint& cp) {
  const std::string path = PathOf(group, partition);
  // Beside the target, and so on the same file system, which rename needs to replace the file in
  // one step.
  const std::string tmp = path + ".tmp";
  const std::string data = cp.ToJSON();
  auto sys_fail = [&](const char* what) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return base::Fail(base::Sprintf("%s %s: %s", what, tmp, std::strerror(e)));
  };
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::Sprintf("open %s: %s", tmp, std::strerror(errno)));
  // A temporary file left by an older version keeps its mode through O_TRUNC.
  if (::fchmod(fd, 0600) != 0) {
    ::close(fd);
    return sys_fail("chmod");
  }
  size_t done = 0;
  // A write may take fewer bytes than asked, so the loop goes on from what is done: 30 of 80 bytes
  // leaves 50 for the next call. An interrupted call is simply repeated.
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return sys_fail("write");
    }
    done += static_cast<size_t>(n);
  }
  // Writes are paced (at most one a second per partition), so a sync costs little: without it a
  // crash of the machine may leave the renamed file empty.
  if (::fsync(fd) != 0) {
    ::close(fd);
    return sys_fail("fsync");
  }
  // Some file systems report a delayed write error only at close, so it is checked before the old
  // file is replaced.
  if (::close(fd) != 0) return sys_fail("close");
  if (::rename(tmp.c_str(), path.c_str()) != 0) return sys_fail("rename");
  // The rename itself lasts only once the directory is synced.
  const int dir = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // From here on the new checkpoint is already in place under its final name; a failure says only
  // that it may not survive a crash.
  if (dir < 0) return base::Fail(base::Sprintf("open %s: %s", dir_, std::strerror(errno)));
  const int synced = ::fsync(dir);
  // Saved before close, which may change errno.
  const int e = errno;
  ::close(dir);
  if (synced != 0) return base::Fail(base::Sprintf("fsync %s: %s", dir_, std::strerror(e)));
  return base::Ok();
}

CheckpointPacer::CheckpointPacer(Checkpointer* cps, std::string group, std::string partition,
                                 base::Clock& clock, std::chrono::nanoseconds interval)
    : cps_(cps),
      group_(std::move(group)),
      partition_(std::move(partition)),
      clock_(clock),
      interval_(interval) {}

// A returned duration asks the caller to call Flush after that time; none means there is nothing
// to schedule. With an interval of 1 s and a write at 0 s, a position at 0.3 s returns 0.7 s, one
// at 0.6 s replaces it and returns none, and the flush writes the later one.
std::optional<std::chrono::nanoseconds> CheckpointPacer::Accepted(Checkpoint cp) {
  const base::SteadyTime now = clock_.SteadyNow();
  // The first position is written at once, as there is no earlier write to wait for.
  if (!last_write_ || now - *last_write_ >= interval_) {
    // The new position supersedes the held one. A flush still due then finds nothing pending and
    // succeeds.
    pending_.reset();
    // Kept when the write fails, for the next flush (at the latest the one at stop).
    if (!Write(cp)) pending_ = std::move(cp);
    return std::nullopt;
  }
  pending_ = std::move(cp);
  // One scheduled flush is enough, since it writes whatever is pending when it runs.
  if (flush_due_) return std::nullopt;
  flush_due_ = true;
  return *last_write_ + interval_ - now;
}

base::Status CheckpointPacer::Flush() {
  // Cleared even if the write below fails, so that the next Accepted can schedule another flush.
  flush_due_ = false;
  if (!pending_) return base::Ok();
  base::Status st = Write(*pending_);
  // After a failure the position stays pending for a later flush or until a newer one replaces it.
  if (st) pending_.reset();
  return st;
}

base::Status CheckpointPacer::Write(const Checkpoint& cp) {
  // A failed write counts too: a store that is down is not asked more often than once an
  // interval.
  last_write_ = clock_.SteadyNow();
  base::Status st = cps_->Write(group_, partition_, cp);
  if (!st) {
    // Logged here because Accepted does not pass the failure on to its caller.
    log::Error("Failed to write checkpoint of eventhub partition %s, err: %v", partition_,
               st.error());
  }
  return st;
}

}  // namespace mv::eventhubs
