// Several ravuz-server processes behind one real redis-server on loopback,
// spoken to as bare protocol clients: presence in Redis, introductions and
// relayed DATA between logins on different servers, departures, logins
// replaced across servers, strangers on the link port, and Redis restarts.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cluster_harness.h"
#include "ravuz/proto/tcpmsg.pb-c.h"
#include "server_harness.h"
#include "test_support.h"

using clustertest::member_args;
using clustertest::member_id;
using clustertest::redis_process;
using clustertest::secret_file;
using srvtest::bytes;
using srvtest::server_process;
using srvtest::tcp_client;
using srvtest::tcp_msg;

namespace {

// Longer than the 16 bytes a cluster secret must have, and distinctive enough to be searched for
// in a server's output.
const char secret_text[] = "correct horse battery staple, cluster one";

// The predicate runs about every 20 ms and once more after the deadline, so a state reached during
// the last sleep still counts. It may run many times and must bear repetition; one that blocks
// stretches the total wait beyond `ms`.
bool eventually(const std::function<bool()>& pred, int ms = srvtest::wait_ms)
{
    auto end = srvtest::clock::now() + std::chrono::milliseconds(ms);
    while (srvtest::clock::now() < end) {
        if (pred())
            return true;
        usleep(20000);  // polling a state, not waiting out a delay
    }
    return pred();
}

// Eight upper-case digits with leading zeros, the form sessions have in the Redis entries: 0x1a2b
// becomes "00001A2B". Comparisons with an entry are exact, so width and case matter.
std::string hex8(uint32_t v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08X", v);
    return buf;
}

// Next message of `type`, skipping heartbeats; false when none came.
bool recv_type(tcp_client& c, int type, tcp_msg& m, int ms = srvtest::wait_ms)
{
    // The limit applies to each message, not to the whole call, so a stream of other messages
    // prolongs the wait. Whatever is skipped is gone for later calls.
    while (c.recv_msg(m, ms))
        if (m.type == type)
            return true;
    return false;
}

// One client connection and the session its server gave it; session 0 means the login failed. The
// unique_ptr makes it movable but not copyable, so one object owns the connection.
struct login {
    std::unique_ptr<tcp_client> c;
    uint32_t session = 0;
};

// Each test gets its own Redis and cluster secret, and adds as many members as it needs. All
// members share both unless a test passes another secret file.
class Cluster : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without its
    // Redis.
    void SetUp() override { ASSERT_TRUE(redis.ready()); }

    // The returned reference stays valid while more servers are added, because the vector holds
    // pointers and only these move when it grows. It ends when `servers` is cleared.
    server_process& add_server(std::vector<std::string> more = {},
                               std::vector<std::string> env = {}, const secret_file* sec = nullptr)
    {
        servers.push_back(
            std::make_unique<server_process>(member_args(redis, sec ? *sec : secret, more), env));
        EXPECT_TRUE(servers.back()->ready());
        return *servers.back();
    }

    std::string id_of(const server_process& s)
    {
        // The log is read repeatedly since the line may not be there yet. Each try overwrites
        // `id`, so a timeout leaves it empty, and callers can check for that.
        std::string id;
        eventually([&] { return !(id = member_id(s.log_text())).empty(); });
        return id;
    }

    // A refused login is recorded without stopping the test; the caller then holds a session of 0.
    login log_in(const server_process& s, const std::string& name, const std::string& psw = "")
    {
        login l;
        l.c = std::make_unique<tcp_client>(s.tcp_port());
        l.session = l.c->login(name, psw);
        EXPECT_NE(l.session, 0u) << name;
        return l;
    }

    // a asks for b; b hears of a, answers, and a hears of b.
    void introduce(login& a, const std::string& an, login& b, const std::string& bn)
    {
        // The addresses and ports differ per side, so an answer that echoed the receiver's own
        // data would fail the checks. The flag is true for the asking side and false for the
        // answering one, and must arrive unchanged as `ctm`. A fatal check in here leaves only
        // this helper: the calling test carries on.
        ASSERT_TRUE(a.c->send_frame(srvtest::msg_connect(bn, true, "192.0.2.1", 4001)));
        tcp_msg m;
        srvtest::peerinfo_t pi;
        ASSERT_TRUE(recv_type(*b.c, RAVUZ__TCP__TYPE_E__PEERINFO, m));
        ASSERT_TRUE(srvtest::decode_peerinfo(m.raw, pi));
        EXPECT_EQ(pi.name, an);
        EXPECT_EQ(pi.session, a.session);
        EXPECT_EQ(pi.ip, "192.0.2.1");
        EXPECT_EQ(pi.port, 4001u);
        EXPECT_TRUE(pi.ctm);
        ASSERT_TRUE(b.c->send_frame(srvtest::msg_connect(an, false, "198.51.100.2", 4002)));
        ASSERT_TRUE(recv_type(*a.c, RAVUZ__TCP__TYPE_E__PEERINFO, m));
        ASSERT_TRUE(srvtest::decode_peerinfo(m.raw, pi));
        EXPECT_EQ(pi.name, bn);
        EXPECT_EQ(pi.session, b.session);
        EXPECT_EQ(pi.ip, "198.51.100.2");
        EXPECT_EQ(pi.port, 4002u);
        EXPECT_FALSE(pi.ctm);
    }

