#ifndef TUNLINK_PATHTEST_H
#define TUNLINK_PATHTEST_H

/*
 * The direct-path test of a new connection, as steps on the context's
 * loop: a probe, then looks for the answer every few milliseconds, up to
 * ten probes of a second each. The end that listened reports the result
 * to the host, and moves to the direct path a moment after the other end.
 */

#include <stdint.h>

struct tunlink_session;

/* Before the session starts: test the path once the loop runs it. */
void ss_path_test_want(struct tunlink_session* ss, bool listening);
/* Loop thread: the test's next step when it is due. */
void ss_path_test_step(struct tunlink_session* ss, uint64_t now_us);
/* When the test wants its next step, 0 when none runs. */
uint64_t ss_path_test_due(const struct tunlink_session* ss);

#endif
