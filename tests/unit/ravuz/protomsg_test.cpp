/*
 * Pins down the wire bytes of the message builders. A builder's malloc'ed buffer goes through
 * take, which copies and frees it, and the copy is then compared with bytes written out by hand,
 * unpacked again with the generated protobuf code, or decoded by the protoc tool when that is
 * installed. Header and body are packed one after the other into one buffer, so several tests read
 * the same bytes as two different message types.
 */
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <string>

#include "ravuz/proto/connect.pb-c.h"
#include "ravuz/proto/mapaddr.pb-c.h"
#include "ravuz/proto/p2p_session.pb-c.h"
#include "ravuz/proto/peerinfo.pb-c.h"
#include "ravuz/proto/session.pb-c.h"
#include "ravuz/protomsg.h"
#include "ravuz_test_util.h"

using ravuz_test::Bytes;
using ravuz_test::take;

namespace {

// Packs an address reply as header plus body, for which there is no single builder call here. The
// structs only borrow ip, so the text must stay valid until protomsg_pack has returned.
Bytes mapaddr_reply(const char* ip, uint32_t port)
{
    Ravuz__Udp head = RAVUZ__UDP__INIT;
    Ravuz__Mapaddr body = RAVUZ__MAPADDR__INIT;
    head.type = RAVUZ__UDP__TYPE_E__MAPADDR;
    body.ip = const_cast<char*>(ip);
    body.port = port;
    size_t len = 0;
    uint8_t* p = protomsg_pack(&len, &head.base, &body.base);
    return take(p, len);
}

// build is a function rather than a finished buffer, so that the builder runs inside the loop,
// under the SCOPED_TRACE of its own case.
struct Layout {
    const char* what;
    std::function<Bytes()> build;
    Bytes expected;
};

// The unit is appended whole each time: {0x08, 0x01} taken 10 times gives 20 bytes.
Bytes repeat(Bytes unit, int times)
{
    Bytes out;
    for (int i = 0; i < times; i++)
        out.insert(out.end(), unit.begin(), unit.end());
    return out;
}

TEST(RavuzProtomsg, WorkedLayoutsAreByteExact)
{
    // A tag byte is the field number times 8 plus the wire type, so 0x10 is field 2 as a varint
    // and 0x12 is field 2 with a length. Varints put the low 7 bits first: 300 is 0xAC 0x02, as 44
    // + 2 * 128, and 999 is 0xE7 0x07, as 103 + 7 * 128. An empty address, port 0 and a false flag
    // add no bytes at all.
    const Layout cases[] = {
        {"heartbeat",
         [] {
             size_t n = 0;
             uint8_t* p = hbmsg_create(&n);
             return take(p, n);
         },
         {0x08, 0x07}},
        {"session 300",
         [] {
             size_t n = 0;
             uint8_t* p = sessionmsg_create(&n, 300);
             return take(p, n);
         },
         {0x08, 0x03, 0x10, 0xAC, 0x02}},
        {"address request",
         [] {
             size_t n = 0;
             uint8_t* p = simple_udpmsg_create(&n, RAVUZ__UDP__TYPE_E__GETMAPADDR);
             return take(p, n);
         },
         repeat({0x08, 0x01}, 10)},
        {"address reply",
         [] { return mapaddr_reply("1.2.3.4", 999); },
         {0x08, 0x02, 0x12, 0x07, 0x31, 0x2E, 0x32, 0x2E, 0x33, 0x2E, 0x34, 0x18, 0xE7, 0x07}},
        {"connect b ctm, no address",
         [] {
             size_t n = 0;
             uint8_t* p = connectmsg_create(&n, "b", true, "", 0);
             return take(p, n);
         },
         {0x08, 0x04, 0x12, 0x01, 0x62, 0x18, 0x01}},
        {"connect b answer, no address",
         [] {
             size_t n = 0;
             uint8_t* p = connectmsg_create(&n, "b", false, NULL, 0);
             return take(p, n);
         },
         {0x08, 0x04, 0x12, 0x01, 0x62}},
        {"offline x",
         [] {
             size_t n = 0;
             uint8_t* p = offlinemsg_create(&n, "x");
             return take(p, n);
         },
         {0x08, 0x06, 0x12, 0x01, 0x78}},
        {"ping a/1 to b/2",
         [] {
             size_t n = 0;
             uint8_t* p = p2p_pingmsg_create(&n, "a", 1, 2, "b");
             return take(p, n);
         },
         {0x08, 0x03, 0x1A, 0x01, 0x61, 0x20, 0x01, 0x28, 0x02, 0x32, 0x01, 0x62}},
    };
    for (const Layout& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.build(), c.expected);
    }
}

TEST(RavuzProtomsg, SimpleUdpmsgRepeatsTheHeaderForEveryType)
{
    /* 19 / 2 + 1 copies for every one-byte type value */
    for (int type : {1, 2, 5, 127}) {
        SCOPED_TRACE(type);
        size_t n = 0;
        uint8_t* p = simple_udpmsg_create(&n, (Ravuz__Udp__TypeE)type);
        Bytes b = take(p, n);
        EXPECT_EQ(b, repeat({0x08, (uint8_t)type}, 10));
    }
    size_t n = 0;
    uint8_t* p = simple_udpmsg_create(&n, RAVUZ__UDP__TYPE_E__GETMAPADDR);
    Bytes b = take(p, n);
    // The ten copies still decode as one header, because protobuf lets the last value of a
    // repeated scalar field win.
    Ravuz__Udp* head = ravuz__udp__unpack(NULL, b.size(), b.data());
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(head->type, RAVUZ__UDP__TYPE_E__GETMAPADDR);
    ravuz__udp__free_unpacked(head, NULL);
}

