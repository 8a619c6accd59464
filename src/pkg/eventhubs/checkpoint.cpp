#include "pkg/eventhubs/checkpoint.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/sprintf.h"

namespace mv::eventhubs {

std::string Checkpoint::ToJSON() const {
  nlohmann::ordered_json j;
  j["offset"] = Offset;
  j["sequenceNumber"] = SequenceNumber;
  j["enqueueTime"] = FormatTime(EnqueueTime);
  return j.dump();
}

base::Result<Checkpoint> Checkpoint::FromJSON(std::string_view text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::Fail("checkpoint is not a JSON object");
  Checkpoint cp;
  if (auto it = j.find("offset"); it != j.end()) {
    if (!it->is_string()) return base::Fail("checkpoint offset is not a text");
    cp.Offset = it->get<std::string>();
  }
  if (auto it = j.find("sequenceNumber"); it != j.end()) {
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
      if (c != '$') name += c;
    }
  }
  return name;
}

base::Result<std::unique_ptr<FilePersister>> FilePersister::New(std::string dir, std::string ns,
                                                                std::string hub) {
  std::error_code ec;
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
  return cp ? *cp : Checkpoint{};
}

base::Status FilePersister::Write(const std::string& group, const std::string& partition,
                                  const Checkpoint& cp) {
  const std::string path = PathOf(group, partition);
  const std::string tmp = path + ".tmp";
  const std::string data = cp.ToJSON();
  auto sys_fail = [&](const char* what) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return base::Fail(base::Sprintf("%s %s: %s", what, tmp, std::strerror(e)));
  };
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return base::Fail(base::Sprintf("open %s: %s", tmp, std::strerror(errno)));
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return sys_fail("write");
    }
    done += static_cast<size_t>(n);
  }
  // No fsync per event: the rename already keeps a crashed process from leaving half a
  // position, and a sync per event would bound a partition's rate by the disk's.
  if (::close(fd) != 0) return sys_fail("close");
  if (::rename(tmp.c_str(), path.c_str()) != 0) return sys_fail("rename");
  return base::Ok();
}

}  // namespace mv::eventhubs
