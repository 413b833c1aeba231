/*
 * Checks the parameters of a switch request against the facts of the film and fills in the stream
 * plan. Checks run in a fixed order and the first failure returns with only its message meant for
 * use. Input path, encoder and subtitle file are not set here; the caller adds them.
 */
#include "request.h"

#include <algorithm>
#include <cstdlib>

namespace media {

namespace {

bool parse_index(const std::string& s, int* out)
{
    // Nine characters at most keep the value within int for atoi: 999999999 still fits. A lone "-"
    // is refused below because no digit follows it.
    if (s.empty() || s.size() > 9)
        return false;
    const size_t digits = s[0] == '-' ? 1 : 0;
    if (digits == s.size() || !std::all_of(s.begin() + long(digits), s.end(), ::isdigit))
        return false;
    *out = std::atoi(s.c_str());
    return true;
}

std::string value_of(const std::map<std::string, std::string>& q, const char* key)
{
    const auto it = q.find(key);
    return it == q.end() ? std::string() : it->second;
}

}  // namespace

SwitchPlan plan_switch(const std::map<std::string, std::string>& query, const FilmFacts& film,
                       size_t sidecar_count)
{
    SwitchPlan r;
    StreamPlan& p = r.plan;
    p.width = film.width;
    p.height = film.height;
    p.source_kbps = film.video_kbps;
    p.has_video = film.has_video;

    int start = 0;
    const std::string start_text = value_of(query, "start_time");
    if (!start_text.empty() && (!parse_index(start_text, &start) || start < 0)) {
        r.error = "bad start_time " + start_text + " (whole seconds)";
        return r;
    }
    // Without a positive duration there is no upper limit. For a film of 600 seconds, 599 passes
    // and 600 is refused.
    if (film.duration > 0 && start >= film.duration) {
        r.error = "start_time " + start_text + " is past the end of the film";
        return r;
    }
    p.start = start;

    p.quality = value_of(query, "dest_format");
    if (!p.quality.empty() && !quality_cap(p.quality)) {
        r.error = "unknown dest_format " + p.quality + " (FHD, HD or SD)";
        return r;
    }
    if (!p.quality.empty() && !film.has_video) {
        r.error = "the file has no video to transcode";
        return r;
    }

    int audio = -1;
    const std::string audio_text = value_of(query, "audio_index");
    if (!audio_text.empty() && !parse_index(audio_text, &audio)) {
        r.error = "bad audio_index " + audio_text;
        return r;
    }
    // The index is a stream number listed in film.audio, not a position in that list. Negative
    // values skip this check and take the default below.
    if (audio >= 0 && std::find(film.audio.begin(), film.audio.end(), audio) == film.audio.end()) {
        r.error = "no audio track with index " + audio_text;
        return r;
    }
    p.audio_stream = audio >= 0 ? audio : film.audio.empty() ? -1 : film.audio.front();

    int subtitle = -1;
    const std::string subtitle_text = value_of(query, "subtitle_index");
    if (!subtitle_text.empty() && !parse_index(subtitle_text, &subtitle)) {
        r.error = "bad subtitle_index " + subtitle_text;
        return r;
    }
    // Numbers from stream_count on mean files beside the film. With 5 streams and 2 such files, 5
    // gives sidecar 0, 6 gives sidecar 1 and 7 is refused. The >= test comes first so the
    // subtraction cannot go negative before the cast to size_t.
    if (subtitle >= 0) {
        const auto it = std::find(film.subtitles.begin(), film.subtitles.end(), subtitle);
        if (it != film.subtitles.end()) {
            p.subtitle_stream = subtitle;
            // The position among the subtitle tracks: with tracks {3, 5}, index 5 has ordinal 1.
            // The bitmap flags are looked up by that position, so both lists must stay parallel.
            p.subtitle_ordinal = int(it - film.subtitles.begin());
            p.subtitle_bitmap = film.subtitle_bitmap[size_t(p.subtitle_ordinal)];
        } else if (subtitle >= film.stream_count &&
                   size_t(subtitle - film.stream_count) < sidecar_count) {
            r.sidecar = subtitle - film.stream_count;
        } else {
            r.error = "no subtitle with index " + subtitle_text;
            return r;
        }
    }
    return r;
}

}  // namespace media
