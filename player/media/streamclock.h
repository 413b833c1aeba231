// Where an opened stream sits in the film it is cut from. A transcoded stream
// begins at the time the player asked for, and libVLC counts from 0 there:
// what the player shows, seeks to and saves is the film's time.
#pragma once

struct StreamClock {
    int startMs = 0;       // film time of the stream's first frame
    int filmLengthMs = 0;  // 0: unknown, the stream's own length stands for it

    bool isShifted() const { return startMs > 0 || filmLengthMs > 0; }

    int filmTime(int streamMs) const { return startMs + (streamMs > 0 ? streamMs : 0); }

    // Times before the stream's start are not in it: its start.
    int streamTime(int filmMs) const { return filmMs > startMs ? filmMs - startMs : 0; }

    int filmLength(int streamLengthMs) const
    {
        if (filmLengthMs > 0)
            return filmLengthMs;
        return streamLengthMs > 0 ? startMs + streamLengthMs : 0;
    }

    // Relative position in the film; the stream's own when nothing is shifted
    // or the film's length is unknown.
    float filmPosition(int streamMs, int streamLengthMs, float streamPosition) const
    {
        const int length = filmLength(streamLengthMs);
        if (!isShifted() || length <= 0)
            return streamPosition;
        const float p = float(filmTime(streamMs)) / float(length);
        return p < 0 ? 0.0f : p > 1 ? 1.0f : p;
    }
};
