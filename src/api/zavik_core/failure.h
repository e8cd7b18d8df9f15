// Why a call failed, said on standard error: one line, "zavik: " and the
// reason (the UDP port and "address already in use", the host and the
// resolver's answer, the thread that could not start), so that a program's
// own message of failure has a cause beside it.  Every layer says it here.
#pragma once

namespace zavik::failure {

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace zavik::failure
