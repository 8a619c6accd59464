// The records of the Kubernetes API server's answers that the agent reads: pod lists (for
// pod-log discovery) and watched events (for the Kubernetes event input).
//
// The records are decoded from JSON and never written back. Members a record does not declare
// are ignored, missing members and JSON nulls leave their field empty, and a member of the wrong
// JSON type is a decoding error. Decoding errors never quote the decoded text: pod records hold
// environment values of their containers, which may be secrets. Plain values, safe to share
// read-only between threads. Their text forms (for trace lines) name every field.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace mv::k8sext {

struct PodOwner {
  std::string Kind;
  std::string Name;

  std::string PlusString() const;
  std::string String() const { return PlusString(); }
};

struct Metadata {
  std::string Name;
  std::string Namespace;
  std::map<std::string, std::string> Labels;
  std::vector<PodOwner> OwnerReferences;
  std::string UID;

  std::string PlusString() const;
  std::string String() const { return PlusString(); }
};

struct ContainerStatus {
  std::string Name;
  std::string ContainerID;

  std::string PlusString() const;
  std::string String() const { return PlusString(); }
};

struct PodStatus {
  std::vector<ContainerStatus> ContainerStatuses;
  std::string PodIP;

  std::string PlusString() const;
  std::string String() const { return PlusString(); }
};

struct Pod {
  std::string Kind;
  k8sext::Metadata Metadata;  // qualified: the member shares the type's name
  PodStatus Status;

  std::string PlusString() const;
  std::string String() const { return PlusString(); }
};

struct PodList {
  std::string Kind;
  k8sext::Metadata Metadata;  // qualified: the member shares the type's name
  std::vector<Pod> Items;

  std::string PlusString() const;
  std::string String() const { return PlusString(); }
};

struct EventMeta {
  std::string Kind;
  std::string Namespace;
  std::string UID;
  std::string ResourceVersion;
  std::string CreationTimestamp;
};

struct ObjectReference {
  std::string Kind;
  std::string Namespace;
  std::string Name;
  std::string UID;
  std::string APIVersion;
  std::string ResourceVersion;
  std::string FieldPath;
};

struct Event {
  std::string APIVersion;
  EventMeta Metadata;
  ObjectReference InvolvedObject;
  std::string Reason;
  std::string Message;
  std::string Type;
  std::string FirstTimestamp;
  std::string LastTimestamp;
  int32_t Count = 0;
};

struct WatchedEvent {
  std::string Type;
  Event Object;

  std::string PlusString() const;
  // "{Type Object}" in the default form, for trace lines of the event input.
  std::string String() const;
};

// Events are handed from the stream reader to its consumer by reference, without copies.
using WatchedEventPtr = std::shared_ptr<const WatchedEvent>;

base::Result<PodList> DecodePodList(std::string_view json);
base::Result<WatchedEvent> DecodeWatchedEvent(std::string_view json);

}  // namespace mv::k8sext
