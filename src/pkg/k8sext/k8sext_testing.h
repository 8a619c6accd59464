// Test helpers of the Kubernetes client's tests: a stand-in API server with clients of the test's
// own pointed at it, log capture at debug level, and a bounded wait. For tests only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/eventually.h"
#include "base/testpeer.h"
#include "k8s_stub/k8s_stub.h"
#include "pkg/k8sext/client.h"
#include "pkg/log/capture.h"
#include "pkg/log/log.h"

namespace mv::k8sext::testing {

using testwait::Eventually;

class StubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stub_ = std::make_unique<k8s_stub::K8sStub>();
    if (!stub_->ok())
      MV_PEER_DID_NOT_START("openssl", "the openssl command could not make test certificates");
    clients_ = NewClients();
    log::SetLevelWithName("debug");
    previous_ = log::SetWriterForTest(lines_);
  }
  void TearDown() override {
    log::SetWriterForTest(previous_);
    log::SetLevelWithName("info");
    log::SetTraceFilesForTest("");
    clients_.reset();
    stub_.reset();
  }
  // Clients pointed at the stand-in, made anew (with the trace setting now in force).
  std::unique_ptr<Clients> NewClients() {
    auto c = std::make_unique<Clients>();
    c->SetServiceAccountDir(stub_->ServiceAccountDir());
    c->SetServerAddress(stub_->Address());
    c->SetRequestTimeout(testwait::ScaledWait(std::chrono::seconds(60)));
    return c;
  }
  std::string Logged() { return lines_->Text(); }
  bool LoggedEventually(const std::string& text) {
    return Eventually([&] { return Logged().find(text) != std::string::npos; });
  }

  std::unique_ptr<k8s_stub::K8sStub> stub_;
  std::unique_ptr<Clients> clients_;
  std::shared_ptr<log::CapturedLines> lines_ = std::make_shared<log::CapturedLines>();
  std::shared_ptr<log::Writer> previous_;
};

}  // namespace mv::k8sext::testing
