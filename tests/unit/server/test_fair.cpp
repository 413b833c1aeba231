// Relayed DATA: who may relay to whom, and who waits when a receiver falls
// behind. The rules as tables, then the loop's frame handling without
// sockets, where a flooding sender must stop being read.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server_fair.h"
#include "server_loop.h"
#include "server_pairs.h"

namespace {

using srv::fair_limits;

// A sender's share is the mark divided by the number of senders: with a mark of 1000 and two
// senders it is 500. Pausing needs both the queue above the mark and the sender above its share.
// Resuming needs the queue down to half the mark or the sender down to half its share, here 250.
// The gap between the limits keeps a sender from flipping at every frame.
TEST(Fair, PauseResumeAndCutDecisions)
{
    fair_limits l;
    l.behind_bytes = 1000;
    l.cut_after_ms = 5000;
    struct row {
        const char* what;
        size_t queued, sender, senders;
        bool pause, resume;
    } rows[] = {
        {"receiver not behind", 1000, 1000, 1, false, false},
        {"behind, the only sender", 1001, 1001, 1, true, false},
        {"behind, one of two within its share", 1200, 500, 2, false, false},
        {"behind, one of two over its share", 1200, 700, 2, true, false},
        {"behind, the server's own messages fill it", 1200, 0, 0, false, true},
        {"caught up to half the mark", 500, 500, 1, false, true},
        {"still behind, sender down to half its share", 900, 250, 2, false, true},
        {"still behind, sender above half its share", 900, 251, 2, false, false},
    };
    // Both questions are put to the same numbers, and no row expects both answers to be true. The
    // first row expects neither: a queue of exactly 1000 is not behind, yet is too full to resume.
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(srv::fair_should_pause(l, r.queued, r.sender, r.senders), r.pause);
        EXPECT_EQ(srv::fair_may_resume(l, r.queued, r.sender, r.senders), r.resume);
    }
    // The limit is inclusive: from 1000, a wait of 4999 ms keeps the receiver and one of 5000 ms
    // cuts it. A since of 0 gives no cut however late it is.
    struct cut {
        int64_t since, now;
        bool cut;
    } cuts[] = {{0, 100000, false}, {1000, 5999, false}, {1000, 6000, true}, {1000, 1000, false}};
    for (const cut& c : cuts)
        EXPECT_EQ(srv::fair_should_cut(l, c.since, c.now), c.cut) << c.since << " " << c.now;
}

TEST(Fair, SharesFollowTheQueueOrder)
{
    // The book keeps runs in queue order: 150 for 7, 10 for the server, 40 for 9, then 5 for 7.
    // Only neighbours merge, so sender 7 owns two runs and its share is their sum.
    srv::share_book b;
    srv::share_add(b, 7, 100);
    srv::share_add(b, 7, 50);  // joins the run before it
    srv::share_add(b, 0, 10);  // the server's own message
    srv::share_add(b, 9, 40);
    srv::share_add(b, 7, 5);
    EXPECT_EQ(b.runs.size(), 4u);
    EXPECT_EQ(srv::share_of(b, 7), 155u);
    EXPECT_EQ(srv::share_senders(b), 2u) << "the server is not a sender";

    struct take {
        size_t n;
        std::vector<uint64_t> touched;
        size_t of7, of9;
    } takes[] = {
        {120, {7}, 35, 40},
        {40, {7}, 5, 40},  // the rest of 7's run and the server's 10
        {20, {9}, 5, 20},
        {100, {9, 7}, 0, 0},  // more than is left: everything goes
    };
    // The takes work on one book, so each row continues from the one before. The first takes 120
    // of the 150 at the front, leaving 30 + 5 = 35 for sender 7. The second takes those 30 and the
    // server's 10, and sender 0 is not reported as touched.
    for (const take& t : takes) {
        std::vector<uint64_t> touched;
        srv::share_take(b, t.n, touched);
        EXPECT_EQ(touched, t.touched) << t.n;
        EXPECT_EQ(srv::share_of(b, 7), t.of7) << t.n;
        EXPECT_EQ(srv::share_of(b, 9), t.of9) << t.n;
    }
    // A sender whose share reaches zero must leave the map as well, or it would still count when
    // the mark is divided.
    EXPECT_TRUE(b.runs.empty());
    EXPECT_TRUE(b.by_sender.empty());
}

