/*
 * Runs two clients, alice and bob, against a server started afresh for each test, and checks
 * introduction, relayed and direct data, stale sessions, logging in again and loss of the server.
 * The fixture starts the server first and then logs both clients in; each test calls introduce()
 * before it sends anything. What a client receives is gathered in its Recorder, and since it
 * arrives asynchronously, tests wait on the recorder before they look at its contents.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "ravuz/client.h"
#include "ravuz_test_util.h"
#include "test_support.h"

using namespace ravuz_test;

namespace {

struct Endpoint {
    Recorder rec;
    ravuz_client_t* c = nullptr;
    // The destructor body runs before members are destroyed, so the client is freed while the
    // recorder attached to it still exists.
    ~Endpoint() { logout(); }
    // May be called more than once: the pointer is cleared after the free, so a logout within a
    // test and the later destructor free the client once.
    void logout()
    {
        if (c != nullptr)
            ravuz_client_free(c);
        c = nullptr;
    }
};

class TwoClients : public testing::Test {
protected:
    void SetUp() override
    {
        // The call takes no client, so the setting isn't tied to one endpoint. It is made before
        // either client exists, and TearDown resets it to NULL for later tests.
        ravuz_client_set_passwd_file("/nonexistent/ravuz.passwd");
        ASSERT_TRUE(srv_.start()) << srv_.proc().output();
        // A fatal failure inside login returns from login alone, but gtest skips the test body
        // once SetUp has recorded one.
        login(&alice_, "alice");
        login(&bob_, "bob");
    }
    void TearDown() override { ravuz_client_set_passwd_file(NULL); }

    void login(Endpoint* e, const char* name)
    {
        e->c = ravuz_client_create();
        ASSERT_NE(e->c, nullptr);
        // Attached before the login, so the recorder is in place for anything the login sets off.
        e->rec.attach(e->c);
        ASSERT_EQ(ravuz_client_set_udp_server(e->c, "127.0.0.1", srv_.udp(0).c_str(),
                                              srv_.udp(1).c_str()),
                  0);
        ASSERT_EQ(ravuz_client_set_server_fingerprint(e->c, srv_.fingerprint().c_str()), 0);
        ASSERT_EQ(ravuz_client_login(e->c, "127.0.0.1", srv_.tcp().c_str(), name, "pw", 20), 0);
    }

    // Has alice connect to bob and checks that the session she gets is bob's own. It then waits
    // for bob's "online:alice" event, so both sides know of each other when it returns.
    void introduce()
    {
        uint32_t s = 0;
        ASSERT_EQ(ravuz_client_connect(alice_.c, "bob", 15, &s), 0);
        EXPECT_EQ(s, bob_.c->session);
        ASSERT_TRUE(bob_.rec.wait([&] {
            return std::find(bob_.rec.events.begin(), bob_.rec.events.end(), "online:alice") !=
                   bob_.rec.events.end();
        }));
    }

    static bool has(Recorder& r, const std::string& e)
    {
        return std::find(r.events.begin(), r.events.end(), e) != r.events.end();
    }

    // Members are destroyed in reverse order, so declaring the server first keeps it alive until
    // both clients are freed.
    test_support::Server srv_;
    Endpoint alice_, bob_;
};

TEST_F(TwoClients, IntroductionProbingAndBothKindsOfData)
{
    introduce();
    EXPECT_EQ(ravuz_client_get_session(bob_.c, "alice"), alice_.c->session);
    EXPECT_EQ(ravuz_client_get_session(alice_.c, "bob"), bob_.c->session);
    EXPECT_NE(alice_.c->session, bob_.c->session);
    // Both ends must derive the same value although each passes the other's session.
    EXPECT_EQ(ravuz_client_p2psession(alice_.c, bob_.c->session),
              ravuz_client_p2psession(bob_.c, alice_.c->session));
    /* the other way round works as well */
    uint32_t s = 0;
    ASSERT_EQ(ravuz_client_connect(bob_.c, "alice", 15, &s), 0);
    EXPECT_EQ(s, alice_.c->session);

    /* relayed, both ways */
    EXPECT_EQ(ravuz_client_send(alice_.c, "bob", 0, "to bob", 6), 6);
    EXPECT_EQ(ravuz_client_send(bob_.c, "alice", 0, "to alice", 8), 8);
    // The send result only gives the accepted length; arrival has to be waited for.
    ASSERT_TRUE(bob_.rec.wait([&] { return !bob_.rec.reliable.empty(); }));
    ASSERT_TRUE(alice_.rec.wait([&] { return !alice_.rec.reliable.empty(); }));
    EXPECT_EQ(bob_.rec.reliable[0].from, "alice");
    EXPECT_EQ(std::string(bob_.rec.reliable[0].data.begin(), bob_.rec.reliable[0].data.end()),
              "to bob");
    EXPECT_EQ(std::string(alice_.rec.reliable[0].data.begin(), alice_.rec.reliable[0].data.end()),
              "to alice");

    /* direct path: probe until the peer answers */
    ravuz_client_node_t* node = ravuz_client_p2p_test_start(alice_.c, "bob", 15);
    ASSERT_NE(node, nullptr);
    int reached = 0;
    // Makes at most 10 rounds of both steps and stops at the first nonzero result.
    for (int i = 0; i < 10 && reached == 0; i++) {
        ravuz_client_p2p_test_step1(node, alice_.c, "bob");
        reached = ravuz_client_p2p_test_step2(node, 1);
    }
    // Comes before the assertion, because a failing ASSERT_EQ returns from the test and would skip
    // it.
    ravuz_client_p2p_test_done(node);
    ASSERT_EQ(reached, 1);
    /* a direct send needs a ping or pong from the peer on each side */
    ASSERT_TRUE(eventually(
        [&] { return ravuz_client_p2p_send(bob_.c, "alice", 0, "p2p to alice", 12) == 12; }));
    ASSERT_TRUE(eventually(
        [&] { return ravuz_client_p2p_send(alice_.c, "bob", 0, "p2p to bob", 10) == 10; }));
    ASSERT_TRUE(bob_.rec.wait([&] { return !bob_.rec.unreliable.empty(); }));
    ASSERT_TRUE(alice_.rec.wait([&] { return !alice_.rec.unreliable.empty(); }));
    EXPECT_EQ(std::string(bob_.rec.unreliable[0].data.begin(), bob_.rec.unreliable[0].data.end()),
              "p2p to bob");
    EXPECT_EQ(alice_.rec.unreliable[0].from, "bob");
    EXPECT_EQ(alice_.rec.exits + bob_.rec.exits, 0);
}

