// The HTTP client and the request worker against the media service, started
// on kernel-chosen ports with a clip that ffmpeg makes at test time.
#include "playinfo.h"
#include "service_process.h"
#include "threadtest.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>
#include <json/json.h>

#include <cstring>
#include <fstream>
#include <string>
#include <thread>

using namespace service_test;

namespace {

const QString kServerPath = QString::fromUtf8("/mnt/media/片 1.mkv");

// UTF-8 text as std::string, so that it compares with plain literals and a failed check prints it
// readably.
std::string s(const QString& q)
{
    return q.toStdString();
}

// One application, one service and one clip serve the whole suite, while SetUp gives each test the
// "ok" mode and an empty request log. ServiceFailure derives from this class and is a suite of its
// own, so set-up and tear-down run again on the same statics; tear-down therefore leaves the
// pointers null.
class ServiceE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // QCoreApplication keeps references to argc and argv, so they are static and outlive this
        // function.
        static int argc = 1;
        static char name[] = "service_e2e";
        static char* argv[] = {name, nullptr};
        app = new QCoreApplication(argc, argv);
        // the service is on the loopback; a proxy from the environment would hide it
        setenv("no_proxy", "127.0.0.1", 1);

        // mkdtemp writes the final name into this buffer, hence an array and not a pointer to a
        // literal.
        char pattern[] = "/tmp/service_e2e.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        const fs::path media = dir / "library" / "media";
        fs::create_directories(media);
        clip = media / fs::u8path("片 1.mkv");
        // Four seconds: the tests below expect a duration near 4000 ms and, from 2 s on, about 50
        // frames at 25 a second.
        ASSERT_TRUE(makeClip(clip, 4));
        // The file lies one level above the library, with a link to it inside the library, so the
        // file port test can try to reach it both by ".." and through link.srt.
        std::ofstream(dir / "secret.txt") << "outside the library\n";
        fs::create_symlink(dir / "secret.txt", media / "link.srt");

        // An ASSERT that fails above leaves service null, and SetUp then stops each test before
        // its body uses it.
        service = new Service;
        ASSERT_TRUE(service->start(dir / "library"));
    }

    static void TearDownTestSuite()
    {
        if (service)
            service->stop();
        delete service;
        service = nullptr;
        // The overload with an error code does not throw, so a leftover file cannot end the test
        // program here.
        std::error_code ec;
        fs::remove_all(dir, ec);
        delete app;
        app = nullptr;
    }

    void SetUp() override
    {
        ASSERT_NE(service, nullptr);
        // Undoes the mode an earlier test has set. The log is cleared as well, because
        // TrackChangeSendsTheChosenIndexes counts its entries exactly and others read entry 0.
        control("ok");
        fetch(service->base() + "/_requests?clear=1");
    }

    // Sets how the service answers from now on. It returns void because ASSERT_EQ can only be used
    // in a function without a result.
    static void control(const char* mode, int count = -1, double delay = 12)
    {
        const Reply r = fetch(
            service->base() +
            QString("/_control?mode=%1&count=%2&delay=%3").arg(mode).arg(count).arg(delay));
        ASSERT_EQ(r.code, CURLE_OK);
    }

    // The logged requests as a JSON array, where the tests read log[i]["query"][name]. An empty
    // body does not parse and leaves a null value of size 0, which the size checks then report.
    static Json::Value requests()
    {
        Json::Value v;
        Json::Reader().parse(fetch(service->base() + "/_requests").body, v);
        return v;
    }

    // Both addresses go along with the URL, because the reply's locations are expected under them:
    // the play URL under base(), the subtitle file under fileBase(). They are read at call time,
    // since a restart of the service may change the ports.
    ServiceRequest request(const QString& url) const
    {
        return ServiceRequest {url, service->base(), service->fileBase()};
    }

    // Static because gtest builds a new fixture object for each test.
    static QCoreApplication* app;
    static Service* service;
    static fs::path dir;
    static fs::path clip;
};

QCoreApplication* ServiceE2E::app = nullptr;
Service* ServiceE2E::service = nullptr;
fs::path ServiceE2E::dir;
fs::path ServiceE2E::clip;

