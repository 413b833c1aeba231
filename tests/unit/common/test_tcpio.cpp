/*
 * Tests a framed stream over a loopback TCP pair, where a frame is a two-byte big-endian length
 * and then the payload. The fixture wraps one end in the stream and leaves the other raw, so a
 * test can feed in hand-made bytes or look at exactly what a send wrote. A no-copy receive step
 * returns 0 while a frame is unfinished, its length when it is complete and a negative value on
 * failure, whereas the datagram calls wait for a whole frame up to a time limit. Tests that send a
 * lot do so from other threads while the test thread receives.
 */
#include <gtest/gtest.h>

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/common_net.h"
#include "common/smartio/ravuz_tcpio.h"

namespace {

/* A connected TCP pair on 127.0.0.1: `raw` is written and read directly,
 * `fd` carries the framed stream under test. */
struct TcpioTest : ::testing::Test {
    // -1 and null mean not open. TearDown relies on this after a SetUp that stopped halfway, and a
    // test that closes raw itself sets it back to -1.
    int raw = -1;
    int fd = -1;
    ravuz_tcpio_t* tio = nullptr;

    void SetUp() override
    {
        socklen_t len = 0;
        int l = tcp_listen("127.0.0.1", "0", &len);
        ASSERT_GE(l, 0);
        sockaddr_storage addr {};
        len = sizeof addr;
        ASSERT_EQ(0, getsockname(l, reinterpret_cast<sockaddr*>(&addr), &len));
        std::string port = std::to_string(
            ntohs((uint16_t)sockport_get(reinterpret_cast<sockaddr*>(&addr))));
        raw = tcp_connect("127.0.0.1", port.c_str());
        fd = accept(l, nullptr, nullptr);
        // The accepted connection does not depend on the listening socket, which has done its
        // work.
        sock_close(l);
        ASSERT_GE(raw, 0);
        ASSERT_GE(fd, 0);
        int one = 1;
        // Without this the kernel may hold back a small write and join it with the next one, and a
        // test could not send half a header on its own.
        setsockopt(raw, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        /* A broken test fails instead of hanging. */
        sock_setrcvtimeo(raw, 10);
        sock_setrcvtimeo(fd, 10);
        // 65535 is the largest length two bytes can hold, so by default no frame is over the
        // limit.
        tio = ravuz_tcpio_init(fd, 65535);
        ASSERT_NE(nullptr, tio);
    }
    void TearDown() override
    {
        if (tio)
            ravuz_tcpio_free(tio);
        if (raw >= 0)
            sock_close(raw);
        if (fd >= 0)
            sock_close(fd);
    }

    // Freeing the stream leaves the socket open, so a new one can take over the same fd. Progress
    // on a frame is kept in the stream, so call this before anything has been received.
    void use_limit(uint16_t max_dlen)
    {
        ravuz_tcpio_free(tio);
        tio = ravuz_tcpio_init(fd, max_dlen);
    }
    void put(const std::string& bytes)
    {
        ASSERT_EQ(0u, safe_send(raw, bytes.data(), bytes.size()));
    }
    static std::string frame(const std::string& payload)
    {
        std::string f;
        // High byte first: 300 is 0x012c and gives 0x01 0x2c. A payload of more than 65535 bytes
        // does not fit this header.
        f.push_back((char)(payload.size() >> 8));
        f.push_back((char)(payload.size() & 0xff));
        return f + payload;
    }
    /* Exactly n bytes from the raw end. */
    std::string take(size_t n)
    {
        std::string got(n, '\0');
        size_t have = 0;
        while (have < n) {
            ssize_t r = recv(raw, &got[have], n - have, 0);
            // The end of the connection or the receive time-out ends the loop; the shorter result
            // then fails the caller's comparison.
            if (r <= 0)
                break;
            have += (size_t)r;
        }
        got.resize(have);
        return got;
    }
    /* Runs no-copy steps until a frame completes or a step fails. */
    int nocpy_until_done(std::string* payload)
    {
        for (;;) {
            uint8_t* buf = nullptr;
            int n = ravuz_tcpio_nocpy_recv(tio, &buf);
            // On a positive result the buffer belongs to the caller, so the payload is copied out
            // before it is released.
            if (n > 0) {
                payload->assign(reinterpret_cast<char*>(buf), (size_t)n);
                ravuz_tcpio_nocpy_free(buf);
            }
            if (n != 0)
                return n;
        }
    }
};

// Byte i is i * 31 + seed, cut to eight bits: pattern(3, 1) is 1, 32, 63. The sequence repeats
// only after 256 bytes, so shifted or missing data shows, and another seed gives other bytes.
std::string pattern(size_t n, int seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = (char)(i * 31 + seed);
    return s;
}

TEST_F(TcpioTest, HeaderSplitAcrossSegmentsIsAssembledAcrossCalls)
{
    std::string payload = pattern(300, 1);
    std::string f = frame(payload);
    put(f.substr(0, 1));
    uint8_t* buf = nullptr;
    // Half a header is no error: the step returns 0 and the stream remembers the byte.
    // unprocessed_rlen counts header bytes too, hence 1.
    EXPECT_EQ(0, ravuz_tcpio_nocpy_recv(tio, &buf));
    EXPECT_EQ(1, tio->unprocessed_rlen);
    put(f.substr(1, 1));
    put(f.substr(2, 100));
    put(f.substr(102));
    std::string got;
    ASSERT_EQ(300, nocpy_until_done(&got));
    EXPECT_EQ(payload, got);
    // A finished frame resets the stream, and the payload pointer is gone because the buffer now
    // belongs to the caller.
    EXPECT_EQ(0, tio->unprocessed_rlen);
    EXPECT_EQ(nullptr, tio->payload);
}

TEST_F(TcpioTest, ExactLimitAcceptedOneMoreRejectedBeforeThePayload)
{
    use_limit(100);
    std::string ok = pattern(100, 2);
    put(frame(ok));
    std::string got;
    ASSERT_EQ(100, nocpy_until_done(&got));
    EXPECT_EQ(ok, got);

    std::string big = pattern(101, 3);
    put(frame(big));
    testing::internal::CaptureStdout();
    uint8_t* buf = nullptr;
    errno = 0;
    // The length is known after two bytes, so the refusal comes before a buffer is filled.
    EXPECT_EQ(-1, ravuz_tcpio_nocpy_recv(tio, &buf));
    EXPECT_EQ(EIO, errno);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, log.find("info:[error]: dlen should less than 100, ")) << log;
    /* Not one payload byte was taken from the socket. */
    std::string left(200, '\0');
    // The payload may still be on its way, so wait for it before the read that does not block.
    // Asking for 200 bytes would show any surplus beyond the 101.
    ASSERT_GT(readable_timeo_sec(fd, 5), 0);
    EXPECT_EQ(101, recv(fd, &left[0], left.size(), MSG_DONTWAIT));
    EXPECT_EQ(big, left.substr(0, 101));
}

struct WireCase {
    const char* name;
    std::vector<std::string> pieces; /* one piece: ravuz_tcpio_send */
    // The expected length bytes. The initialisers give the size explicitly, because a header such
    // as 00 03 begins with a NUL and would be read as an empty C string.
    std::string header;
};

TEST_F(TcpioTest, SendsPutHeaderAndPayloadOnTheWire)
{
    const WireCase cases[] = {
        {"3 bytes", {"abc"}, std::string("\x00\x03", 2)},
        {"300 bytes", {pattern(300, 4)}, std::string("\x01\x2c", 2)},
        {"max", {pattern(65535, 5)}, std::string("\xff\xff", 2)},
        {"gathered 3+4", {"abc", "defg"}, std::string("\x00\x07", 2)},
        {"gathered with an empty piece", {"", "xy", "z"}, std::string("\x00\x03", 2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string payload;
        for (auto& p : c.pieces)
            payload += p;
        // The largest payload may not fit in the socket buffers, so the send can finish only while
        // this thread is reading.
        std::thread sender([&] {
            if (c.pieces.size() == 1) {
                EXPECT_EQ(0, ravuz_tcpio_send(tio, payload.data(), (uint16_t)payload.size(), 5));
            } else {
                std::vector<const void*> bufs;
                std::vector<uint16_t> lens;
                for (auto& p : c.pieces) {
                    bufs.push_back(p.data());
                    lens.push_back((uint16_t)p.size());
                }
                EXPECT_EQ(0,
                          ravuz_tcpio_send_msg(tio, bufs.data(), lens.data(), (int)bufs.size(), 5));
            }
        });
        std::string wire = take(payload.size() + 2);
        sender.join();
        EXPECT_EQ(c.header, wire.substr(0, 2));
        EXPECT_EQ(payload, wire.substr(2));
    }
}

TEST_F(TcpioTest, EmptySendsWriteNothing)
{
    EXPECT_EQ(0, ravuz_tcpio_send(tio, "", 0, 5));
    EXPECT_EQ(0, ravuz_tcpio_send_noselect(tio, "", 0, 5));
    const void* bufs[] = {"", ""};
    const uint16_t lens[] = {0, 0};
    EXPECT_EQ(0, ravuz_tcpio_send_msg(tio, bufs, lens, 2, 5));
    // A marker after the empty sends: had one of them written a bare 00 00 header, those bytes
    // would come out ahead of it. The last check shows that nothing follows either.
    EXPECT_EQ(0, ravuz_tcpio_send_noselect(tio, "q", 1, 5));
    EXPECT_EQ(std::string("\x00\x01q", 3), take(3));
    EXPECT_EQ(0, readable_timeo_sec(raw, 0));
}

TEST_F(TcpioTest, DatagramReceiveDropsWhatDoesNotFitAndWarns)
{
    std::string first = pattern(150, 6);
    std::string second = pattern(20, 7);
    put(frame(first) + frame(second));
    // Both frames are there from the start, so dropping has to stop at the frame border: of 150
    // bytes 100 are kept and 50 thrown away, and the next call begins at the header of the second
    // frame.
    char buf[100];
    testing::internal::CaptureStdout();
    EXPECT_EQ(100, ravuz_tcpio_recv_dgram(tio, buf, sizeof buf, 5));
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, log.find("info:[warning]: some data will lost!!!!!!\n")) << log;
    EXPECT_EQ(first.substr(0, 100), std::string(buf, 100));
    EXPECT_EQ(20, ravuz_tcpio_recv_dgram(tio, buf, sizeof buf, 5));
    EXPECT_EQ(second, std::string(buf, 20));
    EXPECT_EQ(0, ravuz_tcpio_recv_dgram(tio, buf, sizeof buf, 0)); /* nothing: time-out */
}

TEST_F(TcpioTest, NoCopyDatagramSkipsEmptyFramesAndHandsThePayloadOver)
{
    put(std::string("\x00\x00", 2) + frame("hello"));
    uint8_t* buf = nullptr;
    // One call steps over the empty frame and returns the 5 bytes of the one behind it.
    ASSERT_EQ(5, ravuz_tcpio_nocpy_recv_dgram(tio, &buf, 5));
    EXPECT_EQ("hello", std::string(reinterpret_cast<char*>(buf), 5));
    ravuz_tcpio_nocpy_free(buf);
}

TEST_F(TcpioTest, CopyingReceiveKeepsOrDropsTheRest)
{
    std::string big = pattern(150, 8);
    std::string next = pattern(10, 9);
    // The same two frames twice: the first pair is read in stream mode, the second in the dropping
    // mode.
    put(frame(big) + frame(next) + frame(big) + frame(next));
    char buf[100];
    int n;
    while ((n = ravuz_tcpio_recv(tio, buf, sizeof buf, RAVUZ_TCPIO_STREAM)) == 0) { }
    ASSERT_EQ(100, n);
    EXPECT_EQ(big.substr(0, 100), std::string(buf, 100));
    // 150 - 100 leaves 50 payload bytes, and the two header bytes are counted as well.
    EXPECT_EQ(52, tio->unprocessed_rlen); /* the rest stands as a frame of 50 */
    // The rest is already in memory, so a single call returns it without a loop.
    ASSERT_EQ(50, ravuz_tcpio_recv(tio, buf, sizeof buf, RAVUZ_TCPIO_STREAM));
    EXPECT_EQ(big.substr(100), std::string(buf, 50));
    while ((n = ravuz_tcpio_recv(tio, buf, sizeof buf, RAVUZ_TCPIO_STREAM)) == 0) { }
    ASSERT_EQ(10, n);
    EXPECT_EQ(next, std::string(buf, 10));

    /* Any other mode drops the rest of the frame. */
    while ((n = ravuz_tcpio_recv(tio, buf, sizeof buf, 0)) == 0) { }
    ASSERT_EQ(100, n);
    // The buffer was released together with the dropped bytes, so the next call starts on a new
    // header.
    EXPECT_EQ(nullptr, tio->payload);
    while ((n = ravuz_tcpio_recv(tio, buf, sizeof buf, 0)) == 0) { }
    ASSERT_EQ(10, n);
    EXPECT_EQ(next, std::string(buf, 10));
}

TEST_F(TcpioTest, PeerClosingMidFrameFailsTheNextStep)
{
    std::string payload = pattern(50, 10);
    // 20 bytes are the header and 18 of the 50 payload bytes.
    put(frame(payload).substr(0, 20));
    uint8_t* buf = nullptr;
    int n = 0;
    // Takes in all 20 bytes before the peer closes, so that the next step can meet nothing but the
    // end of the stream.
    while (n == 0 && tio->unprocessed_rlen < 20)
        n = ravuz_tcpio_nocpy_recv(tio, &buf);
    ASSERT_EQ(0, n);
    sock_close(raw);
    raw = -1;
    errno = 0;
    // recv reports the end of a stream with 0 and leaves errno alone, so EIO has to be set by the
    // stream code.
    EXPECT_EQ(-1, ravuz_tcpio_nocpy_recv(tio, &buf));
    EXPECT_EQ(EIO, errno);
    char copy[64];
    EXPECT_LT(ravuz_tcpio_recv_dgram(tio, copy, sizeof copy, 5), 0);
}

TEST_F(TcpioTest, SendingToAGonePeerFailsWithoutKillingTheProcess)
{
    sock_close(raw);
    raw = -1;
    std::string payload = pattern(60000, 11);
    int ret = 0;
    // The first sends may succeed into the kernel's buffer before the reset arrives. An unhandled
    // SIGPIPE would end the whole test program here.
    for (int i = 0; i < 1000 && ret == 0; i++)
        ret = ravuz_tcpio_send(tio, payload.data(), (uint16_t)payload.size(), 2);
    EXPECT_EQ(-1, ret);
}

TEST_F(TcpioTest, ConcurrentSendersNeverInterleaveFrames)
{
    constexpr int kThreads = 4;
    // Up to 199 the sequence number fits in the single byte that carries it.
    constexpr int kFrames = 200;
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; t++) {
        senders.emplace_back([this, t] {
            for (int i = 0; i < kFrames; i++) {
                /* byte 0: sender, byte 1: sequence, then a body that checks itself */
                std::string body = pattern(1 + (size_t)(i * 97 + t * 13) % 3000, t * 7 + i);
                std::string msg = std::string(1, (char)t) + std::string(1, (char)i) + body;
                ASSERT_EQ(0, ravuz_tcpio_send(tio, msg.data(), (uint16_t)msg.size(), 10));
            }
        });
    }
    /* The receiving end frames the raw side with its own stream. */
    ravuz_tcpio_t* rx = ravuz_tcpio_init(raw, 65535);
    int next[kThreads] = {};
    for (int got = 0; got < kThreads * kFrames; got++) {
        uint8_t* buf = nullptr;
        int n = ravuz_tcpio_nocpy_recv_dgram(rx, &buf, 10);
        // Two marker bytes and a body of at least one byte make 3 the shortest frame.
        ASSERT_GT(n, 2);
        int t = buf[0];
        int i = buf[1];
        ASSERT_LT(t, kThreads);
        // Frames of different senders may come in any order, but those of one sender have to keep
        // theirs.
        EXPECT_EQ((uint8_t)next[t], i);
        std::string body(reinterpret_cast<char*>(buf) + 2, (size_t)n - 2);
        // The body is worked out again from sender and sequence alone. Sender 1, frame 2 has 1 +
        // (2 * 97 + 13) % 3000 = 208 bytes with seed 9, so a single foreign byte would show.
        EXPECT_EQ(pattern(1 + (size_t)(next[t] * 97 + t * 13) % 3000, t * 7 + next[t]), body);
        next[t]++;
        ravuz_tcpio_nocpy_free(buf);
    }
    for (auto& s : senders)
        s.join();
    ravuz_tcpio_free(rx);
}

TEST_F(TcpioTest, FramesThatFitOnlyInPartArriveWholeAndInOrder)
{
    /* Small buffers and a receiver that starts late: sends find the socket
   * full or with room for part of a frame only, single and gathered alike. */
    sock_set_sndbuf(fd, 32768);
    sock_set_rcvbuf(raw, 32768);
    constexpr int kFrames = 300;
    // Both ends derive a frame from its index, so nothing is shared between the threads. Frame 1
    // has 7920 bytes and frame 3 has 3758.
    auto body_of = [](int i) { return pattern(1 + (size_t)(i * 7919) % 20000, i); };
    std::thread sender([&] {
        for (int i = 0; i < kFrames; i++) {
            std::string b = body_of(i);
            if (i % 2 == 0) {
                ASSERT_EQ(0, ravuz_tcpio_send(tio, b.data(), (uint16_t)b.size(), 10));
            } else {
                /* three pieces, so that a partial send can end inside any of them */
                size_t a = b.size() / 3, c = b.size() / 2;
                const void* bufs[3] = {b.data(), b.data() + a, b.data() + c};
                const uint16_t lens[3] = {(uint16_t)a, (uint16_t)(c - a), (uint16_t)(b.size() - c)};
                ASSERT_EQ(0, ravuz_tcpio_send_msg(tio, bufs, lens, 3, 10));
            }
        }
    });
    // Gives the sender time to fill the small buffers before anyone reads.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ravuz_tcpio_t* rx = ravuz_tcpio_init(raw, 65535);
    // Failures are recorded and not asserted on the spot: returning while the sender is still
    // joinable would terminate the program.
    int bad = -1;
    for (int i = 0; i < kFrames && bad < 0; i++) {
        uint8_t* buf = nullptr;
        int n = ravuz_tcpio_nocpy_recv_dgram(rx, &buf, 10);
        if (n <= 0 || std::string(reinterpret_cast<char*>(buf), (size_t)n) != body_of(i))
            bad = i;
        if (n > 0)
            ravuz_tcpio_nocpy_free(buf);
    }
    if (bad >= 0)
        shutdown(raw, SHUT_RDWR); /* lets a blocked sender fail */
    sender.join();
    ravuz_tcpio_free(rx);
    EXPECT_EQ(-1, bad) << "the first frame that was lost or changed";
}

}  // namespace

