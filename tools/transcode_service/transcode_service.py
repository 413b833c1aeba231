#!/usr/bin/env python3
"""Test transcoding service for the DozIzezir player.

Answers the player's requests on the service port:
  GET /transcode/playaddr?file_path=/mnt/...          full reply, original quality
  GET /transcode/switchtrack?file_path=...&start_time=..[&dest_format=FHD|HD|SD]
      &subtitle_index=..&audio_index=..                full reply or status
  GET /transcode/stream/<original|FHD|HD|SD>/<path>    the file itself, or a
      full-length copy scaled by ffmpeg (made once, kept in the cache)
and serves the files of the library (media and subtitle files) by path on
the file port. Server paths "/mnt/<rel>" name "<library>/<rel>".

For tests:
  GET /_requests[?clear=1]   the requests received so far (JSON array)
  GET /_control?mode=M[&delay=S][&count=N][&path=playaddr|switchtrack]
      makes the next N service answers (all when N is -1) fail with M:
      ok, error (error 1), empty (empty body), badjson, notobject, slow
      (answer after S seconds, 12 by default: later than the client's limit).

On start it prints one line "ready port=P file_port=F" on standard output
(ports given as 0 are chosen by the kernel); everything else goes to stderr.
"""

import argparse
import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

QUALITY_HEIGHT = {"FHD": 1080, "HD": 720, "SD": 480}
QUALITY_KBPS = {"FHD": 4000, "HD": 2500, "SD": 1000}
FAIL_MODES = ("ok", "error", "empty", "badjson", "notobject", "slow")
CHUNK = 64 * 1024
SWITCH_WAIT = 7.0


def log(*parts):
    print("transcode_service:", *parts, file=sys.stderr, flush=True)


