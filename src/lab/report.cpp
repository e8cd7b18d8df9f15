/*
 * Turns sessions' settings and results into a summary, JSON, a sweep table and an SVG plot, and
 * works out the mean time a message should take, to set beside the measured one. model_mean()
 * gives nothing where its formulas do not hold; the table then shows a dash, the JSON a null, and
 * the summary leaves the model out. The table takes its columns and the plot its axis from the
 * first point, so the points of one call need to share their keys. The plot goes through
 * output_file, which puts it in place only when whole.
 */
#include "report.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <string>
#include <vector>

#include "output_file.h"
#include "window_model.h"

namespace zavik::lab {

// A message gets through a try with q = (1 - p)^2.  The two copies at once
// make round 0, then one try a period: the round K that gets through has
// E[K] = (1 - q)^2 / q.  The default returns at the look after it, one
// period later; a prompt return as soon as the ACK is back.
double expected_rounds(double q) { return (1 - q) * (1 - q) / q; }

wait_timing timing_of(const session_settings& s, double side_period_seconds) {
    wait_timing timing{side_period_seconds, s.engine.prompt, 0};
    // The engine's own period, in milliseconds, goes before the side's: 250 gives 0.25 s. At 0 or
    // below the side's stands.
    if (s.engine.period_ms > 0) timing.period_seconds = s.engine.period_ms / 1000.0;
    for (const link_settings& l : s.links) {
        // Each link adds its mean delay, (min + max) / 2 in microseconds, hence the division by
        // 2e6. Delays of 10000 to 30000 each way give 0.02 + 0.02 = 0.04 s.
        timing.round_trip_seconds += static_cast<double>(l.delay_min_usec + l.delay_max_usec) / 2e6;
    }
    return timing;
}

// The loss is a share, not a percentage, and the same both ways. At 0.1, q is 0.81 and
// expected_rounds() gives 0.19 * 0.19 / 0.81 = 0.0446, so a period of 1 s makes the default mean
// 1.0446 s. With prompt returns the extra period falls away and the round trip takes its place.
double model_mean_for_loss(double loss_each_way, const wait_timing& timing) {
    const double q = (1 - loss_each_way) * (1 - loss_each_way);
    if (timing.prompt) return timing.period_seconds * expected_rounds(q) + timing.round_trip_seconds;
    return timing.period_seconds * (1 + expected_rounds(q));
}

namespace {

// A window's, with prompt returns over links of a fixed delay (a period
// beyond the round trip): window_model.h.
std::optional<double> window_model_mean(const session_settings& s, const wait_timing& timing) {
    if (!timing.prompt) return std::nullopt;
    const double kept_by_core = 1 - s.core_loss_percent / 100.0;
    window_link links[side_count];
    for (int side = 0; side < side_count; ++side) {
        const link_settings& l = s.links[static_cast<std::size_t>(side)];
        if (l.delay_min_usec != l.delay_max_usec) return std::nullopt;
        // A datagram must survive both its link and the core. A link loss of 0.1 and a core loss
        // of 5 % give 1 - 0.9 * 0.95 = 0.145.
        links[side] = {1 - (1 - l.loss) * kept_by_core, static_cast<double>(l.delay_min_usec) / 1e6};
    }
    // With one way wholly lost no message is ever acknowledged, so there is no mean to give.
    if (links[0].loss >= 1 || links[1].loss >= 1) return std::nullopt;
    return window_mean_seconds({.window = s.engine.window,
                                .selective = s.engine.selective,
                                .period_seconds = timing.period_seconds,
                                .to_server = links[0],
                                .to_client = links[1]});
}

}  // namespace

std::optional<double> model_mean(const session_settings& s, double side_period_seconds) {
    // The formulas are for one client's messages over two links that lose at random and do nothing
    // else. Any of these settings adds waits or datagrams they do not count, so no value is given
    // rather than a misleading one.
    if (s.echo || s.preempt.on || s.clients > 1 || s.crashes[0].on || s.crashes[1].on) return std::nullopt;
    for (const link_settings& l : s.links) {
        if (l.dup > 0 || l.late > 0 || l.partitioned || !l.drops.empty()) return std::nullopt;
    }
    // The mean sums over tries without a last one, so only a negative retries gets past here.
    if (s.engine.retries >= 0) return std::nullopt;
    const wait_timing timing = timing_of(s, side_period_seconds);
    // The longest delays, not the means that timing_of() adds: even the slowest answer has to be
    // back within one period, or the next try would leave before it. A round trip equal to the
    // period is refused too.
    const double round_trip = static_cast<double>(s.links[0].delay_max_usec + s.links[1].delay_max_usec) / 1e6;
    if (round_trip >= timing.period_seconds) return std::nullopt;
    if (s.engine.windowed()) return window_model_mean(s, timing);
    const double kept_by_core = 1 - s.core_loss_percent / 100.0;
    // The message and its ACK each cross one link and the core, so the core's share counts twice.
    // Losses of 0.1 on both links and 5 % in the core give 0.81 * 0.9025 = 0.731.
    const double q = (1 - s.links[0].loss) * (1 - s.links[1].loss) * kept_by_core * kept_by_core;
    // expected_rounds() divides by q.
    if (q <= 0) return std::nullopt;
    if (timing.prompt) return timing.period_seconds * expected_rounds(q) + timing.round_trip_seconds;
    return timing.period_seconds * (1 + expected_rounds(q));
}

namespace {

// The two outcomes with words of their own go first. After them an unfinished run is called just
// that, even if its order was wrong as well.
const char* verdict(const session_result& r) {
    if (r.verdict() == outcome::beyond_bounds)
        return "every message exactly once and in order, BEYOND the time or datagrams the design allows";
    if (r.verdict() == outcome::answer_given_up)
        return "what was acknowledged exactly once and in order; an answer given up";
    if (!r.finished) return "did not finish";
    return r.exactly_once_in_order ? "every message exactly once and in order" : "NOT exactly once in order";
}

void print_link(std::FILE* out, const char* name, const link_counts& c) {
    std::fprintf(out, "datagrams to %s  %llu (", name, static_cast<unsigned long long>(c.total_sent()));
    for (int k = 0; k < kind_count; ++k) {
        if (k >= kind_other && c.sent[k] == 0) continue;  // the session kinds, and the others, when there are some
        std::fprintf(out, "%s%s %llu", k == 0 ? "" : ", ", kind_name(k), static_cast<unsigned long long>(c.sent[k]));
    }
    std::fprintf(out, "); lost %llu, cut by the partition %llu, duplicated %llu, late %llu\n",
                 static_cast<unsigned long long>(c.lost), static_cast<unsigned long long>(c.partitioned),
                 static_cast<unsigned long long>(c.duplicated), static_cast<unsigned long long>(c.late));
}

// Unlike print_link(), this writes each kind even at zero, so that the object has the same keys
// whatever was sent. The comma after each count holds because "lost" follows.
void json_link(std::FILE* out, const char* name, const link_counts& c) {
    std::fprintf(out, "\"%s\":{", name);
    for (int k = 0; k < kind_count; ++k) {
        std::fprintf(out, "\"%s\":%llu,", kind_name(k), static_cast<unsigned long long>(c.sent[k]));
    }
    std::fprintf(out, "\"lost\":%llu,\"partitioned\":%llu,\"duplicated\":%llu,\"late\":%llu}",
                 static_cast<unsigned long long>(c.lost), static_cast<unsigned long long>(c.partitioned),
                 static_cast<unsigned long long>(c.duplicated), static_cast<unsigned long long>(c.late));
}

void json_string(std::FILE* out, const char* text) {
    std::fputc('"', out);
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c == '"' || *c == '\\') {
            std::fprintf(out, "\\%c", *c);
        } else if (static_cast<unsigned char>(*c) < 32) {
            std::fprintf(out, "\\u%04x", *c);
        } else {
            std::fputc(*c, out);
        }
    }
    std::fputc('"', out);
}

