/*
 * Starts the server binary as a child process and speaks its wire protocol from the test's side.
 * The builder functions pack a header and a body into one buffer, and the client class puts a
 * two-byte length in front of it and sends it. Replies take the way back: bytes gather in a
 * receive buffer, whole frames are cut from it, the header gives the type, and a decoder unpacks
 * the same raw bytes again as the body. Waits on the socket run against a deadline, and failures
 * come back as false, zero or an empty string, so the tests do the asserting.
 */
#include "server_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "ravuz/proto/connect.pb-c.h"
#include "ravuz/proto/data.pb-c.h"
#include "ravuz/proto/login.pb-c.h"
#include "ravuz/proto/offline.pb-c.h"
#include "ravuz/proto/peerinfo.pb-c.h"
#include "ravuz/proto/session.pb-c.h"
#include "ravuz/proto/tcpmsg.pb-c.h"
#include "ravuz/proto/udpmsg.pb-c.h"

namespace srvtest {

namespace {

// Clamped at 0 because poll() takes a negative timeout as "wait forever". With the deadline
// passed, poll() still reports what has already arrived.
int ms_left(clock::time_point deadline)
{
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

server_process::server_process(std::vector<std::string> extra_args, std::vector<std::string> env)
{
    // These tests speak the framed protocol itself, in clear.
    if (std::find(extra_args.begin(), extra_args.end(), "--plaintext") == extra_args.end())
        extra_args.push_back("--plaintext");
    // On failure the port is set back to 0, which is what ready() tests.
    if (!test_support::start_server(proc_, "", &tcp_port_, &udp_port_[0], &udp_port_[1], nullptr,
                                    extra_args, env))
        tcp_port_ = 0;
}

server_process::~server_process()
{
    stop();
}

users_file::users_file(const std::string& text, unsigned mode)
{
    // mkdtemp() writes the final name over the X's, so this has to be a writable array.
    char tmpl[] = "/tmp/ravuz-users-XXXXXX";
    dir_ = mkdtemp(tmpl) ? tmpl : "/tmp";
    path_ = dir_ + "/users";
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before anyone gets the path.
    std::ofstream(path_) << text;
    // Set explicitly, since the mode of a newly created file depends on the umask.
    chmod(path_.c_str(), mode);
}

users_file::~users_file()
{
    // The file goes first: rmdir() removes only an empty directory.
    unlink(path_.c_str());
    rmdir(dir_.c_str());
}

std::string hashed_user(const std::string& name, const std::string& psw)
{
    auto [rc, line] = run_server_once({"--hash-password", name}, psw + "\n");
    // rfind() at position 0 is a prefix test: the output must begin with the name, a space and
    // "$". It is returned as it came, with any line end.
    return rc == 0 && line.rfind(name + " $", 0) == 0 ? line : "";
}

int server_process::stop()
{
    proc_.signal(SIGTERM);
    return proc_.wait_status(wait_ms / 1000.0);
}

long server_process::rss_kib() const
{
    std::ifstream f("/proc/" + std::to_string(pid()) + "/status");
    std::string key;
    // Reads the first word of each line as the key: "VmRSS: 5120 kB" gives 5120. If the file
    // cannot be opened, the loop never runs and the result is -1.
    while (f >> key) {
        if (key == "VmRSS:") {
            long v = -1;
            f >> v;
            return v;
        }
        // Drops the rest of the line, otherwise its values would be read as keys.
        f.ignore(1 << 16, '\n');
    }
    return -1;
}

std::pair<int, std::string> run_server_once(const std::vector<std::string>& args,
                                            const std::string& stdin_text)
{
    std::vector<std::string> argv {RAVUZ_SERVER_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    test_support::Proc p;
    if (!p.start(argv, {}, stdin_text))
        return {-1, ""};
    int code = p.wait_exit(wait_ms / 1000.0);
    return {code, p.output()};
}

// Header and body are joined with nothing between them, which protobuf reads as one message. A
// login starts with 08 02 for the type, followed by 12, the length of the name and the name. A
// null body gives the header alone.
bytes pack_tcp(int type, const ProtobufCMessage* body)
{
    Ravuz__Tcp head = RAVUZ__TCP__INIT;
    head.type = static_cast<Ravuz__Tcp__TypeE>(type);
    size_t hlen = protobuf_c_message_get_packed_size(&head.base);
    size_t blen = body ? protobuf_c_message_get_packed_size(body) : 0;
    bytes out(hlen + blen);
    protobuf_c_message_pack(&head.base, out.data());
    if (body)
        protobuf_c_message_pack(body, out.data() + hlen);
    return out;
}

bytes msg_login(const std::string& name, const std::string& psw)
{
    Ravuz__Login m = RAVUZ__LOGIN__INIT;
    // protobuf-c declares its strings as plain char*, but packing only reads them. The message
    // borrows the caller's memory, which outlives the pack_tcp() call.
    m.name = const_cast<char*>(name.c_str());
    m.psw = const_cast<char*>(psw.c_str());
    return pack_tcp(RAVUZ__TCP__TYPE_E__LOGIN, &m.base);
}

bytes msg_connect(const std::string& name_dst, bool ctm, const std::string& ip, uint32_t port)
{
    Ravuz__Connect m = RAVUZ__CONNECT__INIT;
    m.name_dst = const_cast<char*>(name_dst.c_str());
    m.ctm = ctm;
    m.ip = const_cast<char*>(ip.c_str());
    m.port = port;
    return pack_tcp(RAVUZ__TCP__TYPE_E__CONNECT, &m.base);
}

bytes msg_data(uint32_t session_src, const std::string& name_src, uint32_t session_dst,
               const std::string& name_dst, const bytes& payload)
{
    Ravuz__Data m = RAVUZ__DATA__INIT;
    m.session_src = session_src;
    m.name_src = const_cast<char*>(name_src.c_str());
    m.session_dst = session_dst;
    m.name_dst = const_cast<char*>(name_dst.c_str());
    m.data.data = const_cast<uint8_t*>(payload.data());
    m.data.len = payload.size();
    return pack_tcp(RAVUZ__TCP__TYPE_E__DATA, &m.base);
}

bytes msg_heartbeat()
{
    return pack_tcp(RAVUZ__TCP__TYPE_E__HEARTBEAT, nullptr);
}

namespace {

bool recv_peerinfo_from(tcp_client& c, const std::string& from)
{
    // Checked between messages only; recv_msg() has a time limit of its own, so the whole wait can
    // run past this deadline.
    auto deadline = clock::now() + std::chrono::milliseconds(wait_ms);
    while (clock::now() < deadline) {
        tcp_msg m;
        if (!c.recv_msg(m))
            return false;
        peerinfo_t pi;
        if (m.type == RAVUZ__TCP__TYPE_E__PEERINFO && decode_peerinfo(m.raw, pi) && pi.name == from)
            return true;
    }
    return false;
}

}  // namespace

bool introduce(tcp_client& a, const std::string& a_name, tcp_client& b, const std::string& b_name)
{
    // The order matters: b answers only after it has seen a's request. Both PEERINFO frames are
    // consumed here, so they cannot turn up later among the frames a test waits for.
    return a.send_frame(msg_connect(b_name, true, "", 0)) && recv_peerinfo_from(b, a_name) &&
           b.send_frame(msg_connect(a_name, false, "", 0)) && recv_peerinfo_from(a, b_name);
}

bytes msg_getmapaddr()
{
    bytes out;
    for (int i = 0; i < 10; i++) {
        // 0x08 is the protobuf key of field 1 as a varint. A parser keeps the last value of a
        // repeated scalar field, so the 20 bytes still read as one header.
        out.push_back(0x08);
        out.push_back(RAVUZ__UDP__TYPE_E__GETMAPADDR);
    }
    return out;
}

tcp_client::tcp_client(int port, const std::string& host, const std::string& source)
{
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        return;
    if (!source.empty()) {
        // The port stays 0, so the kernel picks a free one.
        sockaddr_in me {};
        me.sin_family = AF_INET;
        if (inet_pton(AF_INET, source.c_str(), &me.sin_addr) != 1 ||
            bind(fd_, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0) {
            close(fd_);
            fd_ = -1;
            return;
        }
    }
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1 ||
        connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd_);
        fd_ = -1;
        return;
    }
    int one = 1;
    // Without this, a small frame could be held back until earlier data is acknowledged, which
    // would distort measured round trips.
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

tcp_client::~tcp_client()
{
    close_now();
}

void tcp_client::close_now()
{
    if (fd_ >= 0)
        close(fd_);
    // Makes a second call harmless, such as the destructor's after a test has closed the
    // connection itself; the number may belong to another descriptor by then.
    fd_ = -1;
}

bool tcp_client::send_raw(const bytes& wire)
{
    size_t off = 0;
    while (off < wire.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
        // SIGPIPE that would end the test program. send() may also take only part of the data,
        // hence the loop.
        ssize_t n = send(fd_, wire.data() + off, wire.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

bool tcp_client::send_frame(const bytes& payload)
{
    bytes wire(payload.size() + 2);
    // High byte first: 300 bytes give 01 2c. Two bytes hold at most 65535, so the payload must not
    // be longer.
    wire[0] = static_cast<uint8_t>(payload.size() >> 8);
    wire[1] = static_cast<uint8_t>(payload.size() & 0xff);
    std::copy(payload.begin(), payload.end(), wire.begin() + 2);
    return send_raw(wire);
}

bool tcp_client::fill(size_t want, clock::time_point deadline)
{
    // Consumed bytes are dropped only when all are used up or 64 KiB have gathered, as erasing
    // moves the remainder each time. This resets roff_, so callers must index from roff_ afresh
    // after each call.
    if (roff_ >= 65536 || (roff_ > 0 && roff_ == rbuf_.size())) {
        rbuf_.erase(rbuf_.begin(), rbuf_.begin() + static_cast<long>(roff_));
        roff_ = 0;
    }
    while (rbuf_.size() - roff_ < want) {
        struct pollfd p = {fd_, POLLIN, 0};
        int r = poll(&p, 1, ms_left(deadline));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        uint8_t buf[65536];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            return false;
        // May bring in more than was asked for; the surplus stays for the next frames.
        rbuf_.insert(rbuf_.end(), buf, buf + n);
    }
    return true;
}

bool tcp_client::recv_frame(bytes& payload, int ms)
{
    // Nothing is taken from the buffer until the whole frame is there.
    auto deadline = clock::now() + std::chrono::milliseconds(ms);
    if (fd_ < 0 || !fill(2, deadline))
        return false;
    // 01 2c gives 1 * 256 + 44 = 300, so 302 bytes are needed in all. After a time-out here the
    // next call starts again at these length bytes.
    size_t dlen = static_cast<size_t>(rbuf_[roff_]) * 256 + rbuf_[roff_ + 1];
    if (!fill(2 + dlen, deadline))
        return false;
    payload.assign(rbuf_.begin() + static_cast<long>(roff_ + 2),
                   rbuf_.begin() + static_cast<long>(roff_ + 2 + dlen));
    roff_ += 2 + dlen;
    return true;
}

bool tcp_client::recv_msg(tcp_msg& m, int ms)
{
    if (!recv_frame(m.raw, ms))
        return false;
    // Unpacks the whole buffer as a header; protobuf sets the body's fields aside as unknown ones.
    Ravuz__Tcp* h = ravuz__tcp__unpack(nullptr, m.raw.size(), m.raw.data());
    if (h == nullptr)
        return false;
    m.type = h->type;
    ravuz__tcp__free_unpacked(h, nullptr);
    return true;
}

bool tcp_client::closed_without_reply(int ms)
{
    if (roff_ < rbuf_.size())
        return false;  // a reply is already here
    auto deadline = clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        struct pollfd p = {fd_, POLLIN, 0};
        int r = poll(&p, 1, ms_left(deadline));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;  // still open
        uint8_t b;
        ssize_t n = recv(fd_, &b, 1, 0);
        if (n < 0 && errno == EINTR)
            continue;
        // A reset counts as closed too: the kernel may send one when a socket is closed with
        // unread input. A byte that did arrive means a reply, and it is not put into rbuf_, so
        // framing is lost after that.
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }
}

uint32_t tcp_client::login(const std::string& name, const std::string& psw)
{
    tcp_msg m;
    uint32_t session = 0;
    // SESSION has to be the very next frame; any other type counts as a failed login.
    if (!send_frame(msg_login(name, psw)) || !recv_msg(m) ||
        m.type != RAVUZ__TCP__TYPE_E__SESSION || !decode_session(m.raw, session))
        return 0;
    return session;
}

bool tcp_client::heartbeat_roundtrip(int ms)
{
    tcp_msg m;
    // Compared byte for byte, so a heartbeat with anything beyond the bare header fails.
    return send_frame(msg_heartbeat()) && recv_msg(m, ms) &&
           m.type == RAVUZ__TCP__TYPE_E__HEARTBEAT && m.raw == msg_heartbeat();
}

bool decode_peerinfo(const bytes& raw, peerinfo_t& out)
{
    Ravuz__Peerinfo* m = ravuz__peerinfo__unpack(nullptr, raw.size(), raw.data());
    if (m == nullptr)
        return false;
    // The strings are copied out because the unpacked message is freed below.
    out.ip = m->ip ? m->ip : "";
    out.name = m->name ? m->name : "";
    out.port = m->port;
    out.session = m->session;
    out.ctm = m->ctm;
    ravuz__peerinfo__free_unpacked(m, nullptr);
    return true;
}

bool decode_offline(const bytes& raw, std::string& name)
{
    Ravuz__Offline* m = ravuz__offline__unpack(nullptr, raw.size(), raw.data());
    if (m == nullptr)
        return false;
    name = m->name ? m->name : "";
    ravuz__offline__free_unpacked(m, nullptr);
    return true;
}

bool decode_session(const bytes& raw, uint32_t& session)
{
    Ravuz__Session* m = ravuz__session__unpack(nullptr, raw.size(), raw.data());
    if (m == nullptr)
        return false;
    session = m->session;
    ravuz__session__free_unpacked(m, nullptr);
    return true;
}

bool decode_data(const bytes& raw, std::string& name_src, uint32_t& session_src, bytes& payload)
{
    Ravuz__Data* m = ravuz__data__unpack(nullptr, raw.size(), raw.data());
    if (m == nullptr)
        return false;
    name_src = m->name_src ? m->name_src : "";
    session_src = m->session_src;
    payload.assign(m->data.data, m->data.data + m->data.len);
    ravuz__data__free_unpacked(m, nullptr);
    return true;
}

}  // namespace srvtest
