/*
 * wanem: an emulated WAN link between two TUN devices. Every packet the
 * kernel routes into one device comes out of the other after the link's
 * random loss, rate limit with a drop-tail queue, one-way delay, jitter and
 * reordering. Each direction has its own thread, buffer pool and deadline
 * heap; nothing is allocated per packet.
 */
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace {

// Moves packets between two TUN devices with one thread per direction, each reading one device and
// writing the other. A packet is read into a pool slot, passes the loss test, gets a send time
// from the rate limit and a deadline from delay and jitter, then waits in the heap until it is due
// and is written out. Between these steps a slot number sits either in the free list or in the
// heap, so each path must hand it on exactly once. The main thread fills in both directions before
// starting the threads and reads their counters only after joining them.
const char* const kUsage =
    "Usage: wanem [options] TUN_A TUN_B\n"
    "\n"
    "Creates the TUN devices TUN_A and TUN_B, sets them up and carries every\n"
    "packet that the kernel routes into one of them out of the other, through an\n"
    "emulated link per direction (a2b and b2a). Routing packets into the devices\n"
    "is the caller's job.\n"
    "\n"
    "Link options: VALUE sets both directions, A2B,B2A each one.\n"
    "  --delay MS         one-way delay (default 0)\n"
    "  --jitter MS        delay varies uniformly by up to +-MS; packet order is kept\n"
    "  --loss PCT         random loss in percent (default 0)\n"
    "  --rate MBIT        rate limit in Mbit/s of IP bytes, 0 = none (default 0)\n"
    "  --queue PKTS       drop-tail queue in front of the rate limit (default 1000)\n"
    "  --reorder PCT      hold PCT percent of the packets back by the reorder gap\n"
    "  --reorder-gap MS   how long a reordered packet is held back (default 1)\n"
    "Other options:\n"
    "  --seed N           random seed (default: taken from the clock and printed)\n"
    "  --slots N          packet buffers per direction (default 16384)\n"
    "  --no-realtime      ordinary scheduling; by default the two threads ask for the\n"
    "                     lowest real-time priority so that deadlines hold under load\n"
    "  --help             this text\n"
    "\n"
    "Prints \"wanem: ready\" on standard error once both devices are up. SIGINT or\n"
    "SIGTERM stops it; it then prints one counter line per direction and exits 0.\n"
    "Exit codes: 0 after a signal or --help, 1 on a runtime error, 2 on bad arguments.\n";

constexpr size_t kSlotBytes = 2048;  // device MTU is 1500; room for a larger one
// Limits one round of reading, so that packets already due are released between batches even under
// constant input.
constexpr int kReadBatch = 64;
constexpr int kMtu = 1500;
constexpr int kTxQueueLen = 1000;

struct LinkSettings {
    double delay_ms = 0, jitter_ms = 0, loss_pct = 0, rate_mbit = 0;
    double reorder_pct = 0, reorder_gap_ms = 1;
    long queue = 1000;
};

// Each packet read adds to in and then ends as out, lost, queue_drops, no_buffer or write_errors,
// unless it is still in the heap at the stop. The reordered count is separate: such a packet also
// gets one of those outcomes.
struct Counters {
    uint64_t in = 0, out = 0, lost = 0, queue_drops = 0, no_buffer = 0, write_errors = 0,
             reordered = 0;
};

// The monotonic clock does not jump when the system time is set, so stored deadlines stay valid.
uint64_t now_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

/* splitmix64: fast, and good enough for coin flips. */
struct Random {
    uint64_t state;
    uint64_t next()
    {
        uint64_t z = (state += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    // The top 53 bits fill a double's precision exactly. The result stays below 1, so a loss of
    // 100 percent drops every packet.
    double unit() { return double(next() >> 11) * (1.0 / 9007199254740992.0); }  // [0, 1)
};

struct Due {
    uint64_t at;
    uint64_t order;  // equal deadlines leave in arrival order
    uint32_t slot;
};

// The standard heap functions keep the largest element in front; comparing by "later" turns that
// round, so the front is the packet due first.
bool later(const Due& a, const Due& b)
{
    return a.at != b.at ? a.at > b.at : a.order > b.order;
}

/* One direction of the link; only its own thread touches it after start. */
struct Direction {
    const char* name = "";
    int in_fd = -1, out_fd = -1, stop_fd = -1;
    LinkSettings link;
    Random rnd {0};
    std::vector<uint8_t> buffers;
    // Sixteen bits are enough, since a read returns at most kSlotBytes.
    std::vector<uint16_t> lengths;
    std::vector<uint32_t> free_slots;
    std::vector<Due> heap;
    std::vector<uint64_t> waiting;  // ring: start times of packets queued for the rate limit
    size_t wait_head = 0, wait_count = 0;
    // These are the time the rate limit is done with the last accepted packet, the latest deadline
    // given to a packet that was not reordered, and the arrival number that breaks ties.
    uint64_t link_free_at = 0, last_in_order = 0, order = 0;
    uint64_t delay_ns = 0, jitter_ns = 0, gap_ns = 0;
    double ns_per_byte = 0;
    bool realtime = false;
    Counters count;
};

// Needs the link settings already in place, because the nanosecond values and the size of the
// waiting ring are derived from them.
void direction_init(Direction* d, size_t slots)
{
    d->buffers.assign(slots * kSlotBytes, 0);
    d->lengths.assign(slots, 0);
    d->free_slots.reserve(slots);
    // Counts down without letting the unsigned index wrap. Slot 0 ends up at the back of the list
    // and is handed out first.
    for (size_t i = slots; i-- > 0;)
        d->free_slots.push_back(uint32_t(i));
    // There can be no more entries than slots, so later pushes to the heap or the free list never
    // reallocate.
    d->heap.reserve(slots);
    d->waiting.assign(size_t(std::max(d->link.queue, 1L)), 0);
    d->delay_ns = uint64_t(d->link.delay_ms * 1e6);
    d->jitter_ns = uint64_t(d->link.jitter_ms * 1e6);
    d->gap_ns = uint64_t(d->link.reorder_gap_ms * 1e6);
    // Eight bits per byte over the rate in Mbit/s gives nanoseconds: 100 Mbit/s is 80 ns per byte,
    // or 120 us for 1500 bytes. Zero stands for no limit.
    d->ns_per_byte = d->link.rate_mbit > 0 ? 8e3 / d->link.rate_mbit : 0;
}

/* Drop-tail: a packet that finds the queue full is dropped; otherwise the
 * time its last bit leaves the rate limit. 0 means dropped. */
uint64_t direction_shape(Direction* d, size_t bytes, uint64_t now)
{
    if (d->ns_per_byte == 0)
        return now;
    size_t cap = d->waiting.size();
    // A packet leaves the queue when its transmission starts. Start times rise along the ring, so
    // the scan can stop at the first one still ahead.
    while (d->wait_count > 0 && d->waiting[d->wait_head] <= now) {
        d->wait_head = (d->wait_head + 1) % cap;
        d->wait_count--;
    }
    uint64_t start = std::max(now, d->link_free_at);
    // Only a packet that has to wait takes a queue place; the one being sent does not. At 100
    // Mbit/s with a queue of 1, three 1500-byte packets arriving together start at 0 and 120 us,
    // and the third is dropped.
    if (start > now) {
        // Returns before link_free_at moves, so a dropped packet uses up no link time.
        if (d->wait_count >= size_t(d->link.queue))
            return 0;
        d->waiting[(d->wait_head + d->wait_count) % cap] = start;
        d->wait_count++;
    }
    d->link_free_at = start + uint64_t(double(bytes) * d->ns_per_byte);
    return d->link_free_at;
}

/* When a packet that left the rate limit at SENT comes out of the far end. */
uint64_t direction_deadline(Direction* d, uint64_t sent)
{
    uint64_t at = sent + d->delay_ns;
    if (d->jitter_ns > 0) {
        double offset = (d->rnd.unit() * 2 - 1) * double(d->jitter_ns);
        // A negative offset larger than the delay is cut to the send time, which also keeps the
        // unsigned value from wrapping. With a delay of 1 ms and an offset of -2 ms the packet is
        // due at once; with -0.5 ms it is due after 0.5 ms.
        at = offset < 0 && uint64_t(-offset) > at - sent ? sent : uint64_t(double(at) + offset);
    }
    if (d->link.reorder_pct > 0 && d->rnd.unit() * 100 < d->link.reorder_pct) {
        d->count.reordered++;
        // The held packet does not advance last_in_order, which is what lets later ones overtake
        // it. If the last deadline was 10 ms and the gap is 1 ms, it leaves at 11 ms, behind a
        // following packet due at 10.2 ms.
        return std::max(at, d->last_in_order) + d->gap_ns;
    }
    // Jitter may not move a packet ahead of its predecessor. A deadline of 9 ms after one of 10 ms
    // becomes 10 ms, and the arrival number then settles the order.
    d->last_in_order = std::max(at, d->last_in_order);
    return d->last_in_order;
}

// The caller has already taken the slot off the free list. It goes into the heap if the packet is
// kept and back to the free list otherwise.
void direction_admit(Direction* d, uint32_t slot, size_t bytes, uint64_t now)
{
    d->count.in++;
    bool keep = false;
    // Loss is drawn before the rate limit, so a lost packet takes neither queue space nor link
    // time.
    if (d->link.loss_pct > 0 && d->rnd.unit() * 100 < d->link.loss_pct) {
        d->count.lost++;
    } else if (uint64_t sent = direction_shape(d, bytes, now); sent == 0) {
        d->count.queue_drops++;
    } else {
        d->lengths[slot] = uint16_t(bytes);
        d->heap.push_back(Due {direction_deadline(d, sent), d->order++, slot});
        std::push_heap(d->heap.begin(), d->heap.end(), later);
        keep = true;
    }
    if (!keep)
        d->free_slots.push_back(slot);
}

/* Reads what the device holds, up to one batch, all stamped with one clock read. */
int direction_read(Direction* d)
{
    uint64_t now = now_ns();
    static thread_local uint8_t spill[kSlotBytes];
    int n = 0;
    for (; n < kReadBatch; n++) {
        // With no free slot the packet is still read, into a spare buffer, and counted as dropped.
        // Left in the device, it would keep the descriptor readable and ppoll would return at once
        // each time.
        bool pooled = !d->free_slots.empty();
        uint32_t slot = pooled ? d->free_slots.back() : 0;
        uint8_t* buf = pooled ? &d->buffers[size_t(slot) * kSlotBytes] : spill;
        ssize_t got = read(d->in_fd, buf, kSlotBytes);
        // The descriptor is non-blocking, so an empty device ends the batch here, as does a read
        // error.
        if (got <= 0)
            break;
        if (!pooled) {
            d->count.in++;
            d->count.no_buffer++;
            continue;
        }
        // The slot is taken only after a successful read; a read that yields nothing leaves the
        // free list as it was.
        d->free_slots.pop_back();
        direction_admit(d, slot, size_t(got), now);
    }
    return n;
}

void direction_release(Direction* d, uint64_t now)
{
    while (!d->heap.empty() && d->heap.front().at <= now) {
        uint32_t slot = d->heap.front().slot;
        std::pop_heap(d->heap.begin(), d->heap.end(), later);
        d->heap.pop_back();
        // One write carries one whole packet. A failed write is counted and not retried, and the
        // slot is freed in both cases.
        if (write(d->out_fd, &d->buffers[size_t(slot) * kSlotBytes], d->lengths[slot]) < 0)
            d->count.write_errors++;
        else
            d->count.out++;
        d->free_slots.push_back(slot);
    }
}

void direction_run(Direction* d)
{
    // Deadlines of a few hundred microseconds must not be rounded up by 50 us,
    // nor wait behind a loaded machine's ordinary processes when allowed.
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    if (d->realtime) {
        sched_param sp {};
        sp.sched_priority = 1;
        if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp) != 0)
            fprintf(stderr, "wanem: %s: no real-time priority; timing follows the load\n", d->name);
    }
    pollfd fds[2] = {{d->in_fd, POLLIN, 0}, {d->stop_fd, POLLIN, 0}};
    for (;;) {
        int batch = direction_read(d);
        direction_release(d, now_ns());
        if (batch == kReadBatch)
            continue;  // more is waiting; read on before sleeping
        // With an empty heap the thread sleeps up to 200 ms; otherwise until the earliest
        // deadline, or not at all if that has passed. New packets and the stop event end the sleep
        // early.
        timespec wait = {0, 200000000};
        if (!d->heap.empty()) {
            uint64_t now = now_ns(), at = d->heap.front().at;
            uint64_t left = at > now ? at - now : 0;
            wait = {time_t(left / 1000000000u), long(left % 1000000000u)};
        }
        if (ppoll(fds, 2, &wait, nullptr) < 0 && errno != EINTR)
            break;
        // The event is never read, so it stays readable and reaches both threads. Packets still in
        // the heap are discarded.
        if (fds[1].revents & POLLIN)
            break;
    }
}

int tun_open(const char* name)
{
    // direction_read empties the device by reading until nothing is left, which would hang on a
    // blocking descriptor.
    int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "wanem: cannot open /dev/net/tun: %s\n", strerror(errno));
        return -1;
    }
    ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    // Without the extra packet information header, reads and writes carry bare IP packets, so the
    // lengths used for the rate limit are IP bytes.
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name);
    if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
        fprintf(stderr, "wanem: cannot create TUN device %s: %s\n", name, strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

int tun_up(const char* name)
{
    // This socket carries no traffic; it only serves as a handle for the interface requests.
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name);
    int rc = -1;
    ifr.ifr_mtu = kMtu;
    if (ioctl(s, SIOCSIFMTU, &ifr) < 0)
        goto end;
    // Bursts while our thread waits for a core are held, not dropped by the kernel.
    ifr.ifr_qlen = kTxQueueLen;
    if (ioctl(s, SIOCSIFTXQLEN, &ifr) < 0)
        goto end;
    // MTU, queue length and flags share one union in ifreq. The current flags must be fetched
    // again before bits are added, or the queue length would be taken for flags.
    if (ioctl(s, SIOCGIFFLAGS, &ifr) < 0)
        goto end;
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    if (ioctl(s, SIOCSIFFLAGS, &ifr) < 0)
        goto end;
    rc = 0;
end:
    // The message is printed before close, which could change errno.
    if (rc < 0)
        fprintf(stderr, "wanem: cannot set up %s: %s\n", name, strerror(errno));
    close(s);
    return rc;
}