// Runs the event loop until pred holds or the deadline passes.
template <typename Pred>
bool waitFor(Pred pred, int timeoutMs)
{
    // The steady clock does not jump when the wall clock is set.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        // qWait processes events, so slots queued to this thread run between two looks at pred. A
        // plain sleep would leave them undelivered and Answers would stay empty.
        QTest::qWait(10);
    }
    return true;
}

// The worker's answers as the window gets them: queued to this thread. A
// QSignalSpy records them on the worker's thread, and an answer that came
// before its wait() began counted as old, so that wait() ran out.
class Answers {
public:
    // m_context lives on the thread that builds this object, so a signal sent from the worker's
    // thread is queued and the lambda runs here. That is why m_got needs no lock, and why answers
    // arrive only while this thread runs its event loop.
    explicit Answers(ThreadTest& worker)
    {
        QObject::connect(&worker, &ThreadTest::updateView, &m_context,
                         [this](int state, int mod, int type) {
                             m_got.append(QList<QVariant> {state, mod, type});
                         });
    }

    // Waits until an answer not yet taken is there.
    bool wait(int timeoutMs)
    {
        // Returns at once if an answer is already there, so one that came before the call is not
        // missed.
        return waitFor([this] { return !m_got.isEmpty(); }, timeoutMs);
    }
    // Call it only after wait() returned true, as the list must not be empty. Taking the answer
    // out makes the next wait() look for a new one.
    QList<QVariant> takeFirst() { return m_got.takeFirst(); }

private:
    // The receiver of the connection: when it is destroyed the connection ends, and calls still
    // queued to it are dropped.
    QObject m_context;
    QList<QList<QVariant>> m_got;
};

// Posts the call to the thread the worker lives in and returns without waiting. The slot is found
// by name at run time, so the compiler does not notice a changed name or argument type. The mod
// given here comes back as the second value of updateView, with type 0.
void startPlayaddr(ThreadTest* worker, int mod)
{
    QMetaObject::invokeMethod(worker, "getPlayaddr", Qt::QueuedConnection, Q_ARG(QWidget*, nullptr),
                              Q_ARG(int, mod));
}

// Queued by name like startPlayaddr. Here the type comes back as the third value and mod is 0:
// type 2 answers {0, 0, 2}.
void startSwitch(ThreadTest* worker, int type)
{
    QMetaObject::invokeMethod(worker, "setSubtitleSwitch", Qt::QueuedConnection,
                              Q_ARG(QWidget*, nullptr), Q_ARG(int, type));
}

