/*
 * Drives the ravuz client against a scripted server on loopback and checks login, control channel,
 * relayed data, address check, direct UDP path and heartbeat. The LoggedIn fixture holds the
 * client, the server's end of its connection, the UDP responders and the recorder of callbacks. A
 * test calls login() first, then plays the server or a peer by writing messages and waits for the
 * recorded effect. To show that a message had no effect, tests send a further one with a visible
 * effect and wait for that, relying on messages being handled in order.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "ravuz/client.h"
#include "ravuz/proto/connect.pb-c.h"
#include "ravuz/proto/data.pb-c.h"
#include "ravuz/proto/login.pb-c.h"
#include "ravuz/proto/p2p_session.pb-c.h"
#include "ravuz_fake_server.h"

using namespace ravuz_test;

namespace {

// The session login() hands out unless told otherwise. Tests add 1 to it to address a session the
// client does not have.
const uint32_t kOwnSession = 0x1234;

// Rows are written in braces without field names, so the order here, sender first and then
// receiver, is part of how the tests read.
struct DataFields {
    uint32_t session_src;
    const char* name_src;
    uint32_t session_dst;
    const char* name_dst;
    std::string payload;
};

// Header and body are packed together into one message; tcp only selects which header goes in
// front. The body borrows the pointers of f, which is enough because packing is over before the
// function returns, and the casts are needed since the generated structs have no const members.
Bytes data_msg(bool tcp, const DataFields& f)
{
    Ravuz__Tcp th = RAVUZ__TCP__INIT;
    Ravuz__Udp uh = RAVUZ__UDP__INIT;
    Ravuz__Data body = RAVUZ__DATA__INIT;
    th.type = RAVUZ__TCP__TYPE_E__DATA;
    uh.type = RAVUZ__UDP__TYPE_E__DATA;
    body.session_src = f.session_src;
    body.name_src = const_cast<char*>(f.name_src);
    body.session_dst = f.session_dst;
    body.name_dst = const_cast<char*>(f.name_dst);
    body.data.data = (uint8_t*)const_cast<char*>(f.payload.data());
    body.data.len = f.payload.size();
    size_t n = 0;
    uint8_t* p = protomsg_pack(&n, tcp ? &th.base : &uh.base, &body.base);
    return take(p, n);
}

// With no body the message carries nothing but its type. For SESSION that leaves the session at
// its default of 0, which the login test uses.
Bytes tcp_header_only(Ravuz__Tcp__TypeE type)
{
    Ravuz__Tcp th = RAVUZ__TCP__INIT;
    th.type = type;
    size_t n = 0;
    uint8_t* p = protomsg_pack(&n, &th.base, NULL);
    return take(p, n);
}

// The whole message is unpacked as a header, although the body's fields follow in the same bytes:
// protobuf accepts fields a type does not define. That is how callers can unpack the same bytes
// again as the body.
Ravuz__Tcp__TypeE tcp_type(const Bytes& b)
{
    Ravuz__Tcp* h = ravuz__tcp__unpack(NULL, b.size(), b.data());
    // An unreadable message counts as UNKNOWN, so next_frame_of skips it like any other unwanted
    // type.
    if (h == NULL)
        return RAVUZ__TCP__TYPE_E__UNKNOWN;
    Ravuz__Tcp__TypeE t = h->type;
    ravuz__tcp__free_unpacked(h, NULL);
    return t;
}

// Holds copies of the strings, because the unpacked message they come from is freed before
// decode_connect returns.
struct ConnectFields {
    std::string name_dst, ip;
    bool ctm;
    uint32_t port;
};

bool decode_connect(const Bytes& b, ConnectFields* out)
{
    // The type is checked first, since the bytes of another message might also unpack as a
    // Connect. When the result is false, out is left as it was.
    if (tcp_type(b) != RAVUZ__TCP__TYPE_E__CONNECT)
        return false;
    Ravuz__Connect* m = ravuz__connect__unpack(NULL, b.size(), b.data());
    if (m == NULL)
        return false;
    *out = ConnectFields {m->name_dst, m->ip, m->ctm != 0, m->port};
    ravuz__connect__free_unpacked(m, NULL);
    return true;
}

/* Frames from the client until one of the wanted type; false on time-out. */
bool next_frame_of(int fd, Ravuz__Tcp__TypeE type, Bytes* out, int ms = 15000)
{
    // The end is fixed once and each read gets only the time that remains, so a steady flow of
    // other frames cannot stretch the wait.
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
        int left =
            (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (!recv_frame(fd, out, left))
            return false;
        // Frames of other types are read and dropped, so a test that needs several types must ask
        // for them in the order they arrive. After a failure, out may hold such a dropped frame.
        if (tcp_type(*out) == type)
            return true;
    }
    return false;
}

/* Every test points the authorisation file at a path that does not exist,
   so that whatever lies in /tmp cannot change the outcome. */
class OauthIsolation {
public:
    OauthIsolation()
    {
        char tmpl[] = "/tmp/ravuz_oauth_XXXXXX";
        dir_ = mkdtemp(tmpl);
        // The file "none" is never created; a test that wants an authorisation file puts one
        // beside it and sets the path again.
        ravuz_client_set_passwd_file((dir_ + "/none").c_str());
    }
    ~OauthIsolation()
    {
        // The setting takes no client and so outlives each of them; without this, later tests
        // would keep a path into the removed folder.
        ravuz_client_set_passwd_file(NULL);
        std::string cmd = "rm -rf " + dir_;
        if (system(cmd.c_str()) != 0)
            ADD_FAILURE() << "cannot remove " << dir_;
    }
    std::string dir() const { return dir_; }

private:
    std::string dir_;
};

/* ---- login ---- */

struct LoginCase {
    // The script plays the server's part after a correct LOGIN, and log_text is the message
    // expected on standard output for it.
    const char* what;
    std::function<void(int fd)> script; /* runs after the LOGIN frame was read */
    const char* log_text;
    /* Only the server that never answers is waited out; the others answer or
       close, and the client must see that, however slow the run. */
    int timeout_sec = kWaitMs / 1000;
};

