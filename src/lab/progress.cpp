/*
 * Keeps a one-line counter on standard error, rewritten over itself, and stays silent when that is
 * not a terminal. one_done() counts a finished item and calls draw() once enough time has gone by,
 * while make_room() wipes the line for other output.
 */
#include "progress.h"

#include <unistd.h>

#include <cstdio>

namespace zavik::lab {

namespace {

constexpr auto redraw_every = std::chrono::milliseconds(200);

}  // namespace

progress::progress(std::uint64_t total, const char* unit)
    : shown_(isatty(STDERR_FILENO) == 1),
      total_(total),
      unit_(unit),
      start_(std::chrono::steady_clock::now()),
      last_drawn_(start_) {}

void progress::one_done(bool broken) {
    ++done_;
    if (broken) ++broken_;
    if (!shown_) return;
    const auto now = std::chrono::steady_clock::now();
    // The last item is drawn however soon it comes, so that the line ends on the full count.
    if (now - last_drawn_ < redraw_every && done_ != total_) return;
    last_drawn_ = now;
    draw();
}

void progress::make_room() {
    if (shown_ && done_ > 0) std::fputs("\r\033[K", stderr);
}

void progress::draw() {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    const double rate = seconds > 0 ? static_cast<double>(done_) / seconds : 0.0;
    // 60 of 100 done in 30 s is 2 a second, so 20 s are left.
    const double left = rate > 0 ? static_cast<double>(total_ - done_) / rate : 0.0;
    std::fprintf(stderr, "\r\033[K%llu of %llu %s, %llu broken, %.0f %s/s, %.0f s left",
                 static_cast<unsigned long long>(done_), static_cast<unsigned long long>(total_), unit_,
                 static_cast<unsigned long long>(broken_), rate, unit_, left);
    std::fflush(stderr);
}

}  // namespace zavik::lab
