/*
 * Sends and receives length-prefixed frames over a connected socket, in clear or through an
 * attached TLS stream. Receiving is resumable: recv_step adds whatever has arrived to the frame
 * state in the object, and the public receive calls either hand over the heap payload or copy out
 * of it. Clear sends run a small wait/write state machine under the send lock. TLS sends are first
 * flattened into one buffer and passed to ravuz_tls_send_all, which orders its writers by itself,
 * so the send lock is not taken there.
 */
#include "common/smartio/ravuz_tcpio.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include "common/common_assert.h"
#include "common/common_log.h"
#include "common/common_net.h"
#include "common/smartio/ravuz_tls.h"

ravuz_tcpio_t* ravuz_tcpio_init(int fd, uint16_t max_dlen)
{
    // Zeroed memory is a valid start: no TLS, no payload, and unprocessed_rlen 0, which means
    // between frames.
    ravuz_tcpio_t* tio = (ravuz_tcpio_t*)calloc(1, sizeof *tio);
    if (tio == NULL)
        return NULL;
    tio->io = (struct ravuz_io*)calloc(1, sizeof *tio->io);
    if (tio->io == NULL) {
        free(tio);
        return NULL;
    }
    tio->io->fd = fd;
    tio->fd = fd;
    tio->max_dlen = max_dlen;
    // No cached value yet, so the first send with a time-out of 0 or more reaches the socket
    // option.
    tio->sndtimeo_sec = -1;
    pthread_mutex_init(&tio->send_lock, NULL);
    return tio;
}

void ravuz_tcpio_free(ravuz_tcpio_t* tio)
{
    if (tio == NULL)
        return;
    pthread_mutex_destroy(&tio->send_lock);
    // Still set when a frame was partly received, or partly read in stream mode. ptr points into
    // this same block and is not freed separately.
    free(tio->payload);
    ravuz_tls_free(tio->io->tls);
    free(tio->io);
    free(tio);
}

void ravuz_tcpio_set_tls(ravuz_tcpio_t* tio, struct ravuz_tls* tls)
{
    // Stored without the send lock, so it belongs before other threads start sending or receiving
    // on this object.
    tio->io->tls = tls;
}

void ravuz_tcpio_nocpy_free(void* buf)
{
    // Matches the malloc in recv_step, which is where the handed-over payloads come from.
    free(buf);
}

/* An orderly close by the peer is an error too: the layers above never see
 * a 0 that could be mistaken for "frame not complete yet". */
static int io_recv(struct ravuz_io* io, uint8_t* buf, int len)
{
    TL_ASSERT(len >= 0);
    // recv with length 0 also gives 0, which the test further down would report as a closed peer.
    if (len == 0)
        return 0;
    if (io->tls != NULL)
        return ravuz_tls_recv(io->tls, buf, len);
    ssize_t n = recv(io->fd, buf, (size_t)len, 0);
    if (n < 0)
        return -1;
    if (n == 0) {
        errno = EIO;
        return -1;
    }
    return (int)n;
}

static int io_sendmsg(struct ravuz_io* io, struct iovec* iov, int iovcnt)
{
    struct msghdr msg;
    memset(&msg, 0, sizeof msg);
    msg.msg_iov = iov;
    msg.msg_iovlen = (size_t)iovcnt;
    // MSG_NOSIGNAL makes a peer that has gone show up as an EPIPE error instead of a SIGPIPE for
    // the whole process.
    ssize_t n = sendmsg(io->fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
        TL_LOG("[debug]:wsa errno = %d", errno);
        return -1;
    }
    return (int)n;
}

// Oversize is kept apart from the other errors so that the callers can log the limit that was
// exceeded.
enum recv_step_result { STEP_ERROR = -1, STEP_PARTIAL = 0, STEP_COMPLETE = 1, STEP_OVERSIZE = 2 };

static int current_dlen(const ravuz_tcpio_t* tio)
{
    // Big-endian: header bytes {1, 44} give 1 * 256 + 44 = 300.
    return tio->header[0] * 256 + tio->header[1];
}

/* One receive step of the frame being assembled: at most one receive for the
 * header and one for the payload. */
