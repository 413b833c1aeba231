/*
 * The host tests' scratch directory of host keys, made by the program
 * itself; processes and the server come from the shared test support.
 */
#ifndef HOST_PROC_H
#define HOST_PROC_H

#include <stdlib.h>

#include <string>

#include "tcp_util.h"
#include "test_support.h"

namespace {

using test_support::Proc;
using test_support::run_and_wait;
using test_support::start_server;

/* A scratch directory with a fresh key pair made by the program itself. */
struct KeyDir {
    std::string dir;
    KeyDir()
    {
        char d[] = "/tmp/tunlink-host-keys-XXXXXX";
        dir = mkdtemp(d) != nullptr ? d : "";
    }
    /* Writes NAME.key; its public key, or "" on failure. */
    std::string gen(const std::string& name)
    {
        std::string out;
        if (run_and_wait({TUNLINK_HOST_BIN, "--gen-key", path(name)}, &out) != 0)
            return "";
        return out.substr(0, out.find('\n'));
    }
    std::string path(const std::string& name) const { return dir + "/" + name + ".key"; }
    ~KeyDir()
    {
        if (!dir.empty())
            system(("rm -rf '" + dir + "'").c_str());
    }
};

}  // namespace

#endif
