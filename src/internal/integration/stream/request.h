// Request building shared by the stream pushers: checking an item's data, bounding bodies,
// keeping header values clean, and the POST every kind sends.
//
// Thread-safety: free functions without shared state; a `BodyBatcher` belongs to one thread.
#pragma once

#include <any>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/task/context.h"
#include "pkg/cleanhttp/cleanhttp.h"

namespace mv::stream {

// A text for "%T" of what an item holds: the held type's name as the compiler spells it, or
// "<nil>" when the item holds nothing.
std::string HeldTypeName(const std::any& data);

// `format` with its "%T" replaced by `HeldTypeName(data)`.
std::string WithHeldType(std::string_view format, const std::any& data);

// The item's data as a `T`, or an error: `nil_error` when the item holds nothing,
// `type_error` (a format whose one verb, %T, gets `HeldTypeName`) when it holds another type.
template <typename T>
base::Result<T*> DataAs(std::any& data, std::string_view nil_error, std::string_view type_error) {
  if (!data.has_value()) return base::Fail(std::string(nil_error));
  if (T* p = std::any_cast<T>(&data)) return p;
  return base::Fail(WithHeldType(type_error, data));
}

// `v` without CR and LF, so that no value taken from outside (a report name, a token) can end a
// header line early and add headers of its own.
std::string HeaderValue(std::string_view v);

// POST of `body` to `url` under `ctx` with `headers` (their values passed through `HeaderValue`).
// `secrets` are masked wherever the client writes the URL.
cleanhttp::Request PostRequest(const base::ContextPtr& ctx, const std::string& url,
                               std::string body, cleanhttp::Headers headers,
                               std::vector<std::string> secrets = {});

// Gathers whole pieces (an event with its separator, a line) into bodies of at most `max_bytes`,
// in order. A piece is never cut: when it does not fit into the current body, a new body starts;
// a piece longer than `max_bytes` gets a body of its own (the service then judges it).
class BodyBatcher {
 public:
  explicit BodyBatcher(size_t max_bytes) : max_(max_bytes) {}

  // Expects about `total` bytes in all: the first body is reserved for what of it fits, later
  // bodies in full, so that no body grows by repeated copying.
  void ReserveHint(size_t total);
  void Add(std::string_view piece);
  // Appends directly to the body being filled: `Reserve(n)` first makes sure a piece of `n`
  // bytes will fit (starting a new body when needed), then `Current()` takes the bytes.
  void Reserve(size_t n);
  std::string& Current() { return current_; }
  // The bodies, in order; an empty batcher gives none. The batcher is empty afterwards.
  std::vector<std::string> Take();

 private:
  const size_t max_;
  size_t hint_ = 0;
  std::string current_;
  std::vector<std::string> done_;
};

}  // namespace mv::stream