/* A batch of frames is one write: another sender's frame never lands inside
 * it, even when the socket takes only part of it at a time. */
TEST_F(TcpioTest, BatchOfFramesStaysTogetherAmongOtherSenders)
{
    // Small buffers make it likely that a batch is written in several parts, which is when another
    // sender could get in between.
    sock_set_sndbuf(fd, 32768);
    sock_set_rcvbuf(raw, 32768);
    constexpr int kBatches = 60, kPerBatch = 5;
    // The first letter tells the receiver whether a frame is from a batch or stands alone.
    auto body_of = [](int b, int k) {
        return std::string(1, 'B') + pattern(1 + (size_t)(b * 131 + k * 977) % 9000, b + k);
    };
    std::thread batches([&] {
        for (int b = 0; b < kBatches; b++) {
            std::vector<std::string> bodies;
            std::vector<const void*> bufs;
            std::vector<uint16_t> lens;
            // The strings are completed before any pointer is taken: growing the vector moves
            // them, and pointers into short ones would go stale.
            for (int k = 0; k < kPerBatch; k++)
                bodies.push_back(body_of(b, k));
            for (int k = 0; k < kPerBatch; k++) {
                bufs.push_back(bodies[(size_t)k].data());
                lens.push_back((uint16_t)bodies[(size_t)k].size());
                bufs.push_back("");
                lens.push_back(0); /* skipped, not an empty frame */
            }
            ASSERT_EQ(0,
                      ravuz_tcpio_send_frames(tio, bufs.data(), lens.data(), (int)bufs.size(), 10));
        }
    });
    std::thread singles([&] {
        for (int i = 0; i < kBatches * 2; i++) {
            std::string one = "S" + pattern(1 + (size_t)i * 37, i);
            ASSERT_EQ(0, ravuz_tcpio_send(tio, one.data(), (uint16_t)one.size(), 10));
        }
    });
    ravuz_tcpio_t* rx = ravuz_tcpio_init(raw, 65535);
    int batch = 0, in_batch = 0, singles_seen = 0;
    // 60 batches of 5 frames and 120 single ones make 420 frames.
    for (int got = 0; got < kBatches * kPerBatch + kBatches * 2; got++) {
        uint8_t* buf = nullptr;
        int n = ravuz_tcpio_nocpy_recv_dgram(rx, &buf, 10);
        ASSERT_GT(n, 0);
        std::string f(reinterpret_cast<char*>(buf), (size_t)n);
        ravuz_tcpio_nocpy_free(buf);
        if (f[0] == 'S') {
            // A single frame is allowed only between batches; in_batch above 0 means that one has
            // started and is not complete.
            EXPECT_EQ(0, in_batch) << "a single frame inside batch " << batch;
            singles_seen++;
            continue;
        }
        ASSERT_LT(batch, kBatches);
        // Also checks the order, within a batch and from one batch to the next, since the expected
        // body depends on both counters.
        EXPECT_EQ(body_of(batch, in_batch), f) << "batch " << batch << " frame " << in_batch;
        if (++in_batch == kPerBatch) {
            in_batch = 0;
            batch++;
        }
    }
    batches.join();
    singles.join();
    EXPECT_EQ(kBatches, batch);
    EXPECT_EQ(kBatches * 2, singles_seen);
    ravuz_tcpio_free(rx);
}
