// Progress of a long run on standard error, when standard error is a
// terminal: what is done, what broke, the rate and the time left, redrawn in
// place a few times a second and cleared at the end.  Nothing otherwise, so
// that a log or a pipe gets no stray lines.
#pragma once

#include <chrono>
#include <cstdint>

namespace zavik::lab {

class progress {
   public:
    // total: the seeds or sweep points to run; unit: what they are called.
    progress(std::uint64_t total, const char* unit);
    progress(const progress&) = delete;
    progress& operator=(const progress&) = delete;

    void one_done(bool broken);
    // Clears the line before another is printed on the terminal (and at the
    // end, before the summary).
    void make_room();

   private:
    void draw();

    const bool shown_;
    const std::uint64_t total_;
    const char* unit_;
    std::uint64_t done_ = 0;
    std::uint64_t broken_ = 0;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point last_drawn_;
};

}  // namespace zavik::lab
