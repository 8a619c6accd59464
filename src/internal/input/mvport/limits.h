// What the collector port lets its peers hold: bytes in flight and open connections.
//
// `ByteBudget` bounds the bytes of all the port's connections together, from the moment they are
// read until their batch was forwarded (partial lines and request bodies included); a
// `Reservation` is a share of it that moves with the bytes (from a connection's buffer into its
// batch) and is given back when destroyed. `ConnLimiter` admits connections up to a total and a
// per-address bound and counts those it refused. `RecordMeter` counts what the port's decoded
// records take (by their estimated cost) while they are held, and the most they took at once.
//
// Thread-safety: every member of both may be called from any thread; a `Reservation` belongs to
// one owner at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace mv::input::mvport {

class ByteBudget;

inline constexpr std::chrono::minutes kRefusalWarningEvery{1};

class Reservation {
 public:
  Reservation() = default;
  ~Reservation() { Reset(); }
  Reservation(Reservation&& o) noexcept : budget_(o.budget_), bytes_(o.bytes_) { o.bytes_ = 0; }
  Reservation& operator=(Reservation&& o) noexcept;
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;

  size_t bytes() const { return bytes_; }
  // Holds at least `n` bytes, waiting for the budget until `deadline`; false when it could not
  // (the deadline passed or the budget was closed), holding what it held before.
  bool GrowTo(size_t n, std::chrono::steady_clock::time_point deadline);
  // Moves `n` of the held bytes (at most all) into a reservation of their own.
  Reservation Split(size_t n);
  // Gives back what is held beyond `n`.
  void ShrinkTo(size_t n);
  void Reset() { ShrinkTo(0); }

 private:
  friend class ByteBudget;
  ByteBudget* budget_ = nullptr;
  size_t bytes_ = 0;
};

class ByteBudget {
 public:
  explicit ByteBudget(size_t limit) : limit_(limit) {}

  // An empty reservation on this budget.
  Reservation Empty() {
    Reservation r;
    r.budget_ = this;
    return r;
  }
  // Wakes every waiter and refuses every later wait: for stopping.
  void Close();
  size_t used() const { return used_.load(); }
  size_t limit() const { return limit_; }

 private:
  friend class Reservation;
  bool Take(size_t n, std::chrono::steady_clock::time_point deadline);
  void Give(size_t n);

  const size_t limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<size_t> used_{0};
  bool closed_ = false;
};

class RecordMeter {
 public:
  // A share of the count, given back when destroyed.
  class Charge {
   public:
    Charge() = default;
    ~Charge() { Reset(); }
    Charge(Charge&& o) noexcept : meter_(o.meter_), bytes_(o.bytes_) { o.bytes_ = 0; }
    Charge& operator=(Charge&& o) noexcept {
      if (this != &o) {
        Reset();
        meter_ = o.meter_;
        bytes_ = o.bytes_;
        o.bytes_ = 0;
      }
      return *this;
    }
    Charge(const Charge&) = delete;
    Charge& operator=(const Charge&) = delete;
    void Reset() {
      if (meter_ != nullptr && bytes_ != 0) meter_->used_.fetch_sub(bytes_);
      bytes_ = 0;
    }

   private:
    friend class RecordMeter;
    RecordMeter* meter_ = nullptr;
    size_t bytes_ = 0;
  };

  Charge Add(size_t n);
  size_t used() const { return used_.load(); }
  size_t peak() const { return peak_.load(); }

 private:
  std::atomic<size_t> used_{0};
  std::atomic<size_t> peak_{0};
};

class ConnLimiter {
 public:
  ConnLimiter(size_t max_total, size_t max_per_address)
      : max_total_(max_total), max_per_address_(max_per_address) {}

  enum class Verdict { kAdmitted, kTotalFull, kAddressFull };
  // Admits a connection from `address` (its IP address) when there is room.
  Verdict Admit(const std::string& address);
  void Release(const std::string& address);
  // Counts a connection turned away. Refusals are logged (under `name`) at most once per
  // kRefusalWarningEvery, so that a flood makes one warning and not one per connection.
  void Refused(const std::string& name, const std::string& address);

  size_t open() const { return open_.load(); }
  uint64_t refused() const { return refused_.load(); }

 private:
  const size_t max_total_;
  const size_t max_per_address_;
  std::mutex mu_;
  std::map<std::string, size_t> per_address_;
  std::atomic<size_t> open_{0};
  std::atomic<uint64_t> refused_{0};
  // Guarded by mu_.
  bool warned_ = false;
  std::chrono::steady_clock::time_point last_warning_;
  uint64_t unreported_ = 0;
};

}  // namespace mv::input::mvport
