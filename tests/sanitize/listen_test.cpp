/*
 * Tests controllerListenAddr, which takes the external-controller address and the secret and
 * returns the address to listen on, or an error. In the table, the IPv6 loopback in any spelling
 * becomes [::1] and every other host becomes 127.0.0.1. The port is kept as written, so 09090
 * stays 09090. Malformed addresses fail with messages that quote the address. Each case runs bare
 * and also padded with blanks or an ideographic space, so surrounding whitespace, non-ASCII
 * included, is trimmed before parsing.
 */
#include <gtest/gtest.h>

#include "common/format.h"
#include "sanitize/sanitize.h"

namespace quillon {
namespace {

// Exactly 16 bytes, the shortest secret accepted, so the table exercises only the address rules.
const std::string goodSecret = "0123456789abcdef";

TEST(ControllerListenAddr, Table) {
  struct {
    std::string addr;
    std::string want;     // result, or the error text
    bool ok;
  } cases[] = {
      {":9090", "127.0.0.1:9090", true},
      {"0.0.0.0:9090", "127.0.0.1:9090", true},
      {"192.168.1.5:9090", "127.0.0.1:9090", true},
      {"localhost:9090", "127.0.0.1:9090", true},
      {"[::1]:9090", "[::1]:9090", true},
      {"[0:0:0:0:0:0:0:1]:9090", "[::1]:9090", true},
      {"[::]:9090", "127.0.0.1:9090", true},
      {"[::ffff:127.0.0.1]:9090", "127.0.0.1:9090", true},
      {"[fe80::1]:9090", "127.0.0.1:9090", true},
      {"127.0.0.1:09090", "127.0.0.1:09090", true},
      {"9090", "external-controller \"9090\": address 9090: missing port in address", false},
      {"a:b:9090", "external-controller \"a:b:9090\": address a:b:9090: too many colons in address", false},
      {"[::1:9090", "external-controller \"[::1:9090\": address [::1:9090: missing ']' in address", false},
      {"[::1]", "external-controller \"[::1]\": address [::1]: missing port in address", false},
      {"a[b]:9090", "external-controller \"a[b]:9090\": address a[b]:9090: unexpected '[' in address", false},
      {"127.0.0.1:0", "external-controller \"127.0.0.1:0\": bad port", false},
      {"127.0.0.1:65536", "external-controller \"127.0.0.1:65536\": bad port", false},
      {"127.0.0.1:abc", "external-controller \"127.0.0.1:abc\": bad port", false},
      {"127.0.0.1:", "external-controller \"127.0.0.1:\": bad port", false},
      {"127.0.0.1:-1", "external-controller \"127.0.0.1:-1\": bad port", false},
      {"127.0.0.1:65535", "127.0.0.1:65535", true},
  };
  for (const auto& c : cases) {
    // Padding on both sides must not change whether the call succeeds or what the normalized
    // result is.
    for (const std::string pad : {"", " \t", "\xe3\x80\x80"}) {  // nothing, blanks, ideographic space
      const std::string addr = pad + c.addr + pad;
      auto r = controllerListenAddr(addr, goodSecret);
      ASSERT_EQ(r.has_value(), c.ok) << testing::PrintToString(addr);
      if (c.ok) {
        EXPECT_EQ(*r, c.want) << testing::PrintToString(addr);
      } else if (pad.empty()) {
        EXPECT_EQ(r.error().message(), c.want);
      } else {
        // The message quotes the address as received, spaces and all.
        EXPECT_NE(r.error().message().find(quote(addr)), std::string::npos) << r.error().message();
      }
    }
  }
}

TEST(ControllerListenAddr, Secret) {
  // Fifteen bytes, one short of the minimum.
  auto shortSecret = controllerListenAddr(":9090", "0123456789abcde");
  ASSERT_FALSE(shortSecret.has_value());
  EXPECT_EQ(shortSecret.error().message(), "the controller secret must be at least 16 characters");
  EXPECT_FALSE(controllerListenAddr(":9090", "").has_value());
  // Six Chinese characters are 18 bytes.
  EXPECT_EQ(controllerListenAddr(":9090", "\xe5\xaf\x86\xe9\x92\xa5\xe5\xaf\x86\xe9\x92\xa5\xe5\xaf\x86\xe9\x92\xa5").value(),
            "127.0.0.1:9090");
  // No trimming of the secret: 16 bytes with blanks pass.
  EXPECT_TRUE(controllerListenAddr(":9090", "       x        ").has_value());
  // The address is checked first.
  EXPECT_EQ(controllerListenAddr("9090", "short").error().message(),
            "external-controller \"9090\": address 9090: missing port in address");
  // Even a well-formed address with port 0 is reported in place of the short secret.
  EXPECT_EQ(controllerListenAddr(":0", "short").error().message(), "external-controller \":0\": bad port");
}

}  // namespace
}  // namespace quillon
