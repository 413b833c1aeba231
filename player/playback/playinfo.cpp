/*
 * Builds the request URLs of the transcoding service, turns its JSON replies into a PlayInfo and
 * makes the texts of the media panel. A StreamChoice becomes a URL through playRequestUrl or
 * trackChangeUrl; the answer comes back through parseMediaInfo, and streamStartMs then tells where
 * in the film the new stream begins. Rows and service indices are kept apart: a row counts list
 * entries, an index is what the service understands, and trackIndexAt and requestSubtitleIndex
 * translate. The functions keep no state between calls.
 */
#include "playinfo.h"

#include <QCoreApplication>
#include <QUrl>
#include <QtDebug>

#include <json/json.h>

#include <cmath>
#include <exception>
#include <limits>

namespace playinfo {

namespace {

QString tr(const char* text)
{
    return QCoreApplication::translate("SimplePlayer", text);
}

// The readers below never throw: a member of the wrong type reads like an
// absent one, and jsoncpp's own accessors would throw on such input.
const Json::Value& member(const Json::Value& object, const char* key)
{
    // One shared null, so that a miss can be returned by reference. A hit refers into object, so
    // the parsed root has to outlive what is read from it.
    static const Json::Value null;
    if (!object.isObject())
        return null;
    const Json::Value* found = object.find(key, key + std::char_traits<char>::length(key));
    return found ? *found : null;
}

// Numbers with a fraction are cut toward zero, 12.9 to 12. The range test comes before the cast
// because converting a double that does not fit an int is undefined; 3e9 reads as 0.
int intOf(const Json::Value& v)
{
    if (v.isInt())
        return v.asInt();
    if (v.isDouble()) {
        const double d = v.asDouble();
        if (std::isfinite(d) && d >= std::numeric_limits<int>::min() &&
            d <= std::numeric_limits<int>::max())
            return static_cast<int>(d);
    }
    return 0;
}

double doubleOf(const Json::Value& v)
{
    // isDouble holds for JSON integers too, so 25 and 25.0 read alike.
    return v.isDouble() ? v.asDouble() : 0.0;
}

QString stringOf(const Json::Value& v)
{
    return v.isString() ? QString::fromStdString(v.asString()) : QString();
}

// "error" absent or 0 is success; a non-numeric value is not.
bool isSuccess(const Json::Value& root)
{
    // member gives null for an absent key and for an explicit null, and both count as success. The
    // string "0" is not a number and fails.
    const Json::Value& error = member(root, "error");
    if (error.isNull())
        return true;
    if (error.isDouble())
        return error.asDouble() == 0.0;
    return false;
}

// Valid JSON that is an array or a bare value fails too. *root may be partly filled on failure, so
// callers pass a local and drop it.
bool parseObject(const std::string& body, Json::Value* root)
{
    if (body.empty())
        return false;
    try {
        Json::Reader reader;
        if (!reader.parse(body, *root, true))
            return false;
    } catch (const std::exception& e) {
        // jsoncpp throws on pathological nesting
        qWarning() << "reply not parsed:" << e.what();
        return false;
    }
    return root->isObject();
}

QString languageLabel(const QString& language)
{
    if (language == QLatin1String("chi") || language == QLatin1String("zho") ||
        language == QLatin1String("zh"))
        return tr("[中文]");
    if (language == QLatin1String("eng"))
        return tr("[英语]");
    return language;
}

TrackEntry trackOf(const Json::Value& element, int position)
{
    const Json::Value& tags = member(element, "tags");
    TrackEntry entry;
    // Both start as the service's index; SimplePlayer later compares id with libVLC's track ids.
    // An element without an index reads as 0.
    entry.id = entry.index = intOf(member(element, "index"));
    entry.name = trackName(stringOf(member(tags, "title")), stringOf(member(tags, "language")),
                           position);
    return entry;
}

}  // namespace

QString encodeFilePath(const QString& path)
{
    // "/mnt/a b.mkv" becomes "%2Fmnt%2Fa%20b.mkv". A '&' in a file name is encoded as well, so it
    // cannot start another query parameter.
    return QString::fromLatin1(QUrl::toPercentEncoding(path, ":-_.~"));
}

QString encodeLocation(const QString& location)
{
    // Expects text that is not encoded yet: '%' is encoded too, so "a%20b" would come out as
    // "a%2520b".
    return QString::fromLatin1(QUrl::toPercentEncoding(location, ":-_./~"));
}

QString qualityFormat(int quality)
{
    switch (quality) {
    case 1:
        return QStringLiteral("FHD");
    case 2:
        return QStringLiteral("HD");
    case 3:
        return QStringLiteral("SD");
    default:
        return QString();
    }
}

QString playAddressUrl(const QString& serviceBaseUrl, const QString& serverFilePath)
{
    return serviceBaseUrl + "/transcode/playaddr?file_path=" + encodeFilePath(serverFilePath);
}

QString qualityChangeUrl(const QString& serviceBaseUrl, const QString& serverFilePath,
                         const StreamChoice& choice)
{
    // 61999 ms is sent as 61. dest_format stands before the track indices here and after them in
    // trackChangeUrl.
    QString url = serviceBaseUrl +
                  "/transcode/switchtrack?file_path=" + encodeFilePath(serverFilePath) +
                  "&start_time=" + QString::number(choice.startTimeMs / 1000);
    if (choice.quality != 0)
        url += "&dest_format=" + qualityFormat(choice.quality);
    url += "&subtitle_index=" + QString::number(choice.subtitleIndex) +
           "&audio_index=" + QString::number(choice.audioIndex);
    return url;
}

QString trackChangeUrl(const QString& serviceBaseUrl, const QString& serverFilePath,
                       const StreamChoice& choice)
{
    QString url = serviceBaseUrl +
                  "/transcode/switchtrack?file_path=" + encodeFilePath(serverFilePath) +
                  "&start_time=" + QString::number(choice.startTimeMs / 1000) +
                  "&subtitle_index=" + QString::number(choice.subtitleIndex) +
                  "&audio_index=" + QString::number(choice.audioIndex);
    if (choice.quality != 0)
        url += "&dest_format=" + qualityFormat(choice.quality);
    return url;
}

QString playRequestUrl(const QString& serviceBaseUrl, const QString& serverFilePath,
                       const StreamChoice& choice)
{
    // The play address carries the path alone, so the time and the tracks in choice have no effect
    // at quality 0.
    if (choice.quality == 0)
        return playAddressUrl(serviceBaseUrl, serverFilePath);
    return qualityChangeUrl(serviceBaseUrl, serverFilePath, choice);
}

int streamStartMs(const PlayInfo& reply, int requestedMs)
{
    // A start of 0 is a real answer; -1 marks a reply without one. Then 61999 gives 61999 / 1000 *
    // 1000 = 61000, the second the request named.
    if (reply.startTimeMs >= 0)
        return reply.startTimeMs;
    return requestedMs > 0 ? requestedMs / 1000 * 1000 : 0;
}

int trackIndexAt(const QVector<TrackEntry>& tracks, int row)
{
    return row >= 0 && row < tracks.size() ? tracks.at(row).index : -1;
}

int requestSubtitleIndex(const QVector<TrackEntry>& tracks, int row)
{
    // A local entry has an index made up on this side, which could match some other subtitle of
    // the service.
    if (row < 0 || row >= tracks.size() || tracks.at(row).local)
        return -1;
    return tracks.at(row).index;
}

QString trackName(const QString& title, const QString& language, int position)
{
    // Position 2 with no title and language "eng" gives "轨道2-[英语]". arg works on the template
    // alone, so a "%1" inside a title stays as it is.
    QString name = title.isEmpty() ? tr("轨道%1").arg(position) : title;
    if (!language.isEmpty())
        name += "-" + languageLabel(language);
    return name;
}

int parseMediaInfo(const std::string& body, const QString& serviceBaseUrl,
                   const QString& fileBaseUrl, PlayInfo* out)
{
    Json::Value root;
    // Without the object test a bare number would pass, since isSuccess finds no "error" in it.
    if (!parseObject(body, &root) || !isSuccess(root))
        return -1;
    const Json::Value& data = member(root, "data");
    if (!data.isObject())
        return -1;

    // Filled aside so that a failure half-way leaves the caller's copy as it was.
    PlayInfo info;
    info.videoSize = intOf(member(data, "video_size"));
    info.videoCodec = stringOf(member(data, "video_codec"));
    info.formatName = stringOf(member(data, "format_name"));
    info.videoFramerate = doubleOf(member(data, "video_framerate"));
    info.videoBitrate = intOf(member(data, "video_bitrate"));
    info.videoBitrateOrigin = intOf(member(data, "video_bitrate_origin"));
    const Json::Value& resolution = member(data, "resolution");
    // get falls back to null for a missing element, and intOf makes that 0: [1920] ends as
    // "1920x0".
    const Json::Value width = resolution.isArray() ? resolution.get(0u, Json::Value())
                                                   : Json::Value();
    const Json::Value height = resolution.isArray() ? resolution.get(1u, Json::Value())
                                                    : Json::Value();
    info.resolution = QString("%1x%2").arg(intOf(width)).arg(intOf(height));
    info.playUrl = serviceBaseUrl + stringOf(member(data, "url"));
    const Json::Value& start = member(data, "start_time");
    // Seconds become milliseconds in an int: below 2e6 s the product stays under 2e9, which fits.
    // A start of 0 is accepted; a negative or absent one leaves -1.
    if (start.isDouble() && std::isfinite(start.asDouble()) && start.asDouble() >= 0 &&
        start.asDouble() < 2e6)
        info.startTimeMs = static_cast<int>(std::lround(start.asDouble() * 1000));
    const double duration = doubleOf(member(data, "duration"));
    // The same bound as for the start, but 0 is refused, as it already stands for an unknown
    // length.
    if (std::isfinite(duration) && duration > 0 && duration < 2e6)
        info.durationMs = static_cast<int>(std::lround(duration * 1000));

    const Json::Value& audio = member(data, "audio_list");
    if (audio.isArray()) {
        for (Json::ArrayIndex i = 0; i < audio.size(); ++i)
            info.audioTracks.append(trackOf(audio[i], int(i) + 1));
    }

    const Json::Value& subtitles = member(data, "subtitle_list");
    if (subtitles.isArray() && subtitles.size() > 0) {
        // Row 0 means no subtitle wherever rows are used. The row is added only when there is a
        // subtitle to turn off; otherwise the list stays empty.
        info.subtitleTracks.append(TrackEntry {-1, -1, tr("禁用"), QString()});
        for (Json::ArrayIndex i = 0; i < subtitles.size(); ++i) {
            const Json::Value& element = subtitles[i];
            TrackEntry entry = trackOf(element, int(i) + 1);
            const QString url = stringOf(member(element, "url"));
            const QString path = stringOf(member(element, "path"));
            // A url wins over a path. With neither, entry.url stays empty and there is no file to
            // attach.
            if (!url.isEmpty()) {
                entry.url = serviceBaseUrl + encodeLocation(url);
            } else if (!path.isEmpty()) {
                // the path is a server path under "/mnt"; shorter ones name nothing
                if (path.size() < 4) {
                    qWarning() << "subtitle path too short:" << path;
                    return -1;
                }
                // mid(4) drops "/mnt": "/mnt/film/a.srt" is fetched from fileBaseUrl +
                // "/film/a.srt".
                entry.url = fileBaseUrl + encodeLocation(path.mid(4));
            }
            info.subtitleTracks.append(entry);
        }
    }

    *out = std::move(info);
    return 0;
}

int parseSwitchResult(const std::string& body)
{
    Json::Value root;
    if (!parseObject(body, &root) || !isSuccess(root))
        return -1;
    return 0;
}

QString formatFileSize(int videoSizeKiB)
{
    // 1536000 KiB is 1500 MB and prints as "1.46 GB"; exactly 1024 MB still prints in MB.
    const double mb = videoSizeKiB / 1024.0;
    if (mb > 1024)
        return QString("%1 GB").arg(QString::number(mb / 1024.0, 'f', 2));
    return QString("%1 MB").arg(QString::number(mb, 'f', 2));
}

QString formatBitrate(int kbps)
{
    // Divided by 1000, not 1024 as sizes are: 8500 prints as "8.50 Mb/s".
    return QString("%1 Mb/s").arg(QString::number(kbps / 1000.0, 'f', 2));
}

QString formatFrameRate(double fps)
{
    return QString::number(fps, 'f', 2);
}

QString fileNameOf(const QString& serverFilePath)
{
    // Without a slash lastIndexOf gives -1 and mid(0) returns the whole string. A path ending in a
    // slash gives an empty name.
    return serverFilePath.mid(serverFilePath.lastIndexOf('/') + 1);
}

MediaInfoStrings mediaInfoTexts(const PlayInfo& info, const QString& serverFilePath,
                                int subtitleRow)
{
    MediaInfoStrings t;
    t.fileName = fileNameOf(serverFilePath);
    t.fileSize = formatFileSize(info.videoSize);
    t.resolution = info.resolution;
    t.frameRate = formatFrameRate(info.videoFramerate);
    t.codec = info.videoCodec;
    t.container = info.formatName;
    t.streamBitrate = formatBitrate(info.videoBitrate);
    t.sourceBitrate = formatBitrate(info.videoBitrateOrigin);
    if (subtitleRow >= 0 && subtitleRow < info.subtitleTracks.size())
        t.subtitle = info.subtitleTracks.at(subtitleRow).name;
    else
        t.subtitle = tr("无");
    return t;
}

}  // namespace playinfo
