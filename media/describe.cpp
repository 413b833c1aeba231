/*
 * Reads ffprobe's JSON into plain numbers and builds the player's reply from them. film_facts()
 * gathers the values and describe() adds the track lists; for a quality in the cap table it then
 * replaces the source's codec, container, rate and size with those of the transcode. ffmpeg_args()
 * uses the same capped_size() and capped_kbps(), so reply and stream agree. JSON is read through
 * const values, where a missing member yields null and then 0 or "".
 */
#include "describe.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace media {

namespace {

const QualityCap kCaps[] = {{"FHD", 1080, 5000}, {"HD", 720, 2500}, {"SD", 480, 1000}};

bool all_digits(const std::string& s)
{
    return !s.empty() && std::all_of(s.begin(), s.end(), ::isdigit);
}

// The text "1500000" gives 1500. The stream's own field is tried before the tags, text such as
// "N/A" fails the digit test, and 0 stands for an unknown rate.
int kbps_of(const Json::Value& v)
{
    if (all_digits(v["bit_rate"].asString()))
        return int(std::atoll(v["bit_rate"].asCString()) / 1000);
    for (const char* key : {"BPS", "BPS-eng"}) {
        const std::string s = v["tags"][key].asString();
        if (all_digits(s))
            return int(std::atoll(s.c_str()) / 1000);
    }
    return 0;
}

double frame_rate(const std::string& text)
{
    // "24000/1001" gives 23.976. Text without a slash is divided by 1, and "0/0" returns 0 before
    // the division.
    const size_t slash = text.find('/');
    const double num = std::atof(text.substr(0, slash).c_str());
    const double den = slash == std::string::npos ? 1 : std::atof(text.substr(slash + 1).c_str());
    if (den == 0)
        return 0;
    return std::round(num / den * 1000) / 1000;
}

bool is_picture(const Json::Value& s)
{
    return s["disposition"]["attached_pic"].asInt() != 0;
}

// Cover art is stored as a video stream too, so it is passed over. The result refers into probe,
// which has to outlive it, or to the shared null value.
const Json::Value& main_video(const Json::Value& probe)
{
    for (const Json::Value& s : probe["streams"])
        if (s["codec_type"].asString() == "video" && !is_picture(s))
            return s;
    return Json::Value::nullSingleton();
}

Json::Value tags_of(const Json::Value& s)
{
    Json::Value tags(Json::objectValue);
    for (const char* key : {"language", "title"})
        if (s["tags"].isMember(key))
            tags[key] = s["tags"][key].asString();
    return tags;
}

std::string lower(std::string s)
{
    for (char& c : s)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

const QualityCap* quality_cap(const std::string& name)
{
    for (const QualityCap& c : kCaps)
        if (name == c.name)
            return &c;
    return nullptr;
}

Size capped_size(int width, int height, int cap_height)
{
    Size s;
    if (width <= 0 || height <= 0)
        return s;
    // 4:2:0 video needs even sides, so 1919x1079 becomes 1918x1078.
    if (height <= cap_height) {
        s.width = width / 2 * 2;
        s.height = height / 2 * 2;
        return s;
    }
    // For 1920x1080 capped at 480 the exact width is 853.3: (921600 + 1080) / 2160 gives 427,
    // doubled to 854.
    s.height = cap_height / 2 * 2;
    // nearest even width
    s.width = int((int64_t(width) * cap_height + height) / (2 * int64_t(height))) * 2;
    return s;
}

// With a cap of 2500, a source of 8000 gives 2500, 1200 stays 1200 and 300 is raised to 500. The
// floor is itself held to the cap, so the result never exceeds it. An unknown source rate takes
// the whole cap.
int capped_kbps(int source_kbps, int cap_kbps)
{
    // A small source is not blown up to the cap's rate, nor starved below a floor.
    if (source_kbps <= 0)
        return cap_kbps;
    return std::max(std::min(source_kbps, cap_kbps), std::min(cap_kbps, 500));
}

std::vector<Sidecar> sidecars_of(const std::string& film_name,
                                 const std::vector<std::string>& folder_names)
{
    std::vector<Sidecar> out;
    const size_t dot = film_name.rfind('.');
    const std::string stem = dot == std::string::npos || dot == 0 ? film_name
                                                                  : film_name.substr(0, dot);
    std::vector<std::string> names = folder_names;
    // describe() numbers sidecars by position, so sorting keeps a file's index independent of the
    // order in which the folder was listed.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const size_t ext_at = name.rfind('.');
        if (ext_at == std::string::npos || name == film_name)
            continue;
        const std::string ext = lower(name.substr(ext_at + 1));
        if (ext != "srt" && ext != "ass" && ext != "ssa" && ext != "vtt")
            continue;
        // "Film2.srt" starts with "Film" but has no dot after it, so it is not taken for that
        // film. The length test comes first and keeps the index inside the name.
        if (name.size() <= stem.size() || name.compare(0, stem.size(), stem) != 0 ||
            name[stem.size()] != '.')
            continue;
        Sidecar s;
        s.name = name;
        // With stem "Film", the last dot of "Film.en.srt" is at 7, so the 2 characters from 5 give
        // "en". In "Film.srt" it is at 4 and the language stays empty.
        if (ext_at > stem.size())
            s.language = name.substr(stem.size() + 1, ext_at - stem.size() - 1);
        out.push_back(s);
    }
    return out;
}

FilmFacts film_facts(const Json::Value& probe)
{
    FilmFacts f;
    const Json::Value& video = main_video(probe);
    f.has_video = !video.isNull();
    f.width = video["width"].asInt();
    f.height = video["height"].asInt();
    f.video_kbps = f.has_video ? kbps_of(video) : 0;
    // The rate of the whole file counts sound as well, so this fallback tends to lie above the
    // picture's own rate.
    if (f.video_kbps == 0)
        f.video_kbps = kbps_of(probe["format"]);
    f.duration = std::atof(probe["format"]["duration"].asString().c_str());
    f.stream_count = int(probe["streams"].size());
    for (const Json::Value& s : probe["streams"]) {
        const std::string kind = s["codec_type"].asString();
        if (kind == "audio") {
            f.audio.push_back(s["index"].asInt());
        } else if (kind == "subtitle") {
            f.subtitles.push_back(s["index"].asInt());
            const std::string codec = s["codec_name"].asString();
            // Grows in step with subtitles: the same position in both vectors means the same
            // stream.
            f.subtitle_bitmap.push_back(codec == "hdmv_pgs_subtitle" || codec == "dvd_subtitle" ||
                                        codec == "dvb_subtitle" || codec == "xsub");
        }
    }
    return f;
}

Json::Value describe(const Json::Value& probe, const Describe& d)
{
    const Json::Value& format = probe["format"];
    const Json::Value& video = main_video(probe);
    const FilmFacts facts = film_facts(probe);
    Json::Value data(Json::objectValue);
    data["url"] = d.url;
    data["video_size"] = Json::Int64(std::atoll(format["size"].asString().c_str()) / 1024);
    data["video_codec"] = video["codec_name"].asString();
    data["format_name"] = format["format_name"].asString();
    data["video_framerate"] = frame_rate(video["avg_frame_rate"].asString());
    data["video_bitrate"] = facts.video_kbps;
    data["video_bitrate_origin"] = facts.video_kbps;
    Json::Value resolution(Json::arrayValue);
    resolution.append(facts.width);
    resolution.append(facts.height);
    data["resolution"] = resolution;
    data["duration"] = facts.duration;
    data["start_time"] = d.start_time;
    // Only the fields a transcode changes are overwritten; video_bitrate_origin keeps the source's
    // rate.
    if (const QualityCap* cap = quality_cap(d.quality)) {
        const Size s = capped_size(facts.width, facts.height, cap->height);
        data["video_codec"] = "h264";
        data["format_name"] = "mpegts";
        data["video_bitrate"] = capped_kbps(facts.video_kbps, cap->kbps);
        data["resolution"][0] = s.width;
        data["resolution"][1] = s.height;
    }
    data["audio_list"] = Json::Value(Json::arrayValue);
    data["subtitle_list"] = Json::Value(Json::arrayValue);
    for (const Json::Value& s : probe["streams"]) {
        const std::string kind = s["codec_type"].asString();
        if (kind != "audio" && kind != "subtitle")
            continue;
        Json::Value entry(Json::objectValue);
        entry["index"] = s["index"].asInt();
        const Json::Value tags = tags_of(s);
        if (!tags.empty())
            entry["tags"] = tags;
        if (kind == "audio") {
            data["audio_list"].append(entry);
        } else {
            entry["url"] = "";
            entry["path"] = "";
            data["subtitle_list"].append(entry);
        }
    }
    // Files beside the film follow the streams, numbered on from them.
    for (size_t i = 0; i < d.sidecars.size(); ++i) {
        Json::Value entry(Json::objectValue);
        // A film with streams 0 to 3 gives its first sidecar index 4, clear of the embedded
        // tracks.
        entry["index"] = facts.stream_count + int(i);
        entry["tags"]["title"] = d.sidecars[i].name;
        if (!d.sidecars[i].language.empty())
            entry["tags"]["language"] = d.sidecars[i].language;
        // Fetched by path from the file port, which serves subtitle files.
        entry["url"] = "";
        entry["path"] = i < d.sidecar_server_paths.size() ? d.sidecar_server_paths[i] : "";
        data["subtitle_list"].append(entry);
    }
    return data;
}

}  // namespace media
