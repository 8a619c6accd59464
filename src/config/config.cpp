/*
 * Turns the settings as written into the values in effect. Getters fall back to the defaults of
 * config.h when a key is absent or its text is empty, and texts holding sizes and durations are
 * parsed anew on each call. Unnamed exec inputs get their lasting name from
 * InputExecNames::Assign, which has to run before GetName for the name to stay the same.
 */
#include "config/config.h"

#include <cstdlib>
#include <limits>

#include "base/duration.h"
#include "base/size.h"
#include "base/sprintf.h"
#include "base/uuid.h"

namespace mv::config {

std::string MVSetting::TagString() const {
  const char* env = std::getenv("MV_TAG_OVERRIDE");
  // The environment is read on every call, and a variable set to the empty text counts as not set.
  if (env != nullptr && *env != '\0') return env;
  if (!Tag.empty()) return Tag;
  return std::string(kDefaultTag);
}

int64_t MVSetting::GetAnomalyCaptureSize() const {
  return AnomalyCaptureSize.value_or(kDefaultAnomalyCaptureSize);
}

records::CaptureFlushMode MVSetting::GetCaptureFlushMode() const {
  if (CaptureFlushMode.empty()) return std::string(records::kDefaultCaptureFlushMode);
  return CaptureFlushMode;
}

std::chrono::nanoseconds MVSetting::GetGracePeriod() const {
  if (GracePeriod.empty()) return std::chrono::nanoseconds(0);
  return base::ParseDuration(GracePeriod).value_or(std::chrono::nanoseconds(0));
}

double MVSetting::GetAnomalyTolerance() const {
  return AnomalySettings.AnomalyTolerance.value_or(kDefaultAnomalyTolerance);
}

std::chrono::nanoseconds MVSetting::GetAnomalyConfidencePeriod() const {
  return AnomalySettings.AnomalyConfidencePeriod.value_or(kDefaultAnomalyConfidencePeriod);
}

bool MVSetting::GetSkipEmptyIntervals() const {
  return AnomalySettings.SkipEmptyIntervals.value_or(false);
}

double MVSetting::GetAnomalyCoefficient() const {
  return AnomalySettings.AnomalyCoefficient.value_or(kDefaultAnomalyCoefficient);
}

base::Result<int64_t> Archive::ByteSize() const {
  if (Size.empty()) return kDefaultArchiveBufferSize;
  auto n = base::ParseSize(Size);
  if (!n) return base::Fail(n.error());
  // Sizes of 2^63 bytes and more read as unsigned but would wrap negative in the buffer's count.
  if (*n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return base::Fail(base::Sprintf("invalid size: '%s' is more than %d bytes", Size,
                                    std::numeric_limits<int64_t>::max()));
  }
  // The check above leaves at most 2^63 - 1, so the cast keeps the value.
  return static_cast<int64_t>(*n);
}

std::chrono::nanoseconds SupervisedLearning::GetDuration() const {
  if (!OnceEvery.empty()) {
    // A text that does not parse falls through to `ReportingFrequency` and raises no error.
    if (auto d = base::ParseDuration(OnceEvery)) return *d;
  }
  return ReportingFrequency;
}

std::string InputExec::GetName() const {
  if (!Name.empty()) return Name;
  if (generated_name_) return *generated_name_;
  // A record that did not come from a decoded document has no kept name.
  return "script_" + base::NewUUID();
}

void InputExecNames::Assign(Inputs& inputs) {
  for (auto& exec : inputs.Execs) {
    // A written name or one kept earlier stays, so a second call changes nothing. Copies of the
    // record share the kept text through its pointer and so report the same name.
    if (exec.Name.empty() && !exec.generated_name_) {
      exec.generated_name_ = std::make_shared<const std::string>("script_" + base::NewUUID());
    }
  }
}

}  // namespace mv::config
