#pragma once

#include "mediainfostrings.h"

#include <QString>
#include <QVector>

#include <string>

// One audio or subtitle track as the service or libVLC describes it.
struct TrackEntry {
    int id = 0;     // libVLC track id; -1 for the "禁用" row
    int index = 0;  // stream index on the service's side
    QString name;
    QString url;         // where an external subtitle can be fetched, else empty
    bool local = false;  // a subtitle file attached here, unknown to the service
};

// What the transcoding service says about the playing server file.
struct PlayInfo {
    int videoSize = 0;  // KiB
    QString videoCodec;
    QString formatName;
    double videoFramerate = 0.0;
    int videoBitrate = 0;        // kbit/s
    int videoBitrateOrigin = 0;  // kbit/s
    QString resolution;
    QString playUrl;
    int startTimeMs = -1;  // film time where playUrl begins; -1 when the reply does not say
    int durationMs = 0;    // the film's length; 0 when the reply does not say
    QVector<TrackEntry> audioTracks;
    QVector<TrackEntry> subtitleTracks;

    void clear() { *this = PlayInfo(); }
};

namespace playinfo {

// Percent-encoding of a server file path: everything but ":-_.~" and
// letters/digits is encoded, so '/' becomes %2F.
QString encodeFilePath(const QString& path);
// Percent-encoding of locations that keep their slashes (":-_./~").
QString encodeLocation(const QString& location);

// "FHD", "HD", "SD" for 1, 2, 3; empty for anything else.
QString qualityFormat(int quality);

// Service request URLs, base + path and query in the service's order.
QString playAddressUrl(const QString& serviceBaseUrl, const QString& serverFilePath);
// What a switch request asks the service for.
struct StreamChoice {
    int startTimeMs = 0;     // sent in whole seconds, truncated
    int quality = 0;         // 0 original, 1 FHD, 2 HD, 3 SD
    int subtitleIndex = -1;  // the service's index; -1 for no subtitle
    int audioIndex = 0;
};

QString qualityChangeUrl(const QString& serviceBaseUrl, const QString& serverFilePath,
                         const StreamChoice& choice);
QString trackChangeUrl(const QString& serviceBaseUrl, const QString& serverFilePath,
                       const StreamChoice& choice);
// The request made for a quality choice: quality 0 goes back to the play address.
QString playRequestUrl(const QString& serviceBaseUrl, const QString& serverFilePath,
                       const StreamChoice& choice);

// Film time where the stream of a switch reply begins: the reply's
// start_time, else the requested time in the whole seconds it was sent in.
int streamStartMs(const PlayInfo& reply, int requestedMs);

// The service index of the entry at row, -1 when the row is outside the list
// (an empty list included).
int trackIndexAt(const QVector<TrackEntry>& tracks, int row);

// The subtitle a request asks the service for at row: -1 for "禁用", a row
// outside the list, or a file attached here (the service cannot draw it).
int requestSubtitleIndex(const QVector<TrackEntry>& tracks, int row);

// Display name of a service track: its title or "轨道<n>", then "-" and the language label.
QString trackName(const QString& title, const QString& language, int position);

// Maps a full reply into *out. Returns 0 on success; on any failure returns -1
// and leaves *out untouched.
int parseMediaInfo(const std::string& body, const QString& serviceBaseUrl,
                   const QString& fileBaseUrl, PlayInfo* out);
// 0 when the reply is a JSON object whose "error" is 0, else -1.
int parseSwitchResult(const std::string& body);

QString formatFileSize(int videoSizeKiB);
QString formatBitrate(int kbps);
QString formatFrameRate(double fps);
QString fileNameOf(const QString& serverFilePath);

// The panel's texts; subtitleRow names the subtitle shown, "无" when it is
// outside the list.
MediaInfoStrings mediaInfoTexts(const PlayInfo& info, const QString& serverFilePath,
                                int subtitleRow);

}  // namespace playinfo
