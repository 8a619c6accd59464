// The listener bounds of a syslog port: how the document's keys land and which values are
// refused.
#include <gtest/gtest.h>

#include <string>

#include "config/config.h"
#include "config/load.h"

namespace mv::config {
namespace {

// The keys are pasted as raw text at the end of the port entry, so each line must be indented by
// six blanks to line up with "port", and must end in a newline.
std::string PortDoc(const std::string& keys) {
  return "version: v2\n"
         "agent_settings:\n  tag: t\n"
         "inputs:\n  ports:\n"
         "    - protocol: tcp\n      port: 5514\n" +
         keys;
}

TEST(PortBoundsTest, KeysLandInTheirFieldsAndDefaultToZero) {
  auto none = UnmarshalAndValidate(PortDoc(""));
  ASSERT_TRUE(none.has_value()) << none.error().message();
  const InputPort& d = none->Sources.Ports.at(0);
  EXPECT_EQ(d.MaxConnections, 0u);
  EXPECT_EQ(d.IdleTimeout.count(), 0);
  EXPECT_EQ(d.HandshakeTimeout.count(), 0);
  // A size that was never written reads as zero bytes, not as an error.
  EXPECT_EQ(d.ReceiveBufferBytes().value(), 0u);

  auto cfg = UnmarshalAndValidate(
      PortDoc("      max_connections: 200\n      idle_timeout: 90s\n"
              "      handshake_timeout: 2500ms\n      receive_buffer_size: 16MB\n"));
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  const InputPort& p = cfg->Sources.Ports.at(0);
  EXPECT_EQ(p.MaxConnections, 200u);
  EXPECT_EQ(p.IdleTimeout, std::chrono::seconds(90));
  EXPECT_EQ(p.HandshakeTimeout, std::chrono::milliseconds(2500));
  // MB is counted in powers of ten: 16 times 1000000, not 16 times 1048576.
  EXPECT_EQ(p.ReceiveBufferBytes().value(), 16000000u);
  // The two ports differ only in the four bounds, so equality has to take these into account.
  EXPECT_FALSE(p == d);
}

TEST(PortBoundsTest, BadValuesAreRefused) {
  struct Case {
    std::string keys;
    std::string error;  // a part of the message
  };
  // 2GB is 2000000000 bytes, above the limit of 1073741824. The negative connection count already
  // fails in decoding, since the field is unsigned, so its message gives the key's path instead of
  // the port number.
  const Case cases[] = {
      {"      idle_timeout: -1s\n", "port 5514 idle timeout -1s is not valid"},
      {"      handshake_timeout: -5s\n", "port 5514 handshake timeout -5s is not valid"},
      {"      receive_buffer_size: lots\n", "port 5514 receive buffer size is not valid"},
      {"      receive_buffer_size: 2GB\n",
       "port 5514 receive buffer size 2GB is more than 1073741824 bytes"},
      {"      max_connections: -3\n",
       "cannot unmarshal !!str into uint64 (field inputs.ports[0].max_connections)"},
  };
  for (const Case& c : cases) {
    auto cfg = UnmarshalAndValidate(PortDoc(c.keys));
    ASSERT_FALSE(cfg.has_value()) << c.keys;
    EXPECT_NE(cfg.error().message().find(c.error), std::string::npos)
        << c.keys << ": " << cfg.error().message();
  }
}

}  // namespace
}  // namespace mv::config