    // Members are destroyed in reverse order, so the servers go first, while their secret file and
    // Redis still exist.
    redis_process redis;
    secret_file secret {secret_text};
    std::vector<std::unique_ptr<server_process>> servers;
};

// Runs the server once per bad set of options and checks its exit code and message. None of these
// cases needs a running Redis, as the server is expected to give up before using one.
TEST(ClusterFlags, RefusedSetups)
{
    // Three files that differ in one respect each: `loose` has a valid text but is readable by
    // others, `shorty` has a proper mode but only 9 bytes, and `good` has neither problem, so that
    // a case using it fails for its other arguments.
    secret_file loose(secret_text, 0644), shorty("too short", 0600), good(secret_text, 0600);
    const std::vector<std::string> base = {"--tcp", "127.0.0.1:0", "--udp",
                                           "0,0",   "--open",      "--plaintext"};
    // The expected code is 2 where the options themselves are wrong or incomplete, and 1 where the
    // options are fine but a file they name is refused.
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int code;
        const char* expect;
    } cases[] = {
        {"redis without a secret",
         {"--redis", "127.0.0.1:6379"},
         2,
         "needs both --redis and --cluster-secret"},
        {"secret without redis", {"--cluster-secret", good.path()}, 2, "needs both"},
        {"secret others may read",
         {"--redis", "127.0.0.1:6379", "--cluster-secret", loose.path()},
         1,
         "gives access to group or others"},
        {"secret too short",
         {"--redis", "127.0.0.1:6379", "--cluster-secret", shorty.path()},
         1,
         "fewer than 16 bytes"},
        {"bad redis address",
         {"--redis", "nowhere", "--cluster-secret", good.path()},
         2,
         "bad --redis value"},
        {"wildcard link address",
         {"--redis", "127.0.0.1:6379", "--cluster-secret", good.path(), "--cluster", "0.0.0.0:0"},
         2,
         "give --cluster-advertise"},
        {"redis password others may read",
         {"--redis", "127.0.0.1:6379", "--cluster-secret", good.path(), "--redis-password-file",
          loose.path()},
         1,
         "redis password"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = base;
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto [rc, text] = srvtest::run_server_once(args);
        EXPECT_EQ(rc, c.code) << text;
        EXPECT_NE(text.find(c.expect), std::string::npos) << text;
        // Checked in every case, as a message about a refused file could easily quote what the
        // file holds.
        EXPECT_EQ(text.find(secret_text), std::string::npos) << "a secret reached the output";
    }
}