TEST(RavuzLogin, MisbehavingServersFailCleanly)
{
    // The scripts cover a wrong first type, silence, a closed connection, unreadable bytes and a
    // session of 0. In each case login must return -1 and give back the threads and descriptors it
    // took.
    const LoginCase cases[] = {
        {"heartbeat first",
         [](int fd) { send_frame(fd, tcp_header_only(RAVUZ__TCP__TYPE_E__HEARTBEAT)); },
         "[error]: first msg is not session"},
        {"never answers", [](int) {}, "[error]: login cannot wait response", 1},
        {"closes", [](int fd) { shutdown(fd, SHUT_RDWR); }, "[error]: login cannot wait response"},
        {"undecodable", [](int fd) { send_frame(fd, Bytes {0x08}); },
         "[error]: tcpmsg unpack failed"},
        {"session zero",
         [](int fd) { send_frame(fd, tcp_header_only(RAVUZ__TCP__TYPE_E__SESSION)); },
         "[error]: session unpack failed"},
    };
    OauthIsolation oauth;
    /* sanitizer runtimes start a helper thread with the first thread */
    std::thread([] {}).join();
    for (const LoginCase& lc : cases) {
        SCOPED_TRACE(lc.what);
        // Counted afresh for each row, so that something left over by one row is not blamed on the
        // next.
        int fds_before = open_fds();
        int threads_before = live_threads();
        {
            // The server and the recorder live in this inner block, so they are gone by the time
            // the descriptors and threads are counted again.
            FakeTcp srv;
            Recorder rec;
            ravuz_client_t* c = ravuz_client_create();
            ASSERT_NE(c, nullptr);
            // The callbacks have to be in place before login, which aborts without a handler for
            // reliable messages.
            rec.attach(c);
            std::atomic<bool> done {false};
            std::string login_name, login_psw;
            // The login call below blocks until the server reacts, so the server needs a thread of
            // its own. It captures locals by reference and therefore must be joined inside this
            // block.
            std::thread server([&] {
                int fd = accept_within(srv.listen_fd());
                Bytes login;
                if (fd >= 0 && recv_frame(fd, &login)) {
                    Ravuz__Login* m = ravuz__login__unpack(NULL, login.size(), login.data());
                    if (m != NULL) {
                        login_name = m->name;
                        login_psw = m->psw;
                        ravuz__login__free_unpacked(m, NULL);
                    }
                    lc.script(fd);
                }
                /* hold the connection until the client gave up */
                while (fd >= 0 && !done)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                // The "closes" script only shuts the connection down and keeps the descriptor, so
                // this is the single close in each case.
                if (fd >= 0)
                    close(fd);
            });
            testing::internal::CaptureStdout();
            int ret = ravuz_client_login(c, "127.0.0.1", srv.port().c_str(), "alice", "s3cret",
                                         lc.timeout_sec);
            std::string out = testing::internal::GetCapturedStdout();
            // Set before the join: the server thread loops until it sees this, and the join would
            // otherwise not return.
            done = true;
            server.join();
            EXPECT_EQ(ret, -1);
            EXPECT_NE(out.find(lc.log_text), std::string::npos) << out;
            EXPECT_EQ(out.find("s3cret"), std::string::npos) << "password in the log";
            // The server thread wrote these strings; reading them needs no lock because it was
            // joined above.
            EXPECT_EQ(login_name, "alice");
            EXPECT_EQ(login_psw, "s3cret");
            ravuz_client_free(c);
        }
        EXPECT_EQ(open_fds(), fds_before);
        /* a joined thread can still be listed for a moment while the kernel ends it */
        EXPECT_TRUE(eventually([&] { return live_threads() == threads_before; }))
            << live_threads() << " threads, " << threads_before << " before";
    }
}

// Freeing must work both after a failed login and without a login at all.
TEST(RavuzLogin, RefusedConnectionAndNeverLoggedInClient)
{
    int fds_before = open_fds();
    uint16_t port = 0;
    int lfd = listen_loopback(SOCK_STREAM, &port);
    close(lfd); /* nothing listens there now */
    Recorder rec;
    ravuz_client_t* c = ravuz_client_create();
    rec.attach(c);
    EXPECT_EQ(ravuz_client_login(c, "127.0.0.1", std::to_string(port).c_str(), "alice", "", 1), -1);
    ravuz_client_free(c);

    c = ravuz_client_create();
    ravuz_client_free(c); /* returns at once: nothing to wait for */
    EXPECT_EQ(open_fds(), fds_before);
    // The exit callback belongs to a client that was logged in; a refused connection is reported
    // by the return value alone.
    EXPECT_EQ(rec.exits, 0);
}

/* ---- a logged-in client against a scripted server ---- */

class LoggedIn : public testing::Test {
protected:
    // Both responders tell the client the same public address, so its address check succeeds with
    // a known address and port.
    void SetUp() override { udp_.start({"1.2.3.4", 5000}, {"1.2.3.4", 5000}); }
    // The client goes first, while the sockets and responders it talks to still exist. c_ is null
    // if a test has already freed the client itself.
    void TearDown() override
    {
        if (c_ != nullptr)
            ravuz_client_free(c_);
        if (srv_fd_ >= 0)
            close(srv_fd_);
        udp_.stop();
    }

    // Callbacks, UDP servers and d2p_rn_ are handed over before the login call, so a test that
    // wants another d2p_rn_ must set it before calling this.
    void login(uint32_t session = kOwnSession, const char* name = "alice")
    {
        c_ = ravuz_client_create();
        ASSERT_NE(c_, nullptr);
        rec_.attach(c_);
        ASSERT_EQ(ravuz_client_set_udp_server(c_, "127.0.0.1", udp_.port(0).c_str(),
                                              udp_.port(1).c_str()),
                  0);
        ASSERT_EQ(ravuz_client_set_d2p_rn(c_, d2p_rn_), 0);
        // The login call returns only after the session frame arrives, so the frame is sent from a
        // second thread.
        std::thread server([&] {
            srv_fd_ = accept_within(tcp_.listen_fd());
            Bytes login;
            if (srv_fd_ >= 0 && recv_frame(srv_fd_, &login))
                send_frame(srv_fd_, session_frame(session));
        });
        int ret = ravuz_client_login(c_, "127.0.0.1", tcp_.port().c_str(), name, "pw",
                                     kWaitMs / 1000);
        // Joined before the result is asserted: ASSERT returns at once, and destroying a thread
        // that was not joined ends the program. After the join srv_fd_ can also be read without a
        // lock.
        server.join();
        ASSERT_EQ(ret, 0);
        ASSERT_GE(srv_fd_, 0);
    }

