// What the player relies on when it switches quality or tracks: libVLC plays
// the service's addresses, libVLC's track ids of the original are the
// service's indexes, and a switch's stream starts at 0 in libVLC where the
// film's time is the reply's start, with the chosen audio track alone.
#include "playinfo.h"
#include "service_process.h"

#include <gtest/gtest.h>
#include <vlc/vlc.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>

using namespace service_test;

namespace {

// Answers to media/clip.mkv inside the library that the suite sets up.
const QString kServerPath = "/mnt/media/clip.mkv";

// Sleeping between two looks is enough here, since libVLC works on threads of its own and needs no
// event loop from the test. The condition is tested before the deadline, so one that already holds
// returns at once.
bool waitUntil(const std::function<bool()>& pred, std::chrono::seconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// Takes over the list and releases it, so the caller must not use it afterwards. The set may also
// hold the negative id of libVLC's "Disable" entry.
std::set<int> trackIds(libvlc_track_description_t* list)
{
    std::set<int> ids;
    for (libvlc_track_description_t* d = list; d; d = d->p_next)
        ids.insert(d->i_id);
    libvlc_track_description_list_release(list);
    return ids;
}

// The service and the clip are made once for the suite, while each test has its own libVLC
// instance and player, so no playback state passes from one test to the next.
class ServiceVlc : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        setenv("no_proxy", "127.0.0.1", 1);
        char pattern[] = "/tmp/service_vlc.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        fs::create_directories(dir / "library" / "media");
        clip = dir / "library" / "media" / "clip.mkv";
        // Eight seconds, so that a stream begun at 4000 ms still has four seconds to play.
        ASSERT_TRUE(makeClip(clip, 8));
        service = new Service;
        ASSERT_TRUE(service->start(dir / "library"));
    }