// Follows two logins on different servers through their whole life: registered in Redis,
// introduced, exchanging data, and one of them leaving.
TEST_F(Cluster, PresenceIntroductionDataAndOfflineAcrossServers)
{
    server_process& s1 = add_server();
    server_process& s2 = add_server();
    std::string id1 = id_of(s1), id2 = id_of(s2);
    ASSERT_FALSE(id1.empty());
    ASSERT_NE(id1, id2);
    login a = log_in(s1, "alice"), b = log_in(s2, "bob");

    // Presence: name -> (server, session), with a time-to-live.
    EXPECT_TRUE(
        eventually([&] { return redis.get("ravuz:login:alice") == id1 + " " + hex8(a.session); }));
    EXPECT_EQ(redis.get("ravuz:login:bob"), id2 + " " + hex8(b.session));
    // The lower bound also rules out the negative results for a missing key, an entry without
    // expiry and a failed query.
    long long ttl = redis.ttl("ravuz:login:alice");
    EXPECT_GT(ttl, 0);
    EXPECT_LE(ttl, 30);

    // Before any introduction bob's server is nobody's route: dropped, and no lookup.
    ASSERT_TRUE(
        a.c->send_frame(srvtest::msg_data(a.session, "alice", b.session, "bob", {9, 9, 9})));
    introduce(a, "alice", b, "bob");

    // Relayed DATA both ways, in order; a forged sender is dropped on the way.
    const int count = 300;
    // Length and fill byte together identify a message: number 10 has 110 bytes of value 10, and
    // number 256 has 356 bytes of value 0, since the fill wraps at 256. Any loss, repeat or swap
    // thus shows up at the receiver.
    for (int i = 0; i < count; i++) {
        bytes payload(100 + i % 3000, static_cast<uint8_t>(i));
        ASSERT_TRUE(
            a.c->send_frame(srvtest::msg_data(a.session, "alice", b.session, "bob", payload)));
        // Sent once, right after message 150, with a wrong name and session. If it got through,
        // bob would read it where he expects message 151, and the sender check would fail.
        if (i == count / 2) {
            ASSERT_TRUE(a.c->send_frame(
                srvtest::msg_data(a.session + 1, "mallory", b.session, "bob", {1, 2, 3})));
        }
        ASSERT_TRUE(
            b.c->send_frame(srvtest::msg_data(b.session, "bob", a.session, "alice", payload)));
    }
    struct side {
        login& to;
        const char* from;
        uint32_t from_session;
    } sides[] = {{b, "alice", a.session}, {a, "bob", b.session}};
    // Bob's 300 messages are read first and alice's afterwards, so hers wait unread in the
    // meantime. The fatal checks end the test at the first mismatch, since the later indexes would
    // be off as well.
    for (const side& sd : sides) {
        SCOPED_TRACE(sd.from);
        for (int i = 0; i < count; i++) {
            tcp_msg m;
            ASSERT_TRUE(recv_type(*sd.to.c, RAVUZ__TCP__TYPE_E__DATA, m)) << i;
            std::string src;
            uint32_t ss = 0;
            bytes payload;
            ASSERT_TRUE(srvtest::decode_data(m.raw, src, ss, payload));
            ASSERT_EQ(src, sd.from) << i;
            ASSERT_EQ(ss, sd.from_session);
            ASSERT_EQ(payload, bytes(100 + i % 3000, static_cast<uint8_t>(i)))
                << "out of order at " << i;
        }
    }

    // Leaving: the peer on the other server hears OFFLINE, the entry goes.
    a.c->close_now();
    tcp_msg m;
    ASSERT_TRUE(recv_type(*b.c, RAVUZ__TCP__TYPE_E__OFFLINE, m));
    std::string gone;
    ASSERT_TRUE(srvtest::decode_offline(m.raw, gone));
    EXPECT_EQ(gone, "alice");
    EXPECT_TRUE(eventually([&] { return redis.get("ravuz:login:alice").empty(); }));
    // Alice's departure must remove her entry alone, with bob's still naming the same server and
    // session.
    EXPECT_EQ(redis.get("ravuz:login:bob"), id2 + " " + hex8(b.session));
}

// Goes round the ring 0 to 1, 1 to 2, 2 to 0, so each pair of servers is used once and each server
// both starts an introduction and answers one.
TEST_F(Cluster, ThreeServersIntroduceEachOther)
{
    server_process* s[3] = {&add_server(), &add_server(), &add_server()};
    const char* names[3] = {"ann", "ben", "cat"};
    login l[3];
    for (int i = 0; i < 3; i++)
        l[i] = log_in(*s[i], names[i]);
    for (int i = 0; i < 3; i++) {
        int j = (i + 1) % 3;
        SCOPED_TRACE(std::string(names[i]) + " -> " + names[j]);
        introduce(l[i], names[i], l[j], names[j]);
        // The fill is 1, 2 or 3 depending on the sender, so a payload from another round would not
        // match.
        bytes payload(4096, static_cast<uint8_t>(i + 1));
        ASSERT_TRUE(l[i].c->send_frame(
            srvtest::msg_data(l[i].session, names[i], l[j].session, names[j], payload)));
        tcp_msg m;
        ASSERT_TRUE(recv_type(*l[j].c, RAVUZ__TCP__TYPE_E__DATA, m));
        std::string src;
        uint32_t ss = 0;
        bytes got;
        ASSERT_TRUE(srvtest::decode_data(m.raw, src, ss, got));
        EXPECT_EQ(src, names[i]);
        EXPECT_EQ(got, payload);
    }
}

