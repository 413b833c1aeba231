// URL building, reply mapping and information panel texts of the service client.
#include "playinfo.h"
#include "streamclock.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

using namespace playinfo;

namespace {

// The two bases differ only in port, so a location joined to the wrong one shows up in the
// comparison. A reply's "url" goes on kBase and a subtitle's "path" on kFiles.
const QString kBase = "http://127.0.0.1:26622";
const QString kFiles = "http://127.0.0.1:26621";

// The result is UTF-8, which matches the literals in the tables and lets a failure print readable
// text.
std::string s(const QString& q)
{
    return q.toStdString();
}

struct UrlCase {
    const char* what;
    QString built;
    const char* expected;
};

// Whole addresses are compared, so the order of the parameters counts too: a quality change puts
// dest_format before the indexes, a track change puts it last. The braces hold the position in ms,
// the quality, the subtitle index and the audio index. Milliseconds are cut to whole seconds, so
// 999 gives 0. Qualities 1, 2 and 3 give FHD, HD and SD.
TEST(ServiceUrl, RequestsInTheServiceOrder)
{
    // In a query value the slash becomes %2F, while encodeLocation keeps it because there it
    // separates path parts. Each of the two Chinese characters becomes three escapes, one for each
    // UTF-8 byte.
    const QString odd = QString::fromUtf8("/mnt/my films/电影 A~b_c-d.e:f.mkv");
    const UrlCase cases[] = {
        {"play address with spaces, non-ASCII and slashes encoded", playAddressUrl(kBase, odd),
         "http://127.0.0.1:26622/transcode/playaddr?file_path=%2Fmnt%2Fmy%20films%2F"
         "%E7%94%B5%E5%BD%B1%20A~b_c-d.e:f.mkv"},
        {"quality change, 1999 ms is start_time 1",
         qualityChangeUrl(kBase, "/mnt/a.mkv", {1999, 1, 3, 2}),
         "http://127.0.0.1:26622/transcode/switchtrack?file_path=%2Fmnt%2Fa.mkv&start_time=1"
         "&dest_format=FHD&subtitle_index=3&audio_index=2"},
        {"quality change to SD", qualityChangeUrl(kBase, "/mnt/a.mkv", {61000, 3, -1, 1}),
         "http://127.0.0.1:26622/transcode/switchtrack?file_path=%2Fmnt%2Fa.mkv&start_time=61"
         "&dest_format=SD&subtitle_index=-1&audio_index=1"},
        {"quality 0 leaves dest_format out", qualityChangeUrl(kBase, "/mnt/a.mkv", {999, 0, 4, 1}),
         "http://127.0.0.1:26622/transcode/switchtrack?file_path=%2Fmnt%2Fa.mkv&start_time=0"
         "&subtitle_index=4&audio_index=1"},
        {"quality choice 0 is a play-address request",
         playRequestUrl(kBase, "/mnt/a.mkv", {5000, 0, 3, 2}),
         "http://127.0.0.1:26622/transcode/playaddr?file_path=%2Fmnt%2Fa.mkv"},
        {"quality choice 2 is a quality change",
         playRequestUrl(kBase, "/mnt/a.mkv", {5000, 2, 3, 2}),
         "http://127.0.0.1:26622/transcode/switchtrack?file_path=%2Fmnt%2Fa.mkv&start_time=5"
         "&dest_format=HD&subtitle_index=3&audio_index=2"},
        {"track change puts dest_format last; subtitles off is -1",
         trackChangeUrl(kBase, "/mnt/a b.mkv", {12345, 2, -1, 2}),
         "http://127.0.0.1:26622/transcode/switchtrack?file_path=%2Fmnt%2Fa%20b.mkv"
         "&start_time=12&subtitle_index=-1&audio_index=2&dest_format=HD"},
        {"subtitle locations keep slashes", encodeLocation(QString::fromUtf8("/sub dir/字.srt")),
         "/sub%20dir/%E5%AD%97.srt"},
        {"query characters in a location are encoded", encodeLocation("/a?b=c&d#e"),
         "/a%3Fb%3Dc%26d%23e"},
    };
    for (const UrlCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(s(c.built), c.expected);
    }
}

// A full reply with a list of audio and subtitle elements.
const char* kFullReply = R"({
  "error": 0,
  "data": {
    "url": "/transcode/stream/HD/a.mkv",
    "video_size": 1572864, "video_codec": "h264", "format_name": "matroska,webm",
    "video_bitrate": 2500, "video_bitrate_origin": 8123, "video_framerate": 23.976,
    "resolution": [1280, 720],
    "audio_list": [
      {"index": 1},
      {"index": 2, "tags": {"language": "eng", "title": ""}},
      {"index": 5, "tags": {"language": "fre", "title": "Commentary"}}
    ],
    "subtitle_list": [
      {"index": 3, "tags": {"language": "zho", "title": "Director"}, "url": "", "path": ""},
      {"index": 4, "tags": {"language": "chi"}, "url": "/subs/a b.srt", "path": "/mnt/ignored.srt"},
      {"index": 6, "tags": {"title": "x"}, "path": "/mnt/x.srt"}
    ]
  }
})";

