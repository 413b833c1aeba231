/*
 * Tests the sequence table lbt_t, whose list of half-open ranges means missing bytes on the
 * receiving side and unacknowledged blocks on the sending side. Fixed cases pin down single calls,
 * and the model tests compare random ones with a plain byte map, some of them across the wrap at
 * 2^32. On the sending side the order is put, scan, acknowledge: a scan returns the next range to
 * send, and later waits, retries and loss marks are measured from that moment. lbt_scan_at and
 * lbt_scan_cc take the time as an argument, so their tests need no sleeping.
 */
#include <gtest/gtest.h>

#include <stdint.h>

#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/seq/lbt.h"

namespace {

using Range = std::pair<uint32_t, uint32_t>;

// Copies the list in its own order as (start, end) pairs, end not included, so tests can compare
// it as a value. It takes no lock, so no other thread may change the table meanwhile.
std::vector<Range> blocks(lbt_t* t)
{
    std::vector<Range> out;
    struct list_head* pos;
    list_for_each(pos, &t->list)
    {
        lb_t* b = list_entry(pos, lb_t, link);
        out.emplace_back(b->start, b->end);
    }
    return out;
}

// Script time in ms on top of a base of 1000 seconds: at_ms(40) is 1000 s and 40000000 ns. ms must
// not be negative, or tv_nsec would be too.
grtc_time_t at_ms(int64_t ms)
{
    grtc_time_t t;
    t.tv_sec = (int32_t)(1000 + ms / 1000);
    t.tv_nsec = (int32_t)((ms % 1000) * 1000000);
    return t;
}

/* A table whose sequence space starts at `base` instead of 0. */
lbt_t* table_at(int32_t max_retry, uint32_t rto, uint32_t base)
{
    lbt_t* t = lbt_init(max_retry, rto);
    // All four positions move together, so the table is still empty, only elsewhere. This must
    // happen before the first block is put in.
    t->lseq_start = t->lseq_end = t->cseq_start = t->cseq_end = base;
    return t;
}

// Each test creates t itself. TearDown frees it even when a failed ASSERT leaves the test body
// early.
struct Table : ::testing::Test {
    lbt_t* t = nullptr;
    void TearDown() override { lbt_free(t); }
};

// seq_offset is the signed 32-bit distance from a to b: from 4294967290 to 5 it is 6 steps up to
// the wrap and 5 more, so 11. Numbers compare correctly only while they are less than 2^31 apart;
// at exactly that distance the result turns to INT32_MIN.
TEST(SeqArithmetic, OffsetsAndPositionsWrap)
{
    struct Case {
        uint32_t a, b;
        int32_t off;
    } cases[] = {
        {4294967290u, 5, 11},       {5, 4294967290u, -11},       {7, 7, 0},
        {0, 0x7FFFFFFF, INT32_MAX}, {0, 0x80000000u, INT32_MIN}, {100, 99, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.a << " -> " << c.b);
        EXPECT_EQ(seq_offset(c.a, c.b), c.off);
    }
    // The second argument is the ring size minus one and acts as a mask: in a ring of 1048576
    // positions, number 1048576 lands on 0 again.
    EXPECT_EQ(seq_pos(1048576, 1048575), 0u);
    EXPECT_EQ(seq_pos(1048575, 1048575), 1048575u);
    EXPECT_EQ(seq_pos(0xFFFFFFFFu, 1048575), 1048575u);
    EXPECT_EQ(min3(5, 2, 9), 2u);
    EXPECT_EQ(min2(0xFFFFFFFFu, 3), 3u);
}

TEST_F(Table, ReceiveHoleOpensAndFills)
{
    t = lbt_init(0, 0);
    EXPECT_EQ(lbt_rxbuf_gotblk(t, 0, 100), 0);
    // The result is 1 because the block starts beyond the old end of 100 and leaves a new hole
    // from 100 to 200.
    EXPECT_EQ(lbt_rxbuf_gotblk(t, 200, 300), 1);
    EXPECT_EQ(lbt_seq_start(t), 100u);
    EXPECT_EQ(lbt_seq_end(t), 300u);
    EXPECT_EQ(blocks(t), (std::vector<Range> {{100, 200}}));
    uint32_t cs, ce;
    lbt_rxbuf_getcseq(t, &cs, &ce);
    // The selective range names the block that came out of order, while lbt_seq_start still says
    // 100.
    EXPECT_EQ(cs, 200u);
    EXPECT_EQ(ce, 300u);

    EXPECT_EQ(lbt_rxbuf_gotblk(t, 100, 200), 0);
    // Filling the only hole moves the start past it and over the bytes already held, from 100
    // straight to 300.
    EXPECT_EQ(lbt_seq_start(t), 300u);
    EXPECT_TRUE(blocks(t).empty());
    /* The old selective range is raised to the in-order point. */
    lbt_rxbuf_getcseq(t, &cs, &ce);
    EXPECT_EQ(cs, 300u);
    EXPECT_EQ(ce, 300u);
}

TEST_F(Table, ReceiveSplitsHoleAndSetsSelectiveRange)
{
    t = lbt_init(0, 0);
    lbt_rxbuf_gotblk(t, 0, 100);
    lbt_rxbuf_gotblk(t, 200, 300);
    lbt_rxbuf_gotblk(t, 400, 500);
    ASSERT_EQ(blocks(t), (std::vector<Range> {{100, 200}, {300, 400}}));

    // A block inside a hole splits it in two. The result is 0 although there is one more hole,
    // since nothing was skipped at the end of the data.
    EXPECT_EQ(lbt_rxbuf_gotblk(t, 150, 160), 0);
    EXPECT_EQ(blocks(t), (std::vector<Range> {{100, 150}, {160, 200}, {300, 400}}));
    uint32_t cs, ce;
    lbt_rxbuf_getcseq(t, &cs, &ce);
    // The selective range follows the latest out-of-order block, even one that lies below earlier
    // ones.
    EXPECT_EQ(cs, 150u);
    EXPECT_EQ(ce, 160u);
    EXPECT_EQ(lbt_seq_start(t), 100u);
    EXPECT_EQ(lbt_seq_end(t), 500u);
}

/* An acknowledgement names one range: the ones a new hole cut short are kept
 * for the next, or the sender would send their bytes again. */
TEST_F(Table, ReceiveKeepsRangesCutShortByNewHoles)
{
    t = lbt_init(0, 0);
    // takeprev fills these with starts and ends, oldest range first.
    uint32_t ps[LBT_RX_PREV_MAX], pe[LBT_RX_PREV_MAX];
    lbt_rxbuf_gotblk(t, 0, 100);
    lbt_rxbuf_gotblk(t, 200, 300);
    lbt_rxbuf_gotblk(t, 300, 350);
    EXPECT_EQ(lbt_rxbuf_takeprev(t, ps, pe, LBT_RX_PREV_MAX), 0) << "one range grew, none was left";
    // Opens the hole 350 to 400, which cuts short the range 200 to 350. The next block does the
    // same to 400 to 500, so two ranges are kept, and 600 to 700 is the current one.
    lbt_rxbuf_gotblk(t, 400, 500);
    lbt_rxbuf_gotblk(t, 600, 700);
    ASSERT_EQ(lbt_rxbuf_takeprev(t, ps, pe, LBT_RX_PREV_MAX), 2);
    EXPECT_EQ(Range({ps[0], pe[0]}), Range({200, 350}));
    EXPECT_EQ(Range({ps[1], pe[1]}), Range({400, 500}));
    EXPECT_EQ(lbt_rxbuf_takeprev(t, ps, pe, LBT_RX_PREV_MAX), 0) << "taken once";

    /* A hole filled next to the current range only widens it; the filled
     * first hole leaves a range that is now in order and says nothing. */
    lbt_rxbuf_gotblk(t, 500, 600);
    EXPECT_EQ(lbt_rxbuf_takeprev(t, ps, pe, LBT_RX_PREV_MAX), 0);
    // Opens the hole 700 to 800 and so sets aside 400 to 700, which the block before had joined
    // together. Filling 100 to 200 then brings the in-order point to 350, where the next hole
    // begins.
    lbt_rxbuf_gotblk(t, 800, 900);
    lbt_rxbuf_gotblk(t, 100, 200);
    EXPECT_EQ(lbt_seq_start(t), 350u);
    ASSERT_EQ(lbt_rxbuf_takeprev(t, ps, pe, LBT_RX_PREV_MAX), 1);
    EXPECT_EQ(Range({ps[0], pe[0]}), Range({400, 700}));

    /* Beyond the record's size the oldest go. */
    for (uint32_t k = 0; k < LBT_RX_PREV_MAX + 3; k++)
        lbt_rxbuf_gotblk(t, 1000 + 200 * k, 1100 + 200 * k);
    ASSERT_EQ(lbt_rxbuf_takeprev(t, ps, pe, LBT_RX_PREV_MAX), LBT_RX_PREV_MAX);
    // The last block, k = LBT_RX_PREV_MAX + 2, is still the current range. The newest one set
    // aside is therefore k = LBT_RX_PREV_MAX + 1, which ends at 1100 + 200 * k.
    EXPECT_EQ(pe[LBT_RX_PREV_MAX - 1], 1100u + 200u * (LBT_RX_PREV_MAX + 1));
}

TEST_F(Table, ReceiveOldRangeChangesNothing)
{
    t = lbt_init(0, 0);
    lbt_rxbuf_gotblk(t, 0, 100);
    lbt_rxbuf_gotblk(t, 200, 300);
    uint32_t cs0, ce0;
    lbt_rxbuf_getcseq(t, &cs0, &ce0);
    // Both ranges end at or before the in-order point 100. Such duplicates must leave the
    // selective range alone, or the next acknowledgement would lose the news about 200 to 300.
    EXPECT_EQ(lbt_rxbuf_gotblk(t, 50, 100), 0);
    EXPECT_EQ(lbt_rxbuf_gotblk(t, 0, 10), 0);
    EXPECT_EQ(blocks(t), (std::vector<Range> {{100, 200}}));
    uint32_t cs, ce;
    lbt_rxbuf_getcseq(t, &cs, &ce);
    EXPECT_EQ(cs, cs0);
    EXPECT_EQ(ce, ce0);
}

TEST_F(Table, BlockIsLost)
{
    t = lbt_init(0, 0);
    lbt_rxbuf_gotblk(t, 0, 100);
    lbt_rxbuf_gotblk(t, 200, 300);
    lbt_rxbuf_gotblk(t, 400, 500);
    // A range counts as lost as soon as one of its bytes has not arrived. Received bytes are 0 to
    // 100, 200 to 300 and 400 to 500, so 299 to 301 is lost because of byte 300, and 450 to 501
    // because of byte 500.
    struct Case {
        uint32_t s, e;
        int lost;
    } cases[] = {
        {0, 50, 0},    /* wholly before lseq_start */
        {50, 120, 1},  /* reaches into the first hole */
        {200, 300, 0}, /* received between holes */
        {190, 210, 1}, {299, 301, 1}, {400, 500, 0}, {450, 501, 1}, /* past lseq_end */
        {600, 700, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "[" << c.s << "," << c.e << ")");
        EXPECT_EQ(lbt_blk_is_lost(t, c.s, c.e), c.lost);
    }
}

/*
 * Random arrivals (out of order, duplicated, overlapping) against a byte map,
 * in a sequence space that wraps through 2^32.
 */
TEST(TableModel, ReceiveMatchesByteMapAcrossWrap)
{
    // The seed differs from run to run and is part of the failure message, so a failing sequence
    // can be repeated by putting that value here.
    const uint32_t seed = std::random_device {}();
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    // 4096 below 2^32, so the 20000 bytes of a round cross the wrap after about a fifth.
    const uint32_t base = 0xFFFFF000u;
    const uint32_t total = 20000;
    for (int round = 0; round < 20; round++) {
        lbt_t* t = table_at(0, 0, base);
        // The model: one flag per byte, indexed by distance from base, so it never has to deal
        // with the wrap itself.
        std::vector<bool> got(total, false);
        uint32_t hi = 0;
        for (int i = 0; i < 400; i++) {
            uint32_t s = rng() % total;
            uint32_t len = 1 + rng() % 300;
            uint32_t e = std::min(total, s + len);
            bool lost_expected = false;
            for (uint32_t k = s; k < e; k++)
                lost_expected = lost_expected || !got[k];
            // Asked before the block is recorded, since afterwards none of its bytes is missing.
            ASSERT_EQ(lbt_blk_is_lost(t, base + s, base + e), lost_expected ? 1 : 0);
            lbt_rxbuf_gotblk(t, base + s, base + e);
            for (uint32_t k = s; k < e; k++)
                got[k] = true;
            hi = std::max(hi, e);

            // The in-order point is the first byte not received, or the highest end seen when
            // there is no gap.
            uint32_t first_missing = 0;
            while (first_missing < hi && got[first_missing])
                first_missing++;
            ASSERT_EQ(lbt_seq_start(t), base + first_missing);
            ASSERT_EQ(lbt_seq_end(t), base + hi);
            std::vector<Range> holes;
            for (uint32_t k = 0; k < hi; k++) {
                if (got[k])
                    continue;
                uint32_t j = k;
                while (j < hi && !got[j])
                    j++;
                holes.emplace_back(base + k, base + j);
                // j is a received byte or the end of the data, so the loop's own increment may
                // step over it without missing a hole.
                k = j;
            }
            ASSERT_EQ(blocks(t), holes);
            uint32_t cs, ce;
            lbt_rxbuf_getcseq(t, &cs, &ce);
            // Compared by offset, because plain numbers give the wrong order once the range has
            // passed 2^32.
            ASSERT_GE(seq_offset(lbt_seq_start(t), cs), 0);
            ASSERT_LE(seq_offset(cs, ce), (int32_t)total);
            for (uint32_t k = cs - base; k < ce - base; k++)
                ASSERT_TRUE(got[k]) << "selective range covers a missing byte at " << k;
        }
        lbt_free(t);
    }
}

TEST_F(Table, TransmitSelectiveThenCumulative)
{
    t = lbt_init(0, 10000);
    // A put names only the end of the block; it starts where the one before ended, so this call
    // adds 0 to 100 and the next 100 to 200.
    lbt_txbuf_putblk(t, 100);
    lbt_txbuf_putblk(t, 200);
    lbt_txbuf_putblk(t, 300);
    // Removes the middle block. The start stays at 0, because the first block is still
    // unacknowledged.
    EXPECT_EQ(lbt_txbuf_gotackcseq(t, 100, 200), 0);
    EXPECT_EQ(blocks(t), (std::vector<Range> {{0, 100}, {200, 300}}));
    EXPECT_EQ(lbt_seq_start(t), 0u);
    EXPECT_EQ(lbt_txbuf_gotacklseq(t, 100), 0);
    // The cumulative point was 100, but 100 to 200 had already been acknowledged selectively, so
    // the start moves on to 200.
    EXPECT_EQ(lbt_seq_start(t), 200u);
    EXPECT_EQ(blocks(t), (std::vector<Range> {{200, 300}}));
    EXPECT_EQ(lbt_txbuf_gotacklseq(t, 300), 0);
    EXPECT_TRUE(lbt_isempty(t));
    EXPECT_EQ(lbt_seq_start(t), 300u);
}

TEST_F(Table, TransmitIgnoresStaleAndDropsForeignAcks)
{
    t = lbt_init(0, 10000);
    lbt_txbuf_putblk(t, 100);
    lbt_txbuf_putblk(t, 200);
    // A point inside a block trims it: 0 to 100 becomes 50 to 100.
    lbt_txbuf_gotacklseq(t, 50);
    const std::vector<Range> before {{50, 100}, {100, 200}};
    ASSERT_EQ(blocks(t), before);

    // An acknowledgement of bytes already done returns 0. One that names bytes never sent, or
    // whose end lies before its start, returns -1. In neither case may the table change, not even
    // for the valid part: 150 to 250 leaves 150 to 200 unacknowledged.
    struct Case {
        const char* what;
        bool selective;
        uint32_t a, b;
        int ret;
    } cases[] = {
        {"cumulative behind", false, 20, 0, 0},
        {"cumulative equal", false, 50, 0, 0},
        {"cumulative beyond sent", false, 201, 0, -1},
        {"cumulative far beyond", false, 0x70000000u, 0, -1},
        {"selective behind", true, 10, 40, 0},
        {"selective beyond sent", true, 150, 250, -1},
        {"selective inverted", true, 180, 120, -1},
        /* a peer reads its cumulative point a moment before its selective range */
        {"selective empty carries nothing", true, 150, 150, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int r = c.selective ? lbt_txbuf_gotackcseq(t, c.a, c.b) : lbt_txbuf_gotacklseq(t, c.a);
        EXPECT_EQ(r, c.ret);
        EXPECT_EQ(blocks(t), before);
        EXPECT_EQ(lbt_seq_start(t), 50u);
        EXPECT_EQ(lbt_seq_end(t), 200u);
    }
}

/* Random selective and cumulative acknowledgements against a byte map. */
TEST(TableModel, TransmitMatchesByteMapAcrossWrap)
{
    const uint32_t seed = std::random_device {}();
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    // 2048 below 2^32, so a round crosses the wrap after a few blocks.
    const uint32_t base = 0xFFFFF800u;
    for (int round = 0; round < 20; round++) {
        lbt_t* t = table_at(0, 10000, base);
        std::vector<bool> acked;
        uint32_t sent = 0;
        uint32_t cum = 0;
        for (int i = 0; i < 300; i++) {
            int op = rng() % 3;
            // With nothing outstanding a block must be sent first. That also keeps sent - cum
            // above 0 for the remainder in the selective branch.
            if (op == 0 || sent == cum) {
                uint32_t len = 1 + rng() % 500;
                sent += len;
                acked.resize(sent, false);
                lbt_txbuf_putblk(t, base + sent);
            } else if (op == 1) {
                // Any point from cum to sent, both included, so stale and complete
                // acknowledgements occur as well.
                uint32_t l = cum + rng() % (sent - cum + 1);
                ASSERT_EQ(lbt_txbuf_gotacklseq(t, base + l), 0);
                for (uint32_t k = 0; k < l; k++)
                    acked[k] = true;
            } else {
                // s lies in cum to sent - 1 and e in s + 1 to sent, so the range is never empty
                // and never reaches beyond what was sent.
                uint32_t s = cum + rng() % (sent - cum);
                uint32_t e = s + 1 + rng() % (sent - s);
                ASSERT_EQ(lbt_txbuf_gotackcseq(t, base + s, base + e), 0);
                for (uint32_t k = s; k < e; k++)
                    acked[k] = true;
            }
            // The table must move its start over ranges acknowledged selectively earlier, just as
            // this loop does.
            while (cum < sent && acked[cum])
                cum++;
            ASSERT_EQ(lbt_seq_start(t), base + cum);
            ASSERT_EQ(lbt_seq_end(t), base + sent);
            /* Every unacknowledged byte lies in some block and no acked one does. */
            std::vector<bool> covered(sent, false);
            // Each block has to start at or after the end of the one before and hold at least one
            // byte, so the list is sorted and free of overlap.
            uint32_t prev_end = base + cum;
            for (const auto& b : blocks(t)) {
                ASSERT_GE(seq_offset(prev_end, b.first), 0);
                ASSERT_GT(seq_offset(b.first, b.second), 0);
                for (uint32_t k = b.first - base; k != b.second - base; k++)
                    covered[k] = true;
                prev_end = b.second;
            }
            for (uint32_t k = 0; k < sent; k++)
                ASSERT_EQ(covered[k], !acked[k]) << "byte " << k;
        }
        lbt_free(t);
    }
}

// The first wait is rto and ignores jitter. With 10 retries allowed, retry 9 waits 140 ms for an
// rto of 100 and retry 10 waits 180, to which a jitter of 39 adds up to 219. With max_retry 0 the
// wait is twice rto, 2 * 10000 = 20000 ms, whatever the retry and jitter.
TEST(TableTimeout, BackoffAndJitter)
{
    struct Case {
        int32_t max_retry;
        uint32_t rto;
        int32_t retry;
        uint32_t jitter;
        uint32_t ms;
    } cases[] = {
        {10, 100, 0, 0, 100},     {10, 100, 0, 39, 100},  {10, 100, 9, 0, 140},
        {10, 100, 10, 0, 180},    {10, 100, 10, 39, 219}, {-1, 100, 10, 0, 180},
        {-1, 100, 50, 39, 219},   {20, 100, 10, 0, 180},  {0, 10000, 0, 0, 20000},
        {0, 10000, 7, 39, 20000}, {2, 100, 2, 20, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.max_retry << "/" << c.rto << "/" << c.retry << "/" << c.jitter);
        EXPECT_EQ(lbt_timeout_ms(c.max_retry, c.rto, c.retry, c.jitter), c.ms);
    }
}

TEST_F(Table, ScanSendsInOrderThenRetransmitsThenGivesUp)
{
    t = lbt_init(10, 100);
    lbt_txbuf_putblk(t, 100);
    lbt_txbuf_putblk(t, 250);
    uint32_t s = 0, e = 0;
    // A value no scan would produce here, so an unwanted write shows up below.
    int32_t wait = 12345;
    grtc_time_t now = at_ms(0);

    ASSERT_EQ(lbt_scan_at(t, &now, 0, &s, &e, &wait), LBT_SCAN_FIRST);
    EXPECT_EQ(Range(s, e), Range(0, 100));
    ASSERT_EQ(lbt_scan_at(t, &now, 0, &s, &e, &wait), LBT_SCAN_FIRST);
    EXPECT_EQ(Range(s, e), Range(100, 250));
    EXPECT_EQ(wait, 12345) << "wait is written only when nothing is due";

    now = at_ms(40);
    ASSERT_EQ(lbt_scan_at(t, &now, 0, &s, &e, &wait), LBT_SCAN_IDLE);
    // The blocks left at 0 ms and wait 100 ms, so 60 are left at 40 ms.
    EXPECT_EQ(wait, 60);

    /* Retransmit the first block until it has used up its ten retries. */
    int64_t ms = 0;
    for (int retry = 0; retry < 10; retry++) {
        // ms adds up the waits, so each scan happens at exactly the moment the block falls due.
        // Jitter is passed as 0 to keep those moments exact.
        ms += lbt_timeout_ms(10, 100, retry, 0);
        now = at_ms(ms);
        ASSERT_EQ(lbt_scan_at(t, &now, 0, &s, &e, &wait), LBT_SCAN_RETRY) << retry;
        ASSERT_EQ(Range(s, e), Range(0, 100));
        lbt_txbuf_gotackcseq(t, 100, 250); /* keep the second block out of the way */
    }
    // After ten retries the last wait is 180 ms: at 179 there is 1 ms left, and at 180 the table
    // gives up instead of sending an eleventh copy.
    now = at_ms(ms + 179);
    EXPECT_EQ(lbt_scan_at(t, &now, 0, &s, &e, &wait), LBT_SCAN_IDLE);
    EXPECT_EQ(wait, 1);
    now = at_ms(ms + 180);
    EXPECT_EQ(lbt_scan_at(t, &now, 0, &s, &e, &wait), LBT_SCAN_GIVEUP);

    /* On the relay everything counts as never sent and goes out again in order. */
    lbt_reload(t);
    // max_retry 0 with an rto of 10000 allows one send and then 20000 ms of waiting, so giving up
    // is due at ms + 180 + 20000.
    lbt_reconf(t, 0, 10000);
    ASSERT_EQ(lbt_scan_at(t, &now, 0, &s, &e, &wait), LBT_SCAN_FIRST);
    EXPECT_EQ(Range(s, e), Range(0, 100));
    now = at_ms(ms + 180 + 19999);
    EXPECT_EQ(lbt_scan_at(t, &now, 0, &s, &e, &wait), LBT_SCAN_IDLE);
    EXPECT_EQ(wait, 1);
    now = at_ms(ms + 180 + 20000);
    EXPECT_EQ(lbt_scan_at(t, &now, 0, &s, &e, &wait), LBT_SCAN_GIVEUP);
}

TEST_F(Table, ScanEmptyTableWaitsForever)
{
    t = lbt_init(10, 100);
    uint32_t s, e;
    // Starts at 0 so that the -1, meaning no time limit, must have been written by the scan.
    int32_t wait = 0;
    EXPECT_EQ(lbt_scan(t, &s, &e, &wait), LBT_SCAN_IDLE);
    EXPECT_EQ(wait, -1);
}

TEST_F(Table, ReloadResendsEveryBlockInOrder)
{
    t = lbt_init(10, 100);
    const std::vector<Range> want {{0, 10}, {10, 30}, {30, 31}};
    for (const auto& r : want)
        lbt_txbuf_putblk(t, r.second);
    uint32_t s, e;
    int32_t wait;
    grtc_time_t now = at_ms(0);
    // Time stands still in both passes. If the reload kept anything of the earlier send, the
    // second pass would find the blocks waiting instead of unsent.
    for (int pass = 0; pass < 2; pass++) {
        SCOPED_TRACE(pass);
        for (const auto& r : want) {
            ASSERT_EQ(lbt_scan_at(t, &now, 0, &s, &e, &wait), LBT_SCAN_FIRST);
            EXPECT_EQ(Range(s, e), r);
        }
        EXPECT_EQ(lbt_scan_at(t, &now, 0, &s, &e, &wait), LBT_SCAN_IDLE);
        lbt_reload(t);
    }
}

/* The local reader appends while the sender scans and acknowledgements arrive. */
TEST(TableConcurrent, PutScanAndAckFromThreads)
{
    lbt_t* t = lbt_init(10, 100);
    const uint32_t blocks_total = 20000;
    // Each block is 7 bytes long, so the test ends at sequence number 20000 * 7 = 140000.
    std::thread reader([&] {
        for (uint32_t i = 1; i <= blocks_total; i++)
            lbt_txbuf_putblk(t, i * 7);
    });
    uint32_t acked = 0;
    while (acked < blocks_total * 7) {
        uint32_t s, e;
        int32_t wait;
        int r = lbt_scan(t, &s, &e, &wait);
        if (r == LBT_SCAN_FIRST || r == LBT_SCAN_RETRY) {
            // Blocks are acknowledged through the selective call as soon as they are scanned.
            // Since they come in order, the start moves along and serves as the progress count.
            ASSERT_EQ(lbt_txbuf_gotackcseq(t, s, e), 0);
            acked = lbt_seq_start(t);
        } else {
            // Nothing to send means that the scan has caught up with the reader, which needs the
            // processor now.
            std::this_thread::yield();
        }
    }
    // The reader must be done before the final state is checked and the table is freed.
    reader.join();
    EXPECT_TRUE(lbt_isempty(t));
    EXPECT_EQ(lbt_seq_end(t), blocks_total * 7);
    lbt_free(t);
}

/*
 * Many holes, filled in random order and pieces, near the wrap of the
 * sequence space: the table agrees with a plain map of received bytes
 * after every block (holes, in-order point, and what counts as lost).
 */
TEST(LbtReceive, ManyHolesMatchAByteMap)
{
    for (uint32_t base : {0u, 0xFFFF0000u}) {
        const uint32_t seed = std::random_device {}();
        SCOPED_TRACE(testing::Message() << "base " << base << ", seed " << seed);
        std::mt19937 rng(seed);
        // 60000 / 8 gives 7500 holes of four bytes, 0 to 4, 8 to 12 and so on. The last block
        // received ends at 60000, so the holes are bounded from the start.
        const uint32_t span = 60000;
        std::vector<bool> got(span, false);
        lbt_t* t = table_at(0, 0, base);
        /* Every other short block first: about span / 8 holes. */
        for (uint32_t s = 4; s + 4 <= span; s += 8) {
            lbt_rxbuf_gotblk(t, base + s, base + s + 4);
            for (uint32_t i = s; i < s + 4; i++)
                got[i] = true;
        }
        for (int step = 0; step < 4000; step++) {
            uint32_t s = rng() % span;
            uint32_t e = s + 1 + rng() % 40;
            if (e > span)
                e = span;
            bool lost = false;
            for (uint32_t i = s; i < e; i++)
                lost = lost || !got[i];
            uint32_t end_seen = 0;
            // Counts down from the last byte; testing before decrementing lets the unsigned index
            // reach 0 and stop there.
            for (uint32_t i = span; i-- > 0;)
                if (got[i]) {
                    end_seen = i + 1;
                    break;
                }
            if (e <= end_seen) {
                ASSERT_EQ(lbt_blk_is_lost(t, base + s, base + e) != 0, lost) << s << ".." << e;
            }
            lbt_rxbuf_gotblk(t, base + s, base + e);
            for (uint32_t i = s; i < e; i++)
                got[i] = true;
            // The lost check runs on every step, the whole list of holes only on steps 0, 500 and
            // so on up to 3500.
            if (step % 500 != 0)
                continue;
            std::vector<Range> want;
            uint32_t first = 0;
            while (first < end_seen && got[first])
                first++;
            ASSERT_EQ(lbt_seq_start(t), base + first);
            for (uint32_t i = first; i < end_seen;) {
                if (got[i]) {
                    i++;
                    continue;
                }
                uint32_t j = i;
                while (j < end_seen && !got[j])
                    j++;
                want.emplace_back(base + i, base + j);
                i = j;
            }
            ASSERT_EQ(blocks(t), want);
        }
        lbt_free(t);
    }
}

/* A block that covers a hole and bytes already received fills only the hole. */
TEST(LbtReceive, PutBlockNeverOverwritesReceivedBytes)
{
    struct Case {
        const char* what;
        uint32_t s, e;
        // The ring holds A at 0 to 10 and B at 20 to 30 before the block of C arrives. For 15 to
        // 25 only the hole's part, 15 to 20, turns into C; 20 to 25 keeps its B.
        const char* ring; /* positions 0..39 afterwards, '.' never written */
    } cases[] = {
        {"across the hole's end", 15, 25, "AAAAAAAAAA.....CCCCCBBBBBBBBBB.........."},
        {"across the hole's start", 5, 15, "AAAAAAAAAACCCCC.....BBBBBBBBBB.........."},
        {"over everything and beyond", 0, 35, "AAAAAAAAAACCCCCCCCCCBBBBBBBBBBCCCCC....."},
        {"received bytes only", 22, 28, "AAAAAAAAAA..........BBBBBBBBBB.........."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string ring(40, '.');
        std::string a(10, 'A'), b(10, 'B'), blk(40, 'C');
        lbt_t* t = lbt_init(0, 0);
        lbt_rxbuf_putblk(t, 0, 10, (uint8_t*)&ring[0], 40, (const uint8_t*)a.data());
        // Leaves the hole 10 to 20. The ring has 40 positions and the numbers stay below 40, so a
        // sequence number is also its index in the string.
        lbt_rxbuf_putblk(t, 20, 30, (uint8_t*)&ring[0], 40, (const uint8_t*)b.data());
        lbt_rxbuf_putblk(t, c.s, c.e, (uint8_t*)&ring[0], 40, (const uint8_t*)blk.data());
        EXPECT_EQ(ring, c.ring);
        lbt_free(t);
    }
}

/* Paced sending: one table of 1000-byte blocks driven through a script of
 * sends, acknowledgements and scans at given times (us). */
struct CcStep {
    // One step of a script. Which fields count depends on op and, for a scan, on its result.
    // inflight leaves out the block that the scan has just returned, so the first send reports 0.
    const char* what;
    uint64_t at_us;
    char op;           /* 's' scan, 'a' ack (lseq, cs, ce) */
    uint32_t cwnd;     /* scan */
    uint32_t a, b, c;  /* ack: lseq, cs, ce */
    int result;        /* scan result */
    uint32_t start;    /* scan: range start when sending */
    int32_t wait;      /* scan: wait when idle/blocked, else ignored */
    uint32_t inflight; /* scan */
    uint32_t pto;      /* scan: tail probe wait, ms */
};

// Every script starts with four unsent blocks of 1000 bytes and runs its steps in order, each step
// relying on the send times and marks that the earlier ones left.
TEST(TableCc, WindowLossAndTimeouts)
{
    // rto is in ms but min_rtt in us. A wait is rounded up to whole ms: a block sent at 2500 us
    // times out at 202500, so at 30020 the 172.48 ms left become 173.
    const uint32_t rto = 200, min_rtt = 4000, big = 1u << 20;
    // In the window script two blocks fill 2000 of 2500 bytes, and a third would make 3000, so it
    // waits until the first is acknowledged. In the doubling script the waits are 200, 400 and 800
    // ms, which puts the time-outs at 200, 600 and 1400 ms.
    struct Script {
        const char* name;
        // A pto of 0 means no probing. In the tail script it is 50 ms, counted from the last send
        // at 10 us, so the probe leaves at 50010 and repeats the last block sent. After that only
        // the first block's time-out at 200 ms remains, hence a wait of 140 at 60 ms.
        std::vector<CcStep> steps;
    } scripts[] = {
        {"window blocks the third block",
         {{"", 0, 's', 2500, 0, 0, 0, LBT_SCAN_FIRST, 0, 0, 0, 0},
          {"", 10, 's', 2500, 0, 0, 0, LBT_SCAN_FIRST, 1000, 0, 1000, 0},
          {"", 20, 's', 2500, 0, 0, 0, LBT_SCAN_BLOCKED, 0, 200, 2000, 0},
          {"", 5000, 'a', 0, 1000, 1000, 1000, 0, 0, 0, 0, 0},
          {"", 5010, 's', 2500, 0, 0, 0, LBT_SCAN_FIRST, 2000, 0, 1000, 0}}},
        {"a later block acknowledged marks earlier ones lost",
         {{"", 0, 's', big, 0, 0, 0, LBT_SCAN_FIRST, 0, 0, 0, 0},
          {"", 2500, 's', big, 0, 0, 0, LBT_SCAN_FIRST, 1000, 0, 1000, 0},
          {"", 3000, 's', big, 0, 0, 0, LBT_SCAN_FIRST, 2000, 0, 2000, 0},
          {"", 30000, 'a', 0, 0, 2000, 3000, 0, 0, 0, 0, 0},
          {"", 30010, 's', big, 0, 0, 0, LBT_SCAN_LOST, 0, 0, 0, 0},
          /* sent within the reordering window of the acknowledged one */
          {"", 30020, 's', 2500, 0, 0, 0, LBT_SCAN_BLOCKED, 0, 173, 2000, 0}}},
        {"time-outs double; the window holds the rest back",
         {{"", 0, 's', 1000, 0, 0, 0, LBT_SCAN_FIRST, 0, 0, 0, 0},
          {"", 199000, 's', 1000, 0, 0, 0, LBT_SCAN_BLOCKED, 0, 1, 1000, 0},
          {"", 200000, 's', 1000, 0, 0, 0, LBT_SCAN_TIMEOUT, 0, 0, 0, 0},
          {"", 599000, 's', 1000, 0, 0, 0, LBT_SCAN_BLOCKED, 0, 1, 1000, 0},
          {"", 600000, 's', 1000, 0, 0, 0, LBT_SCAN_TIMEOUT, 0, 0, 0, 0},
          {"", 1399000, 's', 1000, 0, 0, 0, LBT_SCAN_BLOCKED, 0, 1, 1000, 0}}},
        {"an answer too quick for a retransmission marks nothing lost",
         {{"", 0, 's', 2000, 0, 0, 0, LBT_SCAN_FIRST, 0, 0, 0, 0},
          {"", 10, 's', 2000, 0, 0, 0, LBT_SCAN_FIRST, 1000, 0, 1000, 0},
          {"", 200000, 's', 2000, 0, 0, 0, LBT_SCAN_TIMEOUT, 0, 0, 0, 0},
          /* the original's acknowledgement, 5 us after the copy left */
          {"", 200005, 'a', 0, 1000, 1000, 1000, 0, 0, 0, 0, 0},
          {"", 200006, 's', 2000, 0, 0, 0, LBT_SCAN_FIRST, 2000, 0, 1000, 0}}},
        {"an unanswered tail is probed once",
         {{"", 0, 's', 2000, 0, 0, 0, LBT_SCAN_FIRST, 0, 0, 0, 50},
          {"", 10, 's', 2000, 0, 0, 0, LBT_SCAN_FIRST, 1000, 0, 1000, 50},
          {"", 50000, 's', 2000, 0, 0, 0, LBT_SCAN_BLOCKED, 0, 1, 2000, 50},
          {"", 50010, 's', 2000, 0, 0, 0, LBT_SCAN_PROBE, 1000, 0, 1000, 50},
          {"", 60000, 's', 2000, 0, 0, 0, LBT_SCAN_BLOCKED, 0, 140, 2000, 50},
          /* its answer shows the first block lost */
          {"", 70000, 'a', 0, 0, 1000, 2000, 0, 0, 0, 0, 0},
          {"", 70010, 's', 2000, 0, 0, 0, LBT_SCAN_LOST, 0, 0, 0, 50}}},
    };
    for (const auto& sc : scripts) {
        SCOPED_TRACE(sc.name);
        lbt_t* t = lbt_init(10, 100);
        for (uint32_t e = 1000; e <= 4000; e += 1000)
            lbt_txbuf_putblk(t, e);
        int n = 0;
        for (const auto& st : sc.steps) {
            SCOPED_TRACE(n++);
            // Script times are moved up by one second, so no send happens at time 0.
            uint64_t now = 1000000 + st.at_us;
            if (st.op == 'a') {
                EXPECT_EQ(lbt_txbuf_gotack_at(t, st.a, st.b, st.c, now), 0);
                continue;
            }
            uint32_t s = 0, e = 0, fl = 0;
            // Marks wait as not written; it is compared only when the scan had nothing to send.
            int32_t wait = -5;
            EXPECT_EQ(lbt_scan_cc(t, now, rto, st.pto, min_rtt, st.cwnd, 0, &s, &e, &wait, &fl),
                      st.result);
            EXPECT_EQ(fl, st.inflight);
            // A scan that sends gives a range, one that is idle or blocked gives a wait; the other
            // output has no meaning.
            if (st.result == LBT_SCAN_IDLE || st.result == LBT_SCAN_BLOCKED)
                EXPECT_EQ(wait, st.wait);
            else
                EXPECT_EQ(s, st.start);
        }
        lbt_free(t);
    }
}

/* On a 40 ms path, a block counts as lost once a block sent 5 ms after it is
 * acknowledged. Only when a block resent as lost is answered sooner than the
 * copy could have been does the path count as reordering, and from then on
 * a block has a quarter of the round trip before it counts as lost. */
TEST(TableCc, ReorderingAllowanceOpensOnlyOnceThePathReorders)
{
    // All blocks leave at once as far as the window goes; 1 MiB is far more than the four blocks.
    const uint32_t rto = 200, min_rtt = 40000, big = 1u << 20;
    struct Case {
        const char* name;
        // Set against the 40 ms round trip: after 1 ms the copy cannot have been answered yet, so
        // the original must have arrived late. 35 ms is close enough to a round trip not to count
        // as that.
        uint64_t answer_after_us; /* the resent first block's answer, after the copy left */
        int third_block;          /* scan result once the fourth is acknowledged */
    } cases[] = {
        {"the original answered 1 ms after the copy: reordering", 1000, LBT_SCAN_IDLE},
        {"answered most of a round trip later: a lost acknowledgement, no reordering", 35000,
         LBT_SCAN_LOST},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lbt_t* t = lbt_init(10, 100);
        for (uint32_t e = 1000; e <= 4000; e += 1000)
            lbt_txbuf_putblk(t, e);
        const uint64_t t0 = 1000000;
        uint32_t s = 0, e = 0, fl = 0;
        int32_t wait = 0;
        ASSERT_EQ(lbt_scan_cc(t, t0, rto, 0, min_rtt, big, 0, &s, &e, &wait, &fl), LBT_SCAN_FIRST);
        ASSERT_EQ(lbt_scan_cc(t, t0 + 5000, rto, 0, min_rtt, big, 0, &s, &e, &wait, &fl),
                  LBT_SCAN_FIRST);
        // The second block left 5 ms after the first, so its acknowledgement marks the first as
        // lost.
        ASSERT_EQ(lbt_txbuf_gotack_at(t, 0, 1000, 2000, t0 + 45000), 0);
        ASSERT_EQ(lbt_scan_cc(t, t0 + 45010, rto, 0, min_rtt, big, 0, &s, &e, &wait, &fl),
                  LBT_SCAN_LOST);
        EXPECT_EQ(s, 0u);
        // The cumulative point 2000 finishes the first pair, and the empty range 0 to 0 adds
        // nothing. How soon it comes after the copy is the only difference between the two cases.
        ASSERT_EQ(lbt_txbuf_gotack_at(t, 2000, 0, 0, t0 + 45010 + c.answer_after_us), 0);
        const uint64_t t1 = t0 + 100000;
        ASSERT_EQ(lbt_scan_cc(t, t1, rto, 0, min_rtt, big, 0, &s, &e, &wait, &fl), LBT_SCAN_FIRST);
        EXPECT_EQ(s, 2000u);
        ASSERT_EQ(lbt_scan_cc(t, t1 + 5000, rto, 0, min_rtt, big, 0, &s, &e, &wait, &fl),
                  LBT_SCAN_FIRST);
        EXPECT_EQ(s, 3000u);
        // Blocks three and four repeat the pattern of the first pair, again 5 ms apart. With
        // reordering seen, the allowance is a quarter of 40 ms, so 10 ms, and the third block is
        // not yet lost.
        ASSERT_EQ(lbt_txbuf_gotack_at(t, 2000, 3000, 4000, t1 + 45000), 0);
        wait = -5;
        EXPECT_EQ(lbt_scan_cc(t, t1 + 45010, rto, 0, min_rtt, big, 0, &s, &e, &wait, &fl),
                  c.third_block);
        if (c.third_block == LBT_SCAN_IDLE)
            EXPECT_EQ(wait, 155); /* its time-out: 200 ms after it left */
        else
            EXPECT_EQ(s, 2000u);
        lbt_free(t);
    }
}

/* One large local read leaves in bursts; each piece is then a block of its
 * own, acknowledged and resent alone. */
TEST(TableCc, FirstSendsTakeAtMostTheBurst)
{
    lbt_t* t = lbt_init(10, 100);
    const uint64_t t0 = 5000000;
    // A single put of 10000 bytes, which the scans cut into 4000, 4000 and 2000. The scripts above
    // pass a burst of 0, which sends blocks whole.
    lbt_txbuf_putblk(t, 10000);
    uint32_t s, e, fl;
    int32_t wait;
    const uint32_t want[][2] = {{0, 4000}, {4000, 8000}, {8000, 10000}};
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        ASSERT_EQ(lbt_scan_cc(t, t0 + i * 2000u, 200, 0, 4000, 1u << 20, 4000, &s, &e, &wait, &fl),
                  LBT_SCAN_FIRST);
        EXPECT_EQ(s, want[i][0]);
        EXPECT_EQ(e, want[i][1]);
        // Earlier pieces count as in flight: 0, then 4000, then 8000.
        EXPECT_EQ(fl, 4000u * i);
    }
    EXPECT_EQ(lbt_scan_cc(t, t0 + 6000, 200, 0, 4000, 1u << 20, 4000, &s, &e, &wait, &fl),
              LBT_SCAN_IDLE);
    /* The middle burst is lost: only it goes again. */
    ASSERT_EQ(lbt_txbuf_gotack_at(t, 4000, 8000, 10000, t0 + 50000), 0);
    ASSERT_EQ(lbt_scan_cc(t, t0 + 60000, 200, 0, 4000, 1u << 20, 4000, &s, &e, &wait, &fl),
              LBT_SCAN_LOST);
    EXPECT_EQ(s, 4000u);
    EXPECT_EQ(e, 8000u);
    ASSERT_EQ(lbt_txbuf_gotack_at(t, 10000, 0, 0, t0 + 110000), 0);
    EXPECT_TRUE(lbt_isempty(t));
    lbt_free(t);
}

TEST(TableCc, AckReportsKarnSamplesAndDeliveryRate)
{
    lbt_t* t = lbt_init(10, 100);
    const uint64_t t0 = 5000000;
    // Ten separate puts, so that each block has a send time and an acknowledgement of its own.
    for (uint32_t e = 1000; e <= 10000; e += 1000)
        lbt_txbuf_putblk(t, e);
    uint32_t s, e, fl;
    int32_t wait;
    /* Ten blocks, one per ms; the first is lost once and sent again at 20 ms. */
    for (int i = 0; i < 10; i++)
        ASSERT_EQ(lbt_scan_cc(t, t0 + i * 1000u, 200, 0, 4000, 1u << 20, 0, &s, &e, &wait, &fl),
                  LBT_SCAN_FIRST);
    /* Blocks 1..9 arrive 50 ms after they left; the first is now known lost. */
    for (int i = 1; i < 10; i++)
        ASSERT_EQ(lbt_txbuf_gotack_at(t, 0, 1000u * i, 1000u * (i + 1), t0 + i * 1000u + 50000), 0);
    lbt_ackinfo_t ai;
    // Hands over what has been gathered since the last call, here all nine acknowledgements, and
    // starts afresh. Without news it returns 0 and an rtt_us of -1, as the second call shows.
    ASSERT_EQ(lbt_txbuf_takeack(t, &ai), 1);
    EXPECT_EQ(ai.acked_bytes, 9000u);
    EXPECT_EQ(ai.rtt_us, 50000);
    EXPECT_EQ(ai.delivered, 9000u);
    /* 9000 bytes from the first send to the last acknowledgement 59 ms later. */
    EXPECT_EQ(ai.rate_delivered, 9000u);
    // The first block left at t0, and block 9 left at 9 ms and was answered 50 ms later, which
    // makes 59 ms.
    EXPECT_EQ(ai.rate_interval_us, 59000u);
    EXPECT_EQ(lbt_txbuf_takeack(t, &ai), 0);
    EXPECT_EQ(ai.rtt_us, -1);
    // The copy of the first block leaves at t0 + 60 ms.
    ASSERT_EQ(lbt_scan_cc(t, t0 + 60000, 200, 0, 4000, 1u << 20, 0, &s, &e, &wait, &fl),
              LBT_SCAN_LOST);
    EXPECT_EQ(s, 0u);
    EXPECT_EQ(e, 1000u);
    /* The answer to a retransmission gives no round-trip sample (Karn). */
    ASSERT_EQ(lbt_txbuf_gotack_at(t, 10000, 0, 0, t0 + 110000), 0);
    ASSERT_EQ(lbt_txbuf_takeack(t, &ai), 1);
    EXPECT_EQ(ai.acked_bytes, 1000u);
    EXPECT_EQ(ai.rtt_us, -1);
    // delivered is a running total, 9000 + 1000, while acked_bytes counts only what is new since
    // the last call.
    EXPECT_EQ(ai.delivered, 10000u);
    EXPECT_TRUE(lbt_isempty(t));
    lbt_free(t);
}

}  // namespace
