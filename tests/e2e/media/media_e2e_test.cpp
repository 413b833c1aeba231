// dozizezir-media as the player meets it: replies about films made by ffmpeg,
// streams made on the fly, library files, refused paths, and its children.
#include "media_process.h"

#include <json/reader.h>
#include <json/value.h>

#include <gtest/gtest.h>

using namespace media_test;

namespace {

// Drives the media service over HTTP and checks its answers against films whose tracks, sizes and
// rates are known because ffmpeg made them here. Most tests share one service and one library, set
// up once for the suite; tests that need other options, a stream limit or a kill start a service
// of their own. A typical path is a switchtrack request, the play address in its JSON reply, then
// the stream read from that address and described by ffprobe. Process tests watch the service's
// ffmpeg children, and since these come and go with a delay, they poll with a time limit.
Json::Value json_of(const std::string& text)
{
    Json::Value v;
    Json::CharReaderBuilder b;
    std::string errs;
    std::istringstream in(text);
    // Marks the test as failed but lets it go on with whatever was parsed; the text is cut at 200
    // characters to keep the log readable.
    if (!Json::parseFromStream(b, in, &v, &errs))
        ADD_FAILURE() << "not JSON: " << text.substr(0, 200);
    return v;
}

const std::string kVoices = "three voices.mkv";
// The name holds characters with a meaning elsewhere: the quote for the shell, brackets, comma and
// semicolon for ffmpeg's filter syntax, # for URLs, and some outside ASCII. It only works if each
// of these layers is quoted properly.
const std::string kOdd = "it's [odd],name; 电影 #1.mkv";

// Films of the shared library, made once per test program.
class MediaService : public ::testing::Test {
protected:
    // Failures are only recorded in made and started, and SetUp turns them into a failure of each
    // test. The service is started last because it needs the finished library.
    static void SetUpTestSuite()
    {
        char tmpl[] = "/tmp/media-e2e-XXXXXX";
        root = mkdtemp(tmpl);
        lib = root / "library";
        fs::create_directories(lib / "films");
        const std::string video = "-f lavfi -i testsrc2=size=960x540:rate=10:duration=4 ";
        const std::string srt = "1\n00:00:00,000 --> 00:00:09,000\nline\n\n";
        std::ofstream(root / "a.srt") << srt;
        std::ofstream(root / "b.srt") << srt;
        const std::string ff = "ffmpeg -nostdin -v error -y ";
        // Stops at the first film that fails. In the second film the maps take input 0 for video,
        // 1 to 3 for the voices and 4 and 5 for the subtitles, so stream numbers in the file equal
        // input numbers. The tests below use these as audio_index and subtitle_index. The long
        // film runs 120 s, which leaves time to act while its stream is still being made.
        made =
            shell_status(ff + video + "-c:v mpeg4 -q:v 8 " +
                         quoted((lib / "films/silent.mkv").string())) == 0 &&
            // Three audio tracks told apart by their sample rates; two text subtitles.
            shell_status(
                ff + video + "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=4 " +
                "-f lavfi -i sine=frequency=660:sample_rate=22050:duration=4 " +
                "-f lavfi -i sine=frequency=880:sample_rate=16000:duration=4 " + "-i " +
                quoted((root / "a.srt").string()) + " -i " + quoted((root / "b.srt").string()) +
                " -map 0 -map 1 -map 2 -map 3 -map 4 -map 5 -c:v mpeg4 -q:v 8 -c:a aac -c:s srt " +
                "-metadata:s:a:0 language=chi -metadata:s:a:1 language=eng " +
                "-metadata:s:a:1 title=Director -metadata:s:s:0 language=zho " +
                "-metadata:s:s:1 title=Signs " + quoted((lib / "films" / kVoices).string())) == 0 &&
            shell_status(ff + video +
                         "-f lavfi -i sine=sample_rate=44100:duration=4 -c:v mpeg4 -q:v 8 " +
                         "-c:a aac " + quoted((lib / "films" / kOdd).string())) == 0 &&
            shell_status(ff + "-f lavfi -i testsrc2=size=320x240:rate=10:duration=120 -c:v mpeg4 " +
                         "-q:v 10 " + quoted((lib / "films/long.mkv").string())) == 0;
        // Subtitle files beside a film are numbered after its own streams: with 0 to 5 inside the
        // film, this one becomes 6 and the one with zho in its name 7.
        std::ofstream(lib / "films/three voices.srt") << srt;
        std::ofstream(lib / "films/three voices.zho.srt") << srt;
        std::ofstream(lib / "films/it's [odd],name; 电影 #1.eng.srt") << srt;
        std::ofstream(root / "secret.txt") << "secret";
        // The link lies inside the library but leads out of it, for the test of refused paths.
        fs::create_symlink(root / "secret.txt", lib / "films/out.mkv");
        service = new MediaProcess;
        // The encoder as chosen by default: VAAPI only where a test encode works.
        started = made &&
                  service->start({"--library", lib.string(), "--port", "0", "--file-port", "0"});
    }

