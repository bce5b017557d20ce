// Which candidates the Vessor client keeps, and the SDP text it filters with them.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vessor/sdp.hpp"

namespace {

using vessor::Ipv4;

// Builds an "a=candidate" line with the given text in the address field, port 40000 and type host.
std::string line(std::string_view address) {
  return fmt::format("a=candidate:1 1 UDP 2122252543 {} 40000 typ host", address);
}

// In these cases a LAN host allows only dotted-decimal IPv4 addresses that share its first three
// octets. A loopback host allows 127.x addresses and the addresses listed in locals.
TEST(VessorCandidates, AllowedByTheServersNetwork) {
  const Ipv4 lan{{192, 168, 2, 2}};
  const Ipv4 loopback{{127, 0, 0, 1}};
  const std::vector<Ipv4> locals = {Ipv4{{10, 0, 0, 5}}};
  struct Case {
    std::string candidate;
    Ipv4 host;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {line("192.168.2.17"), lan, true},
      {line("192.168.3.17"), lan, false},
      {line("193.168.2.17"), lan, false},
      {line("fe80::1"), lan, false},
      {line("3f1c2a.local"), lan, false},
      {line("192.168.2"), lan, false},
      {line("192.168.2.256"), lan, false},
      {line("192.168.2.17.1"), lan, false},
      {line("192.168.2.1x"), lan, false},
      {line("192.168.002.17"), lan, false},  // leading zeros: not dotted decimal
      {line("010.0.0.5"), loopback, false},
      {"candidate:1 1 UDP 2122252543", lan, false},
      {"candidate:1 1 UDP 1 192.168.2.9 9 typ host", lan, true},  // trickled, without "a="
      {"candidate:1\t1  UDP 1   192.168.2.9 9 typ host", lan, true},
      {line("127.3.4.5"), loopback, true},
      {line("10.0.0.5"), loopback, true},
      {line("10.0.0.6"), loopback, false},
      {line("127.0.0.1"), lan, false},
  };
  // locals is passed only for the loopback host; every LAN case gets an empty list.
  for (const auto& c : cases)
    EXPECT_EQ(vessor::candidate_allowed(c.candidate, c.host,
                                        c.host == loopback ? locals : std::vector<Ipv4>{}),
              c.allowed)
        << c.candidate;
}

// Every line comes out ending in CRLF, and a final CRLF is added when missing. Refused candidate
// lines are dropped; other lines are kept, including attributes that only start with "candidate".
// An empty input becomes a single "\r\n".
TEST(VessorSdp, FilteredTextKeepsAllowedLinesWithCrLf) {
  const Ipv4 host{{10, 99, 0, 1}};
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"bare line feeds", "v=0\nm=video 9 RTP/AVP 96\na=mid:0\n",
       "v=0\r\nm=video 9 RTP/AVP 96\r\na=mid:0\r\n"},
      {"crlf kept", "v=0\r\na=mid:0\r\n", "v=0\r\na=mid:0\r\n"},
      {"no final line break", "v=0\r\na=mid:0", "v=0\r\na=mid:0\r\n"},
      {"refused candidates dropped",
       "v=0\r\n" + line("10.99.0.2") + "\r\n" + line("172.17.0.1") + "\r\n" + line("x.local") +
           "\r\na=end-of-candidates\r\n",
       "v=0\r\n" + line("10.99.0.2") + "\r\na=end-of-candidates\r\n"},
      {"other attributes that mention candidates", "a=candidate-ish:1 2 3 4 1.2.3.4\n",
       "a=candidate-ish:1 2 3 4 1.2.3.4\r\n"},
      {"empty", "", "\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(vessor::filter_sdp(c.in, host, {}), c.out) << c.name;
}

}  // namespace