static enum recv_step_result recv_step(ravuz_tcpio_t* tio)
{
    // The header itself may arrive in two pieces. With one byte in, the offset and the length make
    // the next receive ask for just the second one.
    if (tio->unprocessed_rlen < 2) {
        int n = io_recv(tio->io, tio->header + tio->unprocessed_rlen, 2 - tio->unprocessed_rlen);
        if (n < 0)
            return STEP_ERROR;
        tio->unprocessed_rlen += n;
        if (tio->unprocessed_rlen < 2)
            return STEP_PARTIAL;
    }
    int dlen = current_dlen(tio);
    // Tested before the allocation, so a peer cannot make us reserve more than max_dlen bytes. The
    // header stays in place, so a further call reports the same oversize again: the stream cannot
    // be resumed past it.
    if (dlen > tio->max_dlen) {
        errno = EIO;
        return STEP_OVERSIZE;
    }
    if (dlen == 0) {
        /* Never sent by us; consumed and skipped. */
        tio->unprocessed_rlen = 0;
        return STEP_PARTIAL;
    }
    // True just once per frame, right after its header is complete; later steps go on filling the
    // same buffer.
    if (tio->payload == NULL) {
        TL_ASSERT(tio->unprocessed_rlen == 2);
        tio->payload = (uint8_t*)malloc((size_t)dlen);
        TL_ASSERT(tio->payload != NULL);
        tio->ptr = tio->payload;
    }
    // With dlen 300 and unprocessed_rlen 102, 100 payload bytes are in, and the next receive asks
    // for 200 at offset 100.
    int unprocessed_paylen = tio->unprocessed_rlen - 2;
    TL_ASSERT(dlen >= unprocessed_paylen);
    // Skipped for the rest of a frame left by a stream-mode read: it already counts as complete
    // and is returned without touching the socket. That is also why ptr must still equal payload
    // inside this branch.
    if (unprocessed_paylen < dlen) {
        TL_ASSERT(tio->ptr == tio->payload);
        int n = io_recv(tio->io, tio->payload + unprocessed_paylen, dlen - unprocessed_paylen);
        if (n < 0)
            return STEP_ERROR;
        unprocessed_paylen += n;
        tio->unprocessed_rlen = unprocessed_paylen + 2;
    }
    return unprocessed_paylen == dlen ? STEP_COMPLETE : STEP_PARTIAL;
}

// Forgets the payload without freeing it. The caller has to have freed it or passed it on before.
static void frame_reset(ravuz_tcpio_t* tio)
{
    tio->payload = NULL;
    tio->ptr = NULL;
    tio->unprocessed_rlen = 0;
}

int ravuz_tcpio_nocpy_recv(ravuz_tcpio_t* tio, uint8_t** bufp)
{
    enum recv_step_result r = recv_step(tio);
    if (r == STEP_OVERSIZE) {
        TL_LOG("[error]: dlen should less than %d, 是否上层协议c/s未统一", tio->max_dlen);
        return -1;
    }
    if (r != STEP_COMPLETE)
        return r == STEP_ERROR ? -1 : 0;
    int dlen = current_dlen(tio);
    *bufp = tio->payload;
    // From here the caller is the sole owner, and ravuz_tcpio_free will not free the buffer a
    // second time.
    frame_reset(tio);
    return dlen;
}

int ravuz_tcpio_recv(ravuz_tcpio_t* tio, void* buf, uint16_t buflen, int mode)
{
    enum recv_step_result r = recv_step(tio);
    if (r == STEP_OVERSIZE) {
        TL_LOG("[error]: dlen should less than %d, 是否上层协议c/s未统一", tio->max_dlen);
        return -1;
    }
    if (r != STEP_COMPLETE)
        return r == STEP_ERROR ? -1 : 0;
    int dlen = current_dlen(tio);
    int n = dlen < buflen ? dlen : buflen;
    // Copies from ptr, not payload, because an earlier stream-mode read may have consumed the
    // front of the buffer.
    memcpy(buf, tio->ptr, (size_t)n);
    int remaining = dlen - n;
    // Example: dlen 1000 and buflen 400 copy 400 bytes, rewrite the header to {2, 88} for the
    // remaining 600, set unprocessed_rlen to 602 and move ptr by 400. The next call sees a
    // complete frame of 600 bytes.
    if (mode == RAVUZ_TCPIO_STREAM && remaining > 0) {
        /* The rest stays as a complete frame of its own length. */
        tio->header[0] = (uint8_t)(remaining >> 8);
        tio->header[1] = (uint8_t)remaining;
        tio->unprocessed_rlen = remaining + 2;
        tio->ptr += n;
    } else {
        // Frees from payload, the start of the block; ptr may be somewhere in the middle.
        free(tio->payload);
        frame_reset(tio);
    }
    return n;
}

