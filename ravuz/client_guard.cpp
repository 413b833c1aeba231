/*
 * Ties pings and pongs to their sender through two owner callbacks, one making a token and one
 * checking it, both fed the same byte string of type, sessions and names. An outgoing probe
 * carries the token in its random field; for an incoming one the bytes are rebuilt from the
 * message's own fields and given to the checker. The check callback also decides whether direct
 * data is filtered by source address, and refusals on receipt add to one drop counter.
 */
#include "ravuz/client_guard.h"

#include <string.h>

#include "common/common_log.h"
#include "common/common_loggate.h"
#include "common/common_net.h"
#include "ravuz/protomsg.h"

#define PROBE_AD_MAX    600
#define PROBE_TOKEN_MAX 64

void client_set_probe_guard(ravuz_client_t* c, client_probe_tag_cb tag, client_probe_check_cb check)
{
    c->probe_tag.store(tag);
    c->probe_check.store(check);
}

bool client_guarded(ravuz_client_t* c)
{
    return c->probe_check.load() != NULL;
}

static void put_le32(uint8_t* p, uint32_t v)
{
    // Least significant byte first on every host, so both ends cover equal bytes: 0x01020304
    // becomes 04 03 02 01.
    for (int i = 0; i < 4; i++)
        p[i] = (uint8_t)(v >> (8 * i));
}

size_t client_probe_ad(uint8_t* out, size_t cap, int type, const char* name, uint32_t session,
                       uint32_t dst_session, const char* dst_name)
{
    size_t nl = strlen(name) + 1, dl = strlen(dst_name) + 1;
    // The names keep their terminating zeros, so "ab" with "c" differs from "a" with "bc"; the
    // first pair takes 9 + 3 + 2 = 14 bytes. A return of 0 means no room, and both callers treat
    // it as a failure.
    if (9 + nl + dl > cap)
        return 0;
    out[0] = (uint8_t)type;
    put_le32(out + 1, session);
    put_le32(out + 5, dst_session);
    memcpy(out + 9, name, nl);
    memcpy(out + 9 + nl, dst_name, dl);
    return 9 + nl + dl;
}

uint8_t* client_probe_create(ravuz_client_t* c, size_t* len, int type, uint32_t dst_session,
                             const char* dst_name)
{
    client_probe_tag_cb tag = c->probe_tag.load();
    if (tag == NULL)
        return type == RAVUZ__UDP__TYPE_E__P2P_PING
                   ? p2p_pingmsg_create(len, c->name, c->session, dst_session, dst_name)
                   : p2p_pongmsg_create(len, c->name, c->session, dst_session, dst_name);
    uint8_t ad[PROBE_AD_MAX], token[PROBE_TOKEN_MAX];
    size_t adlen = client_probe_ad(ad, sizeof(ad), type, c->name, c->session, dst_session,
                                   dst_name);
    int tlen = adlen > 0 ? tag(c->usrdata, dst_name, ad, adlen, token, sizeof(token)) : -1;
    if (tlen < 0) {
        TL_LOG("[p2p]: no keys for %s yet, probe not sent", dst_name);
        return NULL;
    }
    Ravuz__Udp head = RAVUZ__UDP__INIT;
    Ravuz__P2psession body = RAVUZ__P2PSESSION__INIT;
    head.type = (Ravuz__Udp__TypeE)type;
    // The body borrows the stack token and the names, so it has to be packed before this function
    // returns.
    body.random.data = token;
    body.random.len = (size_t)tlen;
    body.name = c->name;
    body.session = c->session;
    body.dst_session = dst_session;
    body.dst_name = const_cast<char*>(dst_name);
    return protomsg_pack(len, &head.base, &body.base);
}

bool client_probe_authentic(ravuz_client_t* c, int type, const Ravuz__P2psession* msg)
{
    client_probe_check_cb check = c->probe_check.load();
    if (check == NULL)
        return true;
    uint8_t ad[PROBE_AD_MAX];
    size_t adlen = client_probe_ad(ad, sizeof(ad), type, msg->name, msg->session, msg->dst_session,
                                   msg->dst_name);
    if (adlen == 0 ||
        check(c->usrdata, msg->name, ad, adlen, msg->random.data, msg->random.len) != 0) {
        TL_LOG_GATED("[p2p]: unauthenticated probe claiming to be %s dropped", msg->name);
        c->guard_drops++;
        return false;
    }
    return true;
}

bool client_data_source_ok(ravuz_client_t* c, client_node_t* node, const struct sockaddr* from,
                           socklen_t fromlen)
{
    if (!client_guarded(c) || from == NULL)
        return true;
    struct sockaddr_storage sa;
    socklen_t salen = 0;
    // A peer with no recorded address fails here too, so its data is refused until a probe has
    // been accepted.
    if (client_node_get_mappedaddr(node, &sa, &salen) == 0 && salen == fromlen &&
        sockaddr_cmp(from, (struct sockaddr*)&sa, fromlen) == 0 &&
        sockport_cmp(from, (struct sockaddr*)&sa, fromlen) == 0)
        return true;
    TL_LOG_GATED("[p2p]: direct data claiming to be %s from another address dropped", node->name);
    c->guard_drops++;
    return false;
}
