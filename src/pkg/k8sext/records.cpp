/*
 * Turns JSON text from the API server into pod lists and watched events, and renders those records
 * as text. Parse first makes a JSON object of the text; one Decoder then walks it, filling the
 * fields of the record and keeping the first type mismatch it meets. A mismatch does not stop the
 * walk at once, so the entry points ask the Decoder at the end and return either its error or the
 * whole record, never a half-filled one. The PlusString methods build on one another from the
 * innermost record outwards.
 */
#include "pkg/k8sext/records.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "base/sprintf.h"

namespace mv::k8sext {
namespace {

using nlohmann::json;

// Decoding walks the document by hand so that a mismatch names the member, never its value.
class Decoder {
 public:
  // The error text doubles as the failure flag. That works because Fail always writes a message
  // that is not empty.
  bool failed() const { return !err_.empty(); }
  const std::string& error() const { return err_; }

  // The object at `j`, or null (and no error) when the member is absent or null.
  const json* Object(const json& j, std::string_view key, const std::string& path) {
    const json* v = Member(j, key);
    if (v == nullptr) return nullptr;
    // Fail returns null, so a caller sees a mismatch just like an absent member and skips the
    // subtree; only failed() tells the two apart.
    if (!v->is_object()) return Fail(path, "an object");
    return v;
  }

  // Leaves `out` as it was when the member is absent, null or of another type, so the caller's
  // default survives.
  void String(const json& j, std::string_view key, const std::string& path, std::string& out) {
    const json* v = Member(j, key);
    if (v == nullptr) return;
    if (!v->is_string()) {
      Fail(path, "a string");
      return;
    }
    out = v->get_ref<const std::string&>();
  }

  // Accepts whole numbers that fit int32_t. A number written as 1.0 is a floating-point value to
  // the parser and is refused, as is a number in quotes.
  void Int32(const json& j, std::string_view key, const std::string& path, int32_t& out) {
    const json* v = Member(j, key);
    if (v == nullptr) return;
    if (v->is_number_integer()) {
      if (v->is_number_unsigned()) {
        const auto u = v->get<uint64_t>();
        // The comparison is made in 64 bits, before the cast. Casting first would turn 4294967297
        // into 1 and let it through.
        if (u <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
          out = static_cast<int32_t>(u);
          return;
        }
      } else {
        // The parser stores non-negative literals as unsigned, so parsed text gets here with
        // negative numbers such as -1.
        const auto i = v->get<int64_t>();
        if (i >= std::numeric_limits<int32_t>::min() && i <= std::numeric_limits<int32_t>::max()) {
          out = static_cast<int32_t>(i);
          return;
        }
      }
    }
    Fail(path, "a 32-bit integer");
  }

  void StringMap(const json& j, std::string_view key, const std::string& path,
                 std::map<std::string, std::string>& out) {
    const json* v = Object(j, key, path);
    if (v == nullptr) return;
    for (const auto& [k, val] : v->items()) {
      if (val.is_null()) {
        // Indexing alone creates the entry, so {"app":null} yields the key "app" with an empty
        // value instead of losing the key.
        out[k];
        continue;
      }
      if (!val.is_string()) {
        // The path names the key, for instance "metadata.labels.app". Entries copied before this
        // one stay in `out`, but the entry points drop the record once an error is set.
        Fail(path + "." + k, "a string");
        return;
      }
      out[k] = val.get_ref<const std::string&>();
    }
  }

  // Calls `each` for every element of the array member, stopping at the first failure.
  template <typename Fn>
  void Array(const json& j, std::string_view key, const std::string& path, Fn each) {
    const json* v = Member(j, key);
    if (v == nullptr) return;
    if (!v->is_array()) {
      Fail(path, "an array");
      return;
    }
    // failed() is also true for an error from before this array; in that case no element is
    // visited.
    for (size_t i = 0; i < v->size() && !failed(); ++i) {
      const json& el = (*v)[i];
      // Builds paths such as "items[0]", to which the callbacks add ".metadata" and so on, so that
      // an error points at the exact element.
      const std::string el_path = base::Sprintf("%s[%d]", path, i);
      if (el.is_null()) {
        // A null element is passed on as a null pointer instead of being skipped. The callbacks
        // append an empty record for it, so indexes in the vector match those in the JSON.
        each(nullptr, el_path);
        continue;
      }
      if (!el.is_object()) {
        Fail(el_path, "an object");
        return;
      }
      each(&el, el_path);
    }
  }

 private:
  // Treats an absent member and an explicit null alike, which gives the readers above their common
  // rule for both. The pointer refers into the document, so it is valid only while the parsed json
  // lives.
  static const json* Member(const json& j, std::string_view key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return nullptr;
    return &*it;
  }
  const json* Fail(const std::string& path, std::string_view want) {
    // Keeps the first error only. Which one is first depends on the order of the decoding calls,
    // not on the order of members in the text.
    if (err_.empty()) err_ = base::Sprintf("member %q is not %s", path, want);
    return nullptr;
  }

