// A UDP session on a socket that is not connected, so nothing in the kernel
// filters senders: the session's own check of the source address is all that
// keeps third parties out. (In the library the socket is connected once the
// greeting is in; this check covers what was queued before.)
#include <gtest/gtest.h>

#include <vector>

#include "pelu/udp_test_util.h"
#include "udp_session.h"
#include "udp_socket.h"

namespace {

using namespace udp_test;

TEST(UdpSessionSourceCheck, DropsAndCountsDatagramsFromAnyOtherAddress) {
    RawSocket peer;
    RawSocket third;
    std::vector<pelu::udp::Address> local;
    std::vector<pelu::udp::Address> remote;
    ASSERT_EQ(pelu::udp::Resolve("127.0.0.1", 0, true, &local), 0);
    ASSERT_EQ(pelu::udp::Resolve("127.0.0.1", peer.Port(), false, &remote), 0);
    pelu::udp::SessionSetup setup;
    ASSERT_EQ(pelu::udp::Socket::OpenBound(local[0], &setup.socket), 0);
    const std::uint16_t port = setup.socket.LocalPort();
    setup.peer = remote[0];
    setup.token = 0x0BADF00Du;
    setup.options = pelu::udp::EffectiveOptions(nullptr);
    std::shared_ptr<pelu::udp::UdpSession> session = pelu::udp::UdpSession::Start(std::move(setup));
    ASSERT_NE(session, nullptr);
    ASSERT_EQ(session->ChannelOn(1), 0);

    // Well formed and with the right token, but from the wrong address.
    third.SendTo(port, Data(0x0BADF00Du, 1, 100));
    third.SendTo(port, Keepalive(kKeepalive, 0x0BADF00Du, 5));
    third.SendTo(port, Datagram(kBye, 0x0BADF00Du));
    for (std::uint32_t i = 0; i < 3; ++i) {
        peer.SendTo(port, Data(0x0BADF00Du, 1, i));
    }
    char buf[64];
    for (std::uint32_t i = 0; i < 3; ++i) {
        ASSERT_EQ(session->Read(1, buf, sizeof buf, 2000), 16);
        EXPECT_EQ(SeqOf(buf), i);
    }
    EXPECT_EQ(session->Read(1, buf, sizeof buf, 50), PELU_ER_READ_TIMEOUT);
    const PELU_UdpCounters c = session->Counters();
    EXPECT_EQ(c.droppedForeign, 3u);
    EXPECT_EQ(c.datagramsReceived, 3u);
    SessionInfo info;
    EXPECT_EQ(session->Check(&info), 0) << "the third party's BYE was not taken";
    session->Close();
    EXPECT_EQ(session->Read(1, buf, sizeof buf, 0), PELU_ER_SESSION_CLOSE_BY_REMOTE);
}

}  // namespace