TEST(RavuzProtomsg, HeaderAndBodyDecodeFromTheSameBuffer)
{
    size_t n = 0;
    uint8_t* p = peerinfomsg_create(&n, "alice", 77, true, "10.0.0.1", 4000);
    Bytes b = take(p, n);
    // The header must come first: tag 0x08 is field 1, and its value 5 is the peer info type.
    ASSERT_EQ(b[0], 0x08);
    ASSERT_EQ(b[1], 0x05);

    // Unpacking sets aside fields that a message type does not know, so the header can be read
    // without knowing the body. This works only while header and body do not use one field number
    // for different things.
    Ravuz__Tcp* head = ravuz__tcp__unpack(NULL, b.size(), b.data());
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(head->type, RAVUZ__TCP__TYPE_E__PEERINFO);
    ravuz__tcp__free_unpacked(head, NULL);

    Ravuz__Peerinfo* pi = ravuz__peerinfo__unpack(NULL, b.size(), b.data());
    ASSERT_NE(pi, nullptr);
    EXPECT_STREQ(pi->ip, "10.0.0.1");
    EXPECT_EQ(pi->port, 4000u);
    EXPECT_EQ(pi->session, 77u);
    EXPECT_STREQ(pi->name, "alice");
    EXPECT_TRUE(pi->ctm);
    ravuz__peerinfo__free_unpacked(pi, NULL);
}

TEST(RavuzProtomsg, PingHasNoRandomAndPongsOfOneSecondAgree)
{
    size_t n = 0, n2 = 0;
    uint8_t* p = p2p_pingmsg_create(&n, "a", 5, 6, "b");
    Bytes ping = take(p, n);
    Ravuz__P2psession* pm = ravuz__p2psession__unpack(NULL, ping.size(), ping.data());
    ASSERT_NE(pm, nullptr);
    EXPECT_EQ(pm->random.len, 0u);
    ravuz__p2psession__free_unpacked(pm, NULL);

    /* retry when the two builds straddle a second boundary */
    for (int attempt = 0; attempt < 5; attempt++) {
        // If the clock still shows this second after both builds, both pongs were made within it
        // and must be equal. Otherwise the pair says nothing and is built again.
        time_t before = time(NULL);
        uint8_t* b1 = p2p_pongmsg_create(&n, "a", 5, 6, "b");
        uint8_t* b2 = p2p_pongmsg_create(&n2, "a", 5, 6, "b");
        // Both buffers are taken before the clock is looked at, so the retry path leaks neither.
        Bytes p1 = take(b1, n);
        Bytes p2 = take(b2, n2);
        if (time(NULL) != before)
            continue;
        Ravuz__P2psession* m = ravuz__p2psession__unpack(NULL, p1.size(), p1.data());
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->random.len, 16u);
        EXPECT_STREQ(m->name, "a");
        EXPECT_EQ(m->session, 5u);
        EXPECT_EQ(m->dst_session, 6u);
        EXPECT_STREQ(m->dst_name, "b");
        ravuz__p2psession__free_unpacked(m, NULL);
        EXPECT_EQ(p1, p2);
        return;
    }
    FAIL() << "clock kept crossing second boundaries";
}

TEST(RavuzProtomsgDeathTest, SessionZeroIsRefused)
{
    size_t n = 0;
    // The statement runs in a child process, which must die with this text on stderr; n in this
    // process stays 0.
    EXPECT_DEATH(sessionmsg_create(&n, 0), "session != 0");
}

/* The standard tool's raw decoding must read our buffers the same way. */
TEST(RavuzProtomsg, CrossCheckedWithDecodeRaw)
{
    if (system("command -v protoc >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "protoc not installed";
    // The msg values given here are replaced below by what the builders return, so the two
    // assignments must keep the order of the rows.
    struct {
        Bytes msg;
        const char* text;
    } cases[] = {
        {{0x08, 0x03, 0x10, 0xAC, 0x02}, "1: 3\n2: 300\n"},
        {{0x08, 0x04, 0x12, 0x01, 0x62, 0x18, 0x01}, "1: 4\n2: \"b\"\n3: 1\n"},
    };
    size_t n = 0;
    uint8_t* p = sessionmsg_create(&n, 300);
    cases[0].msg = take(p, n);
    p = connectmsg_create(&n, "b", true, "", 0);
    cases[1].msg = take(p, n);
    for (auto& c : cases) {
        // mkstemp writes the chosen name over the Xs, so the path has to be a writable array, made
        // anew for each case.
        char path[] = "/tmp/ravuz_raw_XXXXXX";
        int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, c.msg.data(), c.msg.size()), (ssize_t)c.msg.size());
        close(fd);
        std::string cmd = std::string("protoc --decode_raw < ") + path;
        FILE* p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::string out;
        char buf[256];
        while (fgets(buf, sizeof(buf), p) != NULL)
            out += buf;
        pclose(p);
        unlink(path);
        EXPECT_EQ(out, c.text);
    }
}

}  // namespace