    static void TearDownTestSuite()
    {
        // Ends the service before its library is removed from under it.
        delete service;
        fs::remove_all(root);
    }

    void SetUp() override
    {
        // A fatal failure here keeps the test body from running. made is checked first, because
        // the service is not even started when the films are missing.
        ASSERT_TRUE(made) << "ffmpeg could not make the films";
        ASSERT_TRUE(started) << service->log();
    }

    // Asks the shared service only; tests with a service of their own build the request
    // themselves. Films are named as the player knows them, with /mnt in place of the library
    // folder, and rest has to begin with "&".
    static Json::Value ask(const std::string& request, const std::string& film,
                           const std::string& rest = "")
    {
        const Reply r = http_get(service->port(), "/transcode/" + request + "?file_path=" +
                                                      encoded("/mnt/films/" + film) + rest);
        return json_of(r.body);
    }

    // The streamed bytes of a play address, described by ffprobe.
    static Json::Value probe_stream(const std::string& url)
    {
        // Returns only once the whole stream has been received, so it suits the 4 s films. The
        // address is used just as the service gave it.
        const Reply r = http_get(service->port(), url);
        EXPECT_EQ(r.status, 200);
        const fs::path out = root / "stream.bin";
        std::ofstream(out, std::ios::binary) << r.body;
        return json_of(
            shell_output("ffprobe -v error -print_format json -show_format -show_streams " +
                         quoted(out.string())));
    }

    // Gives the first stream of that type, or a null value if there is none; callers use isNull to
    // tell that a stream has no audio.
    static Json::Value stream_of(const Json::Value& probe, const char* type)
    {
        for (const Json::Value& s : probe["streams"])
            if (s["codec_type"].asString() == type)
                return s;
        return Json::Value();
    }