// A server that dies: its peers' partners hear OFFLINE, and its logins leave
// Redis once their time-to-live runs out.
TEST_F(Cluster, KilledServerLeavesNothingBehind)
{
    // Only this server gets the short lifetimes, as it is the one to be killed. Its entries have
    // to expire by themselves, and with the usual lifetime of up to 30 seconds that could outlast
    // the wait below.
    server_process& s1 = add_server({},
                                    {"RAVUZ_SERVER_PRESENCE_TTL=3", "RAVUZ_SERVER_SERVER_TTL=3"});
    server_process& s2 = add_server();
    login a = log_in(s1, "alice"), b = log_in(s2, "bob");
    introduce(a, "alice", b, "bob");
    std::string id1 = id_of(s1);
    // Shows that the server's own entry existed, without which its absence at the end would prove
    // nothing.
    ASSERT_FALSE(redis.get("ravuz:server:" + id1).empty());
    // SIGKILL cannot be caught, so the server neither says goodbye to its peers nor deletes its
    // keys. The OFFLINE that bob gets has to come from his own server noticing the loss.
    kill(s1.pid(), SIGKILL);
    tcp_msg m;
    ASSERT_TRUE(recv_type(*b.c, RAVUZ__TCP__TYPE_E__OFFLINE, m));
    std::string gone;
    ASSERT_TRUE(srvtest::decode_offline(m.raw, gone));
    EXPECT_EQ(gone, "alice");
    EXPECT_TRUE(eventually([&] { return redis.get("ravuz:login:alice").empty(); }, 30000));
    EXPECT_TRUE(redis.get("ravuz:server:" + id1).empty());
    // The name is free again for a login elsewhere.
    login a2 = log_in(s2, "alice");
    EXPECT_NE(a2.session, 0u);
}