  std::string err_;
};

// Serves both the list's own metadata and that of each pod; `path` makes the difference in errors.
// A null `j` leaves `m` at its defaults.
void DecodeMetadata(Decoder& d, const json* j, const std::string& path, Metadata& m) {
  if (j == nullptr) return;
  d.String(*j, "name", path + ".name", m.Name);
  d.String(*j, "namespace", path + ".namespace", m.Namespace);
  d.StringMap(*j, "labels", path + ".labels", m.Labels);
  d.Array(*j, "ownerReferences", path + ".ownerReferences",
          [&](const json* o, const std::string& p) {
            PodOwner owner;
            if (o != nullptr) {
              d.String(*o, "kind", p + ".kind", owner.Kind);
              d.String(*o, "name", p + ".name", owner.Name);
            }
            m.OwnerReferences.push_back(std::move(owner));
          });
  d.String(*j, "uid", path + ".uid", m.UID);
}

void DecodePod(Decoder& d, const json* j, const std::string& path, Pod& pod) {
  if (j == nullptr) return;
  d.String(*j, "kind", path + ".kind", pod.Kind);
  // Object may return null here, which DecodeMetadata accepts, so no check is needed in between.
  DecodeMetadata(d, d.Object(*j, "metadata", path + ".metadata"), path + ".metadata", pod.Metadata);
  const std::string sp = path + ".status";
  if (const json* st = d.Object(*j, "status", sp)) {
    d.Array(*st, "containerStatuses", sp + ".containerStatuses",
            [&](const json* c, const std::string& p) {
              ContainerStatus cs;
              if (c != nullptr) {
                d.String(*c, "name", p + ".name", cs.Name);
                d.String(*c, "containerID", p + ".containerID", cs.ContainerID);
              }
              pod.Status.ContainerStatuses.push_back(std::move(cs));
            });
    d.String(*st, "podIP", sp + ".podIP", pod.Status.PodIP);
  }
}

// Parses without exceptions reaching the caller; the error names the byte, not the text there.
base::Result<json> Parse(std::string_view text) {
  json j;
  try {
    j = json::parse(text);
  } catch (const json::parse_error& e) {
    // The library's own message can contain a piece of the input, so only the position is taken
    // from the exception.
    return base::Fail(base::Sprintf("invalid JSON at byte %d", e.byte));
  } catch (const std::exception&) {
    // Catches what is not a syntax error, such as a number too large for a double, which the
    // library reports with another exception type.
    return base::Fail("invalid JSON");
  }
  // Valid JSON such as "[1]" or "7" ends here, so the decoders can look up members without
  // checking the top level again.
  if (!j.is_object()) return base::Fail("the document is not a JSON object");
  return j;
}

// Joins the owners with single spaces inside brackets; no owners give "[]".
std::string OwnersText(const std::vector<PodOwner>& owners) {
  std::string out = "[";
  for (size_t i = 0; i < owners.size(); ++i) {
    if (i > 0) out += " ";
    out += owners[i].PlusString();
  }
  return out + "]";
}

}  // namespace

// For example {Kind:ReplicaSet Name:web-5d8f7c9b6}.
std::string PodOwner::PlusString() const { return base::Sprintf("{Kind:%s Name:%s}", Kind, Name); }

std::string Metadata::PlusString() const {
  return base::Sprintf("{Name:%s Namespace:%s Labels:%v OwnerReferences:%s UID:%s}", Name,
                       Namespace, Labels, OwnersText(OwnerReferences), UID);
}

std::string ContainerStatus::PlusString() const {
  return base::Sprintf("{Name:%s ContainerID:%s}", Name, ContainerID);
}

std::string PodStatus::PlusString() const {
  std::string statuses = "[";
  for (size_t i = 0; i < ContainerStatuses.size(); ++i) {
    if (i > 0) statuses += " ";
    statuses += ContainerStatuses[i].PlusString();
  }
  statuses += "]";
  return base::Sprintf("{ContainerStatuses:%s PodIP:%s}", statuses, PodIP);
}

std::string Pod::PlusString() const {
  return base::Sprintf("{Kind:%s Metadata:%s Status:%s}", Kind, Metadata.PlusString(),
                       Status.PlusString());
}

std::string PodList::PlusString() const {
  std::string items = "[";
  for (size_t i = 0; i < Items.size(); ++i) {
    if (i > 0) items += " ";
    items += Items[i].PlusString();
  }
  items += "]";
  return base::Sprintf("{Kind:%s Metadata:%s Items:%s}", Kind, Metadata.PlusString(), items);
}

// Writes out the nested records by hand, since EventMeta, ObjectReference and Event have no text
// form of their own. The arguments must stay in the order of the names in the format.
std::string WatchedEvent::PlusString() const {
  const Event& e = Object;
  return base::Sprintf(
      "{Type:%s Object:{APIVersion:%s Metadata:{Kind:%s Namespace:%s UID:%s ResourceVersion:%s "
      "CreationTimestamp:%s} InvolvedObject:{Kind:%s Namespace:%s Name:%s UID:%s APIVersion:%s "
      "ResourceVersion:%s FieldPath:%s} Reason:%s Message:%s Type:%s FirstTimestamp:%s "
      "LastTimestamp:%s Count:%d}}",
      Type, e.APIVersion, e.Metadata.Kind, e.Metadata.Namespace, e.Metadata.UID,
      e.Metadata.ResourceVersion, e.Metadata.CreationTimestamp, e.InvolvedObject.Kind,
      e.InvolvedObject.Namespace, e.InvolvedObject.Name, e.InvolvedObject.UID,
      e.InvolvedObject.APIVersion, e.InvolvedObject.ResourceVersion, e.InvolvedObject.FieldPath,
      e.Reason, e.Message, e.Type, e.FirstTimestamp, e.LastTimestamp, e.Count);
}

// Has the same fields in the same order as PlusString, but without names. A field added to one has
// to be added to the other at the same place.
std::string WatchedEvent::String() const {
  const Event& e = Object;
  return base::Sprintf("{%s {%s {%s %s %s %s %s} {%s %s %s %s %s %s %s} %s %s %s %s %s %d}}", Type,
                       e.APIVersion, e.Metadata.Kind, e.Metadata.Namespace, e.Metadata.UID,
                       e.Metadata.ResourceVersion, e.Metadata.CreationTimestamp,
                       e.InvolvedObject.Kind, e.InvolvedObject.Namespace, e.InvolvedObject.Name,
                       e.InvolvedObject.UID, e.InvolvedObject.APIVersion,
                       e.InvolvedObject.ResourceVersion, e.InvolvedObject.FieldPath, e.Reason,
                       e.Message, e.Type, e.FirstTimestamp, e.LastTimestamp, e.Count);
}

base::Result<PodList> DecodePodList(std::string_view text) {
  auto j = Parse(text);
  if (!j) return base::Fail(j.error());
  // Made anew for each document, because an error once set is never cleared.
  Decoder d;
  PodList list;
  d.String(*j, "kind", "kind", list.Kind);
  DecodeMetadata(d, d.Object(*j, "metadata", "metadata"), "metadata", list.Metadata);
  // A pod is appended even if decoding it failed; the check after the loop then discards the whole
  // list.
  d.Array(*j, "items", "items", [&](const json* item, const std::string& p) {
    Pod pod;
    DecodePod(d, item, p, pod);
    list.Items.push_back(std::move(pod));
  });
  if (d.failed()) return base::Fail(d.error());
  return list;
}

base::Result<WatchedEvent> DecodeWatchedEvent(std::string_view text) {
  auto j = Parse(text);
  if (!j) return base::Fail(j.error());
  Decoder d;
  WatchedEvent ev;
  // This is the kind of change, such as ADDED. The event's own type is a separate member, read
  // from inside "object" further down.
  d.String(*j, "type", "type", ev.Type);
  if (const json* o = d.Object(*j, "object", "object")) {
    Event& e = ev.Object;
    d.String(*o, "apiVersion", "object.apiVersion", e.APIVersion);
    // Not read through DecodeMetadata, because an EventMeta has other fields, among them
    // resourceVersion and creationTimestamp.
    if (const json* m = d.Object(*o, "metadata", "object.metadata")) {
      d.String(*m, "kind", "object.metadata.kind", e.Metadata.Kind);
      d.String(*m, "namespace", "object.metadata.namespace", e.Metadata.Namespace);
      d.String(*m, "uid", "object.metadata.uid", e.Metadata.UID);
      d.String(*m, "resourceVersion", "object.metadata.resourceVersion",
               e.Metadata.ResourceVersion);
      d.String(*m, "creationTimestamp", "object.metadata.creationTimestamp",
               e.Metadata.CreationTimestamp);
    }
    if (const json* r = d.Object(*o, "involvedObject", "object.involvedObject")) {
      ObjectReference& ref = e.InvolvedObject;
      const std::string p = "object.involvedObject.";
      d.String(*r, "kind", p + "kind", ref.Kind);
      d.String(*r, "namespace", p + "namespace", ref.Namespace);
      d.String(*r, "name", p + "name", ref.Name);
      d.String(*r, "uid", p + "uid", ref.UID);
      d.String(*r, "apiVersion", p + "apiVersion", ref.APIVersion);
      d.String(*r, "resourceVersion", p + "resourceVersion", ref.ResourceVersion);
      d.String(*r, "fieldPath", p + "fieldPath", ref.FieldPath);
    }
    d.String(*o, "reason", "object.reason", e.Reason);
    d.String(*o, "message", "object.message", e.Message);
    d.String(*o, "type", "object.type", e.Type);
    // Timestamps are kept as the text received. A malformed one is no error here; it shows when
    // ParseUTCTimestamp reads it.
    d.String(*o, "firstTimestamp", "object.firstTimestamp", e.FirstTimestamp);
    d.String(*o, "lastTimestamp", "object.lastTimestamp", e.LastTimestamp);
    // Without a count the field keeps its default of 0.
    d.Int32(*o, "count", "object.count", e.Count);
  }
  if (d.failed()) return base::Fail(d.error());
  return ev;
}

}  // namespace mv::k8sext
