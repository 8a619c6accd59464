// Tests only: outputs that only have a name, for the tests of how an instance's outputs are
// built and handed to its workflows.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "internal/types/interfaces.h"

namespace mv::agent::testing {

class NamedPusher final : public types::StoppablePusher {
 public:
  explicit NamedPusher(std::string name) : name_(std::move(name)) {}
  base::Status BatchPush(const records::Observations&) override { return base::Ok(); }
  records::Features Features() const override { return {}; }
  std::string Name() const override { return name_; }
  base::Status Stop() override { return base::Ok(); }

 private:
  std::string name_;
};

class NamedNotifier final : public types::StoppableNotifier {
 public:
  explicit NamedNotifier(std::string name) : name_(std::move(name)) {}
  types::NotifyResult Notify(const records::ObservationAttributes&,
                             const std::vector<types::NotifyObject>&, const std::string&) override {
    return {};
  }
  std::string Name() const override { return name_; }
  base::Status Stop() override { return base::Ok(); }

 private:
  std::string name_;
};

}  // namespace mv::agent::testing