// With passwords a new login replaces the old one on whichever server; without
// them nobody may take a name that a live server holds.
TEST_F(Cluster, SecondLoginOfANameOnAnotherServer)
{
    // The users file holds a hash, while the clients below log in with the password itself.
    std::string line = srvtest::hashed_user("alice", "pw1");
    ASSERT_FALSE(line.empty());
    srvtest::users_file users(line + "\n", 0600);
    struct Case {
        const char* what;
        std::vector<std::string> args;
        bool replaces;
    } cases[] = {
        {"users: replaced", {"--users", users.path()}, true},
        {"open: refused while held", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Stops the pair from the previous case, so that the cluster consists only of servers
        // running with this case's arguments.
        servers.clear();
        server_process& s1 = add_server(c.args);
        server_process& s2 = add_server(c.args);
        login first = log_in(s1, "alice", "pw1");
        // Uses a bare client instead of log_in, which would report a failure in the case where the
        // refusal is the expected result.
        tcp_client second(s2.tcp_port());
        ASSERT_TRUE(second.send_frame(srvtest::msg_login("alice", "pw1")));
        tcp_msg m;
        if (c.replaces) {
            ASSERT_TRUE(recv_type(second, RAVUZ__TCP__TYPE_E__SESSION, m));
            // The old connection must be closed by its own server, which learns of the new login
            // only from outside.
            EXPECT_TRUE(first.c->closed_without_reply());
            uint32_t s = 0;
            ASSERT_TRUE(srvtest::decode_session(m.raw, s));
            std::string id2 = id_of(s2);
            // The entry must name the second server with the new session; the removal of the first
            // login must not take it away.
            EXPECT_TRUE(
                eventually([&] { return redis.get("ravuz:login:alice") == id2 + " " + hex8(s); }));
        } else {
            // The refused client gets no message at all, only a closed connection, and the holder
            // of the name has to stay usable.
            EXPECT_TRUE(second.closed_without_reply());
            EXPECT_TRUE(first.c->heartbeat_roundtrip());
            first.c->close_now();
            // The name can be taken on the other server only after the first one has withdrawn its
            // entry, hence the wait before the next login.
            EXPECT_TRUE(eventually([&] { return redis.get("ravuz:login:alice").empty(); }));
            login again = log_in(s2, "alice");
            EXPECT_NE(again.session, 0u);
        }
        first.c.reset();
    }
}

// Anyone who can write to Redis can overwrite a login's entry. A member
// gives its login up only when the server the entry names confirms that it
// holds that name: forged entries are written back and nobody is logged out,
// while two real logins of one name, made while Redis was away, end as one.
TEST_F(Cluster, ARedisWriteLogsNobodyOut)
{
    const std::vector<std::string> quick = {"RAVUZ_SERVER_PRESENCE_TTL=3"};
    server_process& s1 = add_server({}, quick);
    server_process& s2 = add_server({}, quick);
    const std::string id1 = id_of(s1), id2 = id_of(s2);
    login a = log_in(s1, "alice");
    const std::string ours = id1 + " " + hex8(a.session);
    // The right entry must be in place before the first forgery; otherwise its late arrival could
    // pass for a repair.
    ASSERT_TRUE(eventually([&] { return redis.get("ravuz:login:alice") == ours; }));
    // Flipping the lowest bit gives a session that is certain to differ from the real one: 0x10
    // becomes 0x11, and 0x11 becomes 0x10.
    const std::string forged[] = {
        id2 + " " + hex8(a.session ^ 1),  // a member that holds no alice
        "0123456789abcdef 00000001",      // no such member
        "not an entry",
        id1 + " " + hex8(a.session ^ 1),  // this member, another session
    };
    for (const std::string& f : forged) {
        SCOPED_TRACE(f);
        // A plain SET also clears the expiry of a key, so a forged entry would not go away with
        // time. The wait that follows can succeed only if the member writes its own entry back.
        ASSERT_TRUE(redis.set("ravuz:login:alice", f));
        EXPECT_TRUE(eventually([&] { return redis.get("ravuz:login:alice") == ours; }, 20000));
        EXPECT_TRUE(a.c->heartbeat_roundtrip());
    }

    // Redis keeps nothing on disk here, so the entry for the first alice is lost and the second
    // server has no record in Redis that the name is taken.
    redis.kill_now();
    login b = log_in(s2, "alice");  // served alone while Redis is away
    ASSERT_TRUE(redis.restart());
    // Tells which connection was closed: 0 for the one on the first server, 1 for the one on the
    // second, and -1 for neither so far. Either may lose; what matters is that exactly one is
    // left.
    int closed = -1;
    ASSERT_TRUE(eventually(
        [&] {
            // The two connections are tested in turn with a short limit, so that waiting on one
            // does not hide the end of the other.
            if (a.c->closed_without_reply(50))
                closed = 0;
            else if (b.c->closed_without_reply(50))
                closed = 1;
            return closed >= 0;
        },
        30000));
    const login& survivor = closed == 0 ? b : a;
    const std::string& where = closed == 0 ? id2 : id1;
    // Had both logins been dropped, this round trip would fail. The entry is then compared with
    // the survivor's server and session, so Redis and the live connection have to agree.
    EXPECT_TRUE(survivor.c->heartbeat_roundtrip());
    EXPECT_TRUE(eventually(
        [&] { return redis.get("ravuz:login:alice") == where + " " + hex8(survivor.session); }));
}

// Only servers with the cluster's secret get a link: a member with another
// secret cannot reach logins here, and clear bytes on the link port are
// turned away without disturbing the server.
TEST_F(Cluster, StrangersGetNoLink)
{
    // Long enough and with the default private mode, so the server accepts the file and starts; it
    // just does not match the other member's secret.
    secret_file other("a different secret, not the cluster's");
    server_process& s1 = add_server();
    // Shares the Redis of the first server, so carol's entry can be found there. Only the secret
    // separates the two servers.
    server_process& s3 = add_server({}, {}, &other);
    login a = log_in(s1, "alice"), c = log_in(s3, "carol");
    ASSERT_TRUE(a.c->send_frame(srvtest::msg_connect("carol", true, "", 0)));
    // Waits for a sign in the log that a link was dealt with. Without it, carol hearing nothing
    // could simply mean that nobody had tried yet.
    ASSERT_TRUE(eventually([&] {
        return s1.log_text().find("cluster link to") != std::string::npos;
    })) << s1.log_text();
    tcp_msg m;
    // Reads until 500 ms pass without a message. Other messages such as heartbeats are allowed;
    // only an introduction is a failure.
    while (c.c->recv_msg(m, 500))
        EXPECT_NE(m.type, RAVUZ__TCP__TYPE_E__PEERINFO)
            << "introduced through a link without the secret";

    std::string log = s1.log_text();
    size_t at = log.find("link 127.0.0.1:");
    ASSERT_NE(at, std::string::npos);
    int link_port = std::atoi(log.c_str() + at + std::strlen("link 127.0.0.1:"));
    tcp_client raw(link_port);
    ASSERT_TRUE(raw.connected());
    // A well-formed client login, but sent in clear to the port meant for links. It names alice on
    // purpose: had it been taken for a login, hers might have been affected, which the heartbeat
    // at the end checks.
    ASSERT_TRUE(raw.send_frame(srvtest::msg_login("alice", "")));
    EXPECT_TRUE(raw.closed_without_reply());
    EXPECT_TRUE(a.c->heartbeat_roundtrip());
}

// Strangers hold connections to a member's link port open without ever
// finishing TLS, from several addresses and more of them than the member
// keeps links: members still reach it, and introductions still cross.
TEST_F(Cluster, ALinkPortFloodDoesNotStopIntroductions)
{
    struct rlimit rl;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    // A process may raise its soft limit up to the hard one without privileges. This is done
    // before the servers start because child processes inherit it, and they need descriptors for
    // the flood as well.
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
    // Each stranger costs this process one descriptor, and 64 more are kept for everything else,
    // so the test is skipped when fewer than 1164 are available.
    const int strangers = 1100;
    if (rl.rlim_cur < static_cast<rlim_t>(strangers + 64))
        GTEST_SKIP() << "descriptor limit " << rl.rlim_cur;
    server_process& s1 = add_server();
    server_process& s2 = add_server();
    std::string log;
    // The copy in `log` is the one that contained the text, so the search for the port below
    // cannot miss.
    ASSERT_TRUE(eventually([&] {
        log = s2.log_text();
        return log.find("link 127.0.0.1:") != std::string::npos;
    }));
    int link_port = std::atoi(log.c_str() + log.find("link 127.0.0.1:") +
                              std::strlen("link 127.0.0.1:"));
    std::vector<std::unique_ptr<tcp_client>> flood;
    for (int i = 0; i < strangers; i++)
        flood.push_back(std::make_unique<tcp_client>(link_port, "127.0.0.1",
                                                     "127.0.0." + std::to_string(2 + i % 5)));
    // The logins come after the flood, so the introduction has to cross while the strangers are
    // already connected.
    login a = log_in(s1, "alice"), b = log_in(s2, "bob");
    auto t0 = srvtest::clock::now();
    introduce(a, "alice", b, "bob");
    long ms = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(srvtest::clock::now() - t0).count());
    size_t held = 0;
    for (auto& c : flood) {
        // A zero timeout only asks for the present state: nothing to read and no hangup means the
        // connection is still open, whereas a closed one would be reported as readable. The count
        // is printed for information and decides nothing.
        pollfd p = {c->fd(), POLLIN, 0};
        if (c->connected() && poll(&p, 1, 0) == 0)
            held++;
    }
    std::printf("introduced across members in %ld ms with %zu of %d strangers' links held\n", ms,
                held, strangers);
    // Failed checks inside introduce do not stop this test, so this adds the first server's log to
    // the report when there were any.
    EXPECT_FALSE(HasFailure()) << s1.log_text();
}

