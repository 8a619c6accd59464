#include "internal/integration/stream/request.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <utility>

namespace mv::stream {

std::string HeldTypeName(const std::any& data) {
  if (!data.has_value()) return "<nil>";
  const char* mangled = data.type().name();
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
  return status == 0 && demangled != nullptr ? std::string(demangled.get()) : std::string(mangled);
}

std::string WithHeldType(std::string_view format, const std::any& data) {
  const size_t at = format.find("%T");
  if (at == std::string_view::npos) return std::string(format);
  std::string out(format.substr(0, at));
  out += HeldTypeName(data);
  out += format.substr(at + 2);
  return out;
}

std::string HeaderValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c != '\r' && c != '\n') out.push_back(c);
  }
  return out;
}

cleanhttp::Request PostRequest(const base::ContextPtr& ctx, const std::string& url,
                               std::string body, cleanhttp::Headers headers,
                               std::vector<std::string> secrets) {
  cleanhttp::Request req;
  req.method = "POST";
  req.url = url;
  req.body = std::move(body);
  req.ctx = ctx;
  for (auto& [name, value] : headers) {
    if (value.find_first_of("\r\n") != std::string::npos) value = HeaderValue(value);
  }
  req.headers = std::move(headers);
  req.secrets = std::move(secrets);
  return req;
}

void BodyBatcher::ReserveHint(size_t total) {
  hint_ = total;
  current_.reserve(std::min(total, max_));
}

void BodyBatcher::Reserve(size_t n) {
  if (!current_.empty() && current_.size() + n > max_) {
    done_.push_back(std::move(current_));
    current_ = std::string();
    if (hint_ > max_) current_.reserve(max_);
  }
}

void BodyBatcher::Add(std::string_view piece) {
  Reserve(piece.size());
  current_.append(piece);
}

std::vector<std::string> BodyBatcher::Take() {
  if (!current_.empty()) done_.push_back(std::move(current_));
  current_.clear();
  std::vector<std::string> out = std::move(done_);
  done_.clear();
  return out;
}

}  // namespace mv::stream