// The reply mixes elements with and without tags, titles and addresses, so one parse goes through
// the naming rules and both ways of building a subtitle address.
TEST(ServiceReply, FullReplyFillsTheDescription)
{
    PlayInfo info;
    ASSERT_EQ(parseMediaInfo(kFullReply, kBase, kFiles, &info), 0);
    EXPECT_EQ(info.videoSize, 1572864);
    EXPECT_EQ(s(info.videoCodec), "h264");
    EXPECT_EQ(s(info.formatName), "matroska,webm");
    EXPECT_DOUBLE_EQ(info.videoFramerate, 23.976);
    EXPECT_EQ(info.videoBitrate, 2500);
    EXPECT_EQ(info.videoBitrateOrigin, 8123);
    EXPECT_EQ(s(info.resolution), "1280x720");
    EXPECT_EQ(s(info.playUrl), "http://127.0.0.1:26622/transcode/stream/HD/a.mkv");

    struct Expected {
        int id;
        int index;
        const char* name;
        const char* url;
    };
    // The number in a made-up name is the element's place in its list, counted from 1, not its
    // index. An empty title counts as none. A language without a translation, such as "fre", is
    // added as it stands and without brackets.
    const Expected audio[] = {
        {1, 1, "轨道1", ""},
        {2, 2, "轨道2-[英语]", ""},
        {5, 5, "Commentary-fre", ""},
    };
    // The size is asserted before the rows are read, so a short list ends the test instead of
    // being read past its end.
    ASSERT_EQ(info.audioTracks.size(), 3);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(info.audioTracks[i].id, audio[i].id);
        EXPECT_EQ(info.audioTracks[i].index, audio[i].index);
        EXPECT_EQ(s(info.audioTracks[i].name), audio[i].name);
        EXPECT_EQ(s(info.audioTracks[i].url), audio[i].url);
    }
    // A row for "disabled" with index -1 is put in front, so three elements give four rows, and it
    // does not shift the numbering: index 4 is still track 2. Where an element has both addresses,
    // "url" wins over "path". A path loses its leading "/mnt" before it goes on the file base.
    const Expected subtitles[] = {
        {-1, -1, "禁用", ""},
        {3, 3, "Director-[中文]", ""},
        {4, 4, "轨道2-[中文]", "http://127.0.0.1:26622/subs/a%20b.srt"},
        {6, 6, "x", "http://127.0.0.1:26621/x.srt"},
    };
    ASSERT_EQ(info.subtitleTracks.size(), 4);
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(info.subtitleTracks[i].id, subtitles[i].id);
        EXPECT_EQ(info.subtitleTracks[i].index, subtitles[i].index);
        EXPECT_EQ(s(info.subtitleTracks[i].name), subtitles[i].name);
        EXPECT_EQ(s(info.subtitleTracks[i].url), subtitles[i].url);
    }
}

// Where a switch's stream begins in the film, and the film's length.
TEST(ServiceReply, StreamStartAndFilmLength)
{
    struct Case {
        const char* data;  // members of "data" besides url
        int requestedMs;
        int startMs;   // streamStartMs
        int lengthMs;  // durationMs
    };
    // Seconds with fractions become milliseconds: 12.25 gives 12250. A start that is absent, a
    // string, negative or too large falls back to the request's whole seconds, so 12999 gives
    // 12000. A start of 0 is a real answer and does not fall back. A length that cannot be used
    // reads as 0, meaning unknown.
    const Case cases[] = {
        {R"("start_time": 1800, "duration": 3600.5)", 1800999, 1800000, 3600500},
        {R"("start_time": 12.25, "duration": 20)", 12999, 12250, 20000},
        // A reply that does not say: the whole seconds the request was sent in.
        {R"("duration": 20)", 12999, 12000, 20000},
        {R"("start_time": "12", "duration": "20")", 7500, 7000, 0},
        {R"("start_time": -3)", 2500, 2000, 0},
        {R"("start_time": 0, "duration": 0)", 9000, 0, 0},
        {R"("start_time": 1e300, "duration": 1e300)", 4000, 4000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data);
        PlayInfo info;
        // The row's text follows a comma and must therefore hold at least one member.
        const std::string body = std::string(R"({"error": 0, "data": {"url": "/s.ts", )") + c.data +
                                 "}}";
        ASSERT_EQ(parseMediaInfo(body, kBase, kFiles, &info), 0);
        EXPECT_EQ(streamStartMs(info, c.requestedMs), c.startMs);
        EXPECT_EQ(info.durationMs, c.lengthMs);
    }
}