// Ends in a comma, so the caller has to write another member after it.
void json_number_or_null(std::FILE* out, const char* name, std::optional<double> value) {
    if (value) {
        std::fprintf(out, "\"%s\":%.6f,", name, *value);
    } else {
        std::fprintf(out, "\"%s\":null,", name);
    }
}

// Writes the object without a newline, since print_sweep_json() nests it in another and
// print_json() ends the line itself. The members and their commas are set by hand: an optional one
// brings its own comma, and the fixed ones around it must stay for the result to parse.
void json_object(std::FILE* out, const session_settings& s, const session_result& r) {
    const auto model = model_mean(s, r.period_seconds);
    std::fprintf(out, "{\"seed\":%llu,\"messages\":%d,\"delivered\":%d,\"connections\":%d,\"crashes\":%d,",
                 static_cast<unsigned long long>(s.seed), r.messages, r.delivered, r.connections, r.crashes);
    // The key is there only when the settings let the server close, so a reader cannot count on
    // it.
    if (s.server_closes != server_close::never) std::fprintf(out, "\"server_closes\":%d,", r.server_closes);
    std::fprintf(out, "\"exactly_once_in_order\":%s,\"finished\":%s,\"first_wrong\":",
                 r.exactly_once_in_order ? "true" : "false", r.finished ? "true" : "false");
    // Nothing wrong is written as null, while left_resending below is written as an empty string
    // when there is nothing to tell.
    if (r.first_wrong[0] != '\0') {
        json_string(out, r.first_wrong);
    } else {
        std::fputs("null", out);
    }
    std::fputs(",\"left_resending\":", out);
    json_string(out, r.left_resending);
    // Said only when there is something to say.
    if (r.beyond_bounds[0] != '\0') {
        std::fputs(",\"beyond_bounds\":", out);
        json_string(out, r.beyond_bounds);
    }
    if (r.answer_given_up[0] != '\0') {
        std::fputs(",\"answer_given_up\":", out);
        json_string(out, r.answer_given_up);
    }
    std::fprintf(out, ",\"virtual_seconds\":%.6f,\"mean_s_per_message\":%.6f,\"stderr_s_per_message\":%.6f,",
                 r.virtual_seconds, r.mean, r.stderr_of_mean);
    json_number_or_null(out, "model_mean_s_per_message", model);
    std::fprintf(out, "\"median_s_per_message\":%.6f,\"p95_s_per_message\":%.6f,\"max_s_per_message\":%.6f,", r.median,
                 r.p95, r.max);
    std::fprintf(out, "\"datagrams_sent\":%llu,\"datagrams_lost\":%llu,\"resends\":%llu,",
                 static_cast<unsigned long long>(r.datagrams_sent()),
                 static_cast<unsigned long long>(r.datagrams_lost()), static_cast<unsigned long long>(r.resends));
    json_link(out, "to_server", r.links[0]);
    std::fputc(',', out);
    json_link(out, "to_client", r.links[1]);
    std::fputc('}', out);
}

}  // namespace