TEST(Pairs, DataOnlyBetweenLoginsThatAskedForEachOther)
{
    srv::pair_book alice, bob, carol;
    ASSERT_TRUE(srv::pair_note(alice, "bob"));
    ASSERT_TRUE(srv::pair_note(bob, "alice"));
    ASSERT_TRUE(srv::pair_note(carol, "bob"));
    using v = srv::relay_verdict;
    // A null book stands for a login held by another member, so only the half whose book is here
    // can be checked. With a null receiver the session is not compared either: 9 against 0 still
    // passes.
    struct row {
        const char* what;
        const srv::pair_book* sender;
        const char* src;
        const srv::pair_book* receiver;
        const char* dst;
        uint32_t session_dst, dst_session;
        v want;
    } rows[] = {
        {"introduced pair", &alice, "alice", &bob, "bob", 5, 5, v::ok},
        {"introduced pair, other way", &bob, "bob", &alice, "alice", 6, 6, v::ok},
        {"session 0", &alice, "alice", &bob, "bob", 0, 5, v::wrong_session},
        {"stale session", &alice, "alice", &bob, "bob", 4, 5, v::wrong_session},
        {"sender asked, receiver did not", &carol, "carol", &bob, "bob", 5, 5,
         v::receiver_did_not_ask},
        {"receiver asked, sender did not", &bob, "bob", &carol, "carol", 7, 7,
         v::sender_did_not_ask},
        {"to another member: the sender's half", &alice, "alice", nullptr, "dave", 9, 0, v::ok},
        {"to another member, never asked", &alice, "alice", nullptr, "erin", 9, 0,
         v::sender_did_not_ask},
        {"from another member, asked", nullptr, "alice", &bob, "bob", 5, 5, v::ok},
        {"from another member, not asked", nullptr, "mallory", &bob, "bob", 5, 5,
         v::receiver_did_not_ask},
    };
    // The rows hold pointers to the books, so a name noted after the table was built still counts.
    // The "dave" row depends on this call coming before the loop.
    ASSERT_TRUE(srv::pair_note(alice, "dave"));
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(
            srv::relay_check(r.sender, r.src, r.receiver, r.dst, r.session_dst, r.dst_session),
            r.want);
    }
    // Forgetting is one-sided: alice's book still names bob, so the refusal comes from the
    // receiver's half.
    srv::pair_forget(bob, "alice");
    EXPECT_EQ(srv::relay_check(&alice, "alice", &bob, "bob", 5, 5), v::receiver_did_not_ask);

    // False means there was no room, not that nothing was added: a full book still answers true
    // for a name it holds.
    srv::pair_book full;
    for (size_t i = 0; i < srv::pair_book_max; i++)
        ASSERT_TRUE(srv::pair_note(full, "n" + std::to_string(i)));
    EXPECT_FALSE(srv::pair_note(full, "one more"));
    EXPECT_TRUE(srv::pair_note(full, "n0")) << "a name already noted stays";
}

// --- the loop, without sockets ---

using bytes = std::vector<uint8_t>;

// The length goes first as two bytes, high byte first, and does not count itself: 300 becomes 01
// 2C. Messages must stay below 65536 bytes, since higher bits are dropped.
bytes frame(const bytes& m)
{
    bytes f = {static_cast<uint8_t>(m.size() >> 8), static_cast<uint8_t>(m.size())};
    f.insert(f.end(), m.begin(), m.end());
    return f;
}

// Seven bits a byte, lowest first, with the top bit set while more follow: 300 becomes AC 02. The
// loop tests at the end so that 0 still writes one byte.
void put_varint(bytes& m, uint64_t v)
{
    do {
        uint8_t b = v & 0x7f;
        v >>= 7;
        m.push_back(static_cast<uint8_t>(b | (v ? 0x80 : 0)));
    } while (v);
}

// The tag is written as a single byte, which holds for field numbers up to 15. Wire type 2
// announces a length, so field 2 has the tag 0x12.
void put_field(bytes& m, int field, const bytes& v)
{
    m.push_back(static_cast<uint8_t>(field << 3 | 2));
    put_varint(m, v.size());
    m.insert(m.end(), v.begin(), v.end());
}

void put_field(bytes& m, int field, const std::string& s)
{
    put_field(m, field, bytes(s.begin(), s.end()));
}

void put_u32(bytes& m, int field, uint32_t v)
{
    m.push_back(static_cast<uint8_t>(field << 3));
    put_varint(m, v);
}

bytes login(const std::string& name)
{
    bytes m = {0x08, 0x02};
    put_field(m, 2, name);
    return frame(m);
}

bytes connect(const std::string& dst)
{
    bytes m = {0x08, 0x04};
    put_field(m, 2, dst);
    return frame(m);
}