// Redis comes back empty on the same port, so any key found after the restart must have been
// written again by a member. Carol's was never in the old Redis at all, which covers logins made
// during the outage.
TEST_F(Cluster, RedisRestartedServersRegisterAgain)
{
    server_process& s1 = add_server();
    server_process& s2 = add_server();
    login a = log_in(s1, "alice"), b = log_in(s2, "bob");
    std::string id1 = id_of(s1), id2 = id_of(s2);
    redis.kill_now();
    // Logins while Redis is away are served here and registered later.
    login c = log_in(s1, "carol");
    ASSERT_TRUE(redis.restart());
    for (const std::string& key :
         {"ravuz:server:" + id1, "ravuz:server:" + id2, std::string("ravuz:login:alice"),
          std::string("ravuz:login:bob"), std::string("ravuz:login:carol")}) {
        SCOPED_TRACE(key);
        EXPECT_TRUE(eventually([&] { return !redis.get(key).empty(); }, 30000));
    }
    EXPECT_EQ(redis.get("ravuz:login:carol"), id1 + " " + hex8(c.session));
    // Covers a login made during the outage and, in the next call, two that are older than it.
    introduce(c, "carol", b, "bob");
    introduce(b, "bob", a, "alice");
}

// The metrics of a cluster member: its link, what crossed it, and Redis.
TEST_F(Cluster, MetricsShowLinksForwardingAndRedis)
{
    // Port 0 leaves the choice to the server, and the harness reports the port it took. Only this
    // server is scraped, so all figures below are from its side.
    server_process& s1 = add_server({"--metrics", "0"});
    server_process& s2 = add_server();
    ASSERT_GT(s1.metrics_port(), 0);
    login a = log_in(s1, "alice"), b = log_in(s2, "bob");
    introduce(a, "alice", b, "bob");
    const int count = 50;
    for (int i = 0; i < count; i++) {
        ASSERT_TRUE(a.c->send_frame(
            srvtest::msg_data(a.session, "alice", b.session, "bob", bytes(1000, 1))));
        ASSERT_TRUE(b.c->send_frame(
            srvtest::msg_data(b.session, "bob", a.session, "alice", bytes(1000, 2))));
    }
    // Reading all 100 messages first makes sure that the traffic has crossed before the counters
    // are looked at.
    for (login* to : {&a, &b}) {
        for (int i = 0; i < count; i++) {
            tcp_msg m;
            ASSERT_TRUE(recv_type(*to->c, RAVUZ__TCP__TYPE_E__DATA, m)) << i;
        }
    }
    // Published once a second: wait for the last DATA to show.
    std::string text;
    const std::string fwd = "ravuz_cluster_messages_total{direction=\"forwarded\"}";
    const std::string rcv = "ravuz_cluster_messages_total{direction=\"received\"}";
    // Each direction must reach at least 51: 50 DATA messages and one for the introduction. `text`
    // keeps the last scrape, so the checks below all look at the same moment.
    ASSERT_TRUE(eventually([&] {
        text = test_support::scrape_metrics(s1.metrics_port());
        return test_support::metric_value(text, fwd) >= count + 1 &&
               test_support::metric_value(text, rcv) >= count + 1;
    })) << text;
    // The DATA and one introduction each way; nothing else crossed.
    EXPECT_LE(test_support::metric_value(text, fwd), count + 3) << text;
    // The upper limit of 53 leaves room for two messages beyond the 51, but not for DATA being
    // counted twice.
    EXPECT_LE(test_support::metric_value(text, rcv), count + 3) << text;
    EXPECT_EQ(test_support::metric_value(text, "ravuz_cluster_member"), 1) << text;
    EXPECT_GE(test_support::metric_value(text, "ravuz_cluster_links{state=\"up\"}"), 1) << text;
    EXPECT_EQ(test_support::metric_value(text, "ravuz_redis_up"), 1) << text;
    // Bob is counted by his own server, although this one exchanges messages with him.
    EXPECT_EQ(test_support::metric_value(text, "ravuz_logged_in"), 1) << text;
    // Between two servers nothing is relayed within one.
    EXPECT_EQ(test_support::metric_value(text, "ravuz_relayed_messages_total"), 0) << text;

    redis.kill_now();
    EXPECT_TRUE(eventually(
        [&] {
            text = test_support::scrape_metrics(s1.metrics_port());
            return test_support::metric_value(text, "ravuz_redis_up") == 0;
        },
        30000))
        << text;
}