    static void TearDownTestSuite()
    {
        if (service)
            service->stop();
        delete service;
        service = nullptr;
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    void SetUp() override
    {
        ASSERT_NE(service, nullptr);
        // The dummy outputs let playback run on a machine without sound or display.
        const char* args[] = {"--aout=dummy", "--vout=dummy", "--no-video-title-show", "--quiet"};
        vlc = libvlc_new(4, args);
        ASSERT_NE(vlc, nullptr);
        player = libvlc_media_player_new(vlc);
    }

    void TearDown() override
    {
        // Also runs when SetUp failed halfway, hence the null checks. The player is stopped and
        // released before the instance it was made from.
        if (player) {
            libvlc_media_player_stop(player);
            libvlc_media_player_release(player);
        }
        if (vlc)
            libvlc_release(vlc);
    }

    // Opens a location as the player does: percent-encoded, slashes kept.
    void open(const QString& location)
    {
        const std::string encoded = playinfo::encodeLocation(location).toStdString();
        libvlc_media_t* media = libvlc_media_new_location(vlc, encoded.c_str());
        libvlc_media_player_set_media(player, media);
        // The player holds its own reference once the media is set, so the one from
        // libvlc_media_new_location is given back here.
        libvlc_media_release(media);
        libvlc_media_player_play(player);
    }

    // Fetches a service address and parses the reply. It uses EXPECT because ASSERT cannot be used
    // in a function that returns a value; the caller gets info even after a failed check.
    PlayInfo describe(const QString& url)
    {
        PlayInfo info;
        const Reply r = fetch(url);
        EXPECT_EQ(r.code, CURLE_OK);
        EXPECT_EQ(playinfo::parseMediaInfo(r.body, service->base(), service->fileBase(), &info), 0)
            << r.body;
        return info;
    }

    static Service* service;
    static fs::path dir;
    static fs::path clip;
    libvlc_instance_t* vlc = nullptr;
    libvlc_media_player_t* player = nullptr;
};

Service* ServiceVlc::service = nullptr;
fs::path ServiceVlc::dir;
fs::path ServiceVlc::clip;

// Plays the file as it is, through the file port, and looks up the ids from the service's
// description among those libVLC reports.
TEST_F(ServiceVlc, OriginalLocationPlaysWithTheServiceTrackIds)
{
    const PlayInfo info = describe(playinfo::playAddressUrl(service->base(), kServerPath));
    // the entry's own location, as a playlist directory on the file port names it
    open(service->fileBase() + "/media/clip.mkv");
    ASSERT_TRUE(waitUntil([&] { return libvlc_media_player_get_time(player) > 0; }, 30s));
    // The clip's two audio tracks and libVLC's "Disable" entry make three. The tracks become known
    // only as playback gets going, so they are waited for.
    ASSERT_TRUE(waitUntil([&] { return libvlc_audio_get_track_count(player) >= 3; }, 10s));

    const std::set<int> audio = trackIds(libvlc_audio_get_track_description(player));
    ASSERT_EQ(info.audioTracks.size(), 2);
    for (const TrackEntry& t : info.audioTracks)
        EXPECT_EQ(audio.count(t.id), 1u) << t.name.toStdString();
    EXPECT_EQ(libvlc_audio_set_track(player, info.audioTracks[1].id), 0);
    // libVLC changes the track while playing, so the new id is polled for and not read once.
    EXPECT_TRUE(
        waitUntil([&] { return libvlc_audio_get_track(player) == info.audioTracks[1].id; }, 10s));

    const std::set<int> spu = trackIds(libvlc_video_get_spu_description(player));
    // Row 0 of the service's list means no subtitle, so the embedded one is row 1 and two rows are
    // the least needed.
    ASSERT_GE(info.subtitleTracks.size(), 2);
    EXPECT_EQ(spu.count(info.subtitleTracks[1].id), 1u) << "the embedded subtitle";
}

// One quality, the audio track to ask for, and the word that must appear in the name of the track
// that plays.
struct StreamCase {
    int quality;
    int audioRow;          // of the service's list
    const char* language;  // as libVLC names the track
};

class QualityStream : public ServiceVlc, public ::testing::WithParamInterface<StreamCase> { };

// Asks for a stream from the middle of the film, then checks that libVLC counts its time from 0
// and finds one audio track in it.
TEST_P(QualityStream, StartsAtZeroWithTheChosenAudioAlone)
{
    const StreamCase& c = GetParam();
    const PlayInfo described = describe(playinfo::playAddressUrl(service->base(), kServerPath));
    ASSERT_EQ(described.audioTracks.size(), 2);
    // The index sent is looked up in the first description, since the row number is not the index.
    const PlayInfo info = describe(
        playinfo::qualityChangeUrl(service->base(), kServerPath,
                                   {4000, c.quality, -1, described.audioTracks[c.audioRow].index}));
    EXPECT_EQ(info.startTimeMs, 4000);
    EXPECT_NEAR(info.durationMs, 8000, 100);
    open(info.playUrl);
    // Allows longer than for the original file, because the service has to produce the stream
    // first.
    ASSERT_TRUE(waitUntil([&] { return libvlc_media_player_get_time(player) > 0; }, 60s));
    // libVLC's clock starts with the stream: the player adds the start.
    EXPECT_LT(libvlc_media_player_get_time(player), 3000);
    // One audio track and the "Disable" entry.
    ASSERT_TRUE(waitUntil([&] { return libvlc_audio_get_track_count(player) >= 2; }, 10s));
    std::string names;
    int audio = 0;
    libvlc_track_description_t* list = libvlc_audio_get_track_description(player);
    for (libvlc_track_description_t* d = list; d; d = d->p_next) {
        // Skips "Disable", which has a negative id, so that audio counts real tracks.
        if (d->i_id < 0)
            continue;
        ++audio;
        // psz_name may be null, and a null pointer must not be appended to a string.
        names += d->psz_name ? d->psz_name : "";
    }
    libvlc_track_description_list_release(list);
    EXPECT_EQ(audio, 1) << names;
    EXPECT_NE(names.find(c.language), std::string::npos) << names;
}

// Covers three qualities and both audio rows. The format name, such as HD for quality 2, becomes
// the test's name.
INSTANTIATE_TEST_SUITE_P(Qualities, QualityStream,
                         ::testing::Values(StreamCase {1, 1, "English"},
                                           StreamCase {2, 0, "Chinese"},
                                           StreamCase {3, 1, "English"}),
                         [](const auto& p) {
                             return playinfo::qualityFormat(p.param.quality).toStdString();
                         });

}  // namespace