// With n = 4000 the frame is a little over 4000 bytes, so about 17 of them pass a 64 KiB mark.
bytes data(uint32_t ss, const std::string& src, uint32_t sd, const std::string& dst, size_t n)
{
    bytes m = {0x08, 0x01};
    put_u32(m, 2, ss);
    put_field(m, 3, src);
    put_u32(m, 4, sd);
    put_field(m, 5, dst);
    put_field(m, 6, bytes(n, 0xAB));
    return frame(m);
}

struct loop_fixture {
    srv::config cfg;
    srv::server* s = nullptr;
    int64_t now = 1000000;
    uint64_t a = 0, b = 0;
    uint32_t sa = 0, sb = 0;

    loop_fixture()
    {
        // The mark must be set before the server is created from the configuration.
        cfg.fair_behind_bytes = 64 * 1024;
        s = srv::server_create(cfg, now);
        a = srv::server_conn_open(s, "10.0.0.1", now);
        b = srv::server_conn_open(s, "10.0.0.2", now);
        input(a, login("a"));
        input(b, login("b"));
        sa = srv::server_conn_session(s, a);
        sb = srv::server_conn_session(s, b);
    }
    ~loop_fixture() { srv::server_destroy(s); }
    bool input(uint64_t id, const bytes& wire)
    {
        return srv::server_conn_input(s, id, wire.data(), wire.size(), now);
    }
    // The frames are joined into one buffer, so a pause has to take effect in the middle of a
    // single input. The session numbers are those read after both logins.
    bytes flood(size_t frames)
    {
        bytes wire;
        bytes one = data(sa, "a", sb, "b", 4000);
        for (size_t i = 0; i < frames; i++)
            wire.insert(wire.end(), one.begin(), one.end());
        return wire;
    }
};

TEST(FairLoop, AFloodingSenderIsPausedUntilTheReceiverCatchesUp)
{
    loop_fixture f;
    ASSERT_NE(f.sa, 0u);
    ASSERT_NE(f.sb, 0u);
    // Answers to the logins are still queued. Emptying both queues first lets the later counts
    // measure relayed data alone.
    srv::server_conn_drain(f.s, f.a);
    srv::server_conn_drain(f.s, f.b);

    // Not introduced yet: nothing reaches b.
    ASSERT_TRUE(f.input(f.a, f.flood(4)));
    EXPECT_EQ(srv::server_conn_queued(f.s, f.b), 0u);

    ASSERT_TRUE(f.input(f.a, connect("b")));
    ASSERT_TRUE(f.input(f.b, connect("a")));
    srv::server_conn_drain(f.s, f.a);
    srv::server_conn_drain(f.s, f.b);

    // 1 MiB at once: b takes nothing, a stops being read just past the mark.
    ASSERT_TRUE(f.input(f.a, f.flood(256)));
    size_t held = srv::server_conn_queued(f.s, f.b);
    EXPECT_GT(held, f.cfg.fair_behind_bytes);
    // The slack is about two frames: the frame that crosses the mark is queued whole before the
    // sender can be stopped.
    EXPECT_LT(held, f.cfg.fair_behind_bytes + 8192) << "a was read past its share";
    EXPECT_TRUE(srv::server_check(f.s));

    // b reads: a goes on where it stopped, and stops again.
    size_t delivered = held;
    // Each drain empties b's queue and lets a's held input go on, so what is queued afterwards is
    // new and is counted once. The bound of 100 ends the test if the queue never runs dry.
    for (int round = 0; round < 100 && srv::server_conn_queued(f.s, f.b) > 0; round++) {
        srv::server_conn_drain(f.s, f.b);
        delivered += srv::server_conn_queued(f.s, f.b);
        EXPECT_LT(srv::server_conn_queued(f.s, f.b), f.cfg.fair_behind_bytes + 8192);
        ASSERT_TRUE(srv::server_check(f.s));
    }
    EXPECT_EQ(delivered, 256 * f.flood(1).size()) << "everything a sent arrives, once";

    // A b that reads nothing at all is the one closed; a is read again.
    ASSERT_TRUE(f.input(f.a, f.flood(64)));
    EXPECT_GT(srv::server_conn_queued(f.s, f.b), f.cfg.fair_behind_bytes);
    // Simulated time moves only here, and the tick carries it to the server. Session 0 then shows
    // that b is gone.
    f.now += 4000;
    srv::server_tick(f.s, f.now);
    EXPECT_EQ(srv::server_conn_session(f.s, f.b), 0u) << "b took nothing for 4 s";
    EXPECT_NE(srv::server_conn_session(f.s, f.a), 0u);
    EXPECT_TRUE(srv::server_check(f.s));
}

}  // namespace
