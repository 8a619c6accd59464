// The backend's storage resources as the rest of the agent sees them: the
// resource kind and its payload JSON, and the archive settings the backend
// pusher hands out. Plain values.
#pragma once

#include <string>

#include "records/enums.h"

namespace mv::records {

struct MetricBackend {
  MetricProviderType Type;
  std::string Payload;  // holds credentials: compare, never log
};

struct LogBackend {
  LogProviderType Type;
  std::string Payload;
};

struct ArchiveStoreBackend {
  ArchiveStoreProviderType Type;
  std::string Payload;
};

struct AgentSelfLogsBackend {
  std::string Type;
  std::string Payload;
};

struct ArchiveStoreConf {
  std::string Window, SizeByte, Compression, PathFlag, PayloadFlag;
  friend bool operator==(const ArchiveStoreConf&, const ArchiveStoreConf&) = default;
};

}  // namespace mv::records