class Library:
    """Files under one directory, their descriptions and transcoded copies."""

    def __init__(self, root, cache, prewarm):
        self.root = os.path.realpath(root)
        self.cache = os.path.realpath(cache)
        self.prewarm = prewarm
        os.makedirs(self.cache, exist_ok=True)
        self.lock = threading.Lock()
        self.probes = {}
        self.jobs = {}          # output path -> threading.Event set when done
        self.procs = set()
        self.stopping = threading.Event()

    def resolve(self, rel):
        """Absolute path of a library file, or None outside the library."""
        rel = rel.lstrip("/")
        if "\0" in rel:
            return None
        path = os.path.realpath(os.path.join(self.root, rel))
        if os.path.commonpath([path, self.root]) != self.root:
            return None
        return path if os.path.isfile(path) else None

    def resolve_server_path(self, server_path):
        if not server_path.startswith("/mnt/"):
            return None
        return self.resolve(server_path[len("/mnt/"):])

    def relative(self, path):
        return os.path.relpath(path, self.root)

    def probe(self, path):
        key = (path, os.stat(path).st_mtime_ns)
        with self.lock:
            if key in self.probes:
                return self.probes[key]
        out = subprocess.run(
            ["ffprobe", "-v", "error", "-print_format", "json",
             "-show_format", "-show_streams", path],
            check=True, capture_output=True, text=True).stdout
        info = json.loads(out)
        with self.lock:
            self.probes[key] = info
        return info

    # -- transcoded copies --------------------------------------------------

    def copy_path(self, path, quality):
        st = os.stat(path)
        digest = hashlib.sha1(f"{path}:{st.st_mtime_ns}:{st.st_size}".encode()).hexdigest()[:16]
        return os.path.join(self.cache, f"{digest}_{quality}.mkv")

    def start_copy(self, path, quality):
        """Starts making the copy unless it exists or is under way."""
        out = self.copy_path(path, quality)
        with self.lock:
            if out in self.jobs:
                return self.jobs[out]
            done = threading.Event()
            self.jobs[out] = done
        if os.path.isfile(out):
            done.set()
            return done
        threading.Thread(target=self._transcode, args=(path, quality, out, done),
                         daemon=True).start()
        return done

    def _transcode(self, path, quality, out, done):
        height = QUALITY_HEIGHT[quality]
        tmp = out + ".part"
        # below the player's priority: copies are made while it plays
        base = ["nice", "-n", "10", "ffmpeg", "-nostdin", "-y", "-v", "error", "-i", path,
                "-map", "0:v:0", "-map", "0:a?",
                "-vf", f"scale=-2:{height}",
                "-c:v", "libx264", "-preset", "ultrafast",
                "-b:v", f"{QUALITY_KBPS[quality]}k",
                "-c:a", "aac", "-b:a", "128k"]
        # Text subtitles ride along; a second try without them for others.
        for extra in (["-map", "0:s?", "-c:s", "srt"], ["-sn"]):
            if self.stopping.is_set():
                break
            proc = subprocess.Popen(base + extra + ["-f", "matroska", tmp],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            with self.lock:
                self.procs.add(proc)
            _, err = proc.communicate()
            with self.lock:
                self.procs.discard(proc)
            if proc.returncode == 0:
                os.replace(tmp, out)
                log("made", quality, "copy of", self.relative(path))
                break
            log("ffmpeg failed:", err.decode(errors="replace").strip()[-300:])
        if os.path.exists(tmp):
            os.unlink(tmp)
        if not os.path.isfile(out):
            with self.lock:
                self.jobs.pop(out, None)
        done.set()

    def prewarm_copies(self, path):
        if self.prewarm:
            # one after the other, so that the player keeps some CPU
            def run():
                for q in ("HD", "FHD", "SD"):
                    if self.stopping.is_set():
                        return
                    self.start_copy(path, q).wait()
            threading.Thread(target=run, daemon=True).start()

    def stop(self):
        self.stopping.set()
        with self.lock:
            procs = list(self.procs)
        for p in procs:
            p.terminate()
        for p in procs:
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()

    # -- descriptions -------------------------------------------------------

    def describe(self, path, quality):
        info = self.probe(path)
        fmt = info.get("format", {})
        streams = info.get("streams", [])
        video = next((s for s in streams if s.get("codec_type") == "video"
                      and not s.get("disposition", {}).get("attached_pic")), {})
        width, height = int(video.get("width", 0)), int(video.get("height", 0))
        origin_kbps = bitrate_kbps(video) or bitrate_kbps(fmt)
        data = {
            "url": f"/transcode/stream/{quality or 'original'}/{self.relative(path)}",
            "video_size": int(fmt.get("size", 0)) // 1024,
            "video_codec": video.get("codec_name", ""),
            "format_name": fmt.get("format_name", ""),
            "video_framerate": frame_rate(video.get("avg_frame_rate", "0/1")),
            "video_bitrate": origin_kbps,
            "video_bitrate_origin": origin_kbps,
            "resolution": [width, height],
            "audio_list": [],
            "subtitle_list": [],
        }
        if quality:
            target = QUALITY_HEIGHT[quality]
            scaled_w = (width * target // height) // 2 * 2 if height else 0
            data.update(video_codec="h264", format_name="matroska,webm",
                        video_bitrate=QUALITY_KBPS[quality],
                        resolution=[scaled_w, target])
        for s in streams:
            kind = s.get("codec_type")
            if kind not in ("audio", "subtitle"):
                continue
            tags = {k: v for k, v in s.get("tags", {}).items() if k in ("language", "title")}
            entry = {"index": s["index"]}
            if tags:
                entry["tags"] = tags
            if kind == "audio":
                data["audio_list"].append(entry)
            else:
                entry.update(url="", path="")
                data["subtitle_list"].append(entry)
        # Subtitle files beside the media: <stem>.srt or <stem>.<lang>.srt.
        stem = os.path.splitext(path)[0]
        folder = os.path.dirname(path)
        next_index = len(streams)
        for name in sorted(os.listdir(folder)):
            full = os.path.join(folder, name)
            if not name.endswith(".srt") or not full.startswith(stem + "."):
                continue
            middle = full[len(stem) + 1:-len(".srt")]
            tags = {"title": name}
            if middle:
                tags["language"] = middle
            data["subtitle_list"].append({
                "index": next_index, "tags": tags, "url": "",
                "path": "/mnt/" + self.relative(full)})
            next_index += 1
        return data


def bitrate_kbps(d):
    for key in ("bit_rate",):
        if str(d.get(key, "")).isdigit():
            return int(d[key]) // 1000
    tags = d.get("tags", {})
    for key in ("BPS", "BPS-eng"):
        if str(tags.get(key, "")).isdigit():
            return int(tags[key]) // 1000
    return 0


def frame_rate(text):
    try:
        num, _, den = text.partition("/")
        return round(float(num) / float(den or 1), 3)
    except (ValueError, ZeroDivisionError):
        return 0.0


class Control:
    """Failure switch and the record of received requests."""

    def __init__(self, mode, delay, count, log_file):
        self.lock = threading.Lock()
        self.mode, self.delay, self.count, self.path = mode, delay, count, ""
        self.records = []
        self.log_file = log_file

    def set(self, mode, delay, count, path):
        with self.lock:
            self.mode, self.delay, self.count, self.path = mode, delay, count, path

    def take_failure(self, request_path):
        """The failure mode for this answer, counting it down."""
        with self.lock:
            if self.mode == "ok" or (self.path and self.path not in request_path):
                return "ok", 0.0
            mode, delay = self.mode, self.delay
            if self.count > 0:
                self.count -= 1
                if self.count == 0:
                    self.mode = "ok"
            return mode, delay

    def record(self, entry):
        with self.lock:
            self.records.append(entry)
            if self.log_file:
                with open(self.log_file, "a", encoding="utf-8") as f:
                    f.write(json.dumps(entry, ensure_ascii=False) + "\n")

    def snapshot(self, clear):
        with self.lock:
            out = list(self.records)
            if clear:
                self.records.clear()
            return out


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "TranscodeTest/1.0"
    role = "service"

    def log_message(self, fmt, *args):
        if self.server.verbose:
            log(self.role, fmt % args)

    def do_HEAD(self):
        self.handle_get(head=True)

    def do_GET(self):
        self.handle_get(head=False)

    def handle_get(self, head):
        url = urllib.parse.urlsplit(self.path)
        path = urllib.parse.unquote(url.path)
        query = urllib.parse.parse_qsl(url.query, keep_blank_values=True)
        try:
            self.route(path, dict(query), query, head)
        except (BrokenPipeError, ConnectionResetError):
            pass

    def record(self, path, query):
        self.server.control.record({
            "time": time.time(), "server": self.role, "path": path,
            "raw": self.path, "query": dict(query)})

    # -- replies ------------------------------------------------------------

    def send_body(self, body, ctype="application/json", status=200, head=False):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if not head:
            self.wfile.write(body)

    def send_json(self, obj, head=False):
        self.send_body(json.dumps(obj, ensure_ascii=False).encode(), head=head)

    def send_error_text(self, status, text):
        self.send_body(text.encode(), "text/plain; charset=utf-8", status)

    def send_file(self, path, head, ctype):
        size = os.path.getsize(path)
        start, end = 0, size - 1
        rng = self.headers.get("Range", "")
        status = 200
        if rng.startswith("bytes=") and "," not in rng:
            first, _, last = rng[6:].strip().partition("-")
            try:
                if first:
                    start = int(first)
                    end = min(int(last), size - 1) if last else size - 1
                else:
                    start = max(0, size - int(last))
            except ValueError:
                start, end = 0, size - 1
            if start >= size or start > end:
                self.send_response(416)
                self.send_header("Content-Range", f"bytes */{size}")
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            status = 206
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Accept-Ranges", "bytes")
        self.send_header("Content-Length", str(end - start + 1))
        if status == 206:
            self.send_header("Content-Range", f"bytes {start}-{end}/{size}")
        self.end_headers()
        if head:
            return
        with open(path, "rb") as f:
            f.seek(start)
            left = end - start + 1
            while left > 0:
                chunk = f.read(min(CHUNK, left))
                if not chunk:
                    break
                self.wfile.write(chunk)
                left -= len(chunk)


class ServiceHandler(Handler):
    role = "service"

    def route(self, path, query, pairs, head):
        control = self.server.control
        library = self.server.library
        if path == "/_requests":
            return self.send_json(control.snapshot(query.get("clear") == "1"), head)
        if path == "/_control":
            mode = query.get("mode", "ok")
            if mode not in FAIL_MODES:
                return self.send_error_text(400, "unknown mode\n")
            try:
                delay = float(query.get("delay", "12"))
                count = int(query.get("count", "-1"))
            except ValueError:
                return self.send_error_text(400, "bad delay or count\n")
            control.set(mode, delay, count, query.get("path", ""))
            return self.send_json({"error": 0, "mode": mode}, head)
        self.record(path, pairs)
        if path.startswith("/transcode/stream/"):
            return self.stream(path[len("/transcode/stream/"):], head)
        if path not in ("/transcode/playaddr", "/transcode/switchtrack"):
            return self.send_error_text(404, "not found\n")

        mode, delay = control.take_failure(path)
        if mode == "slow":
            # an answer that comes after the client gave up
            if self.server.stopping.wait(delay):
                return
        elif mode == "error":
            return self.send_json({"error": 1, "msg": "failure requested"}, head)
        elif mode == "empty":
            return self.send_body(b"", head=head)
        elif mode == "badjson":
            return self.send_body(b'{"error": 0, "data": {', head=head)
        elif mode == "notobject":
            return self.send_body(b"[0]", head=head)

        media = library.resolve_server_path(query.get("file_path", ""))
        if media is None:
            return self.send_json({"error": 2, "msg": "no such file"}, head)
        quality = query.get("dest_format", "")
        if quality and quality not in QUALITY_HEIGHT:
            return self.send_json({"error": 3, "msg": "unknown dest_format"}, head)
        try:
            data = library.describe(media, quality)
        except (subprocess.CalledProcessError, ValueError, OSError) as e:
            log("probe failed:", e)
            return self.send_json({"error": 4, "msg": "cannot read file"}, head)
        if path == "/transcode/playaddr":
            library.prewarm_copies(media)
        elif quality:
            # give the copy a head start, within the client's 10 s limit; the
            # stream itself waits for the rest
            library.start_copy(media, quality).wait(SWITCH_WAIT)
        self.send_json({"error": 0, "data": data}, head)

    def stream(self, rest, head):
        quality, _, rel = rest.partition("/")
        library = self.server.library
        media = library.resolve(rel)
        if media is None or (quality != "original" and quality not in QUALITY_HEIGHT):
            return self.send_error_text(404, "not found\n")
        if quality != "original":
            done = library.start_copy(media, quality)
            while not done.wait(0.5):
                if self.server.stopping.is_set():
                    return
            media = library.copy_path(media, quality)
            if not os.path.isfile(media):
                return self.send_error_text(500, "transcoding failed\n")
        self.send_file(media, head, "video/x-matroska")


class FileHandler(Handler):
    role = "file"

    def route(self, path, query, pairs, head):
        self.record(path, pairs)
        # only files inside the library, whatever the path says
        target = self.server.library.resolve(path)
        if target is None:
            return self.send_error_text(404, "not found\n")
        ctype = "application/x-subrip; charset=utf-8" if target.endswith(".srt") \
            else "application/octet-stream"
        self.send_file(target, head, ctype)


def make_server(host, port, handler, library, control, stopping, verbose):
    server = ThreadingHTTPServer((host, port), handler)
    server.daemon_threads = True
    server.library, server.control = library, control
    server.stopping, server.verbose = stopping, verbose
    return server


def main():
    ap = argparse.ArgumentParser(
        description=__doc__.splitlines()[0],
        epilog="\n".join(__doc__.splitlines()[2:]),
        formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--library", required=True, help="directory that /mnt stands for")
    ap.add_argument("--host", default="127.0.0.1", help="address to listen on (127.0.0.1)")
    ap.add_argument("--port", type=int, default=26622, help="service port (26622; 0: any free)")
    ap.add_argument("--file-port", type=int, default=26621, help="file port (26621; 0: any free)")
    ap.add_argument("--cache", help="directory of transcoded copies (<library>/../transcode-cache)")
    ap.add_argument("--no-prewarm", action="store_true",
                    help="make transcoded copies only when asked for them")
    ap.add_argument("--fail", choices=FAIL_MODES, default="ok", help="initial failure mode")
    ap.add_argument("--fail-delay", type=float, default=12.0, help="seconds of a slow answer")
    ap.add_argument("--fail-count", type=int, default=-1, help="answers that fail (-1: all)")
    ap.add_argument("--log", help="also append each received request to this JSON lines file")
    ap.add_argument("--verbose", action="store_true", help="log every request on stderr")
    args = ap.parse_args()
    stopping = threading.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: stopping.set())

    if not os.path.isdir(args.library):
        ap.error(f"no such directory: {args.library}")
    for tool in ("ffprobe", "ffmpeg"):
        if shutil.which(tool) is None:
            ap.error(f"{tool} not found")
    cache = args.cache or os.path.join(os.path.dirname(os.path.realpath(args.library)),
                                       "transcode-cache")
    library = Library(args.library, cache, not args.no_prewarm)
    control = Control(args.fail, args.fail_delay, args.fail_count, args.log)

    servers = [
        make_server(args.host, args.port, ServiceHandler, library, control, stopping, args.verbose),
        make_server(args.host, args.file_port, FileHandler, library, control, stopping, args.verbose),
    ]
    threads = [threading.Thread(target=s.serve_forever, daemon=True) for s in servers]
    for t in threads:
        t.start()
    print(f"ready port={servers[0].server_address[1]} file_port={servers[1].server_address[1]}",
          flush=True)
    log("serving", library.root, "on", args.host,
        servers[0].server_address[1], servers[1].server_address[1])

    while not stopping.wait(1.0):
        pass
    library.stop()
    for s in servers:
        s.shutdown()
        s.server_close()
    log("stopped")
    return 0


if __name__ == "__main__":
    sys.exit(main())
