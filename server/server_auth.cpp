#include "server_auth.h"

#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

namespace srv {

struct auth_pool {
    const users& accounts;
    size_t max_waiting;
    int efd = -1;
    std::mutex mu;
    std::condition_variable cv;
    std::deque<auth_job> jobs;         // under mu
    std::vector<auth_verdict> done;    // under mu
    bool stopping = false;             // under mu
    std::vector<std::thread> workers;  // owned by the loop's thread

    auth_pool(const users& u, size_t max) : accounts(u), max_waiting(max) { }
};

namespace {

void wipe(std::string& s)
{
    if (!s.empty())
        std::memset(&s[0], 0, s.size());
    s.clear();
}

void auth_worker(auth_pool* p)
{
    // Hashing is the slow part of a login: let the event loop win the CPU.
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 10);
    for (;;) {
        auth_job job;
        {
            std::unique_lock<std::mutex> lk(p->mu);
            p->cv.wait(lk, [p] { return p->stopping || !p->jobs.empty(); });
            if (p->stopping)
                return;
            job = std::move(p->jobs.front());
            p->jobs.pop_front();
        }
        auth_verdict v;
        v.conn = job.conn;
        v.ok = users_check(p->accounts, job.name, job.psw);
        v.name = std::move(job.name);
        wipe(job.psw);
        {
            std::lock_guard<std::mutex> lk(p->mu);
            p->done.push_back(std::move(v));
        }
        uint64_t one = 1;
        if (write(p->efd, &one, sizeof one) < 0) {
            // The counter cannot overflow at this rate; nothing to do.
        }
    }
}

}  // namespace

auth_pool* auth_pool_start(const users& accounts, int threads, size_t max_waiting)
{
    auto* p = new auth_pool(accounts, max_waiting);
    p->efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (p->efd < 0) {
        delete p;
        return nullptr;
    }
    for (int i = 0; i < threads; i++)
        p->workers.emplace_back(auth_worker, p);
    return p;
}

int auth_pool_fd(const auth_pool* p)
{
    return p->efd;
}

bool auth_pool_submit(auth_pool* p, auth_job& job)
{
    bool queued = false;
    {
        std::lock_guard<std::mutex> lk(p->mu);
        if (p->jobs.size() < p->max_waiting) {
            // A copy, not a move: a short password moved out of its string
            // stays in the string's own buffer, out of reach of the wipe.
            p->jobs.push_back(job);
            queued = true;
        }
    }
    wipe(job.psw);
    if (queued)
        p->cv.notify_one();
    return queued;
}

void auth_pool_collect(auth_pool* p, std::vector<auth_verdict>& out)
{
    uint64_t n;
    while (read(p->efd, &n, sizeof n) == static_cast<ssize_t>(sizeof n)) { }
    std::lock_guard<std::mutex> lk(p->mu);
    for (auth_verdict& v : p->done)
        out.push_back(std::move(v));
    p->done.clear();
}

void auth_pool_stop(auth_pool* p)
{
    if (p == nullptr)
        return;
    {
        std::lock_guard<std::mutex> lk(p->mu);
        p->stopping = true;
        for (auth_job& j : p->jobs)
            wipe(j.psw);
        p->jobs.clear();
    }
    p->cv.notify_all();
    for (std::thread& t : p->workers)
        t.join();
    close(p->efd);
    delete p;
}

}  // namespace srv
