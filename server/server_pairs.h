// Which logins may relay to which: DATA goes only between two logins that
// each asked the server for the other (a CONNECT naming it). A client
// built to the protocol answers every introduction it accepts with a
// CONNECT of its own, so the pairs it talks to always qualify; a login
// that never asked for a sender hears nothing from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>

namespace srv {

// Names one login asked for.
struct pair_book {
    std::unordered_set<std::string> asked;
};

// A client asks for a handful of peers; a login that asks for thousands is
// not one to keep books for.
constexpr size_t pair_book_max = 1024;

// False when the book is full (the name is then not noted).
bool pair_note(pair_book& b, const std::string& name);
void pair_forget(pair_book& b, const std::string& name);

enum class relay_verdict { ok, sender_did_not_ask, receiver_did_not_ask, wrong_session };

// DATA from `src` to `dst`. A book is null where the login is on another
// member (that member checks its own login); `dst_session` 0 when unknown here.
relay_verdict relay_check(const pair_book* sender, const std::string& src,
                          const pair_book* receiver, const std::string& dst, uint32_t session_dst,
                          uint32_t dst_session);

const char* relay_verdict_text(relay_verdict v);

}  // namespace srv
