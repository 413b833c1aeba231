// ffmpeg and ffprobe as children: own process group, killed with us.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace media {

// A running child whose standard output we read through a pipe.
struct Child {
    pid_t pid = -1;
    int out = -1;  // read end of its standard output
};

// Starts program with args in a process group of its own; the kernel sends
// it SIGKILL should this process die first. Its standard error is ours.
bool child_start(const std::string& program, const std::vector<std::string>& args, Child* c);
// Ends the whole group (SIGTERM, SIGKILL after grace_ms), reaps it, closes the pipe.
void child_stop(Child* c, int grace_ms = 300);
// Waits for the child to exit by itself; its exit status, or -1.
int child_wait(Child* c);

// Runs a program to its end and returns its standard output; false when it
// could not start, timed out (killed) or exited non-zero.
bool run_capture(const std::string& program, const std::vector<std::string>& args, int timeout_ms,
                 std::string* out);

}  // namespace media