void print_summary(std::FILE* out, const session_settings& s, const session_result& r) {
    std::fprintf(out, "seed                %llu\n", static_cast<unsigned long long>(s.seed));
    // Sends that returned their size; a window's returns before its
    // message is acknowledged, so its acknowledged ones are counted too.
    const std::string acknowledged =
        s.engine.windowed() ? ", " + std::to_string(r.acknowledged) + " acknowledged" : std::string();
    // Several client runs: the sends of all of them, and those owed at most
    // once (a send that failed, or never returned when its run ended).
    const std::string owed =
        s.clients > 1 && r.at_most_once > 0
            ? ", " + std::to_string(r.at_most_once) + " owed at most once (a send that failed or never returned)"
            : std::string();
    // The strings built within the arguments live until fprintf() returns, so their c_str()
    // pointers hold for the call.
    std::fprintf(out, "messages            %d sent%s%s, %d delivered%s: %s\n", r.sent, owed.c_str(),
                 acknowledged.c_str(), r.delivered,
                 s.echo ? (", " + std::to_string(r.answers) + " answers taken").c_str() : "", verdict(r));
    std::fprintf(out, "connections         %d, crashes %d", r.connections, r.crashes);
    if (s.server_closes != server_close::never) std::fprintf(out, "; the server closed %d", r.server_closes);
    std::fputc('\n', out);
    if (r.first_wrong[0] != '\0') std::fprintf(out, "first wrong         %s\n", r.first_wrong);
    if (r.left_resending[0] != '\0') std::fprintf(out, "left resending      %s\n", r.left_resending);
    if (r.beyond_bounds[0] != '\0') std::fprintf(out, "beyond bounds       %s\n", r.beyond_bounds);
    if (r.answer_given_up[0] != '\0') std::fprintf(out, "answer given up     %s\n", r.answer_given_up);
    print_link(out, "server", r.links[0]);
    print_link(out, "client", r.links[1]);
    std::fprintf(out, "datagrams           %llu sent, %llu lost; resends %llu\n",
                 static_cast<unsigned long long>(r.datagrams_sent()),
                 static_cast<unsigned long long>(r.datagrams_lost()), static_cast<unsigned long long>(r.resends));
    std::fprintf(out, "virtual time        %.6f s\n", r.virtual_seconds);
    std::fprintf(out, "seconds per message mean %.6f (standard error %.6f", r.mean, r.stderr_of_mean);
    // A ratio of 1 means that the measurement meets the model; above 1, messages took longer than
    // it says.
    if (const auto model = model_mean(s, r.period_seconds)) {
        std::fprintf(out, "; model %.6f, ratio %.4f", *model, r.mean / *model);
    }
    std::fprintf(out, "), median %.6f, 95th percentile %.6f, max %.6f over %d messages\n", r.median, r.p95, r.max,
                 r.timed);
}

