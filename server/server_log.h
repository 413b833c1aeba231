// The server's log line: the library's layout, with the time of the event
// where the library puts its build time. Text that came from the network
// goes through log_escape; lines that the network can make at will go
// through a gate per line of code (common_loggate.h).
#pragma once

#include <cstdio>
#include <string>

#include "common/common_log.h"
#include "common/common_loggate.h"

namespace srv {

// Now, local time, as "Mon Dec 14 18:30:05 2026"; valid until the next
// call on the same thread.
const char* log_time_now();

// A name from the network as one line of plain text (the library's
// escaper, str_log_name).
std::string log_escape(const std::string& s);

}  // namespace srv

#define SRV_LOG(fmt, ...)                                                                  \
    std::printf("time:%s, file:%s, line:%d, func:%s, info:" fmt "\n", srv::log_time_now(), \
                common_log_filename(__FILE__), __LINE__, __func__, ##__VA_ARGS__)

#define SRV_LOG_GATED(fmt, ...)                                                          \
    do {                                                                                 \
        static log_gate_t srv_gate_ = LOG_GATE_INIT;                                     \
        uint32_t srv_left_out_ = 0;                                                      \
        if (log_gate_pass(&srv_gate_, &srv_left_out_)) {                                 \
            if (srv_left_out_ != 0)                                                      \
                SRV_LOG("[warning]:%u lines like the next one left out", srv_left_out_); \
            SRV_LOG(fmt, ##__VA_ARGS__);                                                 \
        }                                                                                \
    } while (0)
