/*
 * Checks the string, list, log and assertion helpers against fixed results, where several inputs
 * matter by walking a table of cases. Helpers that return allocated text go through take(), which
 * copies and frees it, and the list test reads its list back through values(). The tests share no
 * state, so they can run in any order. Failures that end the process are caught as death tests,
 * which run the failing statement in a child process and match what it prints.
 */
#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "common/common_assert.h"
#include "common/common_list.h"
#include "common/common_log.h"
#include "common/common_str.h"
#include "common/mrthread/mrthread_event.h"
#include "common/mrthread/mrthread_mq.h"

namespace {

// Takes ownership of s, which must come from malloc or be null. A null turns into "(null)", since
// building a std::string from it is undefined, and the comparison then fails with readable text.
std::string take(char* s)
{
    std::string out = s ? s : "(null)";
    free(s);
    return out;
}

TEST(Strings, CaseAndFormat)
{
    EXPECT_EQ("ABC-123XYZ", take(upper_string("abC-123xyz")));
    EXPECT_EQ("abc-123xyz", take(lower_string("abC-123XYZ")));
    EXPECT_EQ("", take(upper_string("")));
    char* f = fmt_string("%s:%d", "host", 3478);
    EXPECT_STREQ("host:3478", f);
    free(f);
    // The result is 5001 characters long, so one cut to a smaller fixed buffer would show.
    std::string longer(5000, 'q');
    EXPECT_EQ(longer + "!", take(fmt_string("%s!", longer.c_str())));
}

struct SplitCase {
    const char* text;
    char sep;
    int max;
    std::vector<std::string> fields;
};

// An empty field counts at the start or in the middle but not at the end: ",a" gives two fields,
// "a," only one and "" none. With max 2, "a,b,c,d" yields "a" and "b", and the second field still
// ends at its separator instead of running on as "b,c,d".
TEST(Strings, SplitAtEverySeparatorKeepsEmptyFields)
{
    const SplitCase cases[] = {
        {"a,,b", ',', 8, {"a", "", "b"}}, {"a,", ',', 8, {"a"}},
        {",a", ',', 8, {"", "a"}},        {"", ',', 8, {}},
        {"a,b,c,d", ',', 2, {"a", "b"}},  {"name=x", '=', 8, {"name", "x"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The splitter takes a writable char*, so it gets a copy and not the literal.
        std::string buf = c.text;
        char* keys[8];
        int n = str2key_bysplitechr(&buf[0], c.sep, keys, c.max);
        // Stops the test on a wrong count, because the loop below would otherwise read keys that
        // were not filled.
        ASSERT_EQ((int)c.fields.size(), n);
        for (int i = 0; i < n; i++)
            EXPECT_EQ(c.fields[i], keys[i]);
    }
}

// The second argument is a set of delimiter characters. A run of them separates once, and runs at
// either end add no token, so text of spaces alone gives 0.
TEST(Strings, TokenizeSkipsRunsOfDelimiters)
{
    const struct {
        const char* text;
        int max;
        std::vector<std::string> tokens;
    } cases[] = {
        {"  a  b\tc ", 8, {"a", "b", "c"}},
        {"a b c d", 2, {"a", "b"}},
        {"   ", 8, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string buf = c.text;
        char* keys[8];
        int n = str2key(&buf[0], " \t", keys, c.max);
        ASSERT_EQ((int)c.tokens.size(), n);
        for (int i = 0; i < n; i++)
            EXPECT_EQ(c.tokens[i], keys[i]);
    }
}

// All trailing CR and LF characters go, and the new length is returned: "value\r\n\r\n" becomes 5.
// A CR inside the text stays. The prefix helper strips spaces only and stops at the tab.
TEST(Strings, LineTrimming)
{
    char line[] = "value\r\n\r\n";
    EXPECT_EQ(5, strline_noenter(line));
    EXPECT_STREQ("value", line);
    char empty[] = "\n";
    EXPECT_EQ(0, strline_noenter(empty));
    char inner[] = "a\rb";
    EXPECT_EQ(3, strline_noenter(inner));
    char spaced[] = "   \tx";
    EXPECT_STREQ("\tx", strline_nospaceprefix(spaced));
}

// A value runs to the CR, the LF or the end of the text. The key is a format, so "port%d=" with 7
// looks for "port7=".
TEST(Strings, ValueAfterFormattedKey)
{
    const char* buf = "user=alice\r\nport7=3478\nempty=\nlast=end";
    EXPECT_EQ("alice", take(getval_fromkvbuf(buf, "user=")));
    EXPECT_EQ("3478", take(getval_fromkvbuf(buf, "port%d=", 7)));
    EXPECT_EQ("end", take(getval_fromkvbuf(buf, "last=")));
    // An empty value and a missing key both give null. They are compared directly, as take() would
    // hide the null behind its "(null)" text.
    EXPECT_EQ(nullptr, getval_fromkvbuf(buf, "empty="));
    EXPECT_EQ(nullptr, getval_fromkvbuf(buf, "missing="));
}

// An odd digit count makes the first digit a byte of its own: "abc" is 0x0a, 0xbc and returns 2,
// not 0xab, 0x0c. Any character that is not a hex digit, even a space, gives -1.
TEST(Strings, HexConversions)
{
    const struct {
        const char* hex;
        int ret;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"abc", 2, {0x0a, 0xbc}},
        {"00ff10", 3, {0x00, 0xff, 0x10}},
        {"DEADbeef", 4, {0xde, 0xad, 0xbe, 0xef}},
        {"", 0, {}},
        {"1", 1, {0x01}},
        {"12 4", -1, {}},
        {"1-", -1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        uint8_t out[8];
        int n = hexstr2data(c.hex, out, (int)strlen(c.hex));
        ASSERT_EQ(c.ret, n);
        // With -1 the range out to out + n would run backwards, so bytes are compared only when
        // there are some.
        if (n > 0) {
            EXPECT_EQ(c.bytes, std::vector<uint8_t>(out, out + n));
        }
    }
    const uint8_t data[] = {0x00, 0x7f, 0xa5, 0xff};
    char text[9];
    // Filled beforehand so that the terminator can only come from data2hexstr. The returned 8
    // counts the digits without it, hence the 9 bytes.
    memset(text, 'x', sizeof text);
    EXPECT_EQ(8, data2hexstr(data, text, 4));
    EXPECT_STREQ("007fa5ff", text);
    uint8_t back[4];
    ASSERT_EQ(4, hexstr2data(text, back, 8));
    EXPECT_EQ(0, memcmp(data, back, 4));
}

// Control bytes, quotes and the backslash itself become \xNN, while UTF-8 bytes pass unchanged.
// Size 9 leaves 5 characters before "..." and the terminator: "ab" fits, but the 4-character
// escape after it would make 6, so it is dropped whole. Size 3 cannot hold even "..." with its
// terminator, so the result is empty.
TEST(Strings, LogNamesCannotBreakOrForgeALine)
{
    const struct {
        const char* name;
        size_t size;
        const char* shown;
    } cases[] = {
        {"alice", 200, "alice"},
        {"evil\ntime:forged", 200, "evil\\x0Atime:forged"},
        {"a\rb\x1b[2J\x7f", 200, "a\\x0Db\\x1B[2J\\x7F"},
        {"back\\slash \"quoted\"", 200, "back\\x5Cslash \\x22quoted\\x22"},
        {"caf\xc3\xa9", 200, "caf\xc3\xa9"},
        {nullptr, 200, "(null)"},
        {"", 200, ""},
        /* Cut where "..." and the terminator still fit, never inside an escape. */
        {"abcdefgh", 8, "abcd..."},
        {"ab\ncdef", 9, "ab..."},
        {"abc", 3, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name != nullptr ? c.name : "(null)");
        char out[STR_LOGNAME_MAX];
        memset(out, 'x', sizeof out);
        ASSERT_LE(c.size, sizeof out);
        // Compares pointers: the function returns the buffer it was given, so it can be used
        // directly as a log argument.
        EXPECT_EQ(out, str_log_name(c.name, out, c.size));
        EXPECT_STREQ(c.shown, out);
    }
}

TEST(Strings, ErrnoTextIsStrerrorsText)
{
    for (int err :
         {0, EPERM, ENOENT, EINTR, EAGAIN, ECONNREFUSED, ETIMEDOUT, EHWPOISON, 4242, -1}) {
        SCOPED_TRACE(err);
        // Copied before str_errno runs, since strerror may reuse its buffer on a later call.
        std::string expected = strerror(err);
        EXPECT_EQ(expected, str_errno(err));
    }
}

// The link sits behind another member, so list_entry has to subtract a real offset to get back to
// the Item.
struct Item {
    int value;
    list_head link;
};

// Follows the next pointers only; the tests look at prev separately.
std::vector<int> values(list_head* head)
{
    std::vector<int> out;
    list_head* pos;
    list_for_each(pos, head) out.push_back(list_entry(pos, Item, link)->value);
    return out;
}

TEST(Lists, AddAtBothEndsAndDeleteTwiceSafely)
{
    list_head head;
    list_init(&head);
    EXPECT_TRUE(list_isempty(&head));
    Item a {1, {}}, b {2, {}}, c {3, {}};
    list_add_tail(&a.link, &head);
    list_add_tail(&b.link, &head);
    list_add(&c.link, &head);
    EXPECT_EQ((std::vector<int> {3, 1, 2}), values(&head));
    EXPECT_EQ(&b.link, head.prev);
    list_del(&a.link);
    list_del(&a.link); /* linked to itself: harmless */
    EXPECT_EQ((std::vector<int> {3, 2}), values(&head));
    // Deleting links a node to itself, so a plain walk would stay on it for ever. The safe form
    // keeps the following node in n before pos is removed.
    list_head *pos, *n;
    list_for_each_safe(pos, n, &head) list_del(pos);
    EXPECT_TRUE(list_isempty(&head));
    EXPECT_EQ(&head, head.prev);
}

TEST(Log, LineFormatWithBuildStamp)
{
    testing::internal::CaptureStdout();
    // The two TL_LOG calls must stay on the two lines right after this one, because the expected
    // text uses line and line + 1. TestBody is the method that the TEST macro generates.
    int line = __LINE__ + 1;
    TL_LOG("[debug]: value %d of %s", 5, "five");
    TL_LOG("retry");
    std::string out = testing::internal::GetCapturedStdout();
    std::string stamp = common_log_buildtime();
    std::string expected = "time:" + stamp + ", file:test_util.cpp, line:" + std::to_string(line) +
                           ", func:TestBody, info:[debug]: value 5 of five\n" + "time:" + stamp +
                           ", file:test_util.cpp, line:" + std::to_string(line + 1) +
                           ", func:TestBody, info:retry\n";
    EXPECT_EQ(expected, out);
}

TEST(Log, BuildStampNamesTheRightWeekday)
{
    std::string stamp = common_log_buildtime();
    char weekday[4], month[4];
    int day = 0, hh = -1, mm = -1, ss = -1, year = 0, consumed = 0;
    // %n stores how many characters were read and is not counted in the 7. Comparing it with the
    // size then shows that nothing follows the year.
    ASSERT_EQ(7, sscanf(stamp.c_str(), "%3s %3s %d %d:%d:%d %d%n", weekday, month, &day, &hh, &mm,
                        &ss, &year, &consumed))
        << stamp;
    EXPECT_EQ(stamp.size(), (size_t)consumed);
    EXPECT_EQ(24u, stamp.size()) << stamp; /* "Thu Jul 11 15:07:17 2024" */
    EXPECT_TRUE(hh >= 0 && hh < 24 && mm >= 0 && mm < 60 && ss >= 0 && ss <= 60);
    /* The day, the time and the year are the compiler's; the weekday is ours. */
    struct tm tm { };
    std::string date = std::string(month) + " " + std::to_string(day) + " " + std::to_string(year);
    ASSERT_NE(nullptr, strptime(date.c_str(), "%b %d %Y", &tm)) << stamp;
    // Noon, with daylight saving left for mktime to decide, keeps a one-hour shift from moving the
    // time into a neighbouring day and so changing the weekday.
    tm.tm_hour = 12;
    tm.tm_isdst = -1;
    ASSERT_NE((time_t)-1, mktime(&tm));
    char expected[8];
    strftime(expected, sizeof expected, "%a", &tm);
    EXPECT_STREQ(expected, weekday);
    common_log_init();
}

TEST(AssertDeathTest, FailuresNameExpressionFileAndLineEvenWithoutNdebugChecks)
{
    // The expected text is a regular expression, so the plus sign is escaped here and the
    // parentheses in the RETAIN check below.
    EXPECT_DEATH(TL_ASSERT(1 + 1 == 3),
                 "assertion \"1 \\+ 1 == 3\" failed: file \"test_util.cpp\", line [0-9]+");
    struct Obj {
        uint32_t refcnt;
    } dead {0};
    Obj* peer = &dead;
    EXPECT_DEATH(RETAIN(peer), "\"\\(peer\\)->refcnt != 0\"");
    // The count goes from 1 to 2 with RETAIN, then to 1 and 0. DROP_REF returns true only for the
    // drop that reaches 0.
    Obj live {1};
    Obj* c = &live;
    RETAIN(c);
    EXPECT_EQ(2u, live.refcnt);
    EXPECT_FALSE(DROP_REF(c));
    EXPECT_TRUE(DROP_REF(c));
}

// The asserts fire in the child, so the event and the queue here stay intact and still have to be
// released. Each push breaks just one half of the condition: first a null buffer with length 1,
// then a real buffer with length 0.
TEST(AssertDeathTest, CallerPreconditionsOfEventsAndQueues)
{
    mrt_event_t* ev = mrt_event_create();
    EXPECT_DEATH(mrt_event_recv(ev, 0, 0, 0), "\"set_mask != 0\"");
    EXPECT_DEATH(mrt_event_recv_msec(ev, 0, 0, 0), "\"set_mask != 0\"");
    mrt_event_delete(ev);
    mrt_mq_t* mq = mrt_mq_create();
    EXPECT_DEATH(mrt_mq_push(mq, nullptr, 1), "\"buf != NULL && len != 0\"");
    char byte = 0;
    EXPECT_DEATH(mrt_mq_push(mq, &byte, 0), "\"buf != NULL && len != 0\"");
    mrt_mq_free(mq);
}

}  // namespace