/* "V" or "A2B,B2A" into two numbers within [lo, hi]. */
bool parse_pair(const char* text, double lo, double hi, double out[2])
{
    char* end;
    out[0] = strtod(text, &end);
    out[1] = out[0];
    if (end != text && *end == ',')
        out[1] = strtod(end + 1, &end);
    // Both numbers are checked even when only one was given: "10" yields 10 and 10, "10,20" yields
    // 10 and 20. Trailing text as in "5ms" is refused, and so is NaN, since it fails every
    // comparison.
    return end != text && *end == 0 && out[0] >= lo && out[0] <= hi && out[1] >= lo && out[1] <= hi;
}

// The format must contain exactly one %s for the argument. The result is the exit code, so callers
// can return it directly.
int usage_error(const char* fmt, const char* arg)
{
    fprintf(stderr, "wanem: ");
    fprintf(stderr, fmt, arg);
    fprintf(stderr, "\n\n%s", kUsage);
    return 2;
}

struct Options {
    LinkSettings link[2];
    uint64_t seed = 0;
    bool seeded = false;
    long slots = 16384;
    bool realtime = true;
    const char* tun[2] = {nullptr, nullptr};
};

// The values start at 1 and stay well below '?', which getopt_long returns for an error.
enum { kDelay = 1, kJitter, kLoss, kRate, kQueue, kReorder, kGap, kSeed, kSlots, kNoRt, kHelp };

