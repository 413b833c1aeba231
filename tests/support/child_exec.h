/*
 * Arguments and environment of a test's child process, made before fork.
 * Between fork and exec a child of a threaded test may only make
 * async-signal-safe calls: another thread may have held the allocator's lock
 * at the fork (the sanitizers' allocator is not reset in the child), and a
 * child that allocates there hangs before it ever runs.
 */
#ifndef CHILD_EXEC_H
#define CHILD_EXEC_H

#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

class ChildExec {
public:
    /* `env` entries ("NAME=value") replace or add to this process's
     * environment; names in `drop` are left out of it. */
    ChildExec(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
              const std::vector<std::string>& drop = {})
        : args_(argv)
    {
        auto named = [](const char* entry, const std::string& name) {
            return strncmp(entry, name.c_str(), name.size()) == 0 && entry[name.size()] == '=';
        };
        for (char** e = environ; e != nullptr && *e != nullptr; e++) {
            bool keep = true;
            for (const auto& d : drop)
                keep = keep && !named(*e, d);
            for (const auto& set : env)
                keep = keep && !named(*e, set.substr(0, set.find('=')));
            if (keep)
                env_.push_back(*e);
        }
        env_.insert(env_.end(), env.begin(), env.end());
        for (auto& a : args_)
            argv_.push_back(&a[0]);
        argv_.push_back(nullptr);
        for (auto& e : env_)
            envp_.push_back(&e[0]);
        envp_.push_back(nullptr);
    }

    /* In the child only: never returns. */
    [[noreturn]] void exec() const
    {
        execvpe(argv_[0], argv_.data(), envp_.data());
        _exit(127);
    }

private:
    std::vector<std::string> args_, env_;
    std::vector<char*> argv_, envp_;
};

#endif