    // ctm is true when the peer is the one that initiates, and the client then answers with a
    // CONNECT frame. The tests that look for a probe also give the peer's address.
    void peerinfo(const char* name, uint32_t session, bool ctm, const char* ip = "",
                  uint32_t port = 0)
    {
        ASSERT_TRUE(send_frame(srv_fd_, peerinfo_frame(name, session, ctm, ip, port)));
    }

    /* True when every client thread ended. */
    bool all_threads_ended(int sec = kWaitMs / 1000)
    {
        // Waits on an event object inside the client, so this must be called before the client is
        // freed.
        return mrt_event_recv(c_->ev, EV_ALL_THREADS_EXIT, MRT_EV_ALL, sec) == EV_ALL_THREADS_EXIT;
    }

    bool has_event(const std::string& e)
    {
        // Events are kept as "online:name" and "offline:name" in the order they were reported; an
        // entry stays, so this tells that something happened, not that it still holds.
        return std::find(rec_.events.begin(), rec_.events.end(), e) != rec_.events.end();
    }

    // Declared first, so it is destroyed last: the authorisation path stays isolated until the
    // other members are gone.
    OauthIsolation oauth_;
    FakeUdp udp_;
    FakeTcp tcp_;
    Recorder rec_;
    ravuz_client_t* c_ = nullptr;
    int srv_fd_ = -1;
    uint8_t d2p_rn_ = 255;
};

TEST_F(LoggedIn, IntroductionCreatesNodeAndAnswersWithPublicAddress)
{
    login();
    peerinfo("bob", 7, true);
    ASSERT_TRUE(rec_.wait([&] { return has_event("online:bob"); }));
    EXPECT_EQ(ravuz_client_get_session(c_, "bob"), 7u);
    // The result 0 stands for "no such peer", which is why real peers in these tests have sessions
    // from 1 up.
    EXPECT_EQ(ravuz_client_get_session(c_, "nobody"), 0u);

    /* the answer waits for the address check, then carries its result */
    Bytes frame;
    ASSERT_TRUE(next_frame_of(srv_fd_, RAVUZ__TCP__TYPE_E__CONNECT, &frame));
    ConnectFields f;
    ASSERT_TRUE(decode_connect(frame, &f));
    EXPECT_EQ(f.name_dst, "bob");
    // The answer has ctm false; only the side that starts the connection sends true, as
    // ConnectWaitsForTheIntroduction shows.
    EXPECT_FALSE(f.ctm);
    EXPECT_EQ(f.ip, "1.2.3.4");
    EXPECT_EQ(f.port, 5000u);
}

TEST_F(LoggedIn, PeerLoggingInAgainIsOfflineThenOnline)
{
    login();
    peerinfo("bob", 7, false);
    // The same name with a new session replaces the old node, and the client reports the end of
    // the old one before the new one, although no offline message was sent.
    peerinfo("bob", 8, false);
    ASSERT_TRUE(rec_.wait([&] { return rec_.events.size() >= 3; }));
    EXPECT_EQ(rec_.events, (std::vector<std::string> {"online:bob", "offline:bob", "online:bob"}));
    EXPECT_EQ(ravuz_client_get_session(c_, "bob"), 8u);
}

TEST_F(LoggedIn, OfflineRemovesKnownPeersOnly)
{
    login();
    peerinfo("bob", 7, false);
    ASSERT_TRUE(send_frame(srv_fd_, offline_frame("bob")));
    ASSERT_TRUE(send_frame(srv_fd_, offline_frame("nobody")));
    peerinfo("carol", 9, false); /* marks the end of what we sent */
    ASSERT_TRUE(rec_.wait([&] { return has_event("online:carol"); }));
    // Comparing the whole list also shows that the unknown name caused no event.
    EXPECT_EQ(rec_.events,
              (std::vector<std::string> {"online:bob", "offline:bob", "online:carol"}));
    EXPECT_EQ(ravuz_client_get_session(c_, "bob"), 0u);
    EXPECT_EQ(rec_.exits, 0);
}

TEST_F(LoggedIn, RejectedPeerLeavesNoTrace)
{
    std::string path = oauth_.dir() + "/passwd";
    char line[256];
    ASSERT_GT(ravuz_client_passwd_line("bob", line, sizeof(line)), 16);
    FILE* fp = fopen(path.c_str(), "w");
    ASSERT_NE(fp, nullptr);
    fprintf(fp, "%s\n", line);
    fclose(fp);
    chmod(path.c_str(), 0600);
    // Replaces the path set by the fixture, and does so before login, so that the check is in
    // force when the first peer is introduced.
    ASSERT_EQ(ravuz_client_set_passwd_file(path.c_str()), 0);

    login();
    // Eve comes as the initiating side and with an address, so a client that took her in would
    // have reasons to answer and to probe. Bob, sent next, shows that she has been dealt with.
    peerinfo("eve", 5, true, "127.0.0.1", 9);
    peerinfo("bob", 7, false);
    ASSERT_TRUE(rec_.wait([&] { return has_event("online:bob"); }));
    EXPECT_EQ(rec_.events, (std::vector<std::string> {"online:bob"}));
    EXPECT_EQ(ravuz_client_get_session(c_, "eve"), 0u);
}

