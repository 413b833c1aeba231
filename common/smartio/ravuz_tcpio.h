#ifndef RAVUZ_TCPIO_H
#define RAVUZ_TCPIO_H

#include <pthread.h>
#include <stdint.h>

/* Length-prefixed frames over a connected TCP socket: 2 bytes big-endian
 * payload length, then 1..65535 payload bytes. Sends are serialised by a
 * lock; only one thread receives on a stream, and the receive state of a
 * partly read frame survives between calls. */

#define RAVUZ_TCPIO_STREAM 1 /* ravuz_tcpio_recv mode: keep the rest of a frame */

struct ravuz_tls;

struct ravuz_io {
    int fd;
    struct ravuz_tls* tls; /* NULL: the frames go in clear */
};

typedef struct ravuz_tcpio {
    struct ravuz_io* io;
    int fd;
    pthread_mutex_t send_lock;
    int sndtimeo_sec; /* what the socket's send time-out was last set to; -1 unknown */
    uint16_t max_dlen;
    /* Bytes of the current frame so far, header included (0 = between frames). */
    int32_t unprocessed_rlen;
    uint8_t header[2];
    uint8_t* payload; /* exactly dlen bytes, NULL between frames */
    uint8_t* ptr;     /* read position of the stream-mode copying receive */
} ravuz_tcpio_t;

/* Does not take ownership of fd: the owner closes it after ravuz_tcpio_free. */
ravuz_tcpio_t* ravuz_tcpio_init(int fd, uint16_t max_dlen);
void ravuz_tcpio_free(ravuz_tcpio_t* tio);
/* Carries the frames inside an established TLS stream from now on; the
 * stream object owns it and frees it. */
void ravuz_tcpio_set_tls(ravuz_tcpio_t* tio, struct ravuz_tls* tls);

/* One receive step, for when the socket is readable. dlen with the frame
 * handed over in *bufp (free it with ravuz_tcpio_nocpy_free), 0 while the
 * frame is incomplete, -1 on error (a closed peer included). */
int ravuz_tcpio_nocpy_recv(ravuz_tcpio_t* tio, uint8_t** bufp);
void ravuz_tcpio_nocpy_free(void* buf);
/* As nocpy_recv but copies min(buflen, dlen). In RAVUZ_TCPIO_STREAM mode the
 * rest of the frame is given by the next calls; otherwise it is dropped. */
int ravuz_tcpio_recv(ravuz_tcpio_t* tio, void* buf, uint16_t buflen, int mode);
/* Wait for a whole frame; timeout_sec bounds each silence. Copied length
 * (extra bytes are dropped with a warning), 0 on time-out, <0 on error. */
int ravuz_tcpio_recv_dgram(ravuz_tcpio_t* tio, void* buf, uint16_t buflen, int timeout_sec);
int ravuz_tcpio_nocpy_recv_dgram(ravuz_tcpio_t* tio, uint8_t** bufp, int timeout_sec);

/* 0 when the frame went out whole (len 0 writes nothing), -1 on failure,
 * after which the connection is out of step and must be dropped. */
int ravuz_tcpio_send(ravuz_tcpio_t* tio, const void* buf, uint16_t len, int timeout_sec);
int ravuz_tcpio_send_noselect(ravuz_tcpio_t* tio, const void* buf, uint16_t len, int timeout_sec);
/* Frames of one ravuz_tcpio_send_frames call. */
#define RAVUZ_TCPIO_FRAMES_MAX 64
/* `count` frames, one per buffer, in one write: nothing of another sender
 * comes between them. Empty buffers are skipped. 0, or -1 as above. */
int ravuz_tcpio_send_frames(ravuz_tcpio_t* tio, const void* const bufs[], const uint16_t lens[],
                            int count, int timeout_sec);
/* One frame whose payload is the concatenation of `count` pieces. */
int ravuz_tcpio_send_msg(ravuz_tcpio_t* tio, const void* const bufs[], const uint16_t lens[],
                         int count, int timeout_sec);

#endif