/* The setting that a per-direction option with a number sets. */
double* setting_field(LinkSettings* s, int option)
{
    switch (option) {
    case kDelay:
        return &s->delay_ms;
    case kJitter:
        return &s->jitter_ms;
    case kGap:
        return &s->reorder_gap_ms;
    case kLoss:
        return &s->loss_pct;
    case kReorder:
        return &s->reorder_pct;
    // Serves kRate. The queue length is a long and not a double, so parse_options stores it
    // without this function.
    default:
        return &s->rate_mbit;
    }
}

/* 0 parsed, 2 usage error, -1 help printed. */
int parse_options(int argc, char** argv, Options* o)
{
    static const option longs[] = {{"delay", required_argument, nullptr, kDelay},
                                   {"jitter", required_argument, nullptr, kJitter},
                                   {"loss", required_argument, nullptr, kLoss},
                                   {"rate", required_argument, nullptr, kRate},
                                   {"queue", required_argument, nullptr, kQueue},
                                   {"reorder", required_argument, nullptr, kReorder},
                                   {"reorder-gap", required_argument, nullptr, kGap},
                                   {"seed", required_argument, nullptr, kSeed},
                                   {"slots", required_argument, nullptr, kSlots},
                                   {"no-realtime", no_argument, nullptr, kNoRt},
                                   {"help", no_argument, nullptr, kHelp},
                                   {nullptr, 0, nullptr, 0}};
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, "", longs, nullptr)) != -1) {
        double v[2];
        char* end = nullptr;
        switch (c) {
        case kDelay:
        case kJitter:
        case kGap:
            if (!parse_pair(optarg, 0, 60000, v))
                return usage_error("times are MS or A2B,B2A (0-60000); got \"%s\"", optarg);
            for (int i = 0; i < 2; i++)
                *setting_field(&o->link[i], c) = v[i];
            break;
        case kLoss:
        case kReorder:
            if (!parse_pair(optarg, 0, 100, v))
                return usage_error("percentages are 0-100, VALUE or A2B,B2A; got \"%s\"", optarg);
            for (int i = 0; i < 2; i++)
                *setting_field(&o->link[i], c) = v[i];
            break;
        case kRate:
            if (!parse_pair(optarg, 0, 1e6, v))
                return usage_error("--rate wants MBIT or A2B,B2A (0 = none), got \"%s\"", optarg);
            for (int i = 0; i < 2; i++)
                *setting_field(&o->link[i], c) = v[i];
            break;
        case kQueue:
            // Numbers are parsed as doubles, so a fraction such as 10.5 is caught by comparing it
            // with its whole part.
            if (!parse_pair(optarg, 1, 1e6, v) || v[0] != long(v[0]) || v[1] != long(v[1]))
                return usage_error("--queue wants PKTS or A2B,B2A (1-1000000), got \"%s\"", optarg);
            for (int i = 0; i < 2; i++)
                o->link[i].queue = long(v[i]);
            break;
        case kSeed:
            o->seed = strtoull(optarg, &end, 0);
            if (end == optarg || *end != 0)
                return usage_error("--seed wants a number, got \"%s\"", optarg);
            o->seeded = true;
            break;
        case kSlots:
            o->slots = strtol(optarg, &end, 0);
            // At the upper limit of 1048576 slots, the buffers take 2 GiB per direction.
            if (end == optarg || *end != 0 || o->slots < 16 || o->slots > 1 << 20)
                return usage_error("--slots wants 16-1048576, got \"%s\"", optarg);
            break;
        case kNoRt:
            o->realtime = false;
            break;
        case kHelp:
            fputs(kUsage, stdout);
            return -1;
        default:
            return usage_error("unknown or incomplete option \"%s\"", argv[optind - 1]);
        }
    }
    if (argc - optind != 2)
        return usage_error("two TUN device names are required%s", "");
    for (int i = 0; i < 2; i++) {
        o->tun[i] = argv[optind + i];
        // IFNAMSIZ includes the terminating zero, so a longer name would be cut by snprintf and
        // refer to another device.
        if (strlen(o->tun[i]) == 0 || strlen(o->tun[i]) >= IFNAMSIZ)
            return usage_error("bad device name \"%s\"", o->tun[i]);
    }
    return 0;
}

