// What the player is told about a film: the reply built from ffprobe's JSON.
#pragma once

#include <json/value.h>

#include <string>
#include <vector>

namespace media {

// Height cap and video bitrate of a transcoded quality.
struct QualityCap {
    const char* name;
    int height;
    int kbps;
};
// nullptr for an unknown name; "" is not a quality (the original is).
const QualityCap* quality_cap(const std::string& name);

// Output size for a cap: the source when it is not taller (never upscaled),
// else the cap's height with the width kept in proportion; both even.
struct Size {
    int width = 0;
    int height = 0;
};
Size capped_size(int width, int height, int cap_height);
int capped_kbps(int source_kbps, int cap_kbps);

// A subtitle file beside a film: "<stem>.srt", "<stem>.<lang>.srt" (also .ass, .ssa, .vtt).
struct Sidecar {
    std::string name;      // file name in the film's folder
    std::string language;  // the part between the stem and the extension, may be empty
};
std::vector<Sidecar> sidecars_of(const std::string& film_name,
                                 const std::vector<std::string>& folder_names);

// Facts of a film needed to build its streams, read from ffprobe's JSON.
struct FilmFacts {
    int width = 0;
    int height = 0;
    int video_kbps = 0;
    double duration = 0;
    int stream_count = 0;
    bool has_video = false;
    std::vector<int> audio;      // absolute stream indexes
    std::vector<int> subtitles;  // absolute stream indexes
    std::vector<bool> subtitle_bitmap;
};
FilmFacts film_facts(const Json::Value& probe);

struct Describe {
    std::string url;      // play address path
    std::string quality;  // "" original, else FHD/HD/SD
    std::vector<Sidecar> sidecars;
    std::vector<std::string> sidecar_server_paths;  // "/mnt/..." per sidecar
    double start_time = 0;
};
// The "data" member of a full reply.
Json::Value describe(const Json::Value& probe, const Describe& d);

}  // namespace media
