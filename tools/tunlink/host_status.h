#ifndef TUNLINK_HOST_STATUS_H
#define TUNLINK_HOST_STATUS_H

/*
 * What a running tunlink host is doing, for `tunlink --status`: the event
 * callbacks record peers, mappings and connections here, a thread answers
 * each connection to an owner-only Unix socket with the report, and the
 * status client prints it.
 */

#include <stdint.h>
#include <time.h>

#include <map>
#include <string>
#include <vector>

struct StatusConn {
    std::string peer;
    bool direct = false;
    int moves = 0; /* relay <-> direct */
    time_t since = 0;
    uint64_t sent = 0, received = 0; /* through the mapping, both paths */
    uint32_t srtt_us = 0;            /* the direct path's; 0: none measured */
};

struct StatusPeer {
    bool pinned = false;
    std::string auth;                  /* last authentication event */
    std::vector<std::string> mappings; /* "REMOTE -> 127.0.0.1:LOCAL" */
    std::string mapping_state;         /* "", "started", "retrying" */
};

struct StatusSnapshot {
    std::string name, server;
    time_t now = 0;
    std::map<std::string, StatusPeer> peers;
    std::vector<std::string> serves;
    std::map<int, StatusConn> conns; /* by local descriptor */
};

/* The report's text (the status client prints it as it comes). */
std::string host_status_text(const StatusSnapshot& s);

/* Where the socket of host `name` is by default: $XDG_RUNTIME_DIR/tunlink/NAME.sock,
 * or /tmp/tunlink-UID/NAME.sock. */
std::string host_status_default_path(const std::string& name);

/* The recorder, fed from the library's callbacks (any thread). */
void host_status_set_identity(const std::string& name);
void host_status_set_server(const std::string& server);
void host_status_peer(const std::string& peer, bool pinned);
void host_status_mapping(const std::string& peer, const std::string& mapping);
void host_status_mapping_state(const std::string& peer, const std::string& state);
void host_status_serve(const std::string& serve);
void host_status_auth(const std::string& peer, const std::string& what);
void host_status_conn_open(int fd, const std::string& peer, bool direct);
void host_status_conn_path(int fd, bool direct);
void host_status_conn_close(int fd);

/* Reads a live connection's counters from the library; false when it is gone. */
using HostStatusInfoFn = bool (*)(const std::string& peer, int fd, uint64_t* sent,
                                  uint64_t* received, uint32_t* srtt_us);
void host_status_set_info_fn(HostStatusInfoFn fn);

/* Listens at path (directory made owner-only, socket mode 0600); false with err. */
bool host_status_listen(const std::string& path, std::string* err);
void host_status_stop();

/* Asks the host at path and prints its report; the exit code. */
int host_status_query(const std::string& path);

#endif