TEST_F(LoggedIn, RelayedDataPassesTheReceiveChecks)
{
    login();
    peerinfo("bob", 7, false);
    ASSERT_TRUE(rec_.wait([&] { return has_event("online:bob"); }));
    // Each row differs from a good message in a single field, so it is that field which causes the
    // drop.
    const DataFields dropped[] = {
        {7, "bob", kOwnSession + 1, "alice", "stale session_dst"},
        {6, "bob", kOwnSession, "alice", "stale session_src"},
        {7, "mallory", kOwnSession, "alice", "unknown sender"},
    };
    for (const DataFields& f : dropped)
        ASSERT_TRUE(send_frame(srv_fd_, data_msg(true, f)));
    // Sent after the bad ones on the same stream, so exactly two deliveries prove that the three
    // before were dropped. An empty payload is delivered as a message and not swallowed.
    ASSERT_TRUE(send_frame(srv_fd_, data_msg(true, {7, "bob", kOwnSession, "alice", "hello"})));
    ASSERT_TRUE(send_frame(srv_fd_, data_msg(true, {7, "bob", kOwnSession, "alice", ""})));
    ASSERT_TRUE(rec_.wait([&] { return rec_.reliable.size() >= 2; }));
    ASSERT_EQ(rec_.reliable.size(), 2u);
    EXPECT_EQ(rec_.reliable[0].from, "bob");
    EXPECT_EQ(rec_.reliable[0].data, Bytes({'h', 'e', 'l', 'l', 'o'}));
    EXPECT_TRUE(rec_.reliable[1].data.empty());
    EXPECT_EQ(rec_.exits, 0);

    /* addressed to another name over the relay: the client ends */
    ASSERT_TRUE(send_frame(srv_fd_, data_msg(true, {7, "bob", kOwnSession, "carol", "x"})));
    ASSERT_TRUE(rec_.wait([&] { return rec_.exits == 1; }));
    EXPECT_TRUE(all_threads_ended());
    EXPECT_TRUE(peer_closed(srv_fd_));
    // After the end a send returns -1, whereas an unknown peer or session on a live client gives
    // 0.
    EXPECT_EQ(ravuz_client_send(c_, "bob", 0, "x", 1), -1);
    EXPECT_EQ(ravuz_client_p2p_send(c_, "bob", 0, "x", 1), -1);
    // The end is reported once; the failed sends above do not report it again.
    EXPECT_EQ(rec_.exits, 1);
}

TEST_F(LoggedIn, RelayedSendBuildsDataForKnownSessionsOnly)
{
    login();
    peerinfo("bob", 7, false);
    ASSERT_TRUE(rec_.wait([&] { return has_event("online:bob"); }));

    // An unknown name and a session that is not bob's current one both give 0, and neither puts a
    // frame on the wire.
    EXPECT_EQ(ravuz_client_send(c_, "nobody", 0, "x", 1), 0);
    EXPECT_EQ(ravuz_client_send(c_, "bob", 9, "x", 1), 0);
    // Session 0 means whichever session the peer has now; the frame must carry the real one, 7.
    EXPECT_EQ(ravuz_client_send(c_, "bob", 0, "hello", 5), 5);
    // An empty message also returns 0, yet it is sent, as the second expected frame shows. The
    // return value alone therefore does not tell an empty send from a refused one.
    EXPECT_EQ(ravuz_client_send(c_, "bob", 7, "", 0), 0);

    struct {
        std::string payload;
    } expected[] = {{"hello"}, {""}};
    // Frames arrive in the order of the calls. Had one of the refused sends gone out, its payload
    // "x" would turn up here first.
    for (auto& e : expected) {
        SCOPED_TRACE(e.payload);
        Bytes frame;
        ASSERT_TRUE(next_frame_of(srv_fd_, RAVUZ__TCP__TYPE_E__DATA, &frame));
        Ravuz__Data* m = ravuz__data__unpack(NULL, frame.size(), frame.data());
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->session_src, kOwnSession);
        EXPECT_STREQ(m->name_src, "alice");
        EXPECT_EQ(m->session_dst, 7u);
        EXPECT_STREQ(m->name_dst, "bob");
        EXPECT_EQ(std::string((char*)m->data.data, m->data.len), e.payload);
        ravuz__data__free_unpacked(m, NULL);
    }
}

TEST_F(LoggedIn, MessagesTooLongForAFrameAreNotSent)
{
    login();
    // The name fits into an introduction, but together with a payload of RAVUZ_RELAY_MAX bytes it
    // is too long for one frame.
    std::string huge(65400, 'x');
    peerinfo(huge.c_str(), 3, false);
    peerinfo("bob", 7, false);
    ASSERT_TRUE(rec_.wait([&] { return has_event("online:bob"); }));
    std::string payload(RAVUZ_RELAY_MAX, 'p');
    // The message must be refused as a whole: a part already written would be taken for the start
    // of the next frame.
    EXPECT_EQ(ravuz_client_send(c_, huge.c_str(), 0, payload.data(), (int)payload.size()), 0);
    EXPECT_EQ(ravuz_client_send(c_, "bob", 0, "after", 5), 5);
    /* the stream is still in step: the next DATA frame is the one for bob */
    Bytes frame;
    ASSERT_TRUE(next_frame_of(srv_fd_, RAVUZ__TCP__TYPE_E__DATA, &frame));
    Ravuz__Data* m = ravuz__data__unpack(NULL, frame.size(), frame.data());
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m->name_dst, "bob");
    ravuz__data__free_unpacked(m, NULL);
    EXPECT_EQ(rec_.exits, 0);
}

TEST_F(LoggedIn, ConnectWaitsForTheIntroduction)
{
    login();
    uint32_t session = 0;
    // Starts at 1, which is neither the success value 0 nor the failure value -1, so an unwritten
    // result would be noticed.
    std::atomic<int> ret {1};
    // The connect call blocks until the peer is introduced, and the test has to play the server
    // meanwhile.
    std::thread caller([&] { ret = ravuz_client_connect(c_, "dave", 10, &session); });
    Bytes frame;
    ASSERT_TRUE(next_frame_of(srv_fd_, RAVUZ__TCP__TYPE_E__CONNECT, &frame));
    ConnectFields f;
    ASSERT_TRUE(decode_connect(frame, &f));
    EXPECT_EQ(f.name_dst, "dave");
    EXPECT_TRUE(f.ctm);
    EXPECT_EQ(f.ip, "1.2.3.4");
    EXPECT_EQ(f.port, 5000u);
    peerinfo("dave", 42, false);
    caller.join();
    EXPECT_EQ(ret, 0);
    // The caller's thread wrote session, which is a plain variable; it may be read here only
    // because of the join.
    EXPECT_EQ(session, 42u);
    /* the node came from our own connect: no online report */
    EXPECT_TRUE(rec_.events.empty());
}

TEST_F(LoggedIn, ConnectWithoutIntroductionTimesOut)
{
    login();
    // A value connect would not produce by itself, to show that a failed call leaves the caller's
    // variable alone.
    uint32_t session = 99;
    EXPECT_EQ(ravuz_client_connect(c_, "dave", 1, &session), -1);
    EXPECT_EQ(session, 99u);
    // Retaining takes a reference that the release below gives back; the node must not be used
    // after that.
    client_node_t* node = client_retain_node(c_, "dave");
    ASSERT_NE(node, nullptr); /* kept, still without session */
    EXPECT_EQ(node->session, 0u);
    client_node_release(node);
}

