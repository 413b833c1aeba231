/*
 * Builds ffmpeg argument lists from a StreamPlan. ffmpeg_args() takes one of two ways, chosen by
 * quality_cap(): without a cap the chosen tracks are copied into Matroska, with one the film is
 * encoded to H.264 and AAC in MPEG-TS and subtitles become part of the picture. The order of
 * arguments matters, because ffmpeg applies input options to the next -i and lets a later codec
 * option override an earlier one.
 */
#include "ffargs.h"

#include "describe.h"

#include <cstdio>

namespace media {

namespace {

// Bytes from 0x80 up pass unescaped, so a backslash never splits a UTF-8 character.
bool plain(char c)
{
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c >= '0' && c <= '9') || c == '/' || c == '.' || c == '_' || c == '-';
}

std::string escape_once(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (!plain(c))
            out += '\\';
        out += c;
    }
    return out;
}

// The video chain: picture subtitles are laid over at the source size, the
// picture is scaled, text subtitles are drawn at the output size.
std::string video_graph(const StreamPlan& p, const Size& size)
{
    std::string in = "[0:v:0]";
    std::string graph;
    // overlay takes two inputs, so it forms a chain of its own, and the label [ov] carries its
    // result into the scale step.
    if (p.subtitle_stream >= 0 && p.subtitle_bitmap) {
        graph += "[0:v:0][0:" + std::to_string(p.subtitle_stream) + "]overlay[ov];";
        in = "[ov]";
    }
    graph += in + "scale=" + std::to_string(size.width) + ":" + std::to_string(size.height);
    if (!p.subtitle_file.empty())
        graph += ",subtitles=filename=" + filter_value(p.subtitle_file);
    else if (p.subtitle_stream >= 0 && !p.subtitle_bitmap)
        graph += ",subtitles=filename=" + filter_value(p.input) +
                 ":si=" + std::to_string(p.subtitle_ordinal);
    // The VAAPI encoder reads frames from GPU memory. The upload comes last because the filters
    // before it work on frames in main memory.
    if (p.encoder == Encoder::vaapi)
        graph += ",format=nv12,hwupload";
    else
        graph += ",format=yuv420p";
    return graph + "[v]";
}

}  // namespace

// A colon becomes "\:" in the first pass and "\\\:" in the second, as the added backslash is
// escaped too; each parser then removes one level.
std::string filter_value(const std::string& text)
{
    return escape_once(escape_once(text));
}

std::string seconds_text(double s)
{
    if (s < 0)
        s = 0;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f", s);
    return buf;
}

// Agrees with ffmpeg_args() as long as quality is empty or a name quality_cap() knows.
const char* stream_content_type(const StreamPlan& plan)
{
    return plan.quality.empty() ? "video/x-matroska" : "video/mp2t";
}

std::vector<std::string> ffmpeg_args(const StreamPlan& p)
{
    std::vector<std::string> a = {"-nostdin", "-hide_banner", "-loglevel", "error"};
    if (p.encoder == Encoder::vaapi && !p.quality.empty())
        a.insert(a.end(), {"-vaapi_device", p.vaapi_device});
    // Seeking before the input jumps by the index; the kept timestamps put
    // the stream at the film's own time, which drawn subtitles need too.
    a.insert(a.end(), {"-ss", seconds_text(p.start), "-copyts", "-i", p.input});
    const QualityCap* cap = quality_cap(p.quality);
    if (!cap) {
        // The original streams, copied: a subtitle file comes in as a second input.
        if (!p.subtitle_file.empty())
            a.insert(a.end(), {"-i", p.subtitle_file});
        if (p.has_video)
            a.insert(a.end(), {"-map", "0:v:0"});
        if (p.audio_stream >= 0)
            a.insert(a.end(), {"-map", "0:" + std::to_string(p.audio_stream)});
        // The subtitle file is the second -i, hence input 1, and it takes the place of an embedded
        // track.
        if (!p.subtitle_file.empty())
            a.insert(a.end(), {"-map", "1:0"});
        else if (p.subtitle_stream >= 0)
            a.insert(a.end(), {"-map", "0:" + std::to_string(p.subtitle_stream)});
        a.insert(a.end(), {"-c", "copy"});
        // Has to follow "-c copy" to win over it for subtitles, so .ass or .vtt text is converted
        // to SRT.
        if (!p.subtitle_file.empty())
            a.insert(a.end(), {"-c:s", "srt"});
        if (!p.subtitle_file.empty() || p.subtitle_stream >= 0)
            a.insert(a.end(), {"-disposition:s:0", "default"});
        a.insert(a.end(), {"-f", "matroska", "-live", "1", "pipe:1"});
        return a;
    }
    if (p.has_video) {
        const Size size = capped_size(p.width, p.height, cap->height);
        const int kbps = capped_kbps(p.source_kbps, cap->kbps);
        a.insert(a.end(), {"-filter_complex", video_graph(p, size), "-map", "[v]"});
        if (p.encoder == Encoder::vaapi)
            a.insert(a.end(), {"-c:v", "h264_vaapi"});
        else
            // Fast enough to stay ahead of playback on small machines; no
            // look-ahead so the first frame leaves at once.
            a.insert(a.end(), {"-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency"});
        // A rate of 2500 gives a peak of 3750k and a buffer of 5000k. A keyframe comes at least
        // every 50 frames, 2 seconds at 25 frames a second.
        a.insert(a.end(), {"-b:v", std::to_string(kbps) + "k", "-maxrate",
                           std::to_string(kbps * 3 / 2) + "k", "-bufsize",
                           std::to_string(kbps * 2) + "k", "-g", "50"});
    }
    if (p.audio_stream >= 0)
        a.insert(a.end(), {"-map", "0:" + std::to_string(p.audio_stream), "-c:a", "aac", "-b:a",
                           "160k", "-ac", "2"});
    a.insert(a.end(),
             {"-sn", "-dn", "-muxdelay", "0", "-muxpreload", "0", "-f", "mpegts", "pipe:1"});
    return a;
}

// Encodes a fraction of a second of generated picture through the same upload and encoder as a
// real stream and discards the result, so the outcome depends on the device and ffmpeg, not on a
// film.
std::vector<std::string> vaapi_probe_args(const std::string& device)
{
    return {"-nostdin",
            "-hide_banner",
            "-loglevel",
            "error",
            "-vaapi_device",
            device,
            "-f",
            "lavfi",
            "-i",
            "testsrc2=size=320x240:duration=0.2",
            "-vf",
            "format=nv12,hwupload",
            "-c:v",
            "h264_vaapi",
            "-f",
            "null",
            "-"};
}

}  // namespace media
