// A switch request's parameters checked against the film: the stream to make.
#pragma once

#include "describe.h"
#include "ffargs.h"

#include <map>
#include <string>

namespace media {

struct SwitchPlan {
    StreamPlan plan;
    int sidecar = -1;   // which file beside the film is the subtitle, -1 none
    std::string error;  // the reply's "msg" when the request cannot be served
};

// query: the request's parameters (start_time, dest_format, audio_index,
// subtitle_index). An absent audio_index (or -1) takes the film's first
// audio track; an absent subtitle_index (or -1) means none.
SwitchPlan plan_switch(const std::map<std::string, std::string>& query, const FilmFacts& film,
                       size_t sidecar_count);

}  // namespace media
