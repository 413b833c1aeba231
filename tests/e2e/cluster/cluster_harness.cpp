/*
 * Starts and queries a throwaway Redis for tests, and writes the secret files handed to servers. A
 * Redis process object launches its child in the constructor, retries on another port when it was
 * free to choose one, and counts as up once a TCP connection succeeds. The query methods share one
 * helper that opens a connection, authenticates if a password was found among the extra arguments,
 * sends one command and closes again, so nothing has to be reconnected after a kill or restart.
 * Failed queries turn into plain default values instead of errors.
 */
#include "cluster_harness.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <hiredis/hiredis.h>

#include "test_support.h"

namespace clustertest {

namespace {

// Returns null for a refused or timed out connection as well as for a failed allocation, so
// callers test one thing only. The caller frees the context.
redisContext* connect_plain(int port)
{
    struct timeval tv = {2, 0};
    redisContext* c = redisConnectWithTimeout("127.0.0.1", port, tv);
    if (c != nullptr && c->err != 0) {
        redisFree(c);
        return nullptr;
    }
    return c;
}

// The reply is owned by the caller and outlives the connection. The AUTH reply is dropped unread:
// if it was refused, the command itself gets an error reply, which the callers treat as no result.
redisReply* command(int port, const std::string& password, const std::vector<std::string>& argv)
{
    redisContext* c = connect_plain(port);
    if (c == nullptr)
        return nullptr;
    if (!password.empty()) {
        auto* a = static_cast<redisReply*>(redisCommand(c, "AUTH %s", password.c_str()));
        if (a != nullptr)
            freeReplyObject(a);
    }
    // The pointers refer to the strings in argv, and the explicit lengths let values hold spaces
    // or zero bytes.
    std::vector<const char*> ptrs;
    std::vector<size_t> lens;
    for (const auto& s : argv) {
        ptrs.push_back(s.data());
        lens.push_back(s.size());
    }
    auto* r = static_cast<redisReply*>(
        redisCommandArgv(c, static_cast<int>(argv.size()), ptrs.data(), lens.data()));
    redisFree(c);
    return r;
}

}  // namespace

redis_process::redis_process(std::vector<std::string> extra, int port)
    : extra_(std::move(extra)), port_(port)
{
    // The bound leaves out the last argument, which has no value after it; a repeated option
    // overrides the earlier one.
    for (size_t i = 0; i + 1 < extra_.size(); i++)
        if (extra_[i] == "--requirepass")
            password_ = extra_[i + 1];
    // A port picked free may be taken before Redis binds it: try a few.
    for (int attempt = 0; attempt < 5 && !ready(); attempt++) {
        // With port 0 each attempt gets a new port; a port given by the caller is tried once only.
        if (port == 0)
            port_ = test_support::free_port();
        if (!launch() && port != 0)
            break;
    }
}

bool redis_process::launch()
{
    std::vector<std::string> args = {
        "redis-server", "--bind", "127.0.0.1",   "--save", "",       "--appendonly",       "no",
        "--dir",        "/tmp",   "--daemonize", "no",     "--port", std::to_string(port_)};
    args.insert(args.end(), extra_.begin(), extra_.end());
    if (!proc_.start(args))
        return false;
    // Ready once it takes connections; ended at once when the port was taken.
    bool up = test_support::wait_until(
        [&] {
            // An ended child also stops the wait, so a taken port costs no 20 second timeout; the
            // check after the wait tells the two outcomes apart.
            if (proc_.ended())
                return true;
            redisContext* c = connect_plain(port_);
            if (c != nullptr)
                redisFree(c);
            return c != nullptr;
        },
        20);
    if (up && !proc_.ended())
        return true;
    proc_.stop(SIGKILL, 5);
    return false;
}

redis_process::~redis_process()
{
    kill_now();
}

void redis_process::kill_now()
{
    proc_.stop(SIGKILL, 5);
}

bool redis_process::restart()
{
    kill_now();
    // The port may linger for a moment after the kill.
    return test_support::wait_until([&] { return launch(); }, 20);
}

std::string redis_process::get(const std::string& key) const
{
    redisReply* r = command(port_, password_, {"GET", key});
    // A missing key, an error reply and an unreachable Redis all give an empty string.
    std::string out = r != nullptr && r->type == REDIS_REPLY_STRING ? std::string(r->str, r->len)
                                                                    : "";
    if (r != nullptr)
        freeReplyObject(r);
    return out;
}

bool redis_process::set(const std::string& key, const std::string& value) const
{
    redisReply* r = command(port_, password_, {"SET", key, value});
    bool ok = r != nullptr && r->type == REDIS_REPLY_STATUS;
    if (r != nullptr)
        freeReplyObject(r);
    return ok;
}

long long redis_process::ttl(const std::string& key) const
{
    redisReply* r = command(port_, password_, {"TTL", key});
    // Redis itself answers -2 for a missing key and -1 for one without expiry, so -3 stands apart
    // as a failed query.
    long long out = r != nullptr && r->type == REDIS_REPLY_INTEGER ? r->integer : -3;
    if (r != nullptr)
        freeReplyObject(r);
    return out;
}

std::vector<std::string> redis_process::keys(const std::string& pattern) const
{
    std::vector<std::string> out;
    redisReply* r = command(port_, password_, {"KEYS", pattern});
    if (r != nullptr && r->type == REDIS_REPLY_ARRAY)
        for (size_t i = 0; i < r->elements; i++)
            out.emplace_back(r->element[i]->str, r->element[i]->len);
    if (r != nullptr)
        freeReplyObject(r);
    return out;
}

secret_file::secret_file(const std::string& text, unsigned mode)
{
    char tmpl[] = "/tmp/ravuz-cluster-XXXXXX";
    // When no private directory can be made the file goes straight into /tmp, which the destructor
    // therefore must not remove.
    dir_ = mkdtemp(tmpl) ? tmpl : "/tmp";
    path_ = dir_ + "/secret";
    std::ofstream(path_) << text;
    // Set explicitly because the umask shapes the mode of a newly created file, and tests need
    // exact modes, loose ones included.
    chmod(path_.c_str(), mode);
}

secret_file::~secret_file()
{
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (dir_ != "/tmp" && std::system(cmd.c_str()) != 0)
        std::perror("rm");
}

std::vector<std::string> member_args(const redis_process& r, const secret_file& secret,
                                     std::vector<std::string> more)
{
    std::vector<std::string> args = {"--redis", r.address(), "--cluster-secret", secret.path()};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

std::string member_id(const std::string& log)
{
    // Takes the text up to a comma, space or newline: "cluster member ab12, x" gives "ab12".
    size_t at = log.find("cluster member ");
    if (at == std::string::npos)
        return "";
    at += std::strlen("cluster member ");
    return log.substr(at, log.find_first_of(", \n", at) - at);
}

}  // namespace clustertest
