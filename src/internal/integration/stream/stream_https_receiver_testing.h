// Tests only: a fixture with an HTTPS receiver on a loopback port and a client factory that trusts
// the receiver's certificate, for the tests of the pushers that speak HTTPS to their service.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/testpeer.h"
#include "internal/integration/stream/client.h"
#include "internal/integration/stream/stream_testing.h"
#include "pkg/log/capture.h"
#include "pkg/tlsext/tlsext_testing.h"
#include "receiver/receiver.h"

namespace mv::stream::testing {

// Skips the test when the openssl command cannot make the certificates. The clients `factory_`
// makes have the long time-out of `Patient`; a fixture changes their spec further in `Adjust`.
class HttpsReceiverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    certs_ = tlsext::testing::TestCerts::Make();
    if (!certs_.ok)
      MV_PEER_DID_NOT_START("openssl", "the openssl command could not make the test certificates");
    receiver::Options o;
    o.cert_file = certs_.server;
    o.key_file = certs_.server_key;
    r_ = std::make_unique<receiver::Receiver>(o);
    ASSERT_TRUE(r_->ok());
    tlsext::Config tls;
    tls.CAFile = certs_.ca;
    auto loaded = tlsext::LoadTLSConfig(tls);
    ASSERT_TRUE(loaded);
    factory_ = [this, tls = *loaded](const ClientSpec& spec) {
      ClientSpec s = Patient(spec);
      s.tls = tls;
      Adjust(s);
      return NewHTTPClient(s);
    };
  }
  void TearDown() override {
    if (certs_.ok) certs_.Remove();
  }
  virtual void Adjust(ClientSpec&) {}

  // Logs with trace lines on while `make` makes a pusher, a text and a number of one group go
  // through it (delivered or failed), it stops and a push after the stop is refused; `*text` gets
  // what was logged.
  template <typename Make>
  static void TraceAroundStop(const Make& make, std::string* text) {
    log::TraceCapture capture;
    auto p = make();
    ASSERT_TRUE(p->BatchPush(Batch({Group(Src("log"), {Text("x"), Float(1)})})));
    EXPECT_TRUE(
        Eventually([&] { return p->Queue().SuccessCount() + p->Queue().ErrorCount() == 2; }));
    (void)p->Stop();
    EXPECT_FALSE(p->BatchPush(Batch({Group(Src("log"), {Text("late")})})));
    *text = capture.Text();
  }

  tlsext::testing::TestCerts certs_;
  std::unique_ptr<receiver::Receiver> r_;
  ClientFactory factory_;
};

}  // namespace mv::stream::testing
