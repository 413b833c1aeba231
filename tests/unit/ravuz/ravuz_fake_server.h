/*
 * Plays the rendezvous server for client tests. FakeUdp answers address requests from a thread of
 * its own, while FakeTcp only listens, and the test accepts the connection and writes the frames
 * itself. The frame functions return bare payloads, without the two length bytes that send_frame
 * puts in front.
 */
#ifndef RAVUZ_FAKE_SERVER_H
#define RAVUZ_FAKE_SERVER_H

/* Scripted stand-ins for the rendezvous server inside one test process. */

#include <string>

#include "ravuz/proto/mapaddr.pb-c.h"
#include "ravuz/protomsg.h"
#include "ravuz_test_util.h"

namespace ravuz_test {

/* Answers address requests on two loopback ports. Each port reports the
   configured address, or the sender's own when ip is empty; silent ports
   never answer. */
class FakeUdp {
public:
    // port counts only together with a non-empty ip; otherwise the reply carries the sender's own
    // address and port.
    struct Answer {
        std::string ip;
        uint32_t port = 0;
        bool silent = false;
    };

    FakeUdp()
    {
        for (int i = 0; i < 2; i++)
            fd_[i] = listen_loopback(SOCK_DGRAM, &port_[i]);
    }
    ~FakeUdp() { stop(); }

    // The answers are stored before the thread starts, because serve reads them without a lock.
    void start(Answer a0, Answer a1)
    {
        answer_[0] = a0;
        answer_[1] = a1;
        thread_ = std::thread([this] { run(); });
    }
    // The thread is joined before the sockets are closed, so it never polls a closed descriptor. A
    // second call finds nothing left to do, which lets the destructor follow an explicit stop.
    // stop_ is not reset, so an object can serve only once.
    void stop()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        for (int i = 0; i < 2; i++) {
            if (fd_[i] >= 0)
                close(fd_[i]);
            fd_[i] = -1;
        }
    }
    std::string port(int i) const { return std::to_string(port_[i]); }
    int requests(int i) const { return requests_[i]; }

private:
    void run()
    {
        while (!stop_) {
            struct pollfd pfd[2] = {{fd_[0], POLLIN, 0}, {fd_[1], POLLIN, 0}};
            // The 50 ms limit bounds how long stop waits for the loop to see the flag.
            if (poll(pfd, 2, 50) <= 0)
                continue;
            for (int i = 0; i < 2; i++)
                if (pfd[i].revents & POLLIN)
                    serve(i);
        }
    }
    void serve(int i)
    {
        uint8_t buf[2048];
        struct sockaddr_in from = {};
        socklen_t len = sizeof(from);
        ssize_t n = recvfrom(fd_[i], buf, sizeof(buf), 0, (struct sockaddr*)&from, &len);
        if (n <= 0)
            return;
        Ravuz__Udp* head = ravuz__udp__unpack(NULL, (size_t)n, buf);
        if (head == NULL)
            return;
        bool req = head->type == RAVUZ__UDP__TYPE_E__GETMAPADDR;
        ravuz__udp__free_unpacked(head, NULL);
        if (!req)
            return;
        // Counted before the silent check, so a test can see that a silent port was asked.
        requests_[i]++;
        if (answer_[i].silent)
            return;
        char ip[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &from.sin_addr, ip, sizeof(ip));
        Ravuz__Udp rh = RAVUZ__UDP__INIT;
        Ravuz__Mapaddr body = RAVUZ__MAPADDR__INIT;
        rh.type = RAVUZ__UDP__TYPE_E__MAPADDR;
        // body.ip points into this string, so it must live until the reply is packed.
        std::string aip = answer_[i].ip.empty() ? std::string(ip) : answer_[i].ip;
        body.ip = const_cast<char*>(aip.c_str());
        body.port = answer_[i].ip.empty() ? ntohs(from.sin_port) : answer_[i].port;
        size_t rlen = 0;
        uint8_t* reply = protomsg_pack(&rlen, &rh.base, &body.base);
        sendto(fd_[i], reply, rlen, 0, (struct sockaddr*)&from, len);
        free(reply);
    }

    int fd_[2] = {-1, -1};
    uint16_t port_[2] = {0, 0};
    Answer answer_[2];
    std::atomic<bool> stop_ {false};
    // Atomic because the test reads the counts while the thread is still serving.
    std::atomic<int> requests_[2] = {{0}, {0}};
    std::thread thread_;
};

/* A loopback listener that plays the server side of one control channel. */
class FakeTcp {
public:
    FakeTcp() { lfd_ = listen_loopback(SOCK_STREAM, &port_); }
    ~FakeTcp() { close_all(); }
    std::string port() const { return std::to_string(port_); }
    int listen_fd() const { return lfd_; }
    // Closes the listener only. Connections already accepted belong to the test, and port() keeps
    // naming the old port.
    void close_all()
    {
        if (lfd_ >= 0)
            close(lfd_);
        lfd_ = -1;
    }

private:
    int lfd_ = -1;
    uint16_t port_ = 0;
};

// session must not be 0, which sessionmsg_create refuses by aborting.
inline Bytes session_frame(uint32_t session)
{
    size_t n = 0;
    uint8_t* p = sessionmsg_create(&n, session);
    return take(p, n);
}

inline Bytes peerinfo_frame(const char* name, uint32_t session, bool ctm, const char* ip = "",
                            uint32_t port = 0)
{
    size_t n = 0;
    uint8_t* p = peerinfomsg_create(&n, name, session, ctm, ip, port);
    return take(p, n);
}

inline Bytes offline_frame(const char* name)
{
    size_t n = 0;
    uint8_t* p = offlinemsg_create(&n, name);
    return take(p, n);
}

}  // namespace ravuz_test

#endif