/* Waits for and assembles one whole frame. The limit restarts for every
 * wait, so it bounds the silence between pieces, not the whole frame. */
static int recv_whole_frame(ravuz_tcpio_t* tio, uint8_t** bufp, int timeout_sec)
{
    for (;;) {
        // A TLS stream can hold bytes already taken off the socket, which polling the descriptor
        // would not show, so it has its own wait.
        int ready = tio->io->tls != NULL ? ravuz_tls_wait_readable(tio->io->tls, timeout_sec)
                                         : readable_timeo_sec(tio->fd, timeout_sec);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return ready;
        }
        // A partly received frame stays in the object on a time-out, and a later call carries on
        // from there.
        if (ready == 0)
            return 0;
        int dlen = ravuz_tcpio_nocpy_recv(tio, bufp);
        if (dlen < 0) {
            /* EAGAIN: a TLS record is not complete yet */
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return -1;
        }
        // A 0 means a partial frame or a skipped empty one, so the loop waits again.
        if (dlen > 0)
            return dlen;
    }
}

int ravuz_tcpio_nocpy_recv_dgram(ravuz_tcpio_t* tio, uint8_t** bufp, int timeout_sec)
{
    uint8_t* frame = NULL;
    int dlen = recv_whole_frame(tio, &frame, timeout_sec);
    if (dlen <= 0)
        return dlen;
    // *bufp is written just for a whole frame; on a time-out or an error it keeps the value the
    // caller gave it.
    TL_ASSERT(bufp != NULL);
    *bufp = frame;
    return dlen;
}

int ravuz_tcpio_recv_dgram(ravuz_tcpio_t* tio, void* buf, uint16_t buflen, int timeout_sec)
{
    uint8_t* frame = NULL;
    int dlen = recv_whole_frame(tio, &frame, timeout_sec);
    if (dlen <= 0)
        return dlen;
    if (dlen > buflen)
        TL_LOG("[warning]: some data will lost!!!!!!");
    int n = dlen < buflen ? dlen : buflen;
    memcpy(buf, frame, (size_t)n);
    free(frame);
    return n;
}

// SEND_WAIT needs room in the socket buffer first, SEND_WRITE goes straight to sendmsg, and
// SEND_DONE ends the loop with the result already set.
enum send_state { SEND_WAIT, SEND_WRITE, SEND_DONE };

/* Under the send lock. One system call per frame less: the time-out rarely
 * changes between sends. */
static void set_send_timeout(ravuz_tcpio_t* tio, int sec)
{
    if (tio->sndtimeo_sec == sec)
        return;
    sock_setsndtimeo(tio->fd, sec);
    tio->sndtimeo_sec = sec;
}

/* Drops the first `n` bytes from the vector; the new start of the array. */
static struct iovec* iov_advance(struct iovec* iov, int* iovcnt, size_t n)
{
    // Example: entries of 2 and 300 bytes with n = 102. The header entry is dropped, 100 is left
    // over, and the second entry then starts 100 bytes later with 200 to go. The entries are
    // changed in place.
    while (*iovcnt > 0 && n >= iov->iov_len) {
        n -= iov->iov_len;
        iov++;
        (*iovcnt)--;
    }
    if (*iovcnt > 0) {
        iov->iov_base = (uint8_t*)iov->iov_base + n;
        iov->iov_len -= n;
    }
    return iov;
}

/* Before waiting for room: most frames fit the socket buffer at once, and the
 * readiness wait is a system call per frame. Gives the bytes taken (maybe
 * part of the frame), 0 when there is no room, -1 on an error. */
