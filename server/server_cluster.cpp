#include "server_cluster.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <deque>
#include <random>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <hiredis/hiredis.h>
#include <sodium.h>

#include "common/common_log.h"
#include "server_log.h"
#include "common/common_net.h"
#include "common/common_str.h"
#include "server_msg.h"
#include "server_admit.h"
#include "server_peerlink.h"

namespace srv {

namespace {

const char login_prefix[] = "ravuz:login:";
const char server_prefix[] = "ravuz:server:";
constexpr uint64_t tok_redis = cluster_token_bit | 1;
constexpr uint64_t tok_listen = cluster_token_bit | 2;
constexpr uint64_t tok_first_link = cluster_token_bit | 16;
// Messages waiting for one name's lookup; more are dropped.
constexpr size_t pending_max = 4u << 20;
// A link that takes nothing is a receiver that reads nothing: same ceiling.
constexpr size_t link_queue_max = 64u << 20;
constexpr size_t links_max = 1024;
// Links that have not shown the cluster key yet (TLS and HELLO): few, and
// briefly. Members are a handful and answer at once.
constexpr int unproven_links_max = 32;
constexpr int64_t link_hello_ms = 3000;
// An introduction to a login whose member has just gone is tried again for
// a while: its host is probably logging in to another member.
constexpr int64_t intro_retry_ms = 8000;

// Extends our own entry, puts it back after Redis lost it, and says when
// another server has taken the name (0).
const char refresh_script[] =
    "local v = redis.call('GET', KEYS[1]) "
    "if v == ARGV[1] then redis.call('EXPIRE', KEYS[1], ARGV[2]) return 1 end "
    "if not v then redis.call('SET', KEYS[1], ARGV[1], 'EX', ARGV[2]) return 2 end "
    "return v";
// Only an entry that is still ours goes.
const char release_script[] =
    "if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) end return 0";

struct local_login {
    std::string name;
    uint32_t session = 0;
    int64_t refreshed_ms = 0;
    // A refresh found another server's entry and asked that server to
    // confirm it; unanswered by the next refresh, the entry is ours again.
    bool asked = false;
};

struct peer_ref {
    std::string server;
    uint32_t session = 0;
    bool operator==(const peer_ref& o) const { return server == o.server && session == o.session; }
};

struct remote {
    std::string id, host, port;
    uint64_t out = 0;  // our link to it, 0 when none
};

struct pending_msg {
    bool intro = false;
    int64_t first_ms = 0;      // when the client asked
    uint32_t dst_session = 0;  // once looked up
    uint64_t conn = 0;
    std::string ip;
    uint32_t port = 0;
    bool ctm = false;
    bytes raw;
};

struct pending_queue {
    std::deque<pending_msg> msgs;
    size_t bytes = 0;
};

std::string hex_session(uint32_t s)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08X", s);
    return buf;
}

bool parse_value(const std::string& v, std::string& server, uint32_t& session)
{
    size_t sp = v.find(' ');
    if (sp == std::string::npos || sp == 0)
        return false;
    server = v.substr(0, sp);
    char* end = nullptr;
    unsigned long s = std::strtoul(v.c_str() + sp + 1, &end, 16);
    session = static_cast<uint32_t>(s);
    return end != nullptr && *end == '\0';
}

bool split_addr(const std::string& a, std::string& host, std::string& port)
{
    size_t c = a.rfind(':');
    if (c == std::string::npos || c == 0)
        return false;
    host = a.substr(0, c);
    port = a.substr(c + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    return !port.empty();
}

std::string reply_text(const redisReply* r)
{
    return r != nullptr && r->type == REDIS_REPLY_STRING ? std::string(r->str, r->len)
                                                         : std::string();
}

}  // namespace

struct cluster {
    cluster_config cfg;
    cluster_ops ops;
    int ep = -1;
    int64_t now = 0;
    peerlink_self self;
    std::string link_port;
    peerlink_keys keys;
    int listen_fd = -1;
    redis_client* redis = nullptr;
    int64_t server_refreshed_ms = 0;
    std::unordered_map<uint64_t, local_login> logins;
    std::unordered_map<uint64_t, peerlink*> links;
    std::unordered_set<uint64_t> dirty;  // links with frames queued this turn
    std::vector<uint64_t> dying;         // links to close once the turn is over
    uint64_t next_token = tok_first_link;
    std::unordered_map<std::string, remote> remotes;
    // Where the remote logins our clients talk to are.
    std::unordered_map<std::string, peer_ref> routes;
    // Remote logins introduced to each of our connections: told OFFLINE when they go.
    std::unordered_map<uint64_t, std::unordered_map<std::string, peer_ref>> intros;
    std::unordered_map<std::string, std::unordered_set<uint64_t>> intro_by_name;
    std::unordered_map<std::string, pending_queue> pending;
    std::vector<std::pair<std::string, pending_msg>> retry;  // looked up again at the next tick
    // Introductions on links whose HELLO has not come yet, by link.
    std::unordered_map<uint64_t, std::vector<std::pair<std::string, pending_msg>>> unconfirmed;
    std::unordered_map<std::string, int64_t> dead;  // members found gone, when
    // Accepted links without their HELLO yet: source and when they came.
    std::unordered_map<uint64_t, std::pair<std::string, int64_t>> unproven;
    admit_limits link_admit {unproven_links_max / 2, 30, unproven_links_max};
    std::mt19937 rng {std::random_device {}()};
    unsigned long long n_links_refused = 0;
    cluster_counts counts;
};

namespace {

std::string login_key(const std::string& name)
{
    return login_prefix + name;
}

std::string presence_value(const cluster* cl, uint32_t session)
{
    return cl->self.id + " " + hex_session(session);
}

bool link_alive(const cluster* cl, uint64_t tok)
{
    if (cl->links.count(tok) == 0)
        return false;
    for (uint64_t d : cl->dying)
        if (d == tok)
            return false;
    return true;
}

void kill_link(cluster* cl, uint64_t tok, const std::string& why)
{
    if (!link_alive(cl, tok))
        return;
    peerlink* l = cl->links[tok];
    SRV_LOG_GATED("[warning]:cluster link %s %s: %s", l->dialed ? "to" : "from",
                  l->peer_id.empty() ? "?" : log_escape(l->peer_id).c_str(), why.c_str());
    cl->dying.push_back(tok);
    cl->dirty.erase(tok);
    auto r = cl->remotes.find(l->peer_id);
    if (r != cl->remotes.end() && r->second.out == tok)
        r->second.out = 0;
}

bool gone_matches(const peer_ref& ref, const std::string& server, uint32_t session,
                  bool whole_server)
{
    return ref.server == server && (whole_server || ref.session == session);
}

// Tells our connections introduced to `name` (or to every login of
// `server` when name is empty) that it went, and forgets its routes.
void remote_gone(cluster* cl, const std::string& server, const std::string& name, uint32_t session)
{
    bool whole = name.empty();
    std::vector<uint64_t> conns;
    if (whole) {
        for (const auto& kv : cl->intros)
            conns.push_back(kv.first);
    } else if (auto ib = cl->intro_by_name.find(name); ib != cl->intro_by_name.end()) {
        conns.assign(ib->second.begin(), ib->second.end());
    }
    std::vector<std::pair<uint64_t, std::string>> told;
    for (uint64_t conn : conns) {
        auto& mine = cl->intros[conn];
        for (auto it = mine.begin(); it != mine.end();) {
            if ((whole || it->first == name) && gone_matches(it->second, server, session, whole)) {
                told.emplace_back(conn, it->first);
                it = mine.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto& t : told) {
        auto ib = cl->intro_by_name.find(t.second);
        if (ib != cl->intro_by_name.end()) {
            ib->second.erase(t.first);
            if (ib->second.empty())
                cl->intro_by_name.erase(ib);
        }
        cl->ops.peer_gone(cl->ops.arg, t.first, t.second);
    }
    if (!whole) {
        auto r = cl->routes.find(name);
        if (r != cl->routes.end() && gone_matches(r->second, server, session, false))
            cl->routes.erase(r);
        return;
    }
    for (auto it = cl->routes.begin(); it != cl->routes.end();)
        it = it->second.server == server ? cl->routes.erase(it) : std::next(it);
}

void server_down(cluster* cl, const std::string& id)
{
    cl->dead[id] = cl->now;
    auto r = cl->remotes.find(id);
    if (r == cl->remotes.end())
        return;
    // Ids and addresses come from Redis: anyone who can write there chose them.
    SRV_LOG_GATED("[warning]:cluster: server %s (%s:%s) unreachable, its logins are gone",
                  log_escape(id).c_str(), log_escape(r->second.host).c_str(),
                  log_escape(r->second.port).c_str());
    if (r->second.out != 0)
        kill_link(cl, r->second.out, "server unreachable");
    cl->remotes.erase(id);
    remote_gone(cl, id, "", 0);
}

peerlink* link_for(cluster* cl, const std::string& id)
{
    auto r = cl->remotes.find(id);
    if (r == cl->remotes.end())
        return nullptr;
    if (r->second.out != 0)
        return cl->links[r->second.out];
    uint64_t tok = cl->next_token++;
    peerlink* l = peerlink_dial(cl->keys, cl->ep, tok, r->second.host, r->second.port, cl->self, id,
                                cl->now);
    if (l == nullptr) {
        server_down(cl, id);
        return nullptr;
    }
    cl->links[tok] = l;
    r->second.out = tok;
    return l;
}

void link_queued(cluster* cl, peerlink* l)
{
    if (peerlink_queued(*l) > link_queue_max) {
        cl->counts.dropped++;
        kill_link(cl, l->token, "output queue over its limit");
        return;
    }
    cl->dirty.insert(l->token);
}

void note_intro(cluster* cl, uint64_t conn, const std::string& name, const peer_ref& ref)
{
    cl->intros[conn][name] = ref;
    cl->intro_by_name[name].insert(conn);
    cl->routes[name] = ref;
}

void retry_intro(cluster* cl, const std::string& dst, const pending_msg& m)
{
    if (cl->now - m.first_ms < intro_retry_ms && cl->logins.count(m.conn) != 0) {
        cl->retry.emplace_back(dst, m);
        return;
    }
    cl->counts.unknown++;
    SRV_LOG_GATED("[debug]:CONNECT to \"%s\": its server is gone and it is not back elsewhere",
                  log_escape(dst).c_str());
}

void send_intro(cluster* cl, const pending_msg& m, const std::string& dst, const peer_ref& ref)
{
    auto src = cl->logins.find(m.conn);
    if (src == cl->logins.end())
        return;
    peerlink* l = link_for(cl, ref.server);
    if (l == nullptr) {
        retry_intro(cl, dst, m);
        return;
    }
    bytes b;
    link_put_str(b, dst);
    link_put_u32(b, ref.session);
    link_put_str(b, src->second.name);
    link_put_u32(b, src->second.session);
    link_put_str(b, m.ip);
    link_put_u32(b, m.port);
    b.push_back(m.ctm ? 1 : 0);
    peerlink_send(*l, link_intro, b.data(), b.size());
    // Remembered once the member has answered; tried again if it never does.
    if (peerlink_up(*l))
        note_intro(cl, m.conn, dst, ref);
    else {
        pending_msg sent = m;
        sent.dst_session = ref.session;
        cl->unconfirmed[l->token].emplace_back(dst, sent);
    }
    cl->counts.forwarded++;
    link_queued(cl, l);
}

void send_data(cluster* cl, const std::string& dst, const peer_ref& ref, const uint8_t* msg,
               size_t len)
{
    peerlink* l = link_for(cl, ref.server);
    if (l == nullptr) {
        cl->counts.unknown++;
        return;
    }
    bytes b;
    link_put_str(b, dst);
    peerlink_send(*l, link_data, b.data(), b.size(), msg, len);
    cl->counts.forwarded++;
    link_queued(cl, l);
}

// `moving`: the name is held by a member that is gone.
void resolved(cluster* cl, const std::string& name, const peer_ref* ref, bool moving = false)
{
    auto it = cl->pending.find(name);
    if (it == cl->pending.end())
        return;
    pending_queue q = std::move(it->second);
    cl->pending.erase(it);
    if (ref == nullptr) {
        for (const pending_msg& m : q.msgs) {
            if (m.intro && moving) {
                retry_intro(cl, name, m);
                continue;
            }
            cl->counts.unknown++;
            if (m.intro)
                SRV_LOG_GATED("[debug]:CONNECT to \"%s\": not logged in anywhere",
                              log_escape(name).c_str());
        }
        return;
    }
    peer_ref copy = *ref;
    for (const pending_msg& m : q.msgs) {
        if (m.intro)
            send_intro(cl, m, name, copy);
        else
            send_data(cl, name, copy, m.raw.data(), m.raw.size());
    }
}

// The name turned out to be logged in here (it moved while we looked).
void resolved_here(cluster* cl, const std::string& name)
{
    auto it = cl->pending.find(name);
    if (it == cl->pending.end())
        return;
    pending_queue q = std::move(it->second);
    cl->pending.erase(it);
    for (const pending_msg& m : q.msgs) {
        bool done = m.intro ? cl->ops.connect_here(cl->ops.arg, m.conn, name, m.ip, m.port, m.ctm)
                            : cl->ops.relay_to_name(cl->ops.arg, name, m.raw.data(), m.raw.size(),
                                                    m.conn);
        if (!done)
            cl->counts.unknown++;
    }
}

// Where `name` is logged in, asked of Redis; then its queue moves on.
void lookup(cluster* cl, const std::string& name)
{
    bool sent = redis_command(
        cl->redis, {"GET", login_key(name)}, [cl, name](const redisReply* rep) {
            std::string server;
            uint32_t session = 0;
            if (!parse_value(reply_text(rep), server, session)) {
                resolved(cl, name, nullptr);
                return;
            }
            if (server == cl->self.id) {
                resolved_here(cl, name);
                return;
            }
            peer_ref ref {server, session};
            if (cl->dead.count(server) != 0) {
                resolved(cl, name, nullptr, true);
                return;
            }
            if (cl->remotes.count(server) != 0) {
                resolved(cl, name, &ref);
                return;
            }
            bool asked = redis_command(cl->redis, {"GET", server_prefix + server},
                                       [cl, name, ref](const redisReply* r2) {
                                           remote rm;
                                           rm.id = ref.server;
                                           if (!split_addr(reply_text(r2), rm.host, rm.port)) {
                                               resolved(cl, name, nullptr, true);
                                               return;
                                           }
                                           if (cl->remotes.count(rm.id) == 0)
                                               cl->remotes[rm.id] = rm;
                                           resolved(cl, name, &ref);
                                       });
            if (!asked)
                resolved(cl, name, nullptr);
        });
    if (!sent)
        resolved(cl, name, nullptr);
}

void enqueue(cluster* cl, const std::string& name, pending_msg&& m)
{
    if (m.first_ms == 0)
        m.first_ms = cl->now;
    auto found = cl->pending.find(name);
    bool first = found == cl->pending.end();
    pending_queue& q = cl->pending[name];
    size_t size = m.raw.size() + 64;
    if (q.bytes + size > pending_max) {
        cl->counts.dropped++;
        return;
    }
    q.bytes += size;
    q.msgs.push_back(std::move(m));
    if (first)
        lookup(cl, name);
}

// --- frames from other servers ---

void on_intro(cluster* cl, peerlink& l, link_reader& r)
{
    std::string dst = link_get_str(r);
    link_get_u32(r);  // the session the sender looked up; the name decides
    std::string src = link_get_str(r);
    uint32_t src_session = link_get_u32(r);
    std::string ip = link_get_str(r);
    uint32_t port = link_get_u32(r);
    bool ctm = r.left >= 1 && r.p[0] != 0;
    if (!r.ok || r.left != 1) {
        kill_link(cl, l.token, "bad INTRO");
        return;
    }
    bytes pi = msg_peerinfo(ip, port, src_session, src, ctm);
    uint64_t conn = cl->ops.to_name(cl->ops.arg, dst, pi.data() + 2, pi.size() - 2);
    cl->counts.received++;
    if (conn == 0) {
        cl->counts.unknown++;
        return;
    }
    note_intro(cl, conn, src, peer_ref {l.peer_id, src_session});
}

void send_named(cluster* cl, const std::string& server, uint8_t type, const std::string& name,
                uint32_t session);

bool holds_login(const cluster* cl, const std::string& name)
{
    for (const auto& kv : cl->logins)
        if (kv.second.name == name)
            return true;
    return false;
}

void on_link_frame(cluster* cl, peerlink& l, uint8_t type, const uint8_t* body, size_t len)
{
    cl->dead.erase(l.peer_id);
    if (!l.peer_addr.empty() && cl->remotes.count(l.peer_id) == 0) {
        remote rm;
        rm.id = l.peer_id;
        if (split_addr(l.peer_addr, rm.host, rm.port))
            cl->remotes[rm.id] = rm;
    }
    link_reader r {body, len};
    switch (type) {
    case link_intro:
        on_intro(cl, l, r);
        break;
    case link_data: {
        std::string dst = link_get_str(r);
        if (!r.ok || r.left == 0) {
            kill_link(cl, l.token, "bad DATA");
            return;
        }
        cl->counts.received++;
        if (!cl->ops.relay_to_name(cl->ops.arg, dst, r.p, r.left, 0))
            cl->counts.unknown++;
        break;
    }
    case link_gone:
    case link_kick:
    case link_confirm: {
        std::string name = link_get_str(r);
        uint32_t session = link_get_u32(r);
        if (!r.ok) {
            kill_link(cl, l.token, "bad frame body");
            return;
        }
        if (type == link_gone)
            remote_gone(cl, l.peer_id, name, session);
        else if (type == link_kick)
            cl->ops.kick(cl->ops.arg, name, session);
        else if (holds_login(cl, name))
            send_named(cl, l.peer_id, link_kick, name, session);
        break;
    }
    default:
        kill_link(cl, l.token, "unknown frame type " + std::to_string(type));
    }
}

void send_named_now(cluster* cl, const std::string& server, uint8_t type, const std::string& name,
                    uint32_t session)
{
    peerlink* l = link_for(cl, server);
    if (l == nullptr)
        return;
    bytes b;
    link_put_str(b, name);
    link_put_u32(b, session);
    peerlink_send(*l, type, b.data(), b.size());
    link_queued(cl, l);
}

// To a server we may not have met yet: its address comes from Redis first.
void send_named(cluster* cl, const std::string& server, uint8_t type, const std::string& name,
                uint32_t session)
{
    if (cl->remotes.count(server) != 0) {
        send_named_now(cl, server, type, name, session);
        return;
    }
    redis_command(cl->redis, {"GET", server_prefix + server},
                  [cl, server, type, name, session](const redisReply* rep) {
                      remote rm;
                      rm.id = server;
                      if (!split_addr(reply_text(rep), rm.host, rm.port))
                          return;
                      if (cl->remotes.count(server) == 0)
                          cl->remotes[server] = rm;
                      send_named_now(cl, server, type, name, session);
                  });
}

// A link ended: a server we reached before gets one more try at once; one
// that cannot be reached is gone with its logins.
void reap_links(cluster* cl)
{
    while (!cl->dying.empty()) {
        std::vector<uint64_t> batch;
        batch.swap(cl->dying);
        for (uint64_t tok : batch) {
            auto it = cl->links.find(tok);
            if (it == cl->links.end())
                continue;
            peerlink* l = it->second;
            cl->links.erase(it);
            cl->unproven.erase(tok);
            std::string id = l->peer_id;
            bool was_up = l->hello_in;
            bool dialed = l->dialed;
            peerlink_destroy(l);
            auto un = cl->unconfirmed.find(tok);
            std::vector<std::pair<std::string, pending_msg>> again;
            if (un != cl->unconfirmed.end()) {
                again = std::move(un->second);
                cl->unconfirmed.erase(un);
            }
            auto r = cl->remotes.find(id);
            if (r == cl->remotes.end() || r->second.out != 0)
                continue;
            if (dialed && !was_up)
                server_down(cl, id);
            else
                link_for(cl, id);
            for (const auto& a : again)
                retry_intro(cl, a.first, a.second);
        }
    }
}

void link_event(cluster* cl, uint64_t tok, uint32_t events)
{
    if (!link_alive(cl, tok))
        return;
    peerlink* l = cl->links[tok];
    peerlink_frame_fn fn = [cl](peerlink& pl, uint8_t type, const uint8_t* body, size_t len) {
        on_link_frame(cl, pl, type, body, len);
    };
    if (!peerlink_on_event(*l, events, cl->now, fn)) {
        kill_link(cl, tok, l->why);
        return;
    }
    auto un = cl->unconfirmed.find(tok);
    if (un != cl->unconfirmed.end() && peerlink_up(*l)) {
        std::vector<std::pair<std::string, pending_msg>> done = std::move(un->second);
        cl->unconfirmed.erase(un);
        for (const auto& d : done)
            if (cl->logins.count(d.second.conn) != 0)
                note_intro(cl, d.second.conn, d.first, peer_ref {l->peer_id, d.second.dst_session});
    }
}

// Closed once the turn is over, without a log line: strangers' links come
// by the hundred.
void drop_link(cluster* cl, uint64_t tok)
{
    if (!link_alive(cl, tok))
        return;
    cl->dying.push_back(tok);
    cl->dirty.erase(tok);
    cl->unproven.erase(tok);
}

void link_refused(cluster* cl, const std::string& src, const char* why)
{
    if (++cl->n_links_refused <= 10 || cl->n_links_refused % 1000 == 0)
        SRV_LOG("[warning]:cluster link from %s refused: %s (%llu so far)", src.c_str(), why,
                cl->n_links_refused);
}

// Whether a link from `src` may be taken; the oldest link of the source
// holding most may have to make room.
bool admit_link(cluster* cl, const std::string& src)
{
    std::unordered_map<std::string, int> by_src;
    for (const auto& kv : cl->unproven)
        by_src[kv.second.first]++;
    int biggest = 0;
    std::string top;
    for (const auto& kv : by_src)
        if (kv.second > biggest) {
            biggest = kv.second;
            top = kv.first;
        }
    auto mine = by_src.find(src);
    double draw = std::uniform_real_distribution<double>(0.0, 1.0)(cl->rng);
    switch (admit_decide(cl->link_admit, static_cast<int>(cl->unproven.size()),
                         mine == by_src.end() ? 0 : mine->second, biggest, draw)) {
    case admit_verdict::accept:
        return true;
    case admit_verdict::evict_and_accept: {
        uint64_t oldest = 0;
        int64_t since = 0;
        for (const auto& kv : cl->unproven)
            if (kv.second.first == top && (oldest == 0 || kv.second.second < since)) {
                oldest = kv.first;
                since = kv.second.second;
            }
        link_refused(cl, top, "making room for a link from another address");
        drop_link(cl, oldest);
        return true;
    }
    case admit_verdict::drop_early:
        link_refused(cl, src, "many links without the key, and that address has one already");
        return false;
    case admit_verdict::refuse:
        break;
    }
    link_refused(cl, src, "too many links without the key");
    return false;
}

void on_accept(cluster* cl)
{
    for (int i = 0; i < 16; i++) {
        sockaddr_storage ss;
        socklen_t sl = sizeof ss;
        int fd = accept4(cl->listen_fd, reinterpret_cast<sockaddr*>(&ss), &sl,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        std::string src = admit_source(ss);
        // Members are few; a flood of strangers must not take the descriptors.
        if (cl->links.size() >= links_max || !admit_link(cl, src)) {
            close(fd);
            continue;
        }
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        uint64_t tok = cl->next_token++;
        peerlink* l = peerlink_accept(cl->keys, cl->ep, tok, fd, cl->self, cl->now);
        if (l != nullptr) {
            cl->links[tok] = l;
            cl->unproven[tok] = {src, cl->now};
        }
    }
}

// Accepted links that have not said HELLO in time go, silently.
void expire_unproven(cluster* cl, int64_t now_ms)
{
    std::vector<uint64_t> late;
    for (auto it = cl->unproven.begin(); it != cl->unproven.end();) {
        auto l = cl->links.find(it->first);
        if (l == cl->links.end() || l->second->hello_in) {
            it = cl->unproven.erase(it);
            continue;
        }
        if (now_ms - it->second.second >= link_hello_ms)
            late.push_back(it->first);
        ++it;
    }
    for (uint64_t tok : late) {
        link_refused(cl, cl->unproven[tok].first, "no HELLO in time");
        drop_link(cl, tok);
    }
}

// --- presence ---

void register_server(cluster* cl)
{
    cl->server_refreshed_ms = cl->now;
    redis_command(cl->redis,
                  {"SET", server_prefix + cl->self.id, cl->self.addr, "EX",
                   std::to_string(cl->cfg.server_ttl_sec)},
                  nullptr);
}

// Anyone who can write to Redis can write a login's entry: the login here
// is given up only when the server the entry names confirms over its link
// (a KICK), never because of the entry alone.
void entry_taken(cluster* cl, uint64_t conn, const std::string& name, uint32_t session,
                 const std::string& entry)
{
    auto it = cl->logins.find(conn);
    if (it == cl->logins.end() || it->second.session != session)
        return;
    local_login& ll = it->second;
    std::string server;
    uint32_t their = 0;
    if (parse_value(entry, server, their) && server != cl->self.id && !ll.asked) {
        ll.asked = true;
        send_named(cl, server, link_confirm, name, session);
        return;
    }
    ll.asked = false;
    SRV_LOG_GATED("[warning]:the presence of login \"%s\" was overwritten and not confirmed by "
                  "the server it names; written again",
                  log_escape(name).c_str());
    redis_command(cl->redis,
                  {"SET", login_key(name), presence_value(cl, session), "EX",
                   std::to_string(cl->cfg.presence_ttl_sec)},
                  nullptr);
}

void refresh_login(cluster* cl, uint64_t conn, local_login& ll)
{
    ll.refreshed_ms = cl->now;
    std::string name = ll.name;
    uint32_t session = ll.session;
    redis_command(cl->redis,
                  {"EVAL", refresh_script, "1", login_key(name), presence_value(cl, session),
                   std::to_string(cl->cfg.presence_ttl_sec)},
                  [cl, conn, name, session](const redisReply* rep) {
                      if (rep == nullptr)
                          return;
                      if (rep->type == REDIS_REPLY_STRING) {
                          entry_taken(cl, conn, name, session, reply_text(rep));
                          return;
                      }
                      // Ours again: a later overwrite is asked about afresh.
                      auto it = cl->logins.find(conn);
                      if (it != cl->logins.end())
                          it->second.asked = false;
                  });
}

void on_redis_state(cluster* cl, bool up)
{
    if (!up)
        return;
    register_server(cl);
    for (auto& kv : cl->logins)
        refresh_login(cl, kv.first, kv.second);
}

void release_login(cluster* cl, const local_login& ll)
{
    redis_command(cl->redis,
                  {"EVAL", release_script, "1", login_key(ll.name), presence_value(cl, ll.session)},
                  nullptr);
}

void claim_done(cluster* cl, uint64_t conn, const std::string& name, const std::string& val,
                bool ok)
{
    if (!cl->ops.claimed(cl->ops.arg, conn, name, ok) && ok)
        redis_command(cl->redis, {"EVAL", release_script, "1", login_key(name), val}, nullptr);
}

void force_claim(cluster* cl, uint64_t conn, const std::string& name, const std::string& val)
{
    redis_command(cl->redis,
                  {"SET", login_key(name), val, "EX", std::to_string(cl->cfg.presence_ttl_sec)},
                  nullptr);
    claim_done(cl, conn, name, val, true);
}

// An exclusive claim found the name held: a live server keeps it; an entry
// of ours (the login is gone here) or of a dead server is stale.
void claim_held(cluster* cl, uint64_t conn, const std::string& name, const std::string& val,
                const std::string& old)
{
    std::string server;
    uint32_t old_session = 0;
    if (!parse_value(old, server, old_session) || server == cl->self.id) {
        force_claim(cl, conn, name, val);
        return;
    }
    bool sent = redis_command(cl->redis, {"EXISTS", server_prefix + server},
                              [cl, conn, name, val](const redisReply* rep) {
                                  if (rep != nullptr && rep->type == REDIS_REPLY_INTEGER &&
                                      rep->integer == 1)
                                      claim_done(cl, conn, name, val, false);
                                  else
                                      force_claim(cl, conn, name, val);
                              });
    if (!sent)
        claim_done(cl, conn, name, val, true);
}

}  // namespace

bool cluster_secret_load(const std::string& path, std::string& out, std::string& err)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        err = path + ": " + str_errno(errno);
        if (fd >= 0)
            close(fd);
        return false;
    }
    if (!S_ISREG(st.st_mode) || (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        err = path + (S_ISREG(st.st_mode) ? ": mode " + std::string(mode) +
                                                " gives access to group or others (use chmod 600)"
                                          : ": not a regular file");
        close(fd);
        return false;
    }
    out.clear();
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 && out.size() < 65536)
        out.append(buf, static_cast<size_t>(n));
    sodium_memzero(buf, sizeof buf);
    close(fd);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    if (out.empty()) {
        err = path + ": empty";
        return false;
    }
    return true;
}

cluster* cluster_create(const cluster_config& cfg, const cluster_ops& ops, int ep, int64_t now_ms)
{
    auto* cl = new cluster();
    cl->cfg = cfg;
    cl->ops = ops;
    cl->ep = ep;
    cl->now = now_ms;
    uint8_t rnd[8];
    if (getrandom(rnd, sizeof rnd, 0) != static_cast<ssize_t>(sizeof rnd)) {
        std::fprintf(stderr, "ravuz-server: no random bytes for the server id\n");
        delete cl;
        return nullptr;
    }
    char id[17];
    for (int i = 0; i < 8; i++)
        std::snprintf(id + 2 * i, 3, "%02x", rnd[i]);
    cl->self.id = id;
    int keyed = peerlink_keys_init(cl->keys, cfg.secret);
    // Only the derived key is needed from here on.
    if (!cl->cfg.secret.empty())
        sodium_memzero(&cl->cfg.secret[0], cl->cfg.secret.size());
    cl->cfg.secret.clear();
    if (keyed != 0) {
        delete cl;
        return nullptr;
    }
    socklen_t sl = 0;
    cl->listen_fd = tcp_listen(cfg.listen_host.c_str(), cfg.listen_port.c_str(), &sl);
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    if (cl->listen_fd < 0 ||
        getsockname(cl->listen_fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
        std::fprintf(stderr, "ravuz-server: cannot listen for cluster links on %s:%s\n",
                     cfg.listen_host.c_str(), cfg.listen_port.c_str());
        cluster_destroy(cl);
        return nullptr;
    }
    int port = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                        : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    cl->link_port = std::to_string(port);
    std::string host = cfg.advertise_host.empty() ? cfg.listen_host : cfg.advertise_host;
    cl->self.addr = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                    cl->link_port;
    int fl = fcntl(cl->listen_fd, F_GETFL);
    fcntl(cl->listen_fd, F_SETFL, fl | O_NONBLOCK);
    struct epoll_event ev;
    std::memset(&ev, 0, sizeof ev);
    ev.events = EPOLLIN;
    ev.data.u64 = tok_listen;
    if (epoll_ctl(ep, EPOLL_CTL_ADD, cl->listen_fd, &ev) != 0) {
        std::fprintf(stderr, "ravuz-server: cannot watch the cluster listener\n");
        cluster_destroy(cl);
        return nullptr;
    }
    SRV_LOG("[normal]:cluster member %s, link %s", cl->self.id.c_str(), cl->self.addr.c_str());
    cl->redis = redis_create(
        cfg.redis, ep, tok_redis, [cl](bool up) { on_redis_state(cl, up); }, now_ms);
    if (cl->redis == nullptr) {
        std::fprintf(stderr, "ravuz-server: cannot use Redis at %s:%s\n", cfg.redis.host.c_str(),
                     cfg.redis.port.c_str());
        cluster_destroy(cl);
        return nullptr;
    }
    return cl;
}

void cluster_destroy(cluster* cl)
{
    if (cl == nullptr)
        return;
    if (redis_up(cl->redis)) {
        for (const auto& kv : cl->logins)
            release_login(cl, kv.second);
        redis_command(cl->redis, {"DEL", server_prefix + cl->self.id}, nullptr);
        redis_drain(cl->redis, 1000);
    }
    redis_destroy(cl->redis);
    for (auto& kv : cl->links)
        peerlink_destroy(kv.second);
    if (cl->listen_fd >= 0)
        close(cl->listen_fd);
    peerlink_keys_free(cl->keys);
    delete cl;
}

std::string cluster_describe(const cluster* cl)
{
    return "cluster id " + cl->self.id + ", link " + cl->self.addr + ", redis " +
           cl->cfg.redis.host + ":" + cl->cfg.redis.port + (cl->cfg.redis.tls ? " (tls)" : "");
}

void cluster_on_event(cluster* cl, uint64_t token, uint32_t events, int64_t now_ms)
{
    cl->now = now_ms;
    if (token == tok_redis)
        redis_on_event(cl->redis, events, now_ms);
    else if (token == tok_listen)
        on_accept(cl);
    else
        link_event(cl, token, events);
    reap_links(cl);
}

void cluster_flush(cluster* cl, int64_t now_ms)
{
    cl->now = now_ms;
    std::unordered_set<uint64_t> dirty;
    dirty.swap(cl->dirty);
    for (uint64_t tok : dirty) {
        if (!link_alive(cl, tok))
            continue;
        peerlink* l = cl->links[tok];
        if (!peerlink_flush(*l, now_ms))
            kill_link(cl, tok, l->why);
    }
    reap_links(cl);
}

void cluster_tick(cluster* cl, int64_t now_ms)
{
    cl->now = now_ms;
    expire_unproven(cl, now_ms);
    redis_tick(cl->redis, now_ms);
    if (redis_up(cl->redis)) {
        int64_t server_every = std::max(1, cl->cfg.server_ttl_sec / 3) * 1000LL;
        if (now_ms - cl->server_refreshed_ms >= server_every)
            register_server(cl);
        int64_t login_every = std::max(1, cl->cfg.presence_ttl_sec / 3) * 1000LL;
        for (auto& kv : cl->logins)
            if (now_ms - kv.second.refreshed_ms >= login_every)
                refresh_login(cl, kv.first, kv.second);
    }
    std::vector<std::pair<std::string, pending_msg>> again;
    again.swap(cl->retry);
    for (auto& a : again)
        enqueue(cl, a.first, std::move(a.second));
    for (auto it = cl->dead.begin(); it != cl->dead.end();)
        it = now_ms - it->second > cl->cfg.server_ttl_sec * 1000LL ? cl->dead.erase(it)
                                                                   : std::next(it);
    std::vector<uint64_t> toks;
    for (const auto& kv : cl->links)
        toks.push_back(kv.first);
    for (uint64_t tok : toks) {
        if (!link_alive(cl, tok))
            continue;
        peerlink* l = cl->links[tok];
        if (!peerlink_tick(*l, now_ms))
            kill_link(cl, tok, l->why);
    }
    reap_links(cl);
}

bool cluster_claim(cluster* cl, uint64_t conn, const std::string& name, uint32_t session,
                   bool exclusive)
{
    if (!redis_up(cl->redis))
        return false;
    std::string val = presence_value(cl, session);
    std::vector<std::string> cmd = {"SET", login_key(name), val, "EX",
                                    std::to_string(cl->cfg.presence_ttl_sec)};
    if (exclusive)
        cmd.push_back("NX");
    cmd.push_back("GET");
    return redis_command(cl->redis, cmd, [cl, conn, name, val, exclusive](const redisReply* rep) {
        if (rep == nullptr || rep->type == REDIS_REPLY_ERROR) {
            if (rep != nullptr)
                SRV_LOG_GATED("[error]:redis: %s",
                              log_escape(std::string(rep->str, rep->len)).c_str());
            // Without Redis the login goes on here alone; the refresh registers it later.
            claim_done(cl, conn, name, val, true);
            return;
        }
        std::string old = reply_text(rep);
        if (exclusive && !old.empty()) {
            claim_held(cl, conn, name, val, old);
            return;
        }
        std::string server;
        uint32_t old_session = 0;
        if (parse_value(old, server, old_session) && server != cl->self.id)
            send_named(cl, server, link_kick, name, old_session);
        claim_done(cl, conn, name, val, true);
    });
}

void cluster_login(cluster* cl, uint64_t conn, const std::string& name, uint32_t session)
{
    local_login& ll = cl->logins[conn];
    ll.name = name;
    ll.session = session;
    ll.refreshed_ms = cl->now;
}

void cluster_logout(cluster* cl, uint64_t conn)
{
    auto it = cl->logins.find(conn);
    if (it == cl->logins.end())
        return;
    local_login ll = it->second;
    cl->logins.erase(it);
    release_login(cl, ll);
    auto in = cl->intros.find(conn);
    if (in == cl->intros.end())
        return;
    std::unordered_set<std::string> servers;
    for (const auto& kv : in->second) {
        servers.insert(kv.second.server);
        auto ib = cl->intro_by_name.find(kv.first);
        if (ib != cl->intro_by_name.end()) {
            ib->second.erase(conn);
            if (ib->second.empty()) {
                // Nobody here talks to that name any more.
                cl->intro_by_name.erase(ib);
                cl->routes.erase(kv.first);
            }
        }
    }
    cl->intros.erase(in);
    for (const std::string& server : servers)
        send_named(cl, server, link_gone, ll.name, ll.session);
}

void cluster_connect(cluster* cl, uint64_t conn, const std::string& dst, const std::string& ip,
                     uint32_t port, bool ctm)
{
    pending_msg m;
    m.intro = true;
    m.conn = conn;
    m.ip = ip;
    m.port = port;
    m.ctm = ctm;
    // Always looked up afresh: the login may have moved since the last time.
    enqueue(cl, dst, std::move(m));
}

// Only names someone here was introduced to have a route: DATA to any other
// name is dropped as on one server, and costs Redis nothing.
void cluster_data(cluster* cl, uint64_t conn, const std::string& dst, const uint8_t* msg,
                  size_t len)
{
    if (cl->pending.count(dst) != 0) {
        pending_msg m;
        m.conn = conn;
        m.raw.assign(msg, msg + len);
        enqueue(cl, dst, std::move(m));
        return;
    }
    auto r = cl->routes.find(dst);
    if (r == cl->routes.end()) {
        cl->counts.unknown++;
        return;
    }
    peer_ref ref = r->second;
    send_data(cl, dst, ref, msg, len);
}

cluster_counts cluster_stats(const cluster* cl)
{
    return cl->counts;
}

cluster_health cluster_health_now(const cluster* cl)
{
    cluster_health h;
    h.links = cl->links.size();
    for (const auto& kv : cl->links)
        h.links_up += peerlink_up(*kv.second) ? 1 : 0;
    h.redis_up = cl->redis != nullptr && redis_up(cl->redis);
    return h;
}

}  // namespace srv
