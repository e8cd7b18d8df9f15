// The laboratory's command line: every option, checked, into one record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "session.h"

namespace zavik::lab {

struct lab_command {
    session_settings session;
    std::string options;  // --options: the engine's option text, as given
    bool json = false;
    bool mixed = false;   // each seed draws its own loss, duplication, delay and partition
    bool unsafe = false;  // --unsafe: a window past the bound of its numbers, to show why it is refused
    bool seeds = false;   // --seeds A-B
    std::uint64_t first_seed = 0, last_seed = 0;
    int jobs = 0;                         // sessions at a time; 0: one a processor
    std::uint64_t shard = 1, shards = 1;  // --shard K/N: the seeds first + K - 1, then every N-th
    bool replay = false;
    // --sweep KEY=V1,V2,...: loss or dup (percent, each way), delay (ms,
    // each way), period_ms or window; no values: no sweep.
    std::string sweep_key;
    std::vector<double> sweep_values;
    // A second --sweep: a grid, each of its values at each of the first's.
    int sweep_count = 0;
    std::string across_key;
    std::vector<double> across_values;
    int runs_per_point = 0;  // --runs-per-point N: each point's seed and the N - 1 after it; 0: one run
    std::string plot_path;
    std::string chart_path;  // drawn from a capture by zavik-chart
    std::string view_path;   // a page written by zavik-view from the event log
    std::vector<std::string> merged;
    std::string records_path;  // --records FILE: JSON Lines, a message, a datagram or a seed a line  // --merge
                               // FILE...: the campaigns' outputs to add up
};

// false with a message that says what is wrong, or "help" or "version" for
// those asked for.
bool parse_command_line(int argc, char** argv, lab_command& command, std::string& error);
const char* usage_text();

// The settings a seed of --mixed runs with: the command's, with the seed's
// own loss, duplication, delay and partition.
session_settings mixed_settings(const session_settings& base, std::uint64_t seed);
std::string describe_links(const session_settings& settings);

}  // namespace zavik::lab