static ssize_t send_if_room(ravuz_tcpio_t* tio, struct iovec* iov, int iovcnt)
{
    struct msghdr msg;
    memset(&msg, 0, sizeof msg);
    msg.msg_iov = iov;
    msg.msg_iovlen = (size_t)iovcnt;
    for (;;) {
        // MSG_DONTWAIT makes this one call non-blocking and leaves the mode of the socket alone.
        ssize_t n = sendmsg(tio->fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0)
            return n;
        if (errno == EINTR)
            continue;
        return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
    }
}

/* Runs the wait and write states under the send lock. `quiet` leaves out
 * the "retry" lines. */
static int send_frame(ravuz_tcpio_t* tio, struct iovec* iov, int iovcnt, size_t total,
                      int timeout_sec, enum send_state state, bool quiet)
{
    int ret = -1;
    // Held across the waits as well, so that no other frame can get between two pieces of this
    // one.
    pthread_mutex_lock(&tio->send_lock);
    // This start state skips the wait, where the time-out is otherwise set.
    if (state == SEND_WRITE)
        set_send_timeout(tio, timeout_sec);
    if (state == SEND_WAIT) {
        ssize_t n = send_if_room(tio, iov, iovcnt);
        if (n < 0) {
            TL_LOG("[debug]:wsa errno = %d", errno);
            state = SEND_DONE;
        } else if ((size_t)n == total) {
            ret = 0;
            state = SEND_DONE;
        } else {
            /* The rest goes the usual way, after a wait for room. */
            iov = iov_advance(iov, &iovcnt, (size_t)n);
            // The write state compares its count with what is left: 302 bytes with 102 already
            // taken leave a total of 200.
            total -= (size_t)n;
        }
    }
    while (state != SEND_DONE) {
        switch (state) {
        case SEND_WAIT: {
            int ready = writable_timeo_sec(tio->fd, timeout_sec);
            if (ready == 0) {
                // A time-out becomes -1 with EIO, the same kind of failure as a broken connection,
                // since part of the frame may be out already.
                errno = EIO;
                TL_LOG("[tcpio_warning]: writable_timeo_sec timeout");
                state = SEND_DONE;
            } else if (ready < 0) {
                if (errno == EINTR) {
                    if (!quiet)
                        TL_LOG("retry");
                } else {
                    state = SEND_DONE;
                }
            } else {
                // Room for some bytes does not mean room for all, so the write that follows may
                // block and needs its own limit.
                set_send_timeout(tio, timeout_sec);
                state = SEND_WRITE;
            }
            break;
        }
        case SEND_WRITE: {
            int n = io_sendmsg(tio->io, iov, iovcnt);
            if (n >= 0 && (size_t)n == total) {
                ret = 0;
                state = SEND_DONE;
            } else if (n >= 0) {
                // A short count means the write stopped in the middle of the frame. It is not
                // continued, and the call fails.
                errno = EIO;
                TL_LOG("[error]: unexpected %d/%zu sendmsg_retv", n, total);
                // EINTR, handled next, differs: sendmsg gives it when nothing was transferred, so
                // the state stays and the same vector is sent again.
                state = SEND_DONE;
            } else if (errno == EINTR) {
                if (!quiet)
                    TL_LOG("retry");
            } else {
                state = SEND_DONE;
            }
            break;
        }
        default:
            TL_ASSERT(false);
        }
    }
    pthread_mutex_unlock(&tio->send_lock);
    return ret;
}

/* One frame as one contiguous write, so that it becomes one TLS record
 * rather than a record for its header and another for its payload. */
static int send_tls(ravuz_tcpio_t* tio, const struct iovec* iov, int iovcnt, size_t total,
                    int timeout_sec)
{
    uint8_t* frame = (uint8_t*)malloc(total);
    if (frame == NULL)
        return -1;
    size_t off = 0;
    for (int i = 0; i < iovcnt; i++) {
        memcpy(frame + off, iov[i].iov_base, iov[i].iov_len);
        off += iov[i].iov_len;
    }
    int ret = ravuz_tls_send_all(tio->io->tls, frame, total, timeout_sec);
    free(frame);
    return ret;
}