    inline static fs::path root;
    inline static fs::path lib;
    inline static bool made = false;
    inline static bool started = false;
    inline static MediaProcess* service = nullptr;
};

// Flattens a track list into one string, so that a single comparison covers order, numbers and
// tags. A voice gives "2:eng/Director ", an entry with a url member adds that and its path, so an
// embedded subtitle gives "4:zho/|| " with both empty.
std::string list_text(const Json::Value& list)
{
    std::string out;
    for (const Json::Value& e : list) {
        out += std::to_string(e["index"].asInt()) + ":" + e["tags"]["language"].asString() + "/" +
               e["tags"]["title"].asString();
        if (e.isMember("url"))
            out += "|" + e["url"].asString() + "|" + e["path"].asString();
        out += " ";
    }
    return out;
}

TEST_F(MediaService, DescribesEachFilm)
{
    // Embedded subtitles have neither url nor path, while subtitle files have a path under /mnt
    // and their file name as title.
    const struct {
        std::string film;
        std::string audio;
        std::string subtitles;
    } cases[] = {
        {"silent.mkv", "", ""},
        {kVoices, "1:chi/ 2:eng/Director 3:/ ",
         "4:zho/|| 5:/Signs|| "
         "6:/three voices.srt||/mnt/films/three voices.srt "
         "7:zho/three voices.zho.srt||/mnt/films/three voices.zho.srt "},
        {kOdd, "1:/ ",
         "2:eng/it's [odd],name; 电影 #1.eng.srt||/mnt/films/it's [odd],name; 电影 #1.eng.srt "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.film);
        const Json::Value reply = ask("playaddr", c.film);
        ASSERT_EQ(reply["error"].asInt(), 0) << reply["msg"].asString();
        const Json::Value& d = reply["data"];
        EXPECT_EQ(d["url"].asString(), "/file/films/" + c.film);
        // The service reports the size in KiB, rounded down by the integer division.
        EXPECT_EQ(d["video_size"].asInt64(),
                  std::int64_t(fs::file_size(lib / "films" / c.film) / 1024));
        EXPECT_EQ(d["video_codec"].asString(), "mpeg4");
        EXPECT_EQ(d["format_name"].asString(), "matroska,webm");
        EXPECT_DOUBLE_EQ(d["video_framerate"].asDouble(), 10.0);
        EXPECT_GT(d["video_bitrate_origin"].asInt(), 0);
        EXPECT_EQ(d["resolution"][0].asInt(), 960);
        EXPECT_EQ(d["resolution"][1].asInt(), 540);
        EXPECT_EQ(list_text(d["audio_list"]), c.audio);
        EXPECT_EQ(list_text(d["subtitle_list"]), c.subtitles);
        // The play address and each listed file are served, here and on the file port.
        EXPECT_EQ(http_get(service->port(), encoded(d["url"].asString())).body.size(),
                  fs::file_size(lib / "films" / c.film));
        // Entries without a path are embedded in the film, so there is no file to fetch for them.
        for (const Json::Value& s : d["subtitle_list"]) {
            if (s["path"].asString().empty())
                continue;
            // As the player fetches it: the path without "/mnt", on the file port.
            EXPECT_EQ(http_get(service->file_port(), encoded(s["path"].asString().substr(4)))
                          .body.substr(0, 2),
                      "1\n");
        }
    }
}

// Each stream carries the chosen audio track, capped height and the start time.
TEST_F(MediaService, StreamsWhatWasChosen)
{
    // HD leaves the 540 lines as they are, while SD caps them at 480: 960 * 480 / 540 is 853.3,
    // and the expected width is the even number 854. A drawn subtitle becomes part of the picture,
    // so no subtitle stream is left; without dest_format the video keeps its mpeg4 codec and the
    // subtitle stays a stream of its own.
    const struct {
        const char* what;
        std::string film;
        std::string query;
        const char* codec;
        int width, height;
        // Tells which voice was taken: track 1 has 48000, track 2 has 22050 and track 3 has 16000,
        // so audio_index=2 must give 22050.
        int sample_rate;  // 0: no audio
        int subtitles;
    } cases[] = {
        {"HD never upscales; second voice", kVoices,
         "&start_time=1&dest_format=HD&subtitle_index=-1&audio_index=2", "h264", 960, 540, 22050,
         0},
        {"SD with a file subtitle drawn; third voice", kVoices,
         "&start_time=2&dest_format=SD&subtitle_index=7&audio_index=3", "h264", 854, 480, 16000, 0},
        {"SD with an embedded subtitle drawn", kVoices,
         "&start_time=0&dest_format=SD&subtitle_index=4&audio_index=1", "h264", 854, 480, 48000, 0},
        {"original quality remuxes", kVoices, "&start_time=1&subtitle_index=5&audio_index=3",
         "mpeg4", 960, 540, 16000, 1},
        {"odd name and its subtitle file", kOdd,
         "&start_time=0&dest_format=SD&subtitle_index=2&audio_index=1", "h264", 854, 480, 44100, 0},
        {"no audio", "silent.mkv", "&start_time=0&dest_format=FHD", "h264", 960, 540, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Json::Value reply = ask("switchtrack", c.film, c.query);
        ASSERT_EQ(reply["error"].asInt(), 0) << reply["msg"].asString();
        const Json::Value probe = probe_stream(reply["data"]["url"].asString());
        const Json::Value video = stream_of(probe, "video");
        EXPECT_EQ(video["codec_name"].asString(), c.codec);
        EXPECT_EQ(video["width"].asInt(), c.width);
        EXPECT_EQ(video["height"].asInt(), c.height);
        // The height announced in the reply has to agree with the one in the stream itself.
        EXPECT_EQ(reply["data"]["resolution"][1].asInt(), c.height);
        const Json::Value audio = stream_of(probe, "audio");
        // ffprobe writes the rate as a string, hence atoi; the null check comes first because a
        // film without sound has no such member.
        EXPECT_EQ(audio.isNull() ? 0 : std::atoi(audio["sample_rate"].asCString()), c.sample_rate);
        int audio_tracks = 0, subtitle_tracks = 0;
        for (const Json::Value& s : probe["streams"]) {
            // Each comparison adds 0 or 1, so several tracks of one type are noticed although
            // stream_of returns just the first.
            audio_tracks += s["codec_type"].asString() == "audio";
            subtitle_tracks += s["codec_type"].asString() == "subtitle";
        }
        EXPECT_EQ(audio_tracks, c.sample_rate ? 1 : 0);
        EXPECT_EQ(subtitle_tracks, c.subtitles);
        // The stream begins at the requested time of the film (copying starts
        // at the key frame before it).
        const double start = reply["data"]["start_time"].asDouble();
        // ffprobe gives this as a string too. The second of tolerance covers a copied stream that
        // begins at an earlier key frame.
        EXPECT_NEAR(std::atof(probe["format"]["start_time"].asCString()), start, 1.0);
    }
}

TEST_F(MediaService, RefusesPathsOutsideTheLibrary)
{
    // The paths come plain, percent-encoded once and encoded twice. %252e%252e decodes to %2e%2e
    // and only a second decoding gives "..", yet it must be refused as climbing out and not just
    // reported as not found. The text in says tells apart refusals that share the same status.
    const struct {
        bool file_port;
        std::string target;
        int status;
        const char* says;
    } cases[] = {
        {false, "/transcode/playaddr?file_path=" + encoded("/mnt/../secret.txt"), 403,
         "climbs out"},
        {false, "/transcode/playaddr?file_path=%2Fmnt%2F%252e%252e%2Fsecret.txt", 403,
         "climbs out"},
        {false, "/transcode/playaddr?file_path=" + encoded("/etc/passwd"), 403, "outside"},
        {false, "/transcode/playaddr?file_path=" + encoded("/mnt/films/out.mkv"), 403,
         "symbolic link"},
        {false,
         "/transcode/switchtrack?file_path=" + encoded("/mnt/films/../../secret.txt") +
             "&dest_format=HD",
         403, "climbs out"},
        {false, "/transcode/playaddr?file_path=" + encoded("/mnt/films/none.mkv"), 404,
         "no such file"},
        {false, "/transcode/playaddr", 400, "missing"},
        {false,
         "/transcode/switchtrack?file_path=" + encoded("/mnt/films/silent.mkv") + "&dest_format=8K",
         400, "unknown dest_format"},
        {false, "/file/../secret.txt", 403, "climbs out"},
        {false, "/file/films/%2e%2e/%2e%2e/secret.txt", 403, "climbs out"},
        {true, "/../secret.txt", 403, "climbs out"},
        {true, "/films/%2E%2E/%2E%2E/secret.txt", 403, "climbs out"},
        {true, "/films/%252e%252e/%252e%252e/secret.txt", 403, "climbs out"},
        {true, "/films/out.mkv", 403, "symbolic link"},
        {true, "/films/none.mkv", 404, "no such file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const Reply r = http_get(c.file_port ? service->file_port() : service->port(), c.target);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.body.find(c.says), std::string::npos) << r.body;
        EXPECT_EQ(r.body.find("secret\n"), std::string::npos);
        // Requests under /transcode/ are answered in JSON, so the player must find a non-zero
        // error there besides the HTTP status. Plain file requests make no such promise.
        if (!c.file_port && c.target.rfind("/transcode/", 0) == 0) {
            EXPECT_NE(json_of(r.body)["error"].asInt(), 0);
        }
    }
}

TEST_F(MediaService, FilePortServesByteRanges)
{
    const fs::path film = lib / "films" / kVoices;
    // Read straight from the disk, as the reference for both the total size and the bytes of the
    // range.
    const std::string whole = read_text(film);
    const int fd = connect_local(service->file_port());
    ASSERT_GE(fd, 0);
    // With Connection: close the server ends the connection after its answer, and that is what
    // ends the recv loop below.
    const std::string req = "GET /films/three%20voices.mkv HTTP/1.1\r\nHost: x\r\nRange: "
                            "bytes=100-199\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(send(fd, req.data(), req.size(), MSG_NOSIGNAL), ssize_t(req.size()));
    std::string all;
    char buf[4096];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0)
        all.append(buf, size_t(n));
    close(fd);
    EXPECT_EQ(all.rfind("HTTP/1.1 206", 0), 0u) << all.substr(0, 200);
    EXPECT_NE(all.find("Content-Range: bytes 100-199/" + std::to_string(whole.size())),
              std::string::npos);
    // Both ends of a byte range are included, so 100-199 means 100 bytes from offset 100.
    // Everything after the header is compared, so a single byte too many fails as well.
    EXPECT_EQ(all.substr(all.find("\r\n\r\n") + 4), whole.substr(100, 100));
}

// Players ask for "bytes=0-" of a stream too: a stream being made has no
// byte positions, so the answer is the whole stream, not a 206.
TEST_F(MediaService, RangedStreamRequestGetsTheStream)
{
    const Json::Value reply = ask("switchtrack", kVoices, "&start_time=0&dest_format=SD");
    ASSERT_EQ(reply["error"].asInt(), 0);
    const int fd = connect_local(service->port());
    ASSERT_GE(fd, 0);
    const std::string req = "GET " + reply["data"]["url"].asString() +
                            " HTTP/1.1\r\nHost: x\r\nRange: bytes=0-\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(send(fd, req.data(), req.size(), MSG_NOSIGNAL), ssize_t(req.size()));
    std::string head;
    char c;
    // Reads one byte at a time up to the empty line that ends the header; the stream behind it is
    // not needed.
    while (head.find("\r\n\r\n") == std::string::npos && recv(fd, &c, 1, 0) == 1)
        head += c;
    close(fd);
    EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
    EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << head;
    EXPECT_NE(head.find("video/mp2t"), std::string::npos) << head;
}

// A client that goes away mid-stream, and a switch that replaces a stream,
// both end their ffmpeg.
TEST_F(MediaService, StreamsEndWithTheirClients)
{
    const Json::Value reply = ask("switchtrack", "long.mkv",
                                  "&start_time=10&dest_format=SD&subtitle_index=-1");
    ASSERT_EQ(reply["error"].asInt(), 0);
    const int fd = connect_local(service->port());
    ASSERT_TRUE(send_get(fd, reply["data"]["url"].asString()));
    char buf[65536];
    size_t got = 0;
    // Reads far enough to be sure that the stream is flowing; an early end fails the assertion
    // inside the loop.
    while (got < 200000) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        ASSERT_GT(n, 0);
        got += size_t(n);
    }
    const std::set<pid_t> before = ffmpeg_children(service->pid());
    // Exactly one, so an ffmpeg left over from an earlier request to this shared service would
    // show up here.
    ASSERT_EQ(before.size(), 1u);
    close(fd);
    const auto closed = std::chrono::steady_clock::now();
    EXPECT_TRUE(wait_until([&] { return ffmpeg_children(service->pid()).empty(); }, 10));
    std::printf("ffmpeg gone %.2f s after its client\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - closed).count());

    // A second switch of the same client and film ends the first stream.
    const Json::Value first = ask("switchtrack", "long.mkv", "&start_time=0&dest_format=SD");
    const int a = connect_local(service->port());
    ASSERT_TRUE(send_get(a, first["data"]["url"].asString()));
    // The first data proves that the old ffmpeg is running, so its process can be noted before the
    // switch replaces it.
    ASSERT_GT(recv(a, buf, sizeof buf, 0), 0);
    const std::set<pid_t> old = ffmpeg_children(service->pid());
    const Json::Value second = ask("switchtrack", "long.mkv", "&start_time=30&dest_format=HD");
    ASSERT_EQ(second["error"].asInt(), 0);
    // The replaced stream ends: its reader sees the end of the response.
    bool ended = false;
    wait_until(
        [&] {
            // Does not block, so wait_until can keep to its time limit. Each call also takes data
            // off the socket, which brings the reader closer to the end of the response.
            const ssize_t n = recv(a, buf, sizeof buf, MSG_DONTWAIT);
            // EAGAIN only means that nothing has arrived yet; 0 is a closed connection, and
            // another error ends the stream too.
            ended = n == 0 || (n < 0 && errno != EAGAIN);
            if (n > 0) {
                const std::string tail(buf, size_t(n));
                // The empty chunk "0" closes a chunked response, so the stream can be over while
                // the connection itself stays open.
                ended = tail.find("\r\n0\r\n\r\n") != std::string::npos;
            }
            return ended;
        },
        10);
    EXPECT_TRUE(ended);
    close(a);
    // Its address is gone with it.
    EXPECT_EQ(http_get(service->port(), first["data"]["url"].asString()).status, 404);
    const std::set<pid_t> now = ffmpeg_children(service->pid());
    // The new stream may already have an ffmpeg of its own, so the old process ids are looked up
    // one by one and the set is not expected to be empty.
    for (pid_t p : old)
        EXPECT_EQ(now.count(p), 0u);
    // The new one waits for its client; nobody comes, a later switch ends it too.
    EXPECT_TRUE(ask("switchtrack", "long.mkv", "&start_time=5&dest_format=SD")["error"].asInt() ==
                0);
    // Three switches have been made, but only the last one's ffmpeg may remain. The wait is needed
    // because the processes end and start a little after the reply.
    EXPECT_TRUE(wait_until([&] { return ffmpeg_children(service->pid()).size() == 1; }, 10));
}

TEST_F(MediaService, OneStreamTooManyIsRefused)
{
    // A service of its own, because the shared one does not run with a limit of one stream.
    MediaProcess one;
    ASSERT_TRUE(one.start({"--library", lib.string(), "--port", "0", "--file-port", "0",
                           "--hwaccel", "none", "--max-transcodes", "1"}));
    // Unlike ask, this talks to the service with the limit.
    const auto switch_to = [&](const std::string& film) {
        return json_of(http_get(one.port(), "/transcode/switchtrack?file_path=" +
                                                encoded("/mnt/films/" + film) +
                                                "&start_time=0&dest_format=SD")
                           .body);
    };
    const Json::Value first = switch_to("long.mkv");
    ASSERT_EQ(first["error"].asInt(), 0);
    // It has to be another film: a second switch of the same client and film would replace the
    // first stream and not count as one more.
    const Json::Value refused = switch_to("silent.mkv");
    EXPECT_EQ(refused["error"].asInt(), 5);
    EXPECT_NE(refused["msg"].asString().find("too many streams"), std::string::npos);
    // The first stream takes up the only place although nobody has fetched it yet, and the refused
    // one has started no ffmpeg.
    EXPECT_TRUE(wait_until([&] { return ffmpeg_children(one.pid()).size() == 1; }, 10));
    // Once the first stream was watched and left, there is room again.
    const int fd = connect_local(one.port());
    ASSERT_TRUE(send_get(fd, first["data"]["url"].asString()));
    char buf[4096];
    ASSERT_GT(recv(fd, buf, sizeof buf, 0), 0);
    close(fd);
    // The place is free only once the ffmpeg has ended, and that takes a moment after the client
    // has left.
    ASSERT_TRUE(wait_until([&] { return ffmpeg_children(one.pid()).empty(); }, 10));
    EXPECT_EQ(switch_to("silent.mkv")["error"].asInt(), 0);
}

// SIGTERM ends the service and every ffmpeg it started, also the one whose
// client stopped reading; should the service be killed outright, the kernel
// ends its children.
TEST_F(MediaService, NoChildOutlivesTheService)
{
    // Orphans would come to us: then we can tell whether any lived on.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    // The service handles SIGTERM and SIGINT itself and exits with 0. SIGKILL cannot be handled,
    // and wait_end reports it in the shell's way as 128 + 9 = 137.
    const struct {
        int sig;
        int status;
    } cases[] = {{SIGTERM, 0}, {SIGINT, 0}, {SIGKILL, 128 + SIGKILL}};
    for (const auto& c : cases) {
        SCOPED_TRACE(strsignal(c.sig));
        MediaProcess svc;
        ASSERT_TRUE(svc.start({"--library", lib.string(), "--port", "0", "--file-port", "0",
                               "--hwaccel", "none", "--max-transcodes", "3"}));
        const auto switch_to = [&](const std::string& film) {
            return json_of(http_get(svc.port(), "/transcode/switchtrack?file_path=" +
                                                    encoded("/mnt/films/" + film) +
                                                    "&start_time=0&dest_format=HD")
                               .body);
        };
        // Two streams in different states: this one is opened and then hardly read, the other is
        // never fetched.
        const Json::Value read_slowly = switch_to("long.mkv");
        ASSERT_EQ(read_slowly["error"].asInt(), 0);
        ASSERT_EQ(switch_to(kVoices)["error"].asInt(), 0);
        const int fd = connect_local(svc.port());
        ASSERT_TRUE(send_get(fd, read_slowly["data"]["url"].asString()));
        char buf[1024];
        // Reads at most 1024 bytes and then stops while the connection stays open, so the output
        // for this client has nowhere to go when the signal arrives.
        ASSERT_GT(recv(fd, buf, sizeof buf, 0), 0);
        // (A child shows as ffmpeg once it has executed it.)
        EXPECT_TRUE(wait_until([&] { return ffmpeg_children(svc.pid()).size() == 2; }, 10));
        // Noted before the signal, because the children can no longer be found through their
        // parent once it is gone.
        const std::set<pid_t> children = ffmpeg_children(svc.pid());
        kill(svc.pid(), c.sig);
        EXPECT_EQ(svc.wait_end(15), c.status);
        close(fd);
        for (pid_t p : children) {
            const bool gone = wait_until(
                [&] {
                    // Orphans are handed to this process, and a dead one still answers kill(p, 0)
                    // until it is reaped; without this loop it would look alive. The service
                    // itself was already collected by wait_end.
                    while (waitpid(-1, nullptr, WNOHANG) > 0) { }
                    return kill(p, 0) != 0;
                },
                5);
            EXPECT_TRUE(gone) << "ffmpeg " << p << " outlived the service";
        }
        if (c.sig != SIGKILL) {
            EXPECT_NE(svc.log().find("stopping on"), std::string::npos);
        }
    }
    // The setting belongs to the whole process, so it is taken back for the tests that follow.
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// On a non-local address only the allowed networks (and loopback) are served.
TEST_F(MediaService, AllowListOnOtherAddresses)
{
    // An address of this machine that is not loopback: connections to it come from it.
    const std::string own = shell_output("hostname -I | awk '{print $1}'");
    // hostname -I lists addresses separated by spaces; only the first is used.
    const std::string addr = own.substr(0, own.find_first_of(" \n"));
    // Skips without an address, with an IPv6 one, told by its colon, and with loopback, which is
    // served whatever the list says.
    if (addr.empty() || addr.find(':') != std::string::npos || addr.rfind("127.", 0) == 0)
        GTEST_SKIP() << "no non-loopback IPv4 address here";
    const struct {
        const char* allow;
        int status;
    } cases[] = {{"10.255.255.0/24", 403}, {"0.0.0.0/0", 200}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.allow);
        MediaProcess svc;
        ASSERT_TRUE(svc.start({"--library", lib.string(), "--host", "0.0.0.0", "--allow", c.allow,
                               "--port", "0", "--file-port", "0", "--hwaccel", "none"}));
        EXPECT_EQ(http_get(svc.file_port(), "/films/three%20voices.srt", addr.c_str()).status,
                  c.status);
        EXPECT_EQ(http_get(svc.port(), "/transcode/playaddr?file_path=%2Fmnt%2Ffilms%2Fsilent.mkv",
                           addr.c_str())
                      .status,
                  c.status);
        // Loopback is always served.
        EXPECT_EQ(http_get(svc.file_port(), "/films/three%20voices.srt").status, 200);
    }
}

// Failure injection for the player's tests.
TEST_F(MediaService, TestFaults)
{
    // Each body is a different kind of bad answer: an error reply, nothing at all, JSON cut off in
    // the middle, and valid JSON that is an array and no object.
    const struct {
        const char* kind;
        const char* body;
    } cases[] = {{"error", "\"error\":1"},
                 {"empty", ""},
                 {"badjson", "{\"error\": 0, \"data\": {"},
                 {"notobject", "[0]"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        MediaProcess svc;
        ASSERT_TRUE(svc.start({"--library", lib.string(), "--port", "0", "--file-port", "0",
                               "--hwaccel", "none", "--test-fault", c.kind}));
        for (const char* request : {"playaddr", "switchtrack"}) {
            const Reply r = http_get(svc.port(),
                                     std::string("/transcode/") + request +
                                         "?file_path=" + encoded("/mnt/films/silent.mkv"));
            // The faults sit in the body alone; the HTTP status stays 200, so a client has to look
            // at the content to notice them.
            EXPECT_EQ(r.status, 200);
            // An empty text is found in any string, so the empty case needs a comparison for
            // equality.
            if (*c.body) {
                EXPECT_NE(r.body.find(c.body), std::string::npos) << r.body;
            } else {
                EXPECT_EQ(r.body, "");
            }
        }
        // Files are served as ever.
        EXPECT_EQ(http_get(svc.file_port(), "/films/three%20voices.srt").status, 200);
    }
}

// The player's tests switch failures on and off while the service runs, and
// read back what it was asked.
TEST_F(MediaService, TestControl)
{
    MediaProcess svc;
    ASSERT_TRUE(svc.start({"--library", lib.string(), "--port", "0", "--file-port", "0",
                           "--hwaccel", "none", "--test-control"}));
    const std::string play = "/transcode/playaddr?file_path=" + encoded("/mnt/films/silent.mkv");
    // count=1 limits the fault to one answer: the first playaddr request below gets "[0]" and the
    // second is normal again.
    EXPECT_EQ(
        json_of(http_get(svc.port(), "/_control?mode=notobject&count=1&path=playaddr").body)["mode"]
            .asString(),
        "notobject");
    EXPECT_EQ(http_get(svc.port(), play).body, "[0]");
    EXPECT_EQ(json_of(http_get(svc.port(), play).body)["error"].asInt(), 0);
    EXPECT_EQ(http_get(svc.port(), "/_control?mode=slow&delay=0.2").status, 200);
    // A slow answer is still a correct one, only later.
    EXPECT_EQ(json_of(http_get(svc.port(), play).body)["error"].asInt(), 0);
    EXPECT_EQ(http_get(svc.port(), "/_control?mode=explode").status, 400);
    http_get(svc.port(), "/_control?mode=ok");
    http_get(svc.file_port(), "/films/three%20voices.srt");
    const Json::Value seen = json_of(http_get(svc.port(), "/_requests?clear=1").body);
    // Three playaddr requests and one file request; the calls to /_control are not recorded.
    // clear=1 empties the record after this reading, so the next one finds nothing.
    ASSERT_EQ(seen.size(), 4u);
    for (Json::ArrayIndex i = 0; i < 3; ++i) {
        EXPECT_EQ(seen[i]["server"].asString(), "service");
        // raw is the request as it was sent, still encoded, while path and query are decoded.
        EXPECT_EQ(seen[i]["raw"].asString(), play);
        EXPECT_EQ(seen[i]["path"].asString(), "/transcode/playaddr");
        EXPECT_EQ(seen[i]["query"]["file_path"].asString(), "/mnt/films/silent.mkv");
    }
    EXPECT_EQ(seen[3]["server"].asString(), "file");
    // Requests to the file port go into the same record, marked "file", with %20 decoded to a
    // blank.
    EXPECT_EQ(seen[3]["path"].asString(), "/films/three voices.srt");
    EXPECT_EQ(json_of(http_get(svc.port(), "/_requests").body).size(), 0u);
    // Without the option there is no such thing.
    EXPECT_EQ(http_get(service->port(), "/_requests").status, 404);
}

// A port in use is an error, also when another copy of the service holds it.
TEST_F(MediaService, PortInUse)
{
    // Takes the port the shared service listens on and leaves the file port to the system, so only
    // the main port can clash. The echo adds the exit code to the captured text.
    const std::string out = shell_output(std::string(DZM_BINARY) + " --library " +
                                         quoted(lib.string()) +
                                         " --hwaccel none --file-port 0 --port " +
                                         std::to_string(service->port()) + " 2>&1; echo \"rc=$?\"");
    EXPECT_NE(out.find("cannot listen on 127.0.0.1 port " + std::to_string(service->port())),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("rc=2"), std::string::npos) << out;
}

// Uses no fixture, since each case ends before a library is served, so the test also runs where
// ffmpeg cannot make the films.
TEST(MediaProgram, HelpAndErrors)
{
    // A config file's options count, and the command line wins over them.
    const std::string config = "/tmp/media-e2e-" + std::to_string(getpid()) + ".conf";
    // The process id in the name keeps test programs that run at the same time from sharing the
    // file.
    std::ofstream(config) << "# test\nlibrary /nonexistent-media-dir\nmax-transcodes 3\n";
    // The last two cases use the config file: the complaint about its library shows that the file
    // was read, and "bad --max-transcodes 0" shows that the 0 from the command line took the place
    // of the valid 3 in the file.
    const struct {
        std::string args;
        int status;
        const char* says;
    } cases[] = {
        {"--help", 0, "Usage: dozizezir-media --library DIR"},
        {"", 2, "no library folder"},
        {"--library /nonexistent-media-dir", 2, "is not a directory"},
        {"--library /tmp --host 0.0.0.0", 2, "needs --allow CIDR"},
        {"--library /tmp --port 99999", 2, "bad --port"},
        {"--library /tmp --ffmpeg /nonexistent/ffmpeg", 2, "cannot run /nonexistent/ffmpeg"},
        {"--bogus", 2, "unknown option --bogus"},
        {"--config /nonexistent.conf", 2, "cannot read config file"},
        {"--config " + config, 2, "library folder /nonexistent-media-dir is not a directory"},
        {"--config " + config + " --max-transcodes 0", 2, "bad --max-transcodes 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        // The shell prints the program's exit code as a last line, so text and status are both
        // checked in one output.
        const std::string out = shell_output(std::string(DZM_BINARY) + " " + c.args +
                                             " 2>&1; echo \"rc=$?\"");
        EXPECT_NE(out.find(c.says), std::string::npos) << out;
        EXPECT_NE(out.find("rc=" + std::to_string(c.status)), std::string::npos) << out;
    }
    std::remove(config.c_str());
}

}  // namespace
