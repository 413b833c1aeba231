// ffmpeg command lines for the streams the service makes.
#pragma once

#include <string>
#include <vector>

namespace media {

enum class Encoder { software, vaapi };

// One stream: a film from a time, with its tracks, at a quality.
struct StreamPlan {
    std::string input;             // the film on disk
    double start = 0;              // seconds into the film
    std::string quality;           // "" keeps the original streams (remux), else FHD/HD/SD
    int audio_stream = -1;         // absolute stream index, -1 for none
    int subtitle_stream = -1;      // absolute index of an embedded subtitle, -1 for none
    int subtitle_ordinal = -1;     // its place among the film's subtitle streams
    bool subtitle_bitmap = false;  // picture subtitles are laid over, text ones drawn
    std::string subtitle_file;     // a subtitle file beside the film, or empty
    int width = 0;                 // source size
    int height = 0;
    int source_kbps = 0;
    bool has_video = true;
    Encoder encoder = Encoder::software;
    std::string vaapi_device;
};

// Arguments after the program name; the stream goes to standard output.
std::vector<std::string> ffmpeg_args(const StreamPlan& plan);
// Content type of what ffmpeg_args() makes.
const char* stream_content_type(const StreamPlan& plan);

// A value for a filter option inside a filter graph: escaped for both levels
// of ffmpeg's parsing, so any file name survives.
std::string filter_value(const std::string& text);

// Seconds as ffmpeg reads them, with millisecond precision.
std::string seconds_text(double s);

// A short encode that tells whether VAAPI works on this machine.
std::vector<std::string> vaapi_probe_args(const std::string& device);

}  // namespace media
