#include <gtest/gtest.h>

#include "ravuz/client.h"
#include "ravuz_fake_server.h"

using namespace ravuz_test;

namespace {

double seconds_since(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

/* A server that logs us in and then stays silent: the heartbeat goes out
   29 ticks into the first period and the client gives up 30 ticks later. */
TEST(RavuzHeartbeat, SilentServerIsGivenUp)
{
    ravuz_client_set_passwd_file("/nonexistent/ravuz.passwd");
    FakeTcp tcp;
    Recorder rec;
    ravuz_client_t* c = ravuz_client_create();
    rec.attach(c);
    int fd = -1;
    std::thread server([&] {
        fd = accept_within(tcp.listen_fd());
        Bytes login;
        if (fd >= 0 && recv_frame(fd, &login))
            send_frame(fd, session_frame(77));
    });
    ASSERT_EQ(ravuz_client_login(c, "127.0.0.1", tcp.port().c_str(), "alice", "", kWaitMs / 1000),
              0);
    auto logged_in = Clock::now();
    server.join();
    ASSERT_GE(fd, 0);

    Bytes frame;
    ASSERT_TRUE(recv_frame(fd, &frame, 45000));
    double hb_at = seconds_since(logged_in);
    auto hb_time = Clock::now();
    EXPECT_EQ(frame, Bytes({0x08, 0x07}));
    /* first tick after 1 s, the period starts on the second, +29 ticks */
    EXPECT_GE(hb_at, 29.0);
    EXPECT_LE(hb_at, 34.0);

    ASSERT_TRUE(rec.wait([&] { return rec.exits == 1; }, 45000));
    double stop_after = seconds_since(hb_time);
    EXPECT_GE(stop_after, 28.0);
    EXPECT_LE(stop_after, 33.0);
    EXPECT_TRUE(peer_closed(fd));
    ravuz_client_free(c);
    close(fd);
    ravuz_client_set_passwd_file(NULL);
}

/* An address check that never gets replies ends after ten rounds. */
TEST(RavuzHeartbeat, UnansweredAddressCheckEndsAfterTenSeconds)
{
    ravuz_client_set_passwd_file("/nonexistent/ravuz.passwd");
    FakeTcp tcp;
    FakeUdp udp;
    FakeUdp::Answer silent;
    silent.silent = true;
    udp.start(silent, silent);
    Recorder rec;
    ravuz_client_t* c = ravuz_client_create();
    rec.attach(c);
    ASSERT_EQ(ravuz_client_set_udp_server(c, "127.0.0.1", udp.port(0).c_str(), udp.port(1).c_str()),
              0);
    int fd = -1;
    std::thread server([&] {
        fd = accept_within(tcp.listen_fd());
        Bytes login;
        if (fd >= 0 && recv_frame(fd, &login))
            send_frame(fd, session_frame(77));
    });
    ASSERT_EQ(ravuz_client_login(c, "127.0.0.1", tcp.port().c_str(), "alice", "", kWaitMs / 1000),
              0);
    server.join();

    auto start = Clock::now();
    EXPECT_EQ(ravuz_client_nc(c, 15), 0);
    double took = seconds_since(start);
    EXPECT_GE(took, 9.0);
    EXPECT_LE(took, 12.0);
    EXPECT_EQ(c->nat_type, -1);
    /* the first request plus one resend per round, at most 11 each */
    EXPECT_GE(udp.requests(0), 10);
    EXPECT_LE(udp.requests(0), 11);
    EXPECT_EQ(ravuz_client_p2p_test_start(c, "bob", 0), nullptr);
    ravuz_client_free(c);
    close(fd);
    ravuz_client_set_passwd_file(NULL);
}

}  // namespace
