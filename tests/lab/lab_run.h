// zavik-lab run as a user runs it, for the laboratory's tests: its status,
// standard output and standard error; and a file's bytes.
#pragma once

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/process.h"

namespace zavik::test {

struct lab_run {
    int status = -1;
    std::string out;
    std::string err;
};

// env: NAME=value entries added to the laboratory's environment.
inline lab_run run_lab(std::vector<std::string> args, std::vector<std::string> env = {}) {
    program lab(ZAVIK_LAB, "", std::move(args), true, std::move(env));
    lab_run result;
    if (!lab.started()) return result;
    result.status = lab.wait_exit(std::chrono::seconds(240)).value_or(-1);
    result.out = lab.output();
    result.err = lab.error_output();
    return result;
}

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

}  // namespace zavik::test