void print_settings(const char* name, const LinkSettings& s)
{
    fprintf(stderr,
            "wanem: %s delay=%gms jitter=%gms loss=%g%% rate=%gMbit queue=%ld reorder=%g%% "
            "gap=%gms\n",
            name, s.delay_ms, s.jitter_ms, s.loss_pct, s.rate_mbit, s.queue, s.reorder_pct,
            s.reorder_gap_ms);
}

void print_counters(const Direction& d)
{
    const Counters& c = d.count;
    fprintf(stderr,
            "wanem: %s in=%llu out=%llu lost=%llu queue_drops=%llu no_buffer=%llu reordered=%llu "
            "write_errors=%llu\n",
            d.name, (unsigned long long)c.in, (unsigned long long)c.out, (unsigned long long)c.lost,
            (unsigned long long)c.queue_drops, (unsigned long long)c.no_buffer,
            (unsigned long long)c.reordered, (unsigned long long)c.write_errors);
}

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    int rc = parse_options(argc, argv, &o);
    if (rc != 0)
        return rc < 0 ? 0 : rc;
    // The seed is printed with the ready line, so a run's random sequence can be started again
    // with --seed.
    if (!o.seeded)
        o.seed = now_ns();

    // The threads inherit the mask; only the main thread takes the signals.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // A signal that arrives during set-up stays pending, and sigwait then returns at once instead
    // of the signal being missed.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    // The -1 marks let the cleanup at the end tell what was opened. These variables stand before
    // the first goto because C++ forbids jumping past an initialisation.
    int fd[2] = {-1, -1};
    int stop_fd = eventfd(0, EFD_CLOEXEC);
    Direction dir[2];
    std::vector<std::thread> threads;
    int exit_code = 1;
    for (int i = 0; i < 2; i++) {
        if ((fd[i] = tun_open(o.tun[i])) < 0 || tun_up(o.tun[i]) < 0)
            goto end;
    }
    if (stop_fd < 0) {
        fprintf(stderr, "wanem: eventfd: %s\n", strerror(errno));
        goto end;
    }
    for (int i = 0; i < 2; i++) {
        Direction* d = &dir[i];
        d->name = i == 0 ? "a2b" : "b2a";
        d->in_fd = fd[i];
        // Each device is read by one thread and written by the other.
        d->out_fd = fd[1 - i];
        d->stop_fd = stop_fd;
        d->link = o.link[i];
        d->realtime = o.realtime;
        // The second direction starts from a shifted state, so the two do not draw the same random
        // sequence from one seed.
        d->rnd.state = o.seed + uint64_t(i) * 0x5851f42d4c957f2dull;
        direction_init(d, size_t(o.slots));
        print_settings(d->name, d->link);
    }
    fprintf(stderr, "wanem: ready, %s <-> %s, seed %llu\n", o.tun[0], o.tun[1],
            (unsigned long long)o.seed);
    for (int i = 0; i < 2; i++)
        threads.emplace_back(direction_run, &dir[i]);
    int sig;
    sigwait(&stop_signals, &sig);
    {
        // The braces keep this initialised variable out of the scope that the jumps to the end
        // label enter.
        uint64_t one = 1;
        if (write(stop_fd, &one, sizeof(one)) < 0)
            fprintf(stderr, "wanem: cannot stop the threads: %s\n", strerror(errno));
    }
    // The counters are plain integers and the descriptors are in use until the threads finish, so
    // both printing and closing have to come after the joins.
    for (auto& t : threads)
        t.join();
    for (int i = 0; i < 2; i++)
        print_counters(dir[i]);
    exit_code = 0;
end:
    // The devices were not made persistent, so closing their descriptors also removes them.
    for (int i = 0; i < 2; i++)
        if (fd[i] >= 0)
            close(fd[i]);
    if (stop_fd >= 0)
        close(stop_fd);
    return exit_code;
}
