/*
 * Keeps the set of names a login asked for and decides from two such books whether a relay may
 * pass. relay_check stops at the first failing test, so its verdict names only that reason.
 */
#include "server_pairs.h"

namespace srv {

bool pair_note(pair_book& b, const std::string& name)
{
    // Tested before the size, so repeating a name still succeeds when the book already holds its
    // 1024 names.
    if (b.asked.count(name) != 0)
        return true;
    if (b.asked.size() >= pair_book_max)
        return false;
    b.asked.insert(name);
    return true;
}

void pair_forget(pair_book& b, const std::string& name)
{
    b.asked.erase(name);
}

relay_verdict relay_check(const pair_book* sender, const std::string& src,
                          const pair_book* receiver, const std::string& dst, uint32_t session_dst,
                          uint32_t dst_session)
{
    // An unknown session, 0, skips this test and leaves the decision to the books.
    if (dst_session != 0 && session_dst != dst_session)
        return relay_verdict::wrong_session;
    if (sender != nullptr && sender->asked.count(dst) == 0)
        return relay_verdict::sender_did_not_ask;
    if (receiver != nullptr && receiver->asked.count(src) == 0)
        return relay_verdict::receiver_did_not_ask;
    return relay_verdict::ok;
}

const char* relay_verdict_text(relay_verdict v)
{
    switch (v) {
    case relay_verdict::ok:
        return "ok";
    case relay_verdict::sender_did_not_ask:
        return "the sender never asked for the receiver";
    case relay_verdict::receiver_did_not_ask:
        return "the receiver never asked for the sender";
    case relay_verdict::wrong_session:
        return "not the receiver's session";
    }
    return "?";
}

}  // namespace srv
