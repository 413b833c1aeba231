// Runs the real ravuz-server on loopback and talks to it as a bare protocol
// client: 2-byte length frames over TCP carrying header+body protobuf
// messages, and single datagrams over UDP.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <protobuf-c/protobuf-c.h>

#include "test_support.h"

namespace srvtest {

using bytes = std::vector<uint8_t>;
using clock = std::chrono::steady_clock;

// Default limit of the waits below: they return as soon as the awaited frame
// or close comes, so it only has to outlast a loaded sanitizer run.
constexpr int wait_ms = 20000;

// The server process; killed and reaped by the destructor whatever happened.
class server_process {
public:
    // Extra arguments after --tcp/--udp; env entries are "NAME=value".
    explicit server_process(std::vector<std::string> extra_args = {},
                            std::vector<std::string> env = {});
    ~server_process();
    server_process(const server_process&) = delete;
    server_process& operator=(const server_process&) = delete;

    bool ready() const { return tcp_port_ > 0; }
    int tcp_port() const { return tcp_port_; }
    int udp_port(int i) const { return udp_port_[i]; }
    pid_t pid() const { return proc_.pid(); }
    // Resident memory of the server in KiB, -1 when unknown.
    long rss_kib() const;
    // What the server wrote so far (its log); complete once it has stopped.
    std::string log_text() const { return proc_.output(); }
    // Sends SIGTERM and waits; the exit status as waitpid gives it, -1 on time-out.
    int stop();

private:
    test_support::Proc proc_;
    int tcp_port_ = 0;
    int udp_port_[2] = {0, 0};
};

// Runs the server binary with `args` to its end; exit code and standard error.
std::pair<int, std::string> run_server_once(const std::vector<std::string>& args,
                                            const std::string& stdin_text = "");

// Message of the control channel: header type 1..9 and the whole buffer.
struct tcp_msg {
    int type = 0;
    bytes raw;
};

bytes pack_tcp(int type, const ProtobufCMessage* body);
bytes msg_login(const std::string& name, const std::string& psw);
bytes msg_connect(const std::string& name_dst, bool ctm, const std::string& ip, uint32_t port);
bytes msg_data(uint32_t session_src, const std::string& name_src, uint32_t session_dst,
               const std::string& name_dst, const bytes& payload);
bytes msg_heartbeat();

// A users file in a private temporary directory, removed at the end.
class users_file {
public:
    users_file(const std::string& text, unsigned mode);
    ~users_file();
    users_file(const users_file&) = delete;
    users_file& operator=(const users_file&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string dir_, path_;
};

// "NAME $hash" line made by the server's --hash-password; empty on failure.
std::string hashed_user(const std::string& name, const std::string& psw);

class tcp_client {
public:
    // `source`: local address to connect from (127.x.y.z plays other hosts).
    explicit tcp_client(int port, const std::string& host = "127.0.0.1",
                        const std::string& source = "");
    ~tcp_client();
    tcp_client(const tcp_client&) = delete;
    tcp_client& operator=(const tcp_client&) = delete;

    int fd() const { return fd_; }
    bool connected() const { return fd_ >= 0; }
    bool send_raw(const bytes& wire);
    bool send_frame(const bytes& payload);
    // Next frame within `ms`; false on time-out, close or garbage.
    bool recv_frame(bytes& payload, int ms = wait_ms);
    bool recv_msg(tcp_msg& m, int ms = wait_ms);
    // True when the server closes the connection within `ms` without sending
    // any further frame.
    bool closed_without_reply(int ms = wait_ms);
    // LOGIN and wait for SESSION; 0 when no session came.
    uint32_t login(const std::string& name, const std::string& psw = "");
    // HEARTBEAT answered by HEARTBEAT as the very next frame.
    bool heartbeat_roundtrip(int ms = wait_ms);
    void close_now();

private:
    // Until `want` bytes are buffered; false on time-out or close.
    bool fill(size_t want, clock::time_point deadline);
    int fd_ = -1;
    bytes rbuf_;  // received, not taken yet from roff_ on
    size_t roff_ = 0;
};

// Decoded bodies, for assertions.
struct peerinfo_t {
    std::string ip, name;
    uint32_t port = 0, session = 0;
    bool ctm = false;
};
bool decode_peerinfo(const bytes& raw, peerinfo_t& out);
bool decode_offline(const bytes& raw, std::string& name);
bool decode_session(const bytes& raw, uint32_t& session);
bool decode_data(const bytes& raw, std::string& name_src, uint32_t& session_src, bytes& payload);

// The two logins ask for each other as clients do when introduced (a
// CONNECT, the PEERINFO, the answering CONNECT, its PEERINFO); only such a
// pair may relay DATA. Frames of other types met on the way are skipped.
bool introduce(tcp_client& a, const std::string& a_name, tcp_client& b, const std::string& b_name);

// GETMAPADDR as the client sends it: the 2-byte header ten times.
bytes msg_getmapaddr();

}  // namespace srvtest
