// What the laboratory prints: a session's summary (text or JSON), the
// model's expectation beside it, a sweep's table and its SVG plot.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "session.h"

namespace zavik::lab {

// Mean seconds per message of the default rule, 1 + (1 - q)^2 / q periods
// with q = (1 - p_to_server)(1 - p_to_client), each p also counting the
// core's own loss emulation, where it applies: no echo,
// duplication, late datagram, partition, drop list, preemption or option,
// and replies back within the period.  bench/README.md derives it.  With a
// window (prompt returns, links of a fixed delay): window_model.h's.
// The waits' timing that the model needs, from the side's period and the
// session's options (period_ms, prompt).
struct wait_timing {
    double period_seconds;
    bool prompt;
    double round_trip_seconds;  // a prompt return comes one round trip after its try
};
wait_timing timing_of(const session_settings& settings, double side_period_seconds);
std::optional<double> model_mean(const session_settings& settings, double period_seconds);
double model_mean_for_loss(double loss_each_way, const wait_timing& timing);

void print_summary(std::FILE* out, const session_settings& settings, const session_result& result);
void print_json(std::FILE* out, const session_settings& settings, const session_result& result);

struct sweep_point {
    const char* key;  // what the sweep varies: loss, dup, delay or period_ms
    double value;
    double loss_percent;
    session_settings settings;
    session_result result;
    std::optional<double> model;
    double wall_seconds;
    // A grid's second setting, the one across the rows: none, or its key.
    const char* across_key = nullptr;
    double across_value = 0;
    // --runs-per-point: the runs, the mean of their means and its 95 %
    // confidence interval; 0 runs: the one session alone.
    int runs = 0;
    double runs_mean = 0, runs_low = 0, runs_high = 0;
    bool runs_good = true;  // every run delivered every message exactly once and in order
};
// The 95 % two-sided quantile of Student's t for degrees of freedom (1 or
// more); between the tabulated ones, the next fewer's, a wider interval.
double student_t_95(int degrees_of_freedom);
void print_sweep_table(std::FILE* out, const std::vector<sweep_point>& points);
void print_sweep_json(std::FILE* out, const std::vector<sweep_point>& points);
// Written whole (output_file), or left as it was: false, with the reason.
bool write_sweep_plot(const std::string& path, const std::vector<sweep_point>& points, int messages,
                      std::string& reason);

}  // namespace zavik::lab
