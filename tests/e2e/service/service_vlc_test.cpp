// What the player relies on when it switches quality or tracks: libVLC plays
// the service's addresses, a quality copy is seekable by relative position
// over its full length, and libVLC's track ids are the service's indexes.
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

const QString kServerPath = "/mnt/media/clip.mkv";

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

std::set<int> trackIds(libvlc_track_description_t* list)
{
    std::set<int> ids;
    for (libvlc_track_description_t* d = list; d; d = d->p_next)
        ids.insert(d->i_id);
    libvlc_track_description_list_release(list);
    return ids;
}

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
        const char* args[] = {"--aout=dummy", "--vout=dummy", "--no-video-title-show", "--quiet"};
        vlc = libvlc_new(4, args);
        ASSERT_NE(vlc, nullptr);
        player = libvlc_media_player_new(vlc);
    }

    void TearDown() override
    {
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
        libvlc_media_release(media);
        libvlc_media_player_play(player);
    }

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

TEST_F(ServiceVlc, OriginalLocationPlaysWithTheServiceTrackIds)
{
    const PlayInfo info = describe(playinfo::playAddressUrl(service->base(), kServerPath));
    // the entry's own location, as a playlist directory on the file port names it
    open(service->fileBase() + "/media/clip.mkv");
    ASSERT_TRUE(waitUntil([&] { return libvlc_media_player_get_time(player) > 0; }, 30s));
    ASSERT_TRUE(waitUntil([&] { return libvlc_audio_get_track_count(player) >= 3; }, 10s));

    const std::set<int> audio = trackIds(libvlc_audio_get_track_description(player));
    ASSERT_EQ(info.audioTracks.size(), 2);
    for (const TrackEntry& t : info.audioTracks)
        EXPECT_EQ(audio.count(t.id), 1u) << t.name.toStdString();
    EXPECT_EQ(libvlc_audio_set_track(player, info.audioTracks[1].id), 0);
    EXPECT_TRUE(
        waitUntil([&] { return libvlc_audio_get_track(player) == info.audioTracks[1].id; }, 10s));

    const std::set<int> spu = trackIds(libvlc_video_get_spu_description(player));
    ASSERT_GE(info.subtitleTracks.size(), 2);
    EXPECT_EQ(spu.count(info.subtitleTracks[1].id), 1u) << "the embedded subtitle";
}

class QualityCopy : public ServiceVlc, public ::testing::WithParamInterface<int> { };

TEST_P(QualityCopy, RestoredPositionLandsWhereTheUserWas)
{
    const PlayInfo info = describe(
        playinfo::qualityChangeUrl(service->base(), kServerPath, {4000, GetParam(), -1, 1}));
    open(info.playUrl);
    // the first request may wait for the copy to be made
    ASSERT_TRUE(waitUntil([&] { return libvlc_media_player_get_time(player) > 0; }, 120s));
    const libvlc_time_t length = libvlc_media_player_get_length(player);
    EXPECT_NEAR(double(length), 8000.0, 500.0) << "the copy is the whole file";

    // paused, so that only a seek can move the time
    libvlc_media_player_set_pause(player, 1);
    ASSERT_TRUE(
        waitUntil([&] { return libvlc_media_player_get_state(player) == libvlc_Paused; }, 10s));
    libvlc_media_player_set_position(player, 0.6f);
    EXPECT_TRUE(waitUntil(
        [&] {
            const libvlc_time_t t = libvlc_media_player_get_time(player);
            return t >= 4300 && t <= 5300;
        },
        20s))
        << "time " << libvlc_media_player_get_time(player);
}

INSTANTIATE_TEST_SUITE_P(Qualities, QualityCopy, ::testing::Values(1, 2, 3), [](const auto& p) {
    return playinfo::qualityFormat(p.param).toStdString();
});

}  // namespace
