#!/usr/bin/env python3
"""Makes a short test clip with ffmpeg: video, two audio tracks (chi untitled,
eng "Director"), an embedded subtitle track (chi) and, with --srt, a subtitle
file beside it (<stem>.eng.srt)."""

import argparse
import os
import subprocess
import sys
import tempfile


def srt(duration, prefix):
    lines = []
    for i in range(int(duration)):
        lines += [str(i + 1), f"00:00:{i:02d},000 --> 00:00:{i:02d},900", f"{prefix} {i + 1}", ""]
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("output", help="the .mkv file to write")
    ap.add_argument("--duration", type=float, default=6.0, help="seconds (6)")
    ap.add_argument("--size", default="320x240", help="WxH (320x240)")
    ap.add_argument("--rate", type=int, default=25, help="frames per second (25)")
    ap.add_argument("--pattern", default="testsrc2",
                    help="lavfi video source: testsrc2, smptehdbars, mandelbrot, ... (testsrc2)")
    ap.add_argument("--srt", action="store_true", help="also write <stem>.eng.srt")
    args = ap.parse_args()

    out = os.path.abspath(args.output)
    os.makedirs(os.path.dirname(out), exist_ok=True)
    d = args.duration
    with tempfile.TemporaryDirectory() as tmp:
        inner = os.path.join(tmp, "inner.srt")
        with open(inner, "w", encoding="utf-8") as f:
            f.write(srt(d, "字幕"))
        cmd = [
            "ffmpeg", "-nostdin", "-y", "-v", "error",
            "-t", str(d), "-f", "lavfi", "-i", f"{args.pattern}=size={args.size}:rate={args.rate}",
            "-f", "lavfi", "-i", f"sine=frequency=440:sample_rate=48000:duration={d}",
            "-f", "lavfi", "-i", f"sine=frequency=880:sample_rate=48000:duration={d}",
            "-i", inner,
            "-map", "0:v", "-map", "1:a", "-map", "2:a", "-map", "3:s",
            "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-g", str(args.rate),
            "-c:a", "aac", "-b:a", "96k", "-c:s", "srt",
            "-metadata:s:a:0", "language=chi",
            "-metadata:s:a:1", "language=eng", "-metadata:s:a:1", "title=Director",
            "-metadata:s:s:0", "language=chi",
            out + ".part.mkv"]
        if subprocess.run(cmd).returncode != 0:
            return 1
        os.replace(out + ".part.mkv", out)
    if args.srt:
        with open(os.path.splitext(out)[0] + ".eng.srt", "w", encoding="utf-8") as f:
            f.write(srt(d, "Line"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