// A Redis that takes commands and never answers: logins wait for their claim
// only until the Redis is given up, and relaying between logins goes on.
TEST(ClusterRedis, SilentRedisStallsNothing)
{
    // The address has port 0, so the kernel picks a free one on bind, and getsockname then reads
    // it back for the server's arguments.
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(lfd, 16), 0);
    ASSERT_EQ(getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    std::atomic<bool> stop {false};
    std::atomic<int> accepted {0};
    // Accepts connections and holds them open without reading. Closing one would tell the server
    // at once that its Redis is gone, and the test is about a Redis that merely stays silent. The
    // 100 ms poll limit lets the loop notice `stop`.
    std::thread mute([&] {
        std::vector<int> conns;
        while (!stop) {
            pollfd p {lfd, POLLIN, 0};
            if (poll(&p, 1, 100) > 0) {
                int fd = accept(lfd, nullptr, nullptr);
                if (fd >= 0) {
                    conns.push_back(fd);  // read by nobody, answered never
                    accepted++;
                }
            }
        }
        for (int fd : conns)
            close(fd);
    });
    secret_file secret(secret_text);
    server_process s({"--redis", "127.0.0.1:" + std::to_string(ntohs(a.sin_port)),
                      "--cluster-secret", secret.path()});
    ASSERT_TRUE(s.ready());
    // Makes sure that the server is connected to the mute Redis before the logins begin.
    ASSERT_TRUE(eventually([&] { return accepted > 0; }));
    // One after the other: a connection must log in within a few seconds.
    tcp_client ca(s.tcp_port());
    uint32_t sa = ca.login("alice");
    tcp_client cb(s.tcp_port());
    uint32_t sb = cb.login("bob");
    EXPECT_NE(sa, 0u);
    EXPECT_NE(sb, 0u);
    // Shows that the logins succeeded because the server gave up waiting, and not because it never
    // asked Redis.
    EXPECT_NE(s.log_text().find("no answer in time"), std::string::npos) << s.log_text();
    // Local introductions and relaying do not wait for Redis.
    ASSERT_TRUE(ca.send_frame(srvtest::msg_connect("bob", true, "", 0)));
    tcp_msg m;
    ASSERT_TRUE(recv_type(cb, RAVUZ__TCP__TYPE_E__PEERINFO, m));
    ASSERT_TRUE(cb.send_frame(srvtest::msg_connect("alice", false, "", 0)));
    ASSERT_TRUE(recv_type(ca, RAVUZ__TCP__TYPE_E__PEERINFO, m));
    // The fill byte is the index, which stays below 256 and so is unique: a lost or reordered
    // message is noticed at the first wrong payload.
    for (int i = 0; i < 100; i++)
        ASSERT_TRUE(ca.send_frame(
            srvtest::msg_data(sa, "alice", sb, "bob", bytes(1000, static_cast<uint8_t>(i)))));
    for (int i = 0; i < 100; i++) {
        ASSERT_TRUE(recv_type(cb, RAVUZ__TCP__TYPE_E__DATA, m)) << i;
        std::string src;
        uint32_t ss = 0;
        bytes payload;
        ASSERT_TRUE(srvtest::decode_data(m.raw, src, ss, payload));
        EXPECT_EQ(payload, bytes(1000, static_cast<uint8_t>(i)));
    }
    // Must be set before the join, as the thread loops until it sees the flag. The thread also has
    // to be finished before its listening socket is closed.
    stop = true;
    mute.join();
    close(lfd);
}

