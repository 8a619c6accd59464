/*
 * Keeps the counts behind the port's bounds. A reservation takes from its budget only what it
 * grows by and gives back what it shrinks by, while moves and splits leave the budget's count
 * alone. A taker blocks until its share fits, the budget closes or its deadline passes; admission
 * of a connection answers at once instead of waiting for room.
 */
#include "internal/input/mvport/limits.h"

#include <algorithm>
#include <utility>

#include "pkg/log/log.h"

namespace mv::input::mvport {

Reservation& Reservation::operator=(Reservation&& o) noexcept {
  if (this != &o) {
    // Must come before budget_ changes, so that the old bytes return to the budget they came from.
    Reset();
    budget_ = o.budget_;
    bytes_ = o.bytes_;
    o.bytes_ = 0;
  }
  return *this;
}

bool Reservation::GrowTo(size_t n, std::chrono::steady_clock::time_point deadline) {
  if (n <= bytes_) return true;
  if (budget_ == nullptr || !budget_->Take(n - bytes_, deadline)) return false;
  bytes_ = n;
  return true;
}

Reservation Reservation::Split(size_t n) {
  Reservation r;
  r.budget_ = budget_;
  r.bytes_ = std::min(n, bytes_);
  bytes_ -= r.bytes_;
  return r;
}

void Reservation::ShrinkTo(size_t n) {
  if (n >= bytes_) return;
  if (budget_ != nullptr) budget_->Give(bytes_ - n);
  bytes_ = n;
}

bool ByteBudget::Take(size_t n, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  // A single share larger than the whole budget could never be granted: it waits for an empty
  // budget instead, so that the bound on one connection is what limits it.
  const auto fits = [&] { return used_.load() == 0 || used_.load() + n <= limit_; };
  // The condition is checked before the deadline counts, so a deadline already past still gets a
  // share that fits: with 60 of 100 used, 40 is granted and 50 is not.
  if (!cv_.wait_until(lock, deadline, [&] { return closed_ || fits(); }) || closed_) return false;
  used_.fetch_add(n);
  return true;
}

void ByteBudget::Give(size_t n) {
  {
    // Although used_ is atomic, the lock keeps a waiter from missing the wake-up between its check
    // and its sleep.
    std::lock_guard lock(mu_);
    used_.fetch_sub(n);
  }
  cv_.notify_all();
}

void ByteBudget::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

RecordMeter::Charge RecordMeter::Add(size_t n) {
  Charge c;
  c.meter_ = this;
  c.bytes_ = n;
  const size_t now = used_.fetch_add(n) + n;
  size_t peak = peak_.load();
  // A failed exchange reloads peak, so the loop ends once another thread has stored a higher one.
  while (now > peak && !peak_.compare_exchange_weak(peak, now)) {
  }
  return c;
}

ConnLimiter::Verdict ConnLimiter::Admit(const std::string& address) {
  std::lock_guard lock(mu_);
  if (open_.load() >= max_total_) return Verdict::kTotalFull;
  size_t& mine = per_address_[address];
  if (mine >= max_per_address_) return Verdict::kAddressFull;
  ++mine;
  open_.fetch_add(1);
  return Verdict::kAdmitted;
}

void ConnLimiter::Refused(const std::string& name, const std::string& address) {
  std::lock_guard lock(mu_);
  refused_.fetch_add(1);
  ++unreported_;
  const auto now = std::chrono::steady_clock::now();
  if (!warned_ || now - last_warning_ >= kRefusalWarningEvery) {
    log::Warn(
        "%s refuses connections: %d are open (at most %d, %d from one address); %d refused since "
        "the last warning, the last from %s",
        name, open_.load(), max_total_, max_per_address_, unreported_, address);
    warned_ = true;
    last_warning_ = now;
    unreported_ = 0;
  }
}

void ConnLimiter::Release(const std::string& address) {
  std::lock_guard lock(mu_);
  auto it = per_address_.find(address);
  if (it == per_address_.end()) return;
  // Erasing at zero keeps the map from growing with every address ever seen.
  if (--it->second == 0) per_address_.erase(it);
  open_.fetch_sub(1);
}

}  // namespace mv::input::mvport