/* Senders, lookups and probes race with the peer coming and going; under
   the sanitizers this shows reference or lock faults. */
TEST_F(LoggedIn, SendsAndProbesRaceWithPeerChurn)
{
    login();
    peerinfo("bob", 1, false);
    ASSERT_TRUE(rec_.wait([&] { return has_event("online:bob"); }));
    ASSERT_EQ(ravuz_client_nc(c_, 15), 0);

    std::atomic<bool> stop {false};
    std::atomic<int> bad {0}, sent {0};
    // Someone has to read what the client sends, or the connection's buffers would fill up and the
    // senders would stall. The short time-out lets the thread notice stop.
    std::thread drain([&] {
        Bytes f;
        while (!stop)
            recv_frame(srv_fd_, &f, 100);
    });
    std::vector<std::thread> users;
    for (int t = 0; t < 3; t++) {
        users.emplace_back([&] {
            while (!stop) {
                // Bob may vanish between any two calls, so 0 is as good as 7 here. Anything else,
                // such as the -1 of an ended client, is counted as bad.
                int r = ravuz_client_send(c_, "bob", 0, "payload", 7);
                if (r != 0 && r != 7)
                    bad++;
                if (r == 7)
                    sent++;
                ravuz_client_get_session(c_, "bob");
                ravuz_client_p2p_send(c_, "bob", 0, "p", 1);
            }
        });
    }
    users.emplace_back([&] {
        while (!stop) {
            // The handle may be null when bob is away; one that was obtained is given back with
            // p2p_test_done even if he has left since.
            ravuz_client_node_t* node = ravuz_client_p2p_test_start(c_, "bob", 1);
            if (node != nullptr) {
                ravuz_client_p2p_test_step2(node, 0);
                ravuz_client_p2p_test_done(node);
            }
        }
    });
    // Each introduction replaces the session before it, and every third one is followed by an
    // offline message, the last at 198. Session 199 is not divisible by 3, so bob is known when
    // the loop ends.
    for (uint32_t session = 2; session < 200; session++) {
        peerinfo("bob", session, false);
        if (session % 3 == 0) {
            ASSERT_TRUE(send_frame(srv_fd_, offline_frame("bob")));
        }
    }
    peerinfo("end", 1, false);
    EXPECT_TRUE(rec_.wait([&] { return has_event("online:end"); }, 20000));
    // Checked while the senders are still running: they may have met only absences so far, and bob
    // now stays.
    EXPECT_TRUE(eventually([&] { return sent > 0; })); /* bob is known at the end */
    stop = true;
    for (auto& u : users)
        u.join();
    drain.join();
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(rec_.exits, 0);
}

// One message, or the end of the connection, after which the client must stop by itself.
struct EndCase {
    const char* what;
    std::function<void(int fd)> send;
};

// An ended client cannot be used again, so each row logs in a new one on the same fake server and
// recorder.
TEST_F(LoggedIn, ControlChannelEndsOnWhatItCannotHandle)
{
    const EndCase cases[] = {
        {"NAT", [](int fd) { send_frame(fd, tcp_header_only(RAVUZ__TCP__TYPE_E__NAT)); }},
        {"AUTH", [](int fd) { send_frame(fd, tcp_header_only(RAVUZ__TCP__TYPE_E__AUTH)); }},
        {"late SESSION", [](int fd) { send_frame(fd, session_frame(5)); }},
        {"CONNECT", [](int fd) { send_frame(fd, tcp_header_only(RAVUZ__TCP__TYPE_E__CONNECT)); }},
        {"undecodable", [](int fd) { send_frame(fd, Bytes {0x08}); }},
        {"bad peerinfo body",
         [](int fd) {
             send_frame(fd, Bytes {0x08, 0x05, 0x10, 0x01});
         }},
        {"type outside the enum",
         [](int fd) {
             send_frame(fd,
                        Bytes {0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01});
         }},
        {"server gone", [](int fd) { shutdown(fd, SHUT_RDWR); }},
    };
    for (const EndCase& ec : cases) {
        SCOPED_TRACE(ec.what);
        login();
        // Sent ahead of the row's own message, to show that a type the client does know leaves it
        // running.
        send_frame(srv_fd_, tcp_header_only(RAVUZ__TCP__TYPE_E__HEARTBEAT)); /* harmless */
        testing::internal::CaptureStdout();
        ec.send(srv_fd_);
        EXPECT_TRUE(rec_.wait([&] { return rec_.exits >= 1; }));
        // Waited for before the captured output is taken, so that no client thread is still
        // writing to it, and before exits is compared with 1, so that a second report would be
        // counted.
        EXPECT_TRUE(all_threads_ended());
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(rec_.exits, 1);
        if (std::string(ec.what) == "NAT") {
            EXPECT_NE(out.find("[error]: tcp通道收到不支持的消息类型"), std::string::npos);
        }
        ravuz_client_free(c_);
        // Reset by hand, because TearDown would otherwise free the client and close the descriptor
        // a second time if a later row failed to log in.
        c_ = nullptr;
        close(srv_fd_);
        srv_fd_ = -1;
        // The recorder is shared by the rows; without this the next row's wait for an exit would
        // succeed at once.
        rec_.exits = 0;
    }
}

/* ---- UDP: address check, probes, direct data ---- */

struct NcCase {
    // a0 and a1 are what the two responders claim the client's address to be, and the remaining
    // fields are what the client should conclude.
    const char* what;
    FakeUdp::Answer a0, a1;
    int32_t nat_type;
    const char* ip;
    uint32_t port;
};

class AddressCheck : public LoggedIn, public testing::WithParamInterface<NcCase> {
protected:
    // Does not call LoggedIn::SetUp, which would start the responders with its own pair of equal
    // answers.
    void SetUp() override { udp_.start(GetParam().a0, GetParam().a1); }
};

