// A private redis-server for the cluster tests, the secret files the servers
// read, and the arguments that make ravuz-server a member of that cluster.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace clustertest {

// redis-server on a free loopback port, without persistence; killed and
// reaped by the destructor whatever happened.
class redis_process {
public:
    // `extra`: more redis-server arguments (a TLS port, a password); the
    // plain port stays for the checks below.
    explicit redis_process(std::vector<std::string> extra = {}, int port = 0);
    ~redis_process();
    redis_process(const redis_process&) = delete;
    redis_process& operator=(const redis_process&) = delete;

    bool ready() const { return proc_.pid() > 0; }
    int port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    // SIGKILL and reap: Redis lost with everything it held.
    void kill_now();
    // A fresh, empty Redis on the same port.
    bool restart();

    // Commands on the plain port, for the checks.
    std::string get(const std::string& key) const;
    // As anyone who can write to this Redis could.
    bool set(const std::string& key, const std::string& value) const;
    long long ttl(const std::string& key) const;
    std::vector<std::string> keys(const std::string& pattern) const;

private:
    bool launch();
    std::vector<std::string> extra_;
    std::string password_;
    test_support::Proc proc_;
    int port_ = 0;
};

// A file in a private directory holding `text`, with `mode`; removed at the end.
class secret_file {
public:
    secret_file(const std::string& text, unsigned mode = 0600);
    ~secret_file();
    secret_file(const secret_file&) = delete;
    secret_file& operator=(const secret_file&) = delete;
    const std::string& path() const { return path_; }
    const std::string& dir() const { return dir_; }

private:
    std::string dir_, path_;
};

// --redis and --cluster-secret for one member.
std::vector<std::string> member_args(const redis_process& r, const secret_file& secret,
                                     std::vector<std::string> more = {});

// The server's "cluster id X, ..." line: X, or "" when not found.
std::string member_id(const std::string& stderr_text);

}  // namespace clustertest