// libVLC's time in a stream that begins part-way into the film, as the
// film's time, length and position, and a seek in the film as the stream's.
TEST(StreamClockTest, FilmTimesOfAStream)
{
    struct Case {
        StreamClock clock;
        int streamMs;
        int streamLengthMs;
        float streamPosition;
        int filmMs;
        int filmLengthMs;
        float filmPosition;
    };
    // With a known film length the position is time over length, 1836000 / 3600000 = 0.51, and the
    // stream's own 0.7 is ignored. Without it the length is start plus stream length, 10000 +
    // 10000, which puts 15000 at 0.75. If both are unknown, the stream's position is passed on.
    const Case cases[] = {
        // An original file: libVLC's own numbers.
        {{0, 0}, 5000, 20000, 0.25f, 5000, 20000, 0.25f},
        // Half-way into a one-hour film, the stream's length unknown.
        {{1800000, 3600000}, 0, 0, 0.0f, 1800000, 3600000, 0.5f},
        {{1800000, 3600000}, 36000, 0, 0.7f, 1836000, 3600000, 0.51f},
        // libVLC before its first time report.
        {{1800000, 3600000}, -1, 0, 0.0f, 1800000, 3600000, 0.5f},
        // The film's length unknown: the stream's end is the film's.
        {{10000, 0}, 5000, 10000, 0.5f, 15000, 20000, 0.75f},
        {{10000, 0}, 5000, 0, 0.3f, 15000, 0, 0.3f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.clock.startMs + c.streamMs);
        EXPECT_EQ(c.clock.filmTime(c.streamMs), c.filmMs);
        EXPECT_EQ(c.clock.filmLength(c.streamLengthMs), c.filmLengthMs);
        // Values such as 0.51 have no exact float form, so the positions are compared with a
        // tolerance.
        EXPECT_NEAR(c.clock.filmPosition(c.streamMs, c.streamLengthMs, c.streamPosition),
                    c.filmPosition, 1e-4);
        // Converting back must return the stream time it began with, except that the -1 before the
        // first report comes back as 0.
        EXPECT_EQ(c.clock.streamTime(c.filmMs), c.streamMs > 0 ? c.streamMs : 0);
    }
    // A seek before the stream's start goes to its start.
    EXPECT_EQ((StreamClock {60000, 0}).streamTime(1000), 0);
}

// Rows count from 0 while indexes come from the service and may have gaps: audio row 2 has index
// 5. A row outside the list gives -1, the same value as subtitles off.
TEST(ServiceReply, IndexOfARow)
{
    PlayInfo info;
    ASSERT_EQ(parseMediaInfo(kFullReply, kBase, kFiles, &info), 0);
    EXPECT_EQ(trackIndexAt(info.audioTracks, 2), 5);
    EXPECT_EQ(trackIndexAt(info.subtitleTracks, 0), -1);
    EXPECT_EQ(trackIndexAt(info.subtitleTracks, 1), 3);
    EXPECT_EQ(trackIndexAt(info.audioTracks, 3), -1);
    EXPECT_EQ(trackIndexAt(QVector<TrackEntry>(), 0), -1);

    // What a request asks for: a file attached here is nothing the service has.
    info.subtitleTracks.append(TrackEntry {9, 7, "[外挂]x.srt", "file:///tmp/x.srt", true});
    // Row 4 is the attached file, marked by the true at its end. It is asked for as -1 and not by
    // its own number, which the service would not know. Rows past the end and row -1 give -1 too.
    const struct {
        int row;
        int index;
    } asked[] = {{0, -1}, {1, 3}, {3, 6}, {4, -1}, {5, -1}, {-1, -1}};
    for (const auto& c : asked) {
        SCOPED_TRACE(c.row);
        EXPECT_EQ(requestSubtitleIndex(info.subtitleTracks, c.row), c.index);
    }
}