TEST_P(AddressCheck, ClassifiesTheTwoReplies)
{
    login();
    EXPECT_EQ(ravuz_client_nc(c_, 15), 0);
    struct client_mapped m;
    client_mapped_get(c_, &m);
    // Equal replies give type 0 with address and port. If only the ports differ, type 1 keeps the
    // address and sets the port to 0, as no single port holds. If the addresses differ, nothing is
    // kept and the type is -1.
    EXPECT_EQ(m.nat_type, GetParam().nat_type);
    EXPECT_STREQ(m.ip, GetParam().ip);
    EXPECT_EQ(m.port, GetParam().port);
    /* fresh now: a second request returns without a new check */
    int before = udp_.requests(0);
    EXPECT_EQ(ravuz_client_nc(c_, 15), 0);
    // Type -1 is no usable result, so a new check may follow and the number of requests is left
    // open for that row.
    if (GetParam().nat_type != -1) {
        EXPECT_EQ(udp_.requests(0), before);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ravuz, AddressCheck,
    testing::Values(NcCase {"same", {"1.2.3.4", 5000}, {"1.2.3.4", 5000}, 0, "1.2.3.4", 5000},
                    NcCase {"ports differ", {"1.2.3.4", 5000}, {"1.2.3.4", 5001}, 1, "1.2.3.4", 0},
                    NcCase {"addresses differ", {"1.2.3.4", 5000}, {"1.2.3.5", 5000}, -1, "", 0}),
    [](const testing::TestParamInfo<NcCase>& i) {
        // The label becomes part of the test's name, where googletest allows only letters, digits
        // and underscores: "ports differ" turns into "ports_differ".
        std::string s = i.param.what;
        for (char& ch : s)
            if (ch == ' ')
                ch = '_';
        return s;
    });

/* A raw socket that plays the peer "bob" on the direct path. */
class DirectPath : public LoggedIn {
protected:
    void SetUp() override
    {
        LoggedIn::SetUp();
        // The port chosen by the system is kept, because tests hand it to the client as bob's
        // address.
        peer_fd_ = listen_loopback(SOCK_DGRAM, &peer_port_);
    }
    void TearDown() override
    {
        // The client is freed before the peer's socket is closed, so its last datagrams still have
        // somewhere to go.
        LoggedIn::TearDown();
        close(peer_fd_);
    }
    void to_client(const Bytes& b)
    {
        // The client's port is looked up from its own descriptor, as nothing else tells the test
        // which one it uses.
        struct sockaddr_in sa = loopback_addr(local_port(c_->udp_fd));
        sendto(peer_fd_, b.data(), b.size(), 0, (struct sockaddr*)&sa, sizeof(sa));
    }
    // The first name and session are the sender's, the last two say whom the ping is meant for.
    // pong() has the same order.
    Bytes ping(const char* name, uint32_t session, uint32_t dst_session, const char* dst_name)
    {
        size_t n = 0;
        uint8_t* p = p2p_pingmsg_create(&n, name, session, dst_session, dst_name);
        return take(p, n);
    }
    Bytes pong(const char* name, uint32_t session, uint32_t dst_session, const char* dst_name)
    {
        size_t n = 0;
        uint8_t* p = p2p_pongmsg_create(&n, name, session, dst_session, dst_name);
        return take(p, n);
    }
    /* The next datagram must be a pong for bob's session 7, with nothing after it. */
    void expect_single_pong()
    {
        Bytes got;
        ASSERT_TRUE(recv_datagram(peer_fd_, &got, kWaitMs));
        Ravuz__Udp* h = ravuz__udp__unpack(NULL, got.size(), got.data());
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->type, RAVUZ__UDP__TYPE_E__P2P_PONG);
        ravuz__udp__free_unpacked(h, NULL);
        Ravuz__P2psession* m = ravuz__p2psession__unpack(NULL, got.size(), got.data());
        ASSERT_NE(m, nullptr);
        EXPECT_STREQ(m->name, "alice");
        EXPECT_EQ(m->session, kOwnSession);
        EXPECT_EQ(m->dst_session, 7u);
        EXPECT_STREQ(m->dst_name, "bob");
        // A pong carries 16 random bytes, while the probe sent after an introduction carries none.
        EXPECT_EQ(m->random.len, 16u);
        ravuz__p2psession__free_unpacked(m, NULL);
        EXPECT_FALSE(recv_datagram(peer_fd_, &got, 0));
    }

    int peer_fd_ = -1;
    uint16_t peer_port_ = 0;
};

