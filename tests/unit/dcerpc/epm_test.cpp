/*
 * Checks that an endpoint-mapper tower survives encoding and decoding for a TCP floor and a
 * named-pipe floor. It also checks that the address is written big-endian and that short prefixes
 * of the encoded TCP tower are rejected.
 */
#include "dcerpc/epm.h"

#include <gtest/gtest.h>

#include "dcerpc/pdu.h"
#include "pdu_builder.h"

namespace dcerpc {
namespace {

TEST(Tower, RoundTripsBothProtocols) {
  epm::Tower tcp;
  tcp.iface = {test::kToy.uuid, 1, 2};
  tcp.transfer = pdu::kNdr20;
  tcp.protocol = epm::kFloorTcp;
  tcp.port = 34346;
  tcp.ipv4 = 0x7f000001;
  auto bytes = epm::EncodeTower(tcp);
  // Port and address are big-endian on the wire.
  ASSERT_GE(bytes.size(), 10u);
  // Address 0x7f000001 written big-endian ends the tower with 7f 00 00 01, so the fourth byte from
  // the end is 0x7f.
  EXPECT_EQ(bytes[bytes.size() - 4], 0x7f);
  auto back = epm::DecodeTower(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->iface, tcp.iface);
  EXPECT_EQ(back->transfer, pdu::kNdr20);
  EXPECT_EQ(back->port, 34346);
  EXPECT_EQ(back->ipv4, 0x7f000001u);

  epm::Tower np = tcp;
  np.protocol = epm::kFloorNamedPipe;
  np.pipe = "\\PIPE\\rpcvtk1";
  np.host = "HOST";
  back = epm::DecodeTower(epm::EncodeTower(np));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->protocol, epm::kFloorNamedPipe);
  EXPECT_EQ(back->pipe, np.pipe);
  EXPECT_EQ(back->host, np.host);

  // Tries every prefix from 0 to size - 11 bytes; each must fail to decode.
  for (size_t n = 0; n < bytes.size() - 10; ++n)
    EXPECT_FALSE(epm::DecodeTower({bytes.data(), n})) << n;
}

}  // namespace
}  // namespace dcerpc