void print_json(std::FILE* out, const session_settings& s, const session_result& r) {
    json_object(out, s, r);
    std::fputc('\n', out);
}

// The factor by which a standard error is multiplied for a two-sided 95 % interval of a mean. A
// mean over n runs has n - 1 degrees of freedom: 10 runs give 9, and so 2.262. Below 1 there is no
// spread to judge from, and 0 is returned.
double student_t_95(int degrees_of_freedom) {
    static const double first_thirty[] = {12.706, 4.303, 3.182, 2.776, 2.571, 2.447, 2.365, 2.306, 2.262, 2.228,
                                          2.201,  2.179, 2.160, 2.145, 2.131, 2.120, 2.110, 2.101, 2.093, 2.086,
                                          2.080,  2.074, 2.069, 2.064, 2.060, 2.056, 2.052, 2.048, 2.045, 2.042};
    if (degrees_of_freedom < 1) return 0;
    if (degrees_of_freedom <= 30) return first_thirty[degrees_of_freedom - 1];
    // Between tabulated rows the value for the next fewer degrees is taken, which is the larger:
    // 35 gets the 2.042 of 30. The interval comes out a little wide, not too narrow.
    if (degrees_of_freedom < 40) return 2.042;
    if (degrees_of_freedom < 60) return 2.021;
    if (degrees_of_freedom < 120) return 2.000;
    return 1.980;  // 1.960 beyond all bounds: the next fewer tabulated
}

namespace {

// A swept setting's column: its heading, as wide as it.
struct sweep_column {
    const char* heading;
    int width;
};

// The heading is a literal, so the pointer outlives key. A key not named here, the empty one
// included, gets the last heading and a width of 9.
sweep_column column_of(const std::string& key) {
    const char* heading = key == "loss"     ? "loss %"
                          : key == "dup"    ? "dup %"
                          : key == "delay"  ? "delay ms"
                          : key == "window" ? "window"
                                            : "period ms";
    return {heading, key == "loss" || key == "dup" ? 7 : 9};
}

}  // namespace

void print_sweep_table(std::FILE* out, const std::vector<sweep_point>& points) {
    // The loss table as it always was; other settings name theirs in the
    // first column, as wide as its heading; a grid's second setting is the
    // second column.
    const sweep_column first = column_of(points.empty() ? "loss" : points.front().key);
    const char* across = points.empty() ? nullptr : points.front().across_key;
    // Worked out even without a second setting, but printed only where across is set.
    const sweep_column second = column_of(across != nullptr ? across : "");
    std::fprintf(out, "%*s ", first.width, first.heading);
    if (across != nullptr) std::fprintf(out, "%*s ", second.width, second.heading);
    // The first point chooses the layout for the whole table: points over several runs have an
    // interval, single sessions a standard error and percentiles.
    if (!points.empty() && points.front().runs > 0) {
        // Each point over its runs: the mean of their means and its interval.
        std::fprintf(out, "%6s %10s %10s %10s %10s %7s %8s\n", "runs", "mean s", "95 % low", "95 % high", "model s",
                     "ratio", "wall s");
        for (const sweep_point& p : points) {
            std::fprintf(out, "%*g ", first.width, p.value);
            if (across != nullptr) std::fprintf(out, "%*g ", second.width, p.across_value);
            std::fprintf(out, "%6d %10.4f %10.4f %10.4f ", p.runs, p.runs_mean, p.runs_low, p.runs_high);
            if (p.model) {
                std::fprintf(out, "%10.4f %7.4f ", *p.model, p.runs_mean / *p.model);
            } else {
                std::fprintf(out, "%10s %7s ", "-", "-");
            }
            std::fprintf(out, "%8.3f%s\n", p.wall_seconds, p.runs_good ? "" : "  (broken)");
        }
        return;
    }
    std::fprintf(out, "%9s %10s %10s %10s %7s %8s %9s %9s %9s %12s %8s\n", "messages", "mean s", "stderr", "model s",
                 "ratio", "z", "median", "p95", "max", "virtual s", "wall s");
    const int width = first.width;
    for (const sweep_point& p : points) {
        const session_result& r = p.result;
        std::fprintf(out, "%*g ", width, p.value);
        if (across != nullptr) std::fprintf(out, "%*g ", second.width, p.across_value);
        std::fprintf(out, "%9d %10.4f %10.4f ", r.messages, r.mean, r.stderr_of_mean);
        if (p.model) {
            // A spread of rounding only (every message took the same time) gives no z.
            const double z = r.stderr_of_mean > 1e-9 ? (r.mean - *p.model) / r.stderr_of_mean : 0;
            // z is the distance from the model in standard errors: a mean of 1.05 against 1.04
            // with an error of 0.005 gives 2.00. Beyond about 3 either way, chance is a poor
            // explanation.
            std::fprintf(out, "%10.4f %7.4f %8.2f ", *p.model, r.mean / *p.model, z);
        } else {
            std::fprintf(out, "%10s %7s %8s ", "-", "-", "-");
        }
        // An answer given up is not marked as broken: what was acknowledged still arrived exactly
        // once and in order.
        std::fprintf(out, "%9.3f %9.3f %9.3f %12.1f %8.3f%s\n", r.median, r.p95, r.max, r.virtual_seconds,
                     p.wall_seconds,
                     r.verdict() == outcome::good || r.verdict() == outcome::answer_given_up ? "" : "  (broken)");
    }
}