// Redis behind a password or TLS: members with the right password or CA
// register; with the wrong one nothing is written, and logins are still served.
TEST(ClusterRedis, PasswordAndTls)
{
    // The Redis password has 13 bytes, fewer than a cluster secret needs, and the first case
    // expects it to be accepted: that minimum is not applied to it.
    secret_file secret(secret_text), pw("redis pw 1234"), bad_pw("not the password");
    std::string dir = secret.dir();
    for (const char* name : {"a", "b"}) {
        std::string cmd =
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
            "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
            dir + "/" + name + "-key.pem -out " + dir + "/" + name + "-cert.pem 2>/dev/null";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    int tls_port = test_support::free_port();
    // Redis asks for no client certificate here, so a member needs only the CA file.
    std::vector<std::string> tls_redis = {"--tls-port",         std::to_string(tls_port),
                                          "--tls-cert-file",    dir + "/a-cert.pem",
                                          "--tls-key-file",     dir + "/a-key.pem",
                                          "--tls-ca-cert-file", dir + "/a-cert.pem",
                                          "--tls-auth-clients", "no"};
    std::string tls_addr = "127.0.0.1:" + std::to_string(tls_port);
    // `redis_args` configure Redis and `member` the server under test. `registers` says whether
    // keys must appear, and `log` is the text that shows how the connection attempt ended.
    struct Case {
        const char* what;
        std::vector<std::string> redis_args;
        bool tls;
        std::vector<std::string> member;
        bool registers;
        const char* log;
    } cases[] = {
        {"password",
         {"--requirepass", "redis pw 1234"},
         false,
         {"--redis-password-file", pw.path()},
         true,
         "connected"},
        {"wrong password",
         {"--requirepass", "redis pw 1234"},
         false,
         {"--redis-password-file", bad_pw.path()},
         false,
         "refused the password"},
        {"tls", tls_redis, true, {"--redis-ca", dir + "/a-cert.pem"}, true, "connected over TLS"},
        {"tls, server not trusted",
         tls_redis,
         true,
         {"--redis-ca", dir + "/b-cert.pem"},
         false,
         "cannot connect"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new Redis for each case, so the check for an empty key list cannot trip over keys from
        // an earlier one.
        redis_process redis(c.redis_args);
        ASSERT_TRUE(redis.ready());
        // In the TLS cases the member gets the TLS port, while the test's own queries keep using
        // the plain port of the same Redis.
        std::vector<std::string> args = {"--redis", c.tls ? tls_addr : redis.address(),
                                         "--cluster-secret", secret.path()};
        args.insert(args.end(), c.member.begin(), c.member.end());
        server_process s(args);
        ASSERT_TRUE(s.ready());
        tcp_client a(s.tcp_port());
        uint32_t session = a.login("alice");
        EXPECT_NE(session, 0u);
        // Also needed for the check that nothing was written: until the failed attempt shows in
        // the log, an empty Redis would prove nothing.
        EXPECT_TRUE(eventually([&] { return s.log_text().find(c.log) != std::string::npos; }))
            << s.log_text();
        if (c.registers)
            EXPECT_TRUE(eventually([&] { return !redis.get("ravuz:login:alice").empty(); }));
        else
            EXPECT_TRUE(redis.keys("ravuz:*").empty());
        EXPECT_EQ(s.log_text().find("redis pw 1234"), std::string::npos)
            << "the password reached the log";
    }
}

}  // namespace
