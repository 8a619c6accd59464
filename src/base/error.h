// Errors as values.
//
// `Error` is an immutable message with an optional wrapped cause and an
// optional kind tag that callers can test with `Is` (for example "timeout" or
// "canceled") without parsing texts. `Result<T>` and `Status` carry either a
// value or an `Error`. `MultiError` gathers several errors into one with the
// system's fixed text form. All types are plain values, safe to copy between
// threads.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mv::base {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, std::string kind)
      : message_(std::move(message)), kind_(std::move(kind)) {}

  // An error whose text is `message` and whose cause is `cause`. The message
  // usually already embeds the cause's text ("Failed to x, err: ..."); the
  // cause is kept so that `Is` sees through the wrapping.
  static Error Wrap(std::string message, const Error& cause) {
    Error e(std::move(message));
    e.cause_ = std::make_shared<const Error>(cause);
    return e;
  }

  // Wraps `cause` with the text "<context>, err: <cause text>".
  static Error Context(std::string_view context, const Error& cause) {
    std::string text(context);
    text += ", err: ";
    text += cause.message();
    return Wrap(std::move(text), cause);
  }

  const std::string& message() const { return message_; }
  const std::string& kind() const { return kind_; }
  const Error* cause() const { return cause_.get(); }
  // The items of a gathered error (see MultiError::ErrorOrNil); empty for any other error.
  const std::vector<Error>& items() const;

  // True when this error or any error it wraps carries `kind`.
  bool Is(std::string_view kind) const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (!e->kind_.empty() && e->kind_ == kind) return true;
    }
    return false;
  }

  // Text used by the formatting verbs %v and %s.
  const std::string& String() const { return message_; }

  friend bool operator==(const Error& a, const Error& b) {
    return a.message_ == b.message_ && a.kind_ == b.kind_;
  }

 private:
  std::string message_;
  std::string kind_;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const std::vector<Error>> items_;
  friend class MultiError;
};

template <typename T>
using Result = std::expected<T, Error>;

// The outcome of an operation that gives no value. Unlike `Result<T>`, whose value callers use,
// a `Status` is easy to drop by mistake, so dropping one is diagnosed; write `(void)` where a
// failure is deliberately ignored.
class [[nodiscard]] Status : public std::expected<void, Error> {
 public:
  using std::expected<void, Error>::expected;
  Status() = default;
  Status(const std::expected<void, Error>& other) : std::expected<void, Error>(other) {}
  Status(std::expected<void, Error>&& other) noexcept
      : std::expected<void, Error>(std::move(other)) {}
};

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(Error error) { return std::unexpected<Error>(std::move(error)); }
inline Status Ok() { return {}; }

// Several errors gathered into one. Its text is
//   "1 error occurred:\n\t* <e>\n\n" or "<n> errors occurred:\n\t* <e1>\n\t* <e2>\n\n".
class MultiError {
 public:
  // An error that is itself a gathered error has its items spliced in, in their order.
  void Append(Error e) {
    if (!e.items().empty()) {
      errors_.insert(errors_.end(), e.items().begin(), e.items().end());
    } else {
      errors_.push_back(std::move(e));
    }
  }
  void Append(const Status& s) {
    if (!s) Append(s.error());
  }
  // Appends the items of another multi-error one by one (flattening).
  void Append(const MultiError& other) {
    errors_.insert(errors_.end(), other.errors_.begin(), other.errors_.end());
  }

  bool empty() const { return errors_.empty(); }
  size_t size() const { return errors_.size(); }
  const std::vector<Error>& errors() const { return errors_; }

  std::string Text() const;
  // The gathered error, or success when nothing was appended.
  Status ErrorOrNil() const;

 private:
  std::vector<Error> errors_;
};

// Kind tags shared across packages.
inline constexpr std::string_view kKindCanceled = "canceled";
inline constexpr std::string_view kKindDeadline = "deadline";
inline constexpr std::string_view kKindTimeout = "timeout";
inline constexpr std::string_view kKindNotFound = "not_found";

}  // namespace mv::base
