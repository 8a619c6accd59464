// Tests only: a fixture with an HTTPS receiver on a loopback port and a client factory that trusts
// the receiver's certificate, for the tests of the pushers that speak HTTPS to their service.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "internal/integration/stream/client.h"
#include "internal/integration/stream/stream_testing.h"
#include "pkg/tlsext/tlsext_testing.h"
#include "receiver/receiver.h"

namespace mv::stream::testing {

// Skips the test when the openssl command cannot make the certificates. The clients `factory_`
// makes have the long time-out of `Patient`; a fixture changes their spec further in `Adjust`.
class HttpsReceiverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    certs_ = tlsext::testing::TestCerts::Make();
    if (!certs_.ok) GTEST_SKIP() << "the openssl command could not make the test certificates";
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

  tlsext::testing::TestCerts certs_;
  std::unique_ptr<receiver::Receiver> r_;
  ClientFactory factory_;
};

}  // namespace mv::stream::testing