// Follows one good request from the queued call to the parsed description, then compares that with
// the clip on disk and with what the service logged.
TEST_F(ServiceE2E, PlayAddressDescribesTheRealFileOnTheGuiThread)
{
    ThreadTest worker;
    QSignalSpy spy(&worker, &ThreadTest::updateView);
    // Needs no lock: the context object below belongs to this thread, so the lambda that writes it
    // runs here, inside waitFor.
    QThread* deliveredOn = nullptr;
    QObject context;
    QObject::connect(&worker, &ThreadTest::updateView, &context,
                     [&] { deliveredOn = QThread::currentThread(); });

    worker.setRequest(request(playinfo::playAddressUrl(service->base(), kServerPath)));
    startPlayaddr(&worker, 0);
    // the spy records on the worker; the window's slot runs on this thread
    ASSERT_TRUE(waitFor([&] { return deliveredOn != nullptr; }, 30000));
    EXPECT_EQ(deliveredOn, QThread::currentThread());
    ASSERT_EQ(spy.size(), 1);
    EXPECT_EQ(spy.at(0), (QList<QVariant> {0, 0, 0}));

    PlayInfo info;
    ASSERT_TRUE(worker.takeMediaInfo(&info));
    EXPECT_FALSE(worker.takeMediaInfo(&info)) << "a description is handed over once";
    // Kilobytes, rounded down by the integer division, so the expected value must be computed the
    // same way.
    EXPECT_EQ(info.videoSize, int(fs::file_size(clip) / 1024));
    EXPECT_EQ(s(info.videoCodec), "h264");
    EXPECT_EQ(s(info.resolution), "320x240");
    EXPECT_DOUBLE_EQ(info.videoFramerate, 25.0);
    EXPECT_GT(info.videoBitrateOrigin, 0);
    // The play URL is held unencoded, with the space and 片 as they are, while the subtitle URL
    // below is already percent-encoded. Whoever opens the play URL has to encode it first, as the
    // ffprobe test does with encodeLocation.
    EXPECT_EQ(s(info.playUrl), s(service->base()) + s(QString::fromUtf8("/file/media/片 1.mkv")));
    EXPECT_EQ(info.startTimeMs, 0);
    EXPECT_NEAR(info.durationMs, 4000, 100);

    ASSERT_EQ(info.audioTracks.size(), 2);
    EXPECT_EQ(s(info.audioTracks[0].name), "轨道1-[中文]");
    EXPECT_EQ(s(info.audioTracks[1].name), "Director-[英语]");
    // The index is not the row: row 1 has index 2, the number that the track change test sends as
    // audio_index.
    EXPECT_EQ(info.audioTracks[1].index, 2);

    // Row 0 stands for no subtitle, row 1 is the track inside the clip and so has no URL, and row
    // 2 is the .eng.srt file beside it.
    ASSERT_EQ(info.subtitleTracks.size(), 3);
    EXPECT_EQ(s(info.subtitleTracks[0].name), "禁用");
    EXPECT_EQ(s(info.subtitleTracks[1].name), "轨道1-[中文]");
    EXPECT_TRUE(info.subtitleTracks[1].url.isEmpty());
    EXPECT_EQ(s(info.subtitleTracks[2].url),
              s(service->fileBase()) + "/media/%E7%89%87%201.eng.srt");

    // the subtitle file is really there under that address
    const Reply sub = get(info.subtitleTracks[2].url);
    ASSERT_EQ(sub.code, CURLE_OK);
    EXPECT_NE(sub.body.find("Line 1"), std::string::npos);

    // the player's path reached the service whole
    const Json::Value log = requests();
    ASSERT_GE(log.size(), 1u);
    EXPECT_EQ(log[0]["query"]["file_path"].asString(), s(kServerPath));
}

// The request carries position, quality, subtitle index and audio index. Position 2999 ms goes out
// as whole seconds, rounded down to "2", so the stream begins at 2000 ms and not at the time asked
// for.
TEST_F(ServiceE2E, TrackChangeSendsTheChosenIndexes)
{
    ThreadTest worker;
    Answers answers(worker);
    worker.setRequest(
        request(playinfo::trackChangeUrl(service->base(), kServerPath, {2999, 2, -1, 2})));
    startSwitch(&worker, 2);
    ASSERT_TRUE(answers.wait(30000));
    EXPECT_EQ(answers.takeFirst(), (QList<QVariant> {0, 0, 2}));
    // The reply names the new stream and where in the film it begins.
    PlayInfo info;
    ASSERT_TRUE(worker.takeMediaInfo(&info));
    EXPECT_NE(info.playUrl.indexOf(QLatin1String("/transcode/stream/HD/")), -1) << s(info.playUrl);
    // 2999 is the time that was asked for; the result must be the start named in the reply.
    EXPECT_EQ(playinfo::streamStartMs(info, 2999), 2000);
    EXPECT_FALSE(worker.takeMediaInfo(&info)) << "a description is handed over once";

    const Json::Value log = requests();
    // Exactly one entry: a track change takes a single request.
    ASSERT_EQ(log.size(), 1u);
    const Json::Value& q = log[0]["query"];
    EXPECT_EQ(q["start_time"].asString(), "2");
    EXPECT_EQ(q["subtitle_index"].asString(), "-1");
    EXPECT_EQ(q["audio_index"].asString(), "2");
    EXPECT_EQ(q["dest_format"].asString(), "HD");
}

// Takes the name of a service mode as its parameter and runs the same steps for each.
class ServiceFailure : public ServiceE2E, public ::testing::WithParamInterface<std::string> { };