TEST_F(TwoClients, StaleSessionOverTheRelayIsDropped)
{
    introduce();
    client_node_t* n = client_retain_node(alice_.c, "bob");
    ASSERT_NE(n, nullptr);
    uint32_t real = n->session;
    // Changes only alice's record of bob; bob's real session stays the same. The send below still
    // returns 5, so the sender isn't told of the drop.
    n->session = real + 1; /* as if alice still knew an older login of bob */
    EXPECT_EQ(ravuz_client_send(alice_.c, "bob", 0, "stale", 5), 5);
    n->session = real;
    client_node_release(n);
    EXPECT_EQ(ravuz_client_send(alice_.c, "bob", 0, "fresh", 5), 5);
    ASSERT_TRUE(bob_.rec.wait([&] { return !bob_.rec.reliable.empty(); }));
    // "stale" was sent first, so a single entry holding "fresh" shows that the earlier message was
    // not delivered ahead of it.
    ASSERT_EQ(bob_.rec.reliable.size(), 1u);
    EXPECT_EQ(std::string(bob_.rec.reliable[0].data.begin(), bob_.rec.reliable[0].data.end()),
              "fresh");
    EXPECT_EQ(bob_.rec.exits, 0);
}

TEST_F(TwoClients, LogoutAndLoginAgain)
{
    introduce();
    uint32_t first = bob_.c->session;
    bob_.logout();
    ASSERT_TRUE(alice_.rec.wait([&] { return has(alice_.rec, "offline:bob"); }));
    EXPECT_EQ(ravuz_client_get_session(alice_.c, "bob"), 0u);
    // The recorder belongs to the endpoint and not to the client, so it can still be read after
    // the logout.
    EXPECT_EQ(bob_.rec.exits, 1);

    // A local endpoint is freed when the test body ends, before the fixture's server goes away.
    Endpoint bob2;
    login(&bob2, "bob");
    EXPECT_NE(bob2.c->session, first);
    uint32_t s = 0;
    // This time bob connects, so alice has to learn of the new login from the other side's
    // introduction.
    ASSERT_EQ(ravuz_client_connect(bob2.c, "alice", 15, &s), 0);
    ASSERT_TRUE(alice_.rec.wait([&] { return alice_.rec.events.size() >= 2; }));
    // Comparing the whole list checks the order and also that alice's own connect in introduce()
    // recorded no online event for her.
    EXPECT_EQ(alice_.rec.events, (std::vector<std::string> {"offline:bob", "online:bob"}));
    EXPECT_EQ(ravuz_client_get_session(alice_.c, "bob"), bob2.c->session);
    EXPECT_EQ(ravuz_client_send(alice_.c, "bob", 0, "again", 5), 5);
    ASSERT_TRUE(bob2.rec.wait([&] { return !bob2.rec.reliable.empty(); }));
}

TEST_F(TwoClients, ServerGoingAwayEndsEachClientOnce)
{
    introduce();
    srv_.stop();
    for (Endpoint* e : {&alice_, &bob_}) {
        ASSERT_TRUE(e->rec.wait([&] { return e->rec.exits >= 1; }));
        // Waits for the client's threads to end before the exact count below; checked earlier, a
        // second exit callback could still come after the check. kWaitMs is divided by 1000 to
        // pass seconds.
        EXPECT_EQ(mrt_event_recv(e->c->ev, EV_ALL_THREADS_EXIT, MRT_EV_ALL, kWaitMs / 1000),
                  (uint32_t)EV_ALL_THREADS_EXIT);
        EXPECT_EQ(e->rec.exits, 1);
        // Once the connection is gone, a send must fail with -1 instead of reporting a length.
        EXPECT_EQ(ravuz_client_send(e->c, e == &alice_ ? "bob" : "alice", 0, "x", 1), -1);
    }
}

}  // namespace
