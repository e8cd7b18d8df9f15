// Options beyond the fixed design: parsed once, before the endpoint starts,
// and read-only after that, so that every thread reads them without a lock.
#include "options.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>

#include "zavik.h"

namespace zavik::options {

namespace {

// Published whole, once chosen: a thread that makes its first socket while
// another starts the endpoint reads either the defaults or the settings
// chosen, never a half-written record.  Never freed, as a reader may still
// hold the one it loaded.
const settings defaults{};
std::atomic<const settings*> in_force{&defaults};
bool given_by_call = false;
bool started = false;

// Every record published stays where it is: a deque keeps its elements in
// place as it grows.
std::deque<settings>& published = *new std::deque<settings>;

void publish(const settings& chosen) {
    published.push_back(chosen);
    in_force.store(&published.back(), std::memory_order_release);
}

bool whole_number(std::string_view text, long low, long high, int& out) {
    if (text.empty() || text.size() > 9) return false;
    long value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    if (value < low || value > high) return false;
    out = static_cast<int>(value);
    return true;
}

bool flag(std::string_view text, bool& out) {
    if (text != "0" && text != "1") return false;
    out = text == "1";
    return true;
}

bool host(std::string_view text, std::string& out) {
    if (text.empty() || text.size() > 253) return false;
    for (const char c : text) {
        const bool allowed =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
        if (!allowed) return false;
    }
    // An address written out must be one host's; a name is looked at once resolved.
    const std::string written(text);
    in_addr address{};
    if (inet_pton(AF_INET, written.c_str(), &address) == 1 && !unicast(address)) return false;
    out = text;
    return true;
}

// go-back-n (the default) or selective-repeat, as a course names them.
bool repeat_rule(std::string_view text, bool& selective) {
    if (text != "go-back-n" && text != "selective-repeat") return false;
    selective = text == "selective-repeat";
    return true;
}

bool apply(std::string_view key, std::string_view value, settings& out) {
    if (key == "period_ms") return whole_number(value, 1, 60000, out.period_ms);
    if (key == "prompt") return flag(value, out.prompt);
    if (key == "spin_us") return whole_number(value, 0, 1000, out.spin_us);
    if (key == "retries") return whole_number(value, 0, 1000000, out.retries);
    if (key == "peer") return host(value, out.peer);
    if (key == "session") return flag(value, out.session);
    if (key == "window") return whole_number(value, 1, 256, out.window);
    if (key == "arq") return repeat_rule(value, out.selective);
    if (key == "seq_bits") return whole_number(value, 2, 32, out.seq_bits);
    return false;
}

bool known(std::string_view key) {
    return key == "period_ms" || key == "prompt" || key == "spin_us" || key == "retries" || key == "peer" ||
           key == "session" || key == "window" || key == "arq" || key == "seq_bits";
}

// The options of the window, each of which needs session mode's numbers;
// and a window its numbers can tell apart.
bool window_fits(const settings& parsed, std::string_view given, bool past_bound, std::string& reason) {
    if (!parsed.session && !given.empty()) {
        reason = "option '" + std::string(given) + "' needs session=1";
        return false;
    }
    const long bound = window_bound(parsed.selective, parsed.seq_bits);
    if (past_bound || parsed.window <= bound) return true;
    reason = "window=" + std::to_string(parsed.window) + " is past the bound of " +
             (parsed.selective ? "selective-repeat" : "go-back-n") +
             " with seq_bits=" + std::to_string(parsed.seq_bits) + ": at most " + std::to_string(bound) +
             " messages in flight, or a late copy passes for a new message";
    return false;
}

}  // namespace

bool unicast(const in_addr& address) {
    const std::uint32_t host_order = ntohl(address.s_addr);
    const std::uint32_t first = host_order >> 24;
    return first != 0 && first < 224;  // 224/4 multicast, 240/4 reserved and the broadcast
}

long window_bound(bool selective, int seq_bits) {
    const long numbers = seq_bits >= 32 ? (1L << 32) : (1L << seq_bits);
    return selective ? numbers / 2 : numbers - 1;
}

bool parse(const char* text, settings& out, std::string& reason, bool past_bound) {
    settings parsed;
    std::string_view window_option;  // the first option of the window given, for the reason
    std::string_view rest = text == nullptr ? std::string_view{} : std::string_view{text};
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        const std::string_view item = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        if (item.empty()) continue;
        const std::size_t equals = item.find('=');
        const std::string_view key = item.substr(0, equals);
        if (!known(key)) {
            reason = "unknown option '" + std::string(key) + "'";
            return false;
        }
        const std::string_view value = equals == std::string_view::npos ? std::string_view{} : item.substr(equals + 1);
        if (equals == std::string_view::npos || !apply(key, value, parsed)) {
            reason = "bad value '" + std::string(value) + "' for option '" + std::string(key) + "'";
            return false;
        }
        if (window_option.empty() && (key == "window" || key == "arq" || key == "seq_bits")) window_option = key;
    }
    if (!window_fits(parsed, window_option, past_bound, reason)) return false;
    out = parsed;
    return true;
}

bool take_for_start_up() {
    if (started) return true;
    if (!given_by_call) {
        std::string reason;
        settings from_environment;
        if (!parse(std::getenv("ZAVIK_OPTIONS"), from_environment, reason)) {
            std::fprintf(stderr, "ZAVIK_OPTIONS: %s\n", reason.c_str());
            return false;
        }
        publish(from_environment);
    }
    started = true;
    return true;
}

const settings& current() { return *in_force.load(std::memory_order_acquire); }

}  // namespace zavik::options

extern "C" int zavik_set_options(const char* options) {
    using namespace zavik::options;
    if (started) {
        std::fputs("zavik_set_options: the endpoint has started; options are read before the first zavik_socket\n",
                   stderr);
        return -1;
    }
    std::string reason;
    settings parsed;
    if (!parse(options, parsed, reason)) {
        std::fprintf(stderr, "zavik_set_options: %s\n", reason.c_str());
        return -1;
    }
    publish(parsed);
    given_by_call = true;
    return 0;
}