// The track number is used only when the title is empty. Language codes match by exact case: "eng"
// is translated, while "ENG" is added unchanged after a dash. Without a language there is no dash.
TEST(ServiceReply, LanguageLabels)
{
    const struct {
        const char* title;
        const char* language;
        const char* name;
    } cases[] = {
        {"", "chi", "轨道3-[中文]"}, {"", "zho", "轨道3-[中文]"}, {"", "zh", "轨道3-[中文]"},
        {"", "eng", "轨道3-[英语]"}, {"T", "ENG", "T-ENG"},       {"T", "", "T"},
        {"", "", "轨道3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.title) + "/" + c.language);
        EXPECT_EQ(s(trackName(QString::fromUtf8(c.title), c.language, 3)), c.name);
    }
}

// A reply without "error" counts as a success, and an empty audio element still makes a row. An
// empty subtitle list makes none, so row 0 cannot be taken for the "disabled" row without checking
// that the list has rows.
TEST(ServiceReply, AbsentMembersReadAsZeroAndNoSubtitlesGiveNoDisabledRow)
{
    PlayInfo info;
    ASSERT_EQ(parseMediaInfo(R"({"data": {"audio_list": [{}], "subtitle_list": []}})", kBase,
                             kFiles, &info),
              0);
    EXPECT_EQ(info.videoSize, 0);
    EXPECT_EQ(s(info.resolution), "0x0");
    EXPECT_EQ(s(info.playUrl), s(kBase));
    ASSERT_EQ(info.audioTracks.size(), 1);
    EXPECT_EQ(info.audioTracks[0].index, 0);
    EXPECT_EQ(s(info.audioTracks[0].name), "轨道1");
    EXPECT_TRUE(info.subtitleTracks.isEmpty());
}

// Every failed reply gives -1 and leaves the previous description alone.
class FailedReply : public ::testing::TestWithParam<const char*> { };

// The description is filled by a good reply first, so that any change made by the failed one
// shows. The parser may therefore hand over its result only once the whole reply has been
// accepted.
TEST_P(FailedReply, KeepsTheDescription)
{
    PlayInfo info;
    ASSERT_EQ(parseMediaInfo(kFullReply, kBase, kFiles, &info), 0);
    EXPECT_EQ(parseMediaInfo(GetParam(), kBase, kFiles, &info), -1);
    EXPECT_EQ(info.videoSize, 1572864);
    EXPECT_EQ(s(info.resolution), "1280x720");
    EXPECT_EQ(info.audioTracks.size(), 3);
    EXPECT_EQ(info.subtitleTracks.size(), 4);
}

// Each string runs as its own test. The first carries a video_size of 7, which would show if data
// were read despite the error. In the last, the path is shorter than the "/mnt" to be removed, so
// the failure comes late, inside the subtitle list. An "error" that is a string is refused,
// although an absent one is accepted.
INSTANTIATE_TEST_SUITE_P(
    ServiceReply, FailedReply,
    ::testing::Values(R"({"error": 1, "data": {"video_size": 7}})", "", R"({"error": 0, "data": {)",
                      "not json at all", R"([{"error": 0}])", R"("text")",
                      R"({"error": 0, "data": [1, 2]})", R"({"error": 0, "data": "x"})",
                      R"({"error": 0})", R"({"error": "0", "data": {}})",
                      R"({"error": 0, "data": {"subtitle_list": [{"index": 1, "path": "/mn"}]}})"));

TEST(ServiceReply, NestingDeeperThanTheParserAllowsIsRefused)
{
    // The brackets balance, so the text is well formed and depth alone can make it fail. It sits
    // under a member nobody reads, which shows that the limit covers the whole text.
    const std::string deep = std::string(5000, '[') + std::string(5000, ']');
    const std::string body = R"({"error": 0, "data": {"x": )" + deep + "}}";
    PlayInfo info;
    EXPECT_EQ(parseMediaInfo(body, kBase, kFiles, &info), -1);
    EXPECT_EQ(parseSwitchResult(body), -1);
}

// Inside data a wrong type is no failure: the member takes its empty value, and a list that is not
// an array has no rows. This is milder than for "error" or "data" themselves, where a wrong type
// refuses the reply.
TEST(ServiceReply, WrongTypesReadAsAbsent)
{
    PlayInfo info;
    ASSERT_EQ(parseMediaInfo(R"({"error": 0, "data": {"video_size": "big", "video_codec": 5,
        "resolution": {"w": 1}, "audio_list": {"index": 1},
        "subtitle_list": [7, {"index": "2", "tags": [1], "url": 3}]}})",
                             kBase, kFiles, &info),
              0);
    EXPECT_EQ(info.videoSize, 0);
    EXPECT_EQ(s(info.videoCodec), "");
    EXPECT_EQ(s(info.resolution), "0x0");
    EXPECT_TRUE(info.audioTracks.isEmpty());
    // The bare 7 still makes a row, named by its place, so two elements and the "disabled" row
    // give three. The index "2" is a string and reads as 0.
    ASSERT_EQ(info.subtitleTracks.size(), 3);
    EXPECT_EQ(s(info.subtitleTracks[1].name), "轨道1");
    EXPECT_EQ(s(info.subtitleTracks[2].name), "轨道2");
    EXPECT_EQ(info.subtitleTracks[2].index, 0);
    EXPECT_EQ(s(info.subtitleTracks[2].url), "");
}

