// The expected time per message of a window with prompt returns, the rule's
// timing alone (no engine): the README derives it.  The sender keeps its
// window full, each datagram is lost on its way with the link's loss, every
// trip takes the link's fixed delay, and a period outlasts a round trip.
#pragma once

namespace zavik::lab {

struct window_link {
    double loss = 0;           // each datagram's, 0 to 1
    double delay_seconds = 0;  // every datagram's trip
};

struct window_timing {
    int window = 1;
    bool selective = false;
    double period_seconds = 1;
    window_link to_server, to_client;
};

// Seconds per message over a long run: the mean of the time each zavik_send
// takes, sends one after the other.  The same figures every time (a fixed
// draw of the losses).
double window_mean_seconds(const window_timing& timing);

}  // namespace zavik::lab
