// Quality caps, subtitle files beside a film, switch plans, ffmpeg command
// lines and the reply built from ffprobe's description.
#include "describe.h"
#include "ffargs.h"
#include "request.h"

#include <json/reader.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

using namespace media;

namespace {

TEST(MediaQuality, CapsNeverUpscale)
{
    // The cap limits the height and the width follows: 1920x800 at 720 gives 1920 * 720 / 800 =
    // 1728. Results are even numbers, so 853.3 becomes 854, and 721x405 becomes 720x404 although
    // it is below the cap.
    const struct {
        int w, h;
        const char* quality;
        int out_w, out_h;
    } cases[] = {
        {1920, 1080, "FHD", 1920, 1080},
        {1920, 1080, "HD", 1280, 720},
        {1920, 1080, "SD", 854, 480},
        {3840, 2160, "FHD", 1920, 1080},
        {1280, 720, "FHD", 1280, 720},
        {640, 360, "HD", 640, 360},
        {1920, 800, "HD", 1728, 720},
        {1440, 1080, "SD", 640, 480},
        {721, 405, "SD", 720, 404},
        {1920, 1080, "4K", 0, 0},
        {0, 0, "HD", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " " + c.quality);
        const QualityCap* cap = quality_cap(c.quality);
        // Only the unknown quality "4K" leaves here. The 0x0 row has a cap and goes on to check
        // that an unknown size stays 0x0, and a known quality without a cap fails at the
        // assertion.
        if (c.out_h == 0 && !cap)
            continue;
        ASSERT_NE(cap, nullptr);
        const Size s = capped_size(c.w, c.h, cap->height);
        EXPECT_EQ(s.width, c.out_w);
        EXPECT_EQ(s.height, c.out_h);
    }
    EXPECT_EQ(quality_cap("4K"), nullptr);
    EXPECT_EQ(quality_cap(""), nullptr);
    // The pointers can be followed without a check because the loop has already asserted a cap for
    // each of these three names.
    EXPECT_EQ(quality_cap("FHD")->height, 1080);
    EXPECT_EQ(quality_cap("HD")->height, 720);
    EXPECT_EQ(quality_cap("SD")->height, 480);
    // A small source is not blown up to the cap's rate.
    EXPECT_EQ(capped_kbps(0, 2500), 2500);
    // The first argument is the source's rate and the second the cap, both in kbit/s: 8000 comes
    // down to 2500, 1200 stays, and 100 is lifted to a floor of 500. A source rate of 0 means
    // unknown and takes the cap.
    EXPECT_EQ(capped_kbps(8000, 2500), 2500);
    EXPECT_EQ(capped_kbps(1200, 2500), 1200);
    EXPECT_EQ(capped_kbps(100, 2500), 500);
}

TEST(MediaSidecars, FilesBesideTheFilm)
{
    // The film's name without its extension must be followed directly by a dot, which rules out
    // "film 2.srt" and "filmx.srt". The extension is compared without regard to case, and .nfo is
    // no subtitle.
    const std::vector<std::string> names = {"film.mkv",     "film.srt",           "film.zho.srt",
                                            "film.eng.ASS", "film 2.srt",         "filmx.srt",
                                            "film.nfo",     "other.srt",          ".",
                                            "..",           "film.forced.eng.vtt"};
    const std::vector<Sidecar> got = sidecars_of("film.mkv", names);
    std::vector<std::string> seen;
    for (const Sidecar& s : got)
        seen.push_back(s.name + "|" + s.language);
    // The list comes back sorted by name, though the input is not. The order matters to callers,
    // because a file is later chosen by its position. The language is whatever stands between film
    // name and extension, so "forced.eng" stays in one piece.
    const std::vector<std::string> want = {"film.eng.ASS|eng", "film.forced.eng.vtt|forced.eng",
                                           "film.srt|", "film.zho.srt|zho"};
    EXPECT_EQ(seen, want);
    // A film without an extension is matched by its whole name.
    EXPECT_TRUE(sidecars_of("no extension", {"no extension.srt"}).size() == 1);
}

// Stream 0 is the video, 1 and 2 are audio, 3 is a text subtitle and 4 a picture subtitle.
// subtitle_bitmap runs parallel to subtitles, so both must have the same length. With five
// streams, the numbers from 5 up are left for subtitle files beside the film.
FilmFacts two_audio_film()
{
    FilmFacts f;
    f.width = 1920;
    f.height = 1080;
    f.video_kbps = 6000;
    f.duration = 3600;
    f.stream_count = 5;
    f.has_video = true;
    f.audio = {1, 2};
    f.subtitles = {3, 4};
    f.subtitle_bitmap = {false, true};
    return f;
}

TEST(MediaSwitch, PlansFromRequests)
{
    // In the expected values -1 stands for "none". Rows with an error leave before the plan is
    // compared, so their remaining fields are mere filling.
    const struct {
        const char* what;
        std::map<std::string, std::string> query;
        const char* error;
        double start;
        const char* quality;
        // subtitle is the number among all streams and ordinal the place among the subtitle
        // streams, so stream 4 has ordinal 1. sidecar is the requested index less the stream
        // count: 6 - 5 = 1.
        int audio, subtitle, ordinal, sidecar;
    } cases[] = {
        {"quality change",
         {{"start_time", "1800"},
          {"dest_format", "HD"},
          {"audio_index", "2"},
          {"subtitle_index", "-1"}},
         "",
         1800,
         "HD",
         2,
         -1,
         -1,
         -1},
        {"first audio when none is named",
         {{"start_time", "0"}, {"dest_format", "SD"}},
         "",
         0,
         "SD",
         1,
         -1,
         -1,
         -1},
        {"picture subtitle",
         {{"dest_format", "FHD"}, {"subtitle_index", "4"}, {"audio_index", "1"}},
         "",
         0,
         "FHD",
         1,
         4,
         1,
         -1},
        {"file beside the film",
         {{"dest_format", "HD"}, {"subtitle_index", "6"}},
         "",
         0,
         "HD",
         1,
         -1,
         -1,
         1},
        {"original quality remux",
         {{"start_time", "10"}, {"audio_index", "2"}, {"subtitle_index", "3"}},
         "",
         10,
         "",
         2,
         3,
         0,
         -1},
        {"unknown quality", {{"dest_format", "UHD"}}, "unknown dest_format", 0, "", 0, 0, 0, 0},
        {"audio that is a subtitle", {{"audio_index", "3"}}, "no audio track", 0, "", 0, 0, 0, 0},
        {"subtitle past the files", {{"subtitle_index", "7"}}, "no subtitle", 0, "", 0, 0, 0, 0},
        {"video stream as subtitle", {{"subtitle_index", "0"}}, "no subtitle", 0, "", 0, 0, 0, 0},
        {"negative time", {{"start_time", "-5"}}, "bad start_time", 0, "", 0, 0, 0, 0},
        {"time past the end", {{"start_time", "3600"}}, "past the end", 0, "", 0, 0, 0, 0},
        {"words for numbers", {{"audio_index", "two"}}, "bad audio_index", 0, "", 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Two files lie beside the film, so indexes 5 and 6 are valid and 7 is the first past the
        // end. A start of 3600 equals the duration and is refused too: the start must lie before
        // the end.
        const SwitchPlan s = plan_switch(c.query, two_audio_film(), 2);
        if (*c.error) {
            EXPECT_NE(s.error.find(c.error), std::string::npos) << s.error;
            continue;
        }
        ASSERT_EQ(s.error, "");
        EXPECT_EQ(s.plan.start, c.start);
        EXPECT_EQ(s.plan.quality, c.quality);
        EXPECT_EQ(s.plan.audio_stream, c.audio);
        EXPECT_EQ(s.plan.subtitle_stream, c.subtitle);
        EXPECT_EQ(s.plan.subtitle_ordinal, c.ordinal);
        EXPECT_EQ(s.sidecar, c.sidecar);
    }
    // A film without sound yields audio stream -1 instead of an error, the value with which
    // ffmpeg_args leaves audio out.
    FilmFacts silent = two_audio_film();
    silent.audio.clear();
    EXPECT_EQ(plan_switch({{"dest_format", "HD"}}, silent, 0).plan.audio_stream, -1);
}

// Joining the arguments with spaces lets a row look for a run of neighbouring arguments, such as
// "-c:v libx264", as one piece of text.
std::string joined(const std::vector<std::string>& v)
{
    std::string s;
    for (const std::string& a : v)
        s += (s.empty() ? "" : " ") + a;
    return s;
}

// Position of a word in the command line, or -1.
long at(const std::vector<std::string>& v, const std::string& word)
{
    // Whole arguments are compared, so "-i" is not found inside a longer word, as it could be in
    // the joined line.
    const auto it = std::find(v.begin(), v.end(), word);
    return it == v.end() ? -1 : long(it - v.begin());
}

TEST(MediaFfmpeg, CommandLines)
{
    // The base plan for the rows below; each lambda changes a copy, so no row sees another's
    // settings.
    StreamPlan p;
    p.input = "/lib/a.mkv";
    p.start = 1800;
    p.quality = "HD";
    p.audio_stream = 2;
    p.width = 1920;
    p.height = 1080;
    p.source_kbps = 6000;
    // The texts in has may appear anywhere and in any order; an order that matters is checked by
    // putting the neighbours into one text.
    const struct {
        const char* what;
        StreamPlan plan;
        std::vector<const char*> has;
        std::vector<const char*> lacks;
    } cases[] = {
        {"HD in software",
         p,
         {"-map 0:2 -c:a aac", "[0:v:0]scale=1280:720,format=yuv420p[v]", "-c:v libx264",
          "-b:v 2500k", "-f mpegts pipe:1"},
         {"-c copy", "subtitles=", "vaapi"}},
        {"text subtitle drawn after scaling",
         [&] {
             // The subtitles filter takes the ordinal, si=0, and not the stream number 3. Mixing
             // up the two would pick another track or none.
             StreamPlan q = p;
             q.subtitle_stream = 3;
             q.subtitle_ordinal = 0;
             return q;
         }(),
         {"scale=1280:720,subtitles=filename=/lib/a.mkv:si=0,format=yuv420p"},
         {"overlay"}},
        {"picture subtitle laid over first",
         [&] {
             // A picture subtitle is addressed by its stream number, 0:4, and laid over the
             // unscaled video, so that both shrink together in the scale step that follows.
             StreamPlan q = p;
             q.subtitle_stream = 4;
             q.subtitle_ordinal = 1;
             q.subtitle_bitmap = true;
             return q;
         }(),
         {"[0:v:0][0:4]overlay[ov];[ov]scale=1280:720"},
         {"subtitles="}},
        {"VAAPI",
         [&] {
             // The filters run in ordinary memory and h264_vaapi takes frames on the device, so
             // hwupload has to come last in the chain, after the conversion to nv12.
             StreamPlan q = p;
             q.encoder = Encoder::vaapi;
             q.vaapi_device = "/dev/dri/renderD128";
             return q;
         }(),
         {"-vaapi_device /dev/dri/renderD128 -ss", "format=nv12,hwupload[v]", "-c:v h264_vaapi"},
         {"libx264"}},
        {"original quality copies",
         [&] {
             // An empty quality means the video is copied, not encoded, so a subtitle cannot be
             // drawn into the picture. The file becomes a second input, mapped as 1:0 and marked
             // as the default track, and the container is Matroska.
             StreamPlan q = p;
             q.quality.clear();
             q.subtitle_file = "/lib/a.eng.srt";
             return q;
         }(),
         {"-i /lib/a.mkv -i /lib/a.eng.srt", "-map 0:v:0 -map 0:2 -map 1:0 -c copy -c:s srt",
          "-disposition:s:0 default", "-f matroska -live 1 pipe:1"},
         {"libx264", "-filter_complex", "aac"}},
        {"no audio",
         [&] {
             // With audio stream -1 neither a mapping nor a codec for audio may appear on the
             // line.
             StreamPlan q = p;
             q.audio_stream = -1;
             return q;
         }(),
         {"-map [v]"},
         {"-c:a", "0:a"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<std::string> args = ffmpeg_args(c.plan);
        const std::string line = joined(args);
        // Seeking by the index: the time comes before the input.
        EXPECT_GE(at(args, "-ss"), 0) << line;
        EXPECT_LT(at(args, "-ss"), at(args, "-i")) << line;
        // The time follows as its own argument with three decimals. If "-ss" is absent, at() gives
        // -1 and the index wraps to 0, so the comparison fails on the first argument.
        EXPECT_EQ(args[size_t(at(args, "-ss")) + 1], "1800.000");
        for (const char* want : c.has)
            EXPECT_NE(line.find(want), std::string::npos) << want << " in " << line;
        for (const char* not_want : c.lacks)
            EXPECT_EQ(line.find(not_want), std::string::npos) << not_want << " in " << line;
    }
    // p still asks for HD, whose output is MPEG-TS; the type has to agree with the "-f mpegts" in
    // the command line.
    EXPECT_STREQ(stream_content_type(p), "video/mp2t");
}

TEST(MediaFfmpeg, FilterValuesSurviveBothParsers)
{
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"/lib/a.srt", "/lib/a.srt"},
        {"/lib/a b.srt", "/lib/a\\\\\\ b.srt"},
        {"/lib/it's:[x],y;z.srt", "/lib/it\\\\\\'s\\\\\\:\\\\\\[x\\\\\\]\\\\\\,y\\\\\\;z.srt"},
        {"/lib/a\\b", "/lib/a\\\\\\\\b"},
        {"/lib/电影.srt", "/lib/电影.srt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(filter_value(c.in), c.out);
    }
}

// EXPECT is used since ASSERT cannot leave a function that returns a value; after a parse error
// the caller goes on with whatever was read.
Json::Value parse(const char* text)
{
    Json::Value v;
    Json::CharReaderBuilder b;
    std::string errs;
    std::istringstream in(text);
    EXPECT_TRUE(Json::parseFromStream(b, in, &v, &errs)) << errs;
    return v;
}

// Cover art is not the video; bitrates from tags; only language and title are told.
TEST(MediaDescribe, ReplyFromProbe)
{
    const Json::Value probe = parse(R"({
      "streams": [
        {"index": 0, "codec_type": "video", "codec_name": "mjpeg", "width": 600, "height": 600,
         "disposition": {"attached_pic": 1}},
        {"index": 1, "codec_type": "video", "codec_name": "hevc", "width": 1920, "height": 800,
         "avg_frame_rate": "24000/1001", "tags": {"BPS": "7340032"}},
        {"index": 2, "codec_type": "audio", "tags": {"language": "eng", "title": "Main", "handler_name": "x"}},
        {"index": 3, "codec_type": "audio"},
        {"index": 4, "codec_type": "subtitle", "codec_name": "subrip", "tags": {"language": "zho"}}
      ],
      "format": {"format_name": "matroska,webm", "size": "1572864000", "duration": "5400.5",
                 "bit_rate": "9000000"}})");
    Describe d;
    d.url = "/file/a.mkv";
    // The two lists run in parallel: the path at a position belongs to the file at the same
    // position.
    d.sidecars = {{"a.eng.srt", "eng"}};
    d.sidecar_server_paths = {"/mnt/a.eng.srt"};
    const Json::Value data = describe(probe, d);
    EXPECT_EQ(data["url"].asString(), "/file/a.mkv");
    // The size is told in units of 1024 bytes: 1572864000 / 1024 = 1536000.
    EXPECT_EQ(data["video_size"].asInt64(), 1536000);
    EXPECT_EQ(data["video_codec"].asString(), "hevc");
    EXPECT_EQ(data["format_name"].asString(), "matroska,webm");
    // 24000 / 1001 is 23.97602..., and the reply holds it rounded to three decimals.
    EXPECT_DOUBLE_EQ(data["video_framerate"].asDouble(), 23.976);
    // The stream's own tag is preferred to the container's 9000000: 7340032 / 1000 gives 7340 with
    // the rest cut off.
    EXPECT_EQ(data["video_bitrate"].asInt(), 7340);
    EXPECT_EQ(data["video_bitrate_origin"].asInt(), 7340);
    EXPECT_EQ(data["resolution"][0].asInt(), 1920);
    EXPECT_EQ(data["resolution"][1].asInt(), 800);
    ASSERT_EQ(data["audio_list"].size(), 2u);
    EXPECT_EQ(data["audio_list"][0]["index"].asInt(), 2);
    EXPECT_EQ(data["audio_list"][0]["tags"]["title"].asString(), "Main");
    EXPECT_FALSE(data["audio_list"][0]["tags"].isMember("handler_name"));
    // A stream without tags gets no tags member at all, so readers must check for it first.
    EXPECT_FALSE(data["audio_list"][1].isMember("tags"));
    ASSERT_EQ(data["subtitle_list"].size(), 2u);
    EXPECT_EQ(data["subtitle_list"][0]["index"].asInt(), 4);
    EXPECT_EQ(data["subtitle_list"][0]["url"].asString(), "");
    EXPECT_EQ(data["subtitle_list"][0]["path"].asString(), "");
    // The subtitle file is numbered after the film's five streams, so its index is 5 + 0.
    // plan_switch reads the same numbering back, and the two must not drift apart.
    EXPECT_EQ(data["subtitle_list"][1]["index"].asInt(), 5);
    EXPECT_EQ(data["subtitle_list"][1]["tags"]["language"].asString(), "eng");
    // A subtitle file has no title of its own, so its file name stands in.
    EXPECT_EQ(data["subtitle_list"][1]["tags"]["title"].asString(), "a.eng.srt");
    EXPECT_EQ(data["subtitle_list"][1]["path"].asString(), "/mnt/a.eng.srt");
    EXPECT_EQ(data["subtitle_list"][1]["url"].asString(), "");

    // With a quality set, the reply describes the stream that will be sent instead of the file:
    // codec, container, size and rate change while video_bitrate_origin stays. The width is 1920 *
    // 480 / 800 = 1152.
    d.quality = "SD";
    const Json::Value sd = describe(probe, d);
    EXPECT_EQ(sd["video_codec"].asString(), "h264");
    EXPECT_EQ(sd["format_name"].asString(), "mpegts");
    EXPECT_EQ(sd["video_bitrate"].asInt(), 1000);
    EXPECT_EQ(sd["video_bitrate_origin"].asInt(), 7340);
    EXPECT_EQ(sd["resolution"][0].asInt(), 1152);
    EXPECT_EQ(sd["resolution"][1].asInt(), 480);

    // Without a stream bitrate the container's is taken; nothing at all reads as 0.
    const Json::Value bare = describe(parse(R"({"streams": [{"index": 0, "codec_type": "audio"}],
                                               "format": {"bit_rate": "128000"}})"),
                                      Describe {});
    // The container gives 128000 / 1000 = 128. With no video stream the resolution still has its
    // two elements, both 0.
    EXPECT_EQ(bare["video_bitrate"].asInt(), 128);
    EXPECT_EQ(bare["resolution"][0].asInt(), 0);
    EXPECT_EQ(bare["video_size"].asInt(), 0);
}

}  // namespace