TEST_F(DirectPath, OnlyPingsForUsFromKnownSessionsAreAnswered)
{
    login();
    peerinfo("bob", 7, false);
    ASSERT_TRUE(rec_.wait([&] { return has_event("online:bob"); }));
    /* each bad ping is followed by a good one; the client handles them in
       order, so a pong to a bad one would arrive first */
    const struct {
        const char* what;
        Bytes bad;
    } cases[] = {
        {"other name", ping("bob", 7, kOwnSession, "carol")},
        {"other session", ping("bob", 7, kOwnSession + 1, "alice")},
        {"stale sender session", ping("bob", 6, kOwnSession, "alice")},
        {"unknown sender", ping("mallory", 7, kOwnSession, "alice")},
        /* a type the enum cannot hold (-1 as a varint) */
        {"type outside the enum",
         Bytes {0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
        {"type nobody defined", Bytes {0x08, 0x63}},
    };
    for (const auto& pc : cases) {
        SCOPED_TRACE(pc.what);
        // A refused ping has no visible effect of its own. If it were answered, two pongs would be
        // found, or one with other fields than expected.
        to_client(pc.bad);
        to_client(ping("bob", 7, kOwnSession, "alice"));
        expect_single_pong();
    }
}

TEST_F(DirectPath, ProbeAndDirectData)
{
    login();
    peerinfo("bob", 7, false);
    ASSERT_TRUE(rec_.wait([&] { return has_event("online:bob"); }));
    /* nothing heard from bob yet: no direct path */
    EXPECT_EQ(ravuz_client_p2p_send(c_, "bob", 0, "x", 1), 0);

    // No handle is given for an unknown peer, so there is nothing to give back with p2p_test_done.
    EXPECT_EQ(ravuz_client_p2p_test_start(c_, "nobody", 15), nullptr);
    ravuz_client_node_t* node = ravuz_client_p2p_test_start(c_, "bob", 15);
    ASSERT_NE(node, nullptr);
    // The second argument is how long to wait, in seconds, and 0 only asks. The result is 0 while
    // no pong has come, 1 once the path is confirmed, and -1 when the peer is gone.
    EXPECT_EQ(ravuz_client_p2p_test_step2(node, 0), 0);
    /* a pong naming someone else is still ours when the session is */
    to_client(pong("bob", 7, kOwnSession, "carol"));
    EXPECT_EQ(ravuz_client_p2p_test_step2(node, kWaitMs / 1000), 1);

    /* the direct path leads to where bob's pong came from */
    int mtu = ravuz_client_p2p_txmtu(c_, "bob", 7);
    std::string payload(mtu, 'z');
    EXPECT_EQ(ravuz_client_p2p_send(c_, "bob", 0, payload.data(), mtu), mtu);
    Bytes got;
    ASSERT_TRUE(recv_datagram(peer_fd_, &got, kWaitMs));
    // The promised size has to fit with names, sessions and header included, but it may fall short
    // of the limit, as the next step shows.
    EXPECT_LE(got.size(), 1400u);
    Ravuz__Data* m = ravuz__data__unpack(NULL, got.size(), got.data());
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m->name_dst, "bob");
    EXPECT_EQ(m->session_dst, 7u);
    EXPECT_EQ(m->data.len, (size_t)mtu);
    ravuz__data__free_unpacked(m, NULL);

    /* the whole datagram may be 1400 bytes, not one more */
    int exact = mtu;
    // Starts from the promised size and adds a byte at a time until the packed message, with the
    // same fields the client will use, is 1400 bytes long.
    while (data_msg(false, {kOwnSession, "alice", 7, "bob", std::string(exact, 'z')}).size() < 1400)
        exact++;
    // Asserted for equality because the loop stops at 1400 or above; a step of more than one byte
    // would make the checks below test another size.
    ASSERT_EQ(data_msg(false, {kOwnSession, "alice", 7, "bob", std::string(exact, 'z')}).size(),
              1400u);
    std::string big(exact + 1, 'z');
    EXPECT_EQ(ravuz_client_p2p_send(c_, "bob", 7, big.data(), exact), exact);
    ASSERT_TRUE(recv_datagram(peer_fd_, &got, kWaitMs));
    EXPECT_EQ(got.size(), 1400u);
    // One byte more is refused with 0 and so is a session bob does not have. That neither left as
    // a datagram is shown by the empty socket at the end of the test.
    EXPECT_EQ(ravuz_client_p2p_send(c_, "bob", 7, big.data(), exact + 1), 0);
    EXPECT_EQ(ravuz_client_p2p_send(c_, "bob", 8, "x", 1), 0);

    /* bob leaves: the probe handle learns it, even with the path confirmed */
    ASSERT_TRUE(send_frame(srv_fd_, offline_frame("bob")));
    ASSERT_TRUE(rec_.wait([&] { return has_event("offline:bob"); }));
    // The handle outlives bob's node in the client and can still be asked; it becomes invalid only
    // with the call below.
    EXPECT_EQ(ravuz_client_p2p_test_step2(node, 5), -1);
    ravuz_client_p2p_test_done(node);
    EXPECT_FALSE(recv_datagram(peer_fd_, &got, 0));
}

TEST_F(DirectPath, DirectDataChecksOnlyLogAWrongName)
{
    login();
    peerinfo("bob", 7, false);
    ASSERT_TRUE(rec_.wait([&] { return has_event("online:bob"); }));
    // Over the relay a message for another name ends the client. On the direct path it is merely
    // dropped, since exits stays 0 and the good message after it still arrives.
    to_client(data_msg(false, {7, "bob", kOwnSession, "carol", "not mine"}));
    to_client(data_msg(false, {6, "bob", kOwnSession, "alice", "stale"}));
    to_client(data_msg(false, {7, "bob", kOwnSession, "alice", "direct"}));
    ASSERT_TRUE(rec_.wait([&] { return !rec_.unreliable.empty(); }));
    ASSERT_EQ(rec_.unreliable.size(), 1u);
    EXPECT_EQ(rec_.unreliable[0].from, "bob");
    EXPECT_EQ(rec_.unreliable[0].data, Bytes({'d', 'i', 'r', 'e', 'c', 't'}));
    EXPECT_EQ(rec_.exits, 0);
    // Direct data reaches the unreliable callback and not the reliable one, so receivers can tell
    // the two paths apart.
    EXPECT_TRUE(rec_.reliable.empty());
}

/* One datagram with the time-to-live it arrived with. */
bool recv_with_ttl(int fd, Bytes* out, int* ttl)
{
    struct pollfd pfd = {fd, POLLIN, 0};
    if (poll(&pfd, 1, kWaitMs) <= 0)
        return false;
    // Larger than the 1400 bytes a direct datagram may have, so nothing is cut off.
    uint8_t buf[2048];
    char ctl[256];
    struct iovec iov = {buf, sizeof(buf)};
    struct msghdr mh = {};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = ctl;
    mh.msg_controllen = sizeof(ctl);
    ssize_t n = recvmsg(fd, &mh, 0);
    if (n < 0)
        return false;
    out->assign(buf, buf + n);
    *ttl = -1;
    // The kernel attaches the value as a control message, and only if IP_RECVTTL was switched on
    // for the socket; otherwise ttl keeps its -1.
    for (struct cmsghdr* cm = CMSG_FIRSTHDR(&mh); cm != NULL; cm = CMSG_NXTHDR(&mh, cm))
        if (cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_TTL)
            memcpy(ttl, CMSG_DATA(cm), sizeof(*ttl));
    return true;
}

TEST_F(DirectPath, IntroductionProbesThePeerAddress)
{
    int on = 1;
    // Switched on before the login, so that it already applies to the first probe.
    ASSERT_EQ(setsockopt(peer_fd_, IPPROTO_IP, IP_RECVTTL, &on, sizeof(on)), 0);
    // Must be set before login(), which passes it on. The probe towards an initiating peer is then
    // expected with exactly this time-to-live.
    d2p_rn_ = 3;
    login();
    struct {
        const char* what;
        bool ctm;
    } cases[] = {{"bob initiates: low time-to-live", true}, {"bob answers: normal", false}};
    uint32_t session = 7;
    for (auto& pc : cases) {
        SCOPED_TRACE(pc.what);
        peerinfo("bob", session, pc.ctm, "127.0.0.1", peer_port_);
        Bytes got;
        int ttl = 0;
        // A time-to-live of 3 still arrives here because it is lowered only by routers, and
        // loopback has none.
        ASSERT_TRUE(recv_with_ttl(peer_fd_, &got, &ttl));
        Ravuz__P2psession* m = ravuz__p2psession__unpack(NULL, got.size(), got.data());
        ASSERT_NE(m, nullptr);
        EXPECT_STREQ(m->name, "alice");
        EXPECT_EQ(m->session, kOwnSession);
        EXPECT_EQ(m->dst_session, session);
        EXPECT_STREQ(m->dst_name, "bob");
        EXPECT_EQ(m->random.len, 0u);
        ravuz__p2psession__free_unpacked(m, NULL);
        if (pc.ctm) {
            EXPECT_EQ(ttl, 3);
        } else {
            EXPECT_GT(ttl, 3); /* the system default or 255 */
        }
        /* restored right after the send */
        EXPECT_TRUE(eventually([&] {
            // The setting belongs to the socket, which other datagrams share, so a low value left
            // behind would keep them from distant peers. The test polls because the datagram can
            // arrive before the client has put 255 back.
            int now = 0;
            socklen_t len = sizeof(now);
            getsockopt(c_->udp_fd, IPPROTO_IP, IP_TTL, &now, &len);
            return now == 255;
        }));
        session++; /* bob logs in again for the next case */
    }
}

/* Addresses from an introduction are used as numbers only, never resolved. */
TEST_F(DirectPath, IntroductionAddressesAreNumbersOnly)
{
    login();
    // Forms that a resolver or a lenient parser may turn into the loopback address, so a probe
    // sent by mistake would reach the test's own socket.
    const char* names[] = {"localhost", "127.1", "0x7f000001", "localhost.localdomain"};
    uint32_t session = 20;
    for (const char* ip : names) {
        // Each gets a name and session of its own, 20 to 23, so none of them replaces another.
        peerinfo(("peer" + std::to_string(session)).c_str(), session, false, ip, peer_port_);
        session++;
    }
    /* the last one marks the end: the probes go out in order */
    peerinfo("dave", 9, false, "127.0.0.1", peer_port_);
    Bytes got;
    ASSERT_TRUE(recv_datagram(peer_fd_, &got, kWaitMs));
    Ravuz__P2psession* m = ravuz__p2psession__unpack(NULL, got.size(), got.data());
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m->dst_name, "dave") << "a host name was resolved and probed";
    ravuz__p2psession__free_unpacked(m, NULL);
    EXPECT_FALSE(recv_datagram(peer_fd_, &got, 0));
}