// Both slots must answer -1 in each mode, still give back their mod or type, and leave no new
// description to take.
TEST_P(ServiceFailure, EveryRequestKindReportsMinusOne)
{
    ThreadTest worker;
    Answers answers(worker);
    worker.setRequest(request(playinfo::playAddressUrl(service->base(), kServerPath)));

    // a good reply first, then the failure must not replace it
    startPlayaddr(&worker, 0);
    ASSERT_TRUE(answers.wait(30000));
    ASSERT_EQ(answers.takeFirst(), (QList<QVariant> {0, 0, 0}));
    PlayInfo shown;
    // Taking the good description now empties the worker, so a later takeMediaInfo that succeeds
    // could only come from a failed reply.
    ASSERT_TRUE(worker.takeMediaInfo(&shown));

    // The count of 2 matches the two requests that follow, one for the quality change and one for
    // the track change.
    control(GetParam().c_str(), 2);
    worker.setRequest(
        request(playinfo::qualityChangeUrl(service->base(), kServerPath, {3000, 2, -1, 1})));
    startPlayaddr(&worker, 2);
    ASSERT_TRUE(answers.wait(30000));
    EXPECT_EQ(answers.takeFirst(), (QList<QVariant> {-1, 2, 0}));
    PlayInfo fresh;
    EXPECT_FALSE(worker.takeMediaInfo(&fresh));

    worker.setRequest(
        request(playinfo::trackChangeUrl(service->base(), kServerPath, {3000, 2, 1, 2})));
    startSwitch(&worker, 1);
    ASSERT_TRUE(answers.wait(30000));
    EXPECT_EQ(answers.takeFirst(), (QList<QVariant> {-1, 0, 1}));
    // the flag drops right after the signal is sent
    EXPECT_TRUE(waitFor([&] { return !worker.isBusy(); }, 5000));
}

// The mode is also the test's name, so a new one should consist of letters and digits.
INSTANTIATE_TEST_SUITE_P(Modes, ServiceFailure,
                         ::testing::Values("error", "empty", "badjson", "notobject"),
                         [](const auto& info) { return info.param; });

// Two requests wait on the slow service at once, one through the bare client and one through the
// worker, while this thread goes on running its event loop.
TEST_F(ServiceE2E, SlowAnswerTimesOutWhileTheGuiThreadRuns)
{
    // One slow answer for each of the two requests. The delay of 14 has to stay longer than the
    // client's own time limit, or neither would time out.
    control("slow", 2, 14);

    // the client on its own reports a time-out
    Reply direct {CURLE_OK, {}};
    // get() blocks, so it has a thread of its own. That thread writes direct, which is read here
    // only after join().
    std::thread plain(
        [&] { direct = get(playinfo::playAddressUrl(service->base(), kServerPath)); });

    ThreadTest worker;
    Answers answers(worker);
    // Counts timer events on this thread. At one per 100 ms, more than 10 mean that the loop ran
    // for over a second.
    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start(100);

    worker.setRequest(request(playinfo::playAddressUrl(service->base(), kServerPath)));
    startPlayaddr(&worker, 0);
    EXPECT_TRUE(waitFor([&] { return worker.isBusy(); }, 5000));
    ASSERT_TRUE(answers.wait(30000));
    plain.join();

    EXPECT_EQ(answers.takeFirst(), (QList<QVariant> {-1, 0, 0}));
    EXPECT_TRUE(waitFor([&] { return !worker.isBusy(); }, 5000));
    EXPECT_GT(ticks, 10) << "the event loop kept running during the request";
    EXPECT_EQ(direct.code, CURLE_OPERATION_TIMEDOUT);
}