// One array on one line, with a comma before each point but the first; no points give "[]".
void print_sweep_json(std::FILE* out, const std::vector<sweep_point>& points) {
    std::fputc('[', out);
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (i > 0) std::fputc(',', out);
        // The key goes out without json_string(), so it has to be a plain word with nothing to
        // escape.
        std::fprintf(out, "{\"swept\":\"%s\",\"value\":%g,", points[i].key, points[i].value);
        if (points[i].across_key != nullptr)
            std::fprintf(out, "\"across\":\"%s\",\"across_value\":%g,", points[i].across_key, points[i].across_value);
        if (points[i].runs > 0)
            std::fprintf(out,
                         "\"runs\":%d,\"runs_mean_s_per_message\":%.6f,\"interval_95\":[%.6f,%.6f],"
                         "\"runs_delivered_exactly_once\":%s,",
                         points[i].runs, points[i].runs_mean, points[i].runs_low, points[i].runs_high,
                         points[i].runs_good ? "true" : "false");
        std::fprintf(out, "\"loss_percent\":%g,\"wall_seconds\":%.6f,\"session\":", points[i].loss_percent,
                     points[i].wall_seconds);
        // The session's model is worked out afresh from the point's settings; p.model is not
        // written.
        json_object(out, points[i].settings, points[i].result);
        std::fputc('}', out);
    }
    std::fputs("]\n", out);
}