/* ---- pure computations ---- */

TEST(RavuzClient, TxmtuAndP2psession)
{
    // Session numbers are packed in variable length: 5 and 127 take one byte each, the two large
    // ones five each. That is 8 bytes more, hence 1378 - 8 = 1370.
    struct {
        uint32_t own, peer;
        int mtu;
    } cases[] = {{5, 127, 1378}, {0x80000000u, 0x90000000u, 1370}};
    for (auto& tc : cases) {
        SCOPED_TRACE(tc.own);
        ravuz_client_t* c = ravuz_client_create();
        // Name and session are set by hand because the computation needs them and there was no
        // login.
        c->name = strdup("alice");
        c->session = tc.own;
        EXPECT_EQ(ravuz_client_p2p_txmtu(c, "bob", tc.peer), tc.mtu);
        ravuz_client_free(c);
    }

    ravuz_client_t* a = ravuz_client_create();
    ravuz_client_t* b = ravuz_client_create();
    a->session = 12;
    b->session = 10;
    // Bit by bit, 12 is 1100 and 10 is 1010: they differ in 0110, which is 6, and share 1000,
    // which is 8. Neither depends on which session comes first, so both ends compute the same
    // number.
    EXPECT_EQ(ravuz_client_p2psession(a, 10), (6ull << 32) | 8u);
    EXPECT_EQ(ravuz_client_p2psession(b, 12), ravuz_client_p2psession(a, 10));
    ravuz_client_free(a);
    ravuz_client_free(b);
}

TEST(RavuzClientDeathTest, LoginPreconditions)
{
    ravuz_client_t* c = ravuz_client_create();
    // The call runs in a child process, so c stays usable here for the next check and for the
    // free. The text is matched against what the dying child writes to standard error.
    EXPECT_DEATH(ravuz_client_login(c, "127.0.0.1", "1", "a", "", 1), "c->on_reliable_msg != NULL");
    EXPECT_DEATH(ravuz_client_connect(c, "b", 0, NULL), "context->tio != NULL");
    ravuz_client_free(c);
}

/*
 * The heartbeat with a short tick: against a silent server a heartbeat goes
 * out 29 ticks after login and the client gives up about 30 ticks later.
 * The ticks start inside the login call, and a loaded machine stretches the
 * call, so the bounds here are loose; the same with one-second ticks and
 * tight bounds runs in the slow set.
 */
TEST(RavuzHeartbeatFast, SilentServerIsGivenUp)
{
    // With this tick, 29 ticks are 580 ms and the 30 after them 600 ms. The checks below ask for
    // at least 20 ticks, 400 ms, each time.
    const uint32_t tick_ms = 20;
    ravuz_client_set_passwd_file("/nonexistent/ravuz.passwd");
    FakeTcp tcp;
    Recorder rec;
    ravuz_client_t* c = ravuz_client_create();
    // Set before login, because the ticks begin inside that call.
    ravuz_client_set_hb_tick(c, tick_ms);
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
    // Taken after the call has returned, so the ticks have already been running for a while and
    // the measured time comes out shorter than the real one.
    auto logged_in = Clock::now();
    server.join();
    ASSERT_GE(fd, 0);

    Bytes frame;
    // Reads the very next frame without skipping other types, so the client must send nothing
    // between login and heartbeat.
    ASSERT_TRUE(recv_frame(fd, &frame, 20000)) << "no heartbeat";
    auto hb_time = Clock::now();
    EXPECT_EQ(frame, Bytes({0x08, 0x07}));
    EXPECT_GE(std::chrono::duration<double>(hb_time - logged_in).count() * 1000, 20.0 * tick_ms);

    ASSERT_TRUE(rec.wait([&] { return rec.exits == 1; }, 20000))
        << "a silent server is never given up";
    // The second wait is counted from the arrival of the heartbeat: giving up right after sending
    // it would fail here, even though the client had waited long enough since login.
    EXPECT_GE(std::chrono::duration<double>(Clock::now() - hb_time).count() * 1000, 20.0 * tick_ms);
    EXPECT_TRUE(peer_closed(fd));
    ravuz_client_free(c);
    close(fd);
    // Undone by hand, as this test does without OauthIsolation and the path would stay set for
    // later tests.
    ravuz_client_set_passwd_file(NULL);
}

}  // namespace