static int send_one(ravuz_tcpio_t* tio, const void* buf, uint16_t len, int timeout_sec,
                    enum send_state first)
{
    // An empty payload is not put on the wire; the receiver would skip such a frame anyway.
    if (len == 0)
        return 0;
    if (tio->io->tls != NULL) {
        uint8_t header[2] = {(uint8_t)(len >> 8), (uint8_t)len};
        struct iovec iov[2] = {{header, 2}, {(void*)buf, len}};
        return send_tls(tio, iov, 2, (size_t)len + 2, timeout_sec);
    }
    // For len 300 the header bytes are {1, 44}. Both arrays live on the stack, which is enough
    // because the send finishes before this returns.
    uint8_t header[2] = {(uint8_t)(len >> 8), (uint8_t)len};
    struct iovec iov[2] = {{header, 2}, {(void*)buf, len}};
    return send_frame(tio, iov, 2, (size_t)len + 2, timeout_sec, first, false);
}

int ravuz_tcpio_send(ravuz_tcpio_t* tio, const void* buf, uint16_t len, int timeout_sec)
{
    return send_one(tio, buf, len, timeout_sec, SEND_WAIT);
}

int ravuz_tcpio_send_noselect(ravuz_tcpio_t* tio, const void* buf, uint16_t len, int timeout_sec)
{
    // Relies on the socket's send time-out instead of a readiness wait. With TLS attached the
    // start state has no effect.
    return send_one(tio, buf, len, timeout_sec, SEND_WRITE);
}

int ravuz_tcpio_send_msg(ravuz_tcpio_t* tio, const void* const bufs[], const uint16_t lens[],
                         int count, int timeout_sec)
{
    const uint16_t* len = lens;
    uint16_t all_len = 0;
    for (int i = 0; i < count; i++) {
        // Added as int, so the check sees the true sum before it is narrowed to 16 bits.
        TL_ASSERT(all_len + (int)len[i] <= 65535);
        all_len = (uint16_t)(all_len + len[i]);
    }
    if (all_len == 0)
        return 0;
    // One entry more than there are pieces, for the header in front.
    struct iovec* iov = (struct iovec*)malloc(sizeof(struct iovec) * (size_t)(count + 1));
    if (iov == NULL)
        return -1;
    uint8_t header[2] = {(uint8_t)(all_len >> 8), (uint8_t)all_len};
    iov[0].iov_base = header;
    iov[0].iov_len = 2;
    for (int i = 0; i < count; i++) {
        iov[i + 1].iov_base = (void*)bufs[i];
        iov[i + 1].iov_len = len[i];
    }
    int ret = tio->io->tls != NULL ? send_tls(tio, iov, count + 1, (size_t)all_len + 2, timeout_sec)
                                   : send_frame(tio, iov, count + 1, (size_t)all_len + 2,
                                                timeout_sec, SEND_WAIT, true);
    free(iov);
    return ret;
}

int ravuz_tcpio_send_frames(ravuz_tcpio_t* tio, const void* const bufs[], const uint16_t lens[],
                            int count, int timeout_sec)
{
    // The arrays below are sized by this limit, with two entries per frame.
    TL_ASSERT(count >= 0 && count <= RAVUZ_TCPIO_FRAMES_MAX);
    uint8_t headers[RAVUZ_TCPIO_FRAMES_MAX][2];
    struct iovec iov[2 * RAVUZ_TCPIO_FRAMES_MAX];
    int iovcnt = 0;
    size_t total = 0;
    for (int i = 0; i < count; i++) {
        // iovcnt advances separately from i, so a skipped buffer leaves no gap: lengths 10, 0 and
        // 5 give 4 entries and a total of 12 + 7 = 19.
        if (lens[i] == 0)
            continue;
        headers[i][0] = (uint8_t)(lens[i] >> 8);
        headers[i][1] = (uint8_t)lens[i];
        iov[iovcnt].iov_base = headers[i];
        iov[iovcnt++].iov_len = 2;
        iov[iovcnt].iov_base = (void*)bufs[i];
        iov[iovcnt++].iov_len = lens[i];
        total += (size_t)lens[i] + 2;
    }
    if (total == 0)
        return 0;
    if (tio->io->tls != NULL)
        return send_tls(tio, iov, iovcnt, total, timeout_sec);
    return send_frame(tio, iov, iovcnt, total, timeout_sec, SEND_WAIT, true);
}