// Points with bars of three standard errors, the model as a curve.
bool write_sweep_plot(const std::string& path, const std::vector<sweep_point>& points, int messages,
                      std::string& reason) {
    // On a return before finish() its destructor removes the temporary, so a half-drawn plot does
    // not reach path.
    output_file file;
    std::FILE* svg = file.open(path) ? file.stream() : nullptr;
    if (svg == nullptr) {
        // open() fills in a reason whenever it fails, so an empty one means that open() succeeded
        // and stream() did not.
        reason = file.reason().empty() ? "cannot make a stream of it" : file.reason();
        return false;
    }
    // The margins leave a plotting area of 640 - 70 - 20 = 550 by 420 - 40 - 60 = 320; the tick
    // labels and axis titles go in the margins.
    const double width = 640, height = 420, left = 70, right = 20, top = 40, bottom = 60;
    // Along x, the first sweep's setting: loss as it always was (in tens of
    // percent, beside the model's curves), any other in steps of 1, 2 or 5
    // times a power of ten.
    const std::string key = points.empty() ? "loss" : points.front().key;
    const bool of_loss = key == "loss";
    const auto along = [of_loss](const sweep_point& p) { return of_loss ? p.loss_percent : p.value; };
    // max_loss is the right end of the x axis in the swept setting's own unit, whatever that
    // setting is. max_seconds starts at 1, so that y() does not divide by zero when there are no
    // points.
    double max_loss = 0, max_seconds = 1;
    for (const sweep_point& p : points) {
        max_loss = std::max(max_loss, along(p));
        // The top of the bar counts, not the mean, or tall bars would run out of the plot.
        max_seconds = std::max(max_seconds, p.runs > 0 ? p.runs_high : p.result.mean + 3 * p.result.stderr_of_mean);
        if (p.model) max_seconds = std::max(max_seconds, *p.model);
    }
    double x_step = 10;
    if (of_loss) {
        // Rounded up to whole tens, at least one: 12 gives 20, and 0 gives 10.
        max_loss = std::max(10.0, std::ceil(max_loss / 10) * 10);
    } else {
        const double rough = max_loss > 0 ? max_loss / 5 : 1;
        const double power = std::pow(10.0, std::floor(std::log10(rough)));
        // Aims at about five steps. A largest value of 70 gives rough 14 and power 10, so the step
        // is 20 and the axis ends at 80.
        x_step = rough <= power ? power : rough <= 2 * power ? 2 * power : rough <= 5 * power ? 5 * power : 10 * power;
        // The 1e-9 keeps a quotient that rounding left just above a whole number from adding an
        // empty step. At least one step remains when all values are 0, so x() has something to
        // divide by.
        max_loss = std::max(x_step, std::ceil(max_loss / x_step - 1e-9) * x_step);
    }
    max_seconds = std::ceil(max_seconds);
    auto x = [&](double loss) { return left + loss / max_loss * (width - left - right); };
    // SVG counts y downwards, hence the subtraction: 0 s lies at 420 - 60 = 360 and max_seconds at
    // 40.
    auto y = [&](double s) { return height - bottom - s / max_seconds * (height - top - bottom); };
    // The writes from here on are not checked one by one: a failed one leaves its mark on the
    // stream, which finish() looks for before it renames.
    std::fprintf(svg,
                 "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%g\" height=\"%g\" font-family=\"sans-serif\" "
                 "font-size=\"12\">\n<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n",
                 width, height);
    std::fprintf(svg,
                 "<text x=\"%g\" y=\"22\" font-size=\"14\" text-anchor=\"middle\">ZAVIK laboratory: seconds per "
                 "message against %s, %d messages a point</text>\n",
                 width / 2,
                 of_loss           ? "loss"
                 : key == "dup"    ? "duplication"
                 : key == "delay"  ? "delay"
                 : key == "window" ? "window"
                                   : "period",
                 messages);
    std::fprintf(svg, "<line x1=\"%g\" y1=\"%g\" x2=\"%g\" y2=\"%g\" stroke=\"black\"/>\n", left, y(0), x(max_loss),
                 y(0));
    std::fprintf(svg, "<line x1=\"%g\" y1=\"%g\" x2=\"%g\" y2=\"%g\" stroke=\"black\"/>\n", left, y(0), left,
                 y(max_seconds));
    // Counted in whole ticks, each value a product, never a running sum.
    for (int tick = 0; tick * x_step <= max_loss + 1e-9; ++tick) {
        const double loss = tick * x_step;
        std::fprintf(svg, "<text x=\"%g\" y=\"%g\" text-anchor=\"middle\">%g</text>\n", x(loss), y(0) + 18, loss);
    }
    // Whole seconds, and at most ten steps: a top of 23 gives ceil(2.3) = 3, with lines at 0, 3
    // and so on up to 21.
    const double step = max_seconds > 10 ? std::ceil(max_seconds / 10) : 1;
    for (int tick = 0; tick * step <= max_seconds + 1e-9; ++tick) {
        const double s = tick * step;
        std::fprintf(svg, "<text x=\"%g\" y=\"%g\" text-anchor=\"end\">%g</text>\n", left - 6, y(s) + 4, s);
        std::fprintf(svg, "<line x1=\"%g\" y1=\"%g\" x2=\"%g\" y2=\"%g\" stroke=\"#ddd\"/>\n", left, y(s), x(max_loss),
                     y(s));
    }
    std::fprintf(svg, "<text x=\"%g\" y=\"%g\" text-anchor=\"middle\">%s</text>\n", (left + x(max_loss)) / 2,
                 height - 20,
                 of_loss           ? "loss each way (%)"
                 : key == "dup"    ? "duplicates each way (%)"
                 : key == "delay"  ? "delay each way (ms)"
                 : key == "window" ? "window (messages)"
                                   : "period (ms)");
    std::fprintf(svg,
                 "<text x=\"18\" y=\"%g\" transform=\"rotate(-90 18 %g)\" text-anchor=\"middle\">seconds per "
                 "message</text>\n",
                 (top + y(0)) / 2, (top + y(0)) / 2);
    // The first point's timing serves the whole plot, so the curves suit the other points only
    // while these share its period and delays. Without points, a period of 1 s still gives a curve
    // to draw.
    const wait_timing timing = points.empty()
                                   ? wait_timing{1, false, 0}
                                   : timing_of(points.front().settings, points.front().result.period_seconds);
    // The same period without prompt returns: in a sweep with prompt returns both curves are
    // drawn, to show the difference.
    const wait_timing default_timing{timing.period_seconds, false, 0};
    // One vertex every half percent. The mean only rises with the loss, so the first value above
    // the plot ends the curve; at a loss of 100 % q is 0 and the infinite mean ends it too.
    auto curve = [&](const wait_timing& t, const char* colour) {
        std::fprintf(svg, "<polyline fill=\"none\" stroke=\"%s\" stroke-width=\"2\" points=\"", colour);
        for (int tick = 0; tick * 0.5 <= max_loss + 1e-9; ++tick) {
            const double loss = tick * 0.5;
            const double model = model_mean_for_loss(loss / 100, t);
            if (model > max_seconds) break;
            std::fprintf(svg, "%.1f,%.1f ", x(loss), y(model));
        }
        std::fputs("\"/>\n", svg);
    };
    // The model's curves are of loss; along any other setting, its value at
    // each point where it applies, a ring.
    if (of_loss) {
        curve(default_timing, "#1f77b4");
        if (timing.prompt) curve(timing, "#2ca02c");
    } else {
        for (const sweep_point& p : points)
            if (p.model)
                std::fprintf(svg,
                             "<circle cx=\"%.1f\" cy=\"%.1f\" r=\"6\" fill=\"none\" stroke=\"#1f77b4\" "
                             "stroke-width=\"2\"/>\n",
                             x(along(p)), y(*p.model));
    }
    // A grid's second setting: a line of its own for each of its values.
    const char* across = points.empty() ? nullptr : points.front().across_key;
    // The second setting's distinct values in the order they first appear; a value's place here
    // picks its colour for the points, the dashed line and the legend alike. They are compared
    // exactly, so the points of one line need the very same double. Empty without a second
    // setting.
    std::vector<double> lines;
    for (const sweep_point& p : points)
        if (across != nullptr && std::find(lines.begin(), lines.end(), p.across_value) == lines.end())
            lines.push_back(p.across_value);
    static const char* const palette[] = {"#d62728", "#9467bd", "#8c564b", "#e377c2", "#7f7f7f", "#bcbd22", "#17becf"};
    const auto colour_of = [&](const sweep_point& p) {
        if (across == nullptr) return palette[0];
        const auto line =
            static_cast<std::size_t>(std::find(lines.begin(), lines.end(), p.across_value) - lines.begin());
        // Seven colours, then round again: the eighth line, at index 7, takes the first.
        return palette[line % std::size(palette)];
    };
    for (std::size_t at = 0; at < lines.size(); ++at) {
        const double line = lines[at];
        const char* colour = palette[at % std::size(palette)];
        std::fprintf(svg, "<polyline fill=\"none\" stroke=\"%s\" stroke-dasharray=\"4 3\" points=\"", colour);
        // Joined in the order the points come in, so a line runs cleanly from left to right only
        // if they are sorted along x.
        for (const sweep_point& p : points)
            if (p.across_value == line)
                std::fprintf(svg, "%.1f,%.1f ", x(along(p)), y(p.runs > 0 ? p.runs_mean : p.result.mean));
        std::fputs("\"/>\n", svg);
    }
    // SVG paints in the order written, so the points come after the curves and dashed lines to lie
    // on top of them.
    for (const sweep_point& p : points) {
        const double mean = p.runs > 0 ? p.runs_mean : p.result.mean;
        // The bar is the interval over the runs where there are some, else three standard errors
        // each way: a mean of 2 with an error of 0.1 spans 1.7 to 2.3.
        const double low = p.runs > 0 ? p.runs_low : mean - 3 * p.result.stderr_of_mean;
        const double high = p.runs > 0 ? p.runs_high : mean + 3 * p.result.stderr_of_mean;
        const char* colour = colour_of(p);
        std::fprintf(svg, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"%s\"/>\n", x(along(p)),
                     y(low), x(along(p)), y(high), colour);
        if (of_loss) {
            // Browsers show the title when the pointer rests on the circle.
            std::fprintf(svg,
                         "<circle cx=\"%.1f\" cy=\"%.1f\" r=\"4\" fill=\"%s\"><title>%g %%: %.4f s (model "
                         "%.4f s)</title></circle>\n",
                         x(p.loss_percent), y(mean), colour, p.loss_percent, mean,
                         model_mean_for_loss(p.loss_percent / 100, timing));
        } else {
            std::fprintf(svg,
                         "<circle cx=\"%.1f\" cy=\"%.1f\" r=\"4\" fill=\"%s\"><title>%s %g: %.4f s</title></circle>\n",
                         x(p.value), y(mean), colour, column_of(key).heading, p.value, mean);
        }
    }
    // The legend inside the plot, at its top left (the curves rise to the
    // right), one entry a row on a white ground, so that it holds within
    // the figure's width whatever the entries.
    const int rows = (of_loss && timing.prompt ? 3 : 2) + static_cast<int>(lines.size());
    const double row_height = 20, legend_top = top + 4;
    // The baseline of a row's text; the marks sit 4 above it, level with the middle of the
    // letters.
    auto row_y = [&](int row) { return legend_top + 14 + row * row_height; };
    // The box is sized before its entries are written, so rows has to match them: the model, the
    // prompt curve if drawn, the measured mean and one for each value in lines. Two rows make it 2
    // * 20 + 8 = 48 high.
    std::fprintf(svg,
                 "<rect x=\"%g\" y=\"%g\" width=\"%g\" height=\"%g\" fill=\"white\" fill-opacity=\"0.85\" "
                 "stroke=\"#ccc\"/>\n",
                 left + 10, legend_top, 300.0, rows * row_height + 8);
    // Carried through the blocks below, each moving it on before it writes, so that an entry left
    // out leaves no gap.
    int row = 0;
    if (of_loss) {
        std::fprintf(svg,
                     "<line x1=\"%g\" y1=\"%g\" x2=\"%g\" y2=\"%g\" stroke=\"#1f77b4\" stroke-width=\"2\"/>"
                     "<text x=\"%g\" y=\"%g\">model P (1 + (1 - q)²/q), q = (1 - p)²</text>\n",
                     left + 20, row_y(row) - 4, left + 50, row_y(row) - 4, left + 56, row_y(row));
    } else {
        std::fprintf(svg,
                     "<circle cx=\"%g\" cy=\"%g\" r=\"6\" fill=\"none\" stroke=\"#1f77b4\" stroke-width=\"2\"/>"
                     "<text x=\"%g\" y=\"%g\">the model's mean, where it applies</text>\n",
                     left + 35, row_y(row) - 4, left + 56, row_y(row));
    }
    if (of_loss && timing.prompt) {
        ++row;
        std::fprintf(svg,
                     "<line x1=\"%g\" y1=\"%g\" x2=\"%g\" y2=\"%g\" stroke=\"#2ca02c\" stroke-width=\"2\"/>"
                     "<text x=\"%g\" y=\"%g\">prompt returns: P (1 - q)²/q + round trip</text>\n",
                     left + 20, row_y(row) - 4, left + 50, row_y(row) - 4, left + 56, row_y(row));
    }
    ++row;
    // The number of runs is the first point's, so the text is right for the sweep when all points
    // have as many.
    std::fprintf(svg, "<circle cx=\"%g\" cy=\"%g\" r=\"4\" fill=\"#d62728\"/><text x=\"%g\" y=\"%g\">%s</text>\n",
                 left + 35, row_y(row) - 4, left + 56, row_y(row),
                 !points.empty() && points.front().runs > 0
                     ? ("mean of " + std::to_string(points.front().runs) + " runs, bars of its 95 % interval").c_str()
                     : "measured mean, bars of 3 standard errors");
    // Indexed like colour_of(), so that each entry has the colour of its points. lines is filled
    // only when across is set, so the heading is then the second setting's.
    for (std::size_t line = 0; line < lines.size(); ++line) {
        ++row;
        std::fprintf(svg, "<circle cx=\"%g\" cy=\"%g\" r=\"4\" fill=\"%s\"/><text x=\"%g\" y=\"%g\">%s %g</text>\n",
                     left + 35, row_y(row) - 4, palette[line % std::size(palette)], left + 56, row_y(row),
                     column_of(across != nullptr ? across : "").heading, lines[line]);
    }
    std::fputs("</svg>\n", svg);
    // Success is known only here: finish() flushes, finds any earlier write error, closes and
    // renames. reason is left untouched when it returns 0.
    if (file.finish() == 0) return true;
    reason = file.reason();
    return false;
}

}  // namespace zavik::lab