TEST_F(ServiceE2E, DestroyingTheWorkerWaitsForItsRequest)
{
    control("slow", 1, 14);
    // Written on the worker's thread and read here after the scope has ended, when the worker's
    // destructor has returned.
    bool answered = false;
    {
        ThreadTest worker;
        // Without a context object the lambda is called directly by the sending thread. A queued
        // call would not arrive, because this thread runs no event loop between the destructor and
        // the check.
        QObject::connect(&worker, &ThreadTest::updateView, [&](int state, int, int) {
            answered = state == -1;  // runs on the worker thread, direct
        });
        worker.setRequest(request(playinfo::playAddressUrl(service->base(), kServerPath)));
        startPlayaddr(&worker, 0);
        // The scope may end only once the request is running; otherwise the destructor could meet
        // a call that is still queued, which is another case.
        ASSERT_TRUE(waitFor([&] { return worker.isBusy(); }, 5000));
    }
    EXPECT_TRUE(answered) << "the request ran to its end before the worker went away";
}

TEST_F(ServiceE2E, UnreachableServiceFails)
{
    // a port that was free a moment ago: nothing listens there
    service->stop();
    // stop() leaves the port number in place, so base() still gives the address where the service
    // was.
    const Reply r = get(service->base() + "/transcode/playaddr?file_path=x");
    EXPECT_NE(r.code, CURLE_OK);
    // Later tests share this service, so it has to run again. It may get other ports, which is why
    // addresses are built from base() each time and not kept.
    ASSERT_TRUE(service->start(dir / "library"));
}

// Checks the start time twice: as the reply states it, and as ffprobe finds it in the stream
// itself.
TEST_F(ServiceE2E, QualityStreamBeginsAtTheTimeAskedFor)
{
    const Reply r = fetch(
        playinfo::qualityChangeUrl(service->base(), kServerPath, {2000, 1, -1, 1}));
    ASSERT_EQ(r.code, CURLE_OK);
    PlayInfo info;
    ASSERT_EQ(playinfo::parseMediaInfo(r.body, service->base(), service->fileBase(), &info), 0);
    // Never scaled up.
    EXPECT_EQ(s(info.resolution), "320x240");
    EXPECT_EQ(info.startTimeMs, 2000);
    EXPECT_NEAR(info.durationMs, 4000, 100);

    // What the stream holds: the film from 2 s on, at the film's own times.
    const std::string probe =
        "timeout 120 ffprobe -v error -count_frames -select_streams v"
        " -show_entries format=start_time:stream=height,nb_read_frames -of default=nw=1 '";
    // The location is encoded before it goes between the single quotes, as the clip's name
    // contains a space. To count frames ffprobe has to read the stream to its end.
    const std::string stream = shell_output(probe + s(playinfo::encodeLocation(info.playUrl)) +
                                            "'");
    // The number right after key, where atof stops at the end of the line: "nb_read_frames=50"
    // gives 50. A missing key gives -1, which lies outside both ranges checked below.
    const auto value = [](const std::string& text, const char* key) {
        const size_t at = text.find(key);
        return at == std::string::npos ? -1.0 : std::atof(text.c_str() + at + strlen(key));
    };
    EXPECT_NE(stream.find("height=240"), std::string::npos) << stream;
    EXPECT_NEAR(value(stream, "start_time="), 2.0, 0.2) << stream;
    // The last 2 s of the clip at 25 frames a second.
    EXPECT_NEAR(value(stream, "nb_read_frames="), 50, 3) << stream;
}

TEST_F(ServiceE2E, FilePortServesOnlyTheLibrary)
{
    // Both ".." paths lead from the library to secret.txt: the first climbs one level from the
    // root, the second two levels from media.
    const struct {
        const char* path;
        bool served;
    } cases[] = {
        {"/media/%E7%89%87%201.eng.srt", true},
        {"/%2e%2e/secret.txt", false},
        {"/media/%2e%2e/%2e%2e/secret.txt", false},
        {"/media/link.srt", false},
        {"/media/missing.srt", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const Reply r = get(service->fileBase() + c.path);
        // A refusal must still arrive as a complete reply, so the body and not the curl code tells
        // the cases apart.
        ASSERT_EQ(r.code, CURLE_OK);
        EXPECT_EQ(r.body.find("outside the library"), std::string::npos);
        // Compared with c.served in both directions: the good path must deliver the subtitle text
        // and the others must not.
        EXPECT_EQ(r.body.find("Line 1") != std::string::npos, c.served);
    }
}

}  // namespace