// Removing "/mnt" from a path of just those four characters leaves nothing to add to the base. One
// character less is a failed reply.
TEST(ServiceReply, ShortestSubtitlePathIsTheFileBase)
{
    PlayInfo info;
    ASSERT_EQ(parseMediaInfo(R"({"data": {"subtitle_list": [{"index": 1, "path": "/mnt"}]}})",
                             kBase, kFiles, &info),
              0);
    ASSERT_EQ(info.subtitleTracks.size(), 2);
    EXPECT_EQ(s(info.subtitleTracks[1].url), s(kFiles));
}

// An error other than 0, of either sign, comes back as -1 and not as its own value. Unlike the
// media reply, this one needs no "data" object and ignores what stands there.
TEST(ServiceReply, SwitchResult)
{
    const struct {
        const char* body;
        int result;
    } cases[] = {
        {R"({"error": 0})", 0},
        {R"({"error": 0, "data": 5})", 0},
        {R"({})", 0},
        {R"({"error": 1})", -1},
        {R"({"error": -3})", -1},
        {R"({"error": "0"})", -1},
        {"", -1},
        {"{", -1},
        {"[0]", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(parseSwitchResult(c.body), c.result);
    }
}

// Sizes are in KiB, and GB begins only above 1024 * 1024: exactly that much is still "1024.00 MB".
// There is no smaller unit, so 512 reads as 0.50 MB.
TEST(MediaInfoPanel, Texts)
{
    const struct {
        int kib;
        const char* text;
    } sizes[] = {
        {1536 * 1024, "1.50 GB"},        {500 * 1024, "500.00 MB"}, {1024 * 1024, "1024.00 MB"},
        {1024 * 1024 + 1024, "1.00 GB"}, {512, "0.50 MB"},
    };
    for (const auto& c : sizes) {
        SCOPED_TRACE(c.kib);
        EXPECT_EQ(s(formatFileSize(c.kib)), c.text);
    }
    // Bit rates divide by 1000, unlike sizes: 8123 gives 8.12, where 1024 would give 7.93.
    EXPECT_EQ(s(formatBitrate(8123)), "8.12 Mb/s");
    EXPECT_EQ(s(formatBitrate(500)), "0.50 Mb/s");
    EXPECT_EQ(s(formatFrameRate(23.976)), "23.98");

    PlayInfo info;
    ASSERT_EQ(parseMediaInfo(kFullReply, kBase, kFiles, &info), 0);
    // The file name is the last part of the path passed in, not of the play address. The last
    // argument is a row of the subtitle list, so 1 is the first real track after the "disabled"
    // row.
    MediaInfoStrings t = mediaInfoTexts(info, "/mnt/share/dir/电影.mkv", 1);
    EXPECT_EQ(s(t.fileName), "电影.mkv");
    EXPECT_EQ(s(t.fileSize), "1.50 GB");
    EXPECT_EQ(s(t.resolution), "1280x720");
    EXPECT_EQ(s(t.frameRate), "23.98");
    EXPECT_EQ(s(t.codec), "h264");
    EXPECT_EQ(s(t.container), "matroska,webm");
    EXPECT_EQ(s(t.streamBitrate), "2.50 Mb/s");
    EXPECT_EQ(s(t.sourceBitrate), "8.12 Mb/s");
    EXPECT_EQ(s(t.subtitle), "Director-[中文]");

    // The list has four rows, so 4 is just past its end. Both it and -1 must give the text for no
    // subtitle instead of reading outside the list.
    EXPECT_EQ(s(mediaInfoTexts(info, "a.mkv", 4).subtitle), "无");
    EXPECT_EQ(s(mediaInfoTexts(info, "a.mkv", -1).subtitle), "无");
    EXPECT_EQ(s(mediaInfoTexts(info, "a.mkv", 0).fileName), "a.mkv");
}

}  // namespace
