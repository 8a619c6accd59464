#include "pkg/bufioext/scanner.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

namespace mv::bufioext {

namespace {
// A split function that keeps answering with empty tokens while consuming nothing would spin
// forever; past this many in a row the scan ends with an error.
constexpr int kMaxEmptyTokens = 100;
}  // namespace

SplitResult ScanLines(std::string_view data, bool at_eof) {
  if (at_eof && data.empty()) return {};
  size_t nl = data.find('\n');
  if (nl != std::string_view::npos) {
    std::string_view line = data.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return {nl + 1, line, std::nullopt};
  }
  if (at_eof) {
    std::string_view line = data;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return {data.size(), line, std::nullopt};
  }
  return {};
}

Scanner::Scanner(ReadFunc read) : read_(std::move(read)) {}

void Scanner::Buffer(size_t initial, size_t max_token_size) {
  max_token_size_ = std::max<size_t>(max_token_size, 1);
  buf_.resize(std::min(std::max<size_t>(initial, 1), max_token_size_));
}

bool Scanner::Scan() {
  if (done_) return false;
  token_ = {};
  while (true) {
    bool pieces = false;
    if (end_ > start_ || eof_) {
      SplitResult r = split_(Held(), eof_);
      pieces = r.pieces;
      Step step = Apply(std::move(r));
      if (step == Step::kToken) return true;
      if (step == Step::kEnd) return false;
      if (step == Step::kConsumed) continue;
      if (eof_) {
        done_ = true;
        return false;
      }
    }
    if (pieces && end_ - start_ >= max_token_size_) {
      // Full and still no cut: the split decides on what is held as if the input ended here.
      Step step = Apply(split_(Held(), true));
      if (step == Step::kToken) return true;
      if (step == Step::kEnd) return false;
      if (step == Step::kConsumed) continue;
    }
    if (!Fill()) {
      done_ = true;
      return false;
    }
  }
}

Scanner::Step Scanner::Apply(SplitResult r) {
  auto end = [this](std::string_view why) {
    // A read error met before stays the first error.
    if (!err_) err_ = base::Error(std::string(why));
    done_ = true;
    return Step::kEnd;
  };
  if (r.error) {
    if (!err_) err_ = std::move(r.error);
    done_ = true;
    return Step::kEnd;
  }
  if (r.advance > end_ - start_) return end(kErrNegativeAdvance);
  start_ += r.advance;
  if (!r.token) return r.advance > 0 ? Step::kConsumed : Step::kMore;
  token_ = *r.token;
  if (r.advance > 0) {
    empty_tokens_ = 0;
  } else if (++empty_tokens_ > kMaxEmptyTokens) {
    return end(kErrNoProgress);
  }
  return Step::kToken;
}

bool Scanner::Fill() {
  if (start_ > 0 && (end_ == buf_.size() || start_ > buf_.size() / 2)) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (end_ == buf_.size()) {
    if (buf_.size() >= max_token_size_) {
      err_ = base::Error(std::string(kErrTooLong), std::string(kKindTooLong));
      return false;
    }
    size_t grown = buf_.empty() ? 4096 : buf_.size() * 2;
    buf_.resize(std::min(grown, max_token_size_));
  }
  auto n = read_(buf_.data() + end_, buf_.size() - end_);
  if (!n) {
    // The input ends here; what is held is still handed on before the error is reported.
    err_ = n.error();
    eof_ = true;
  } else if (*n == 0) {
    eof_ = true;
  } else {
    end_ += std::min(*n, buf_.size() - end_);
  }
  return true;
}

ReadFunc StringReader(std::string data, size_t max_read) {
  auto state = std::make_shared<std::pair<std::string, size_t>>(std::move(data), 0);
  max_read = std::max<size_t>(max_read, 1);
  return [state, max_read](char* buf, size_t n) -> base::Result<size_t> {
    auto& [text, pos] = *state;
    size_t k = std::min({n, max_read, text.size() - pos});
    std::memcpy(buf, text.data() + pos, k);
    pos += k;
    return k;
  };
}

}  // namespace mv::bufioext
