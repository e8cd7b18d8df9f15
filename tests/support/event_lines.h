// The event log as the tests read it: a strict reader of its flat JSON lines
// and the schema of docs/events.md as a table, field by field, in order.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "support/text.h"

namespace zavik::test {

using json_value = std::variant<std::int64_t, std::string, bool>;

// A parsed line. The fields are a vector and not a map because schema_fault compares their order
// with the schema's.
struct logged_event {
    std::vector<std::pair<std::string, json_value>> fields;  // in the line's order
    std::string line;

    // The pointer leads into fields, so it holds only while this event is neither changed nor
    // destroyed; nullptr means the name is absent.
    const json_value* find(const std::string& name) const {
        for (const auto& [key, value] : fields)
            if (key == name) return &value;
        return nullptr;
    }
    // An absent field, one of another type and an empty string all give "". Use find() where the
    // difference matters.
    std::string text(const std::string& name) const {
        const json_value* v = find(name);
        return v != nullptr && std::holds_alternative<std::string>(*v) ? std::get<std::string>(*v) : "";
    }
    // The fallback -1 is also a value the schema allows, for instance in result, so a test that
    // must tell absence from -1 needs find().
    std::int64_t number(const std::string& name) const {
        const json_value* v = find(name);
        return v != nullptr && std::holds_alternative<std::int64_t>(*v) ? std::get<std::int64_t>(*v) : -1;
    }
    std::string event() const { return text("event"); }
};

// One line of flat JSON: an object of strings (no escapes but \" and \\),
// non-negative or negative integers and booleans.  Anything else, and any
// byte after the closing brace, is refused.
class flat_json_reader {
   public:
    explicit flat_json_reader(const std::string& line) : in_(line) {}

    // Works once per reader, since at_ is not rewound. No white space is skipped: {"a":1} is read,
    // while {"a": 1} is refused because value() meets the space.
    std::optional<logged_event> object() {
        logged_event out;
        out.line = in_;
        if (!take('{')) return std::nullopt;
        if (peek() == '}') return std::nullopt;  // the log never writes an empty object
        for (;;) {
            auto key = string();
            if (!key || !take(':')) return std::nullopt;
            auto value = this->value();
            if (!value) return std::nullopt;
            for (const auto& field : out.fields)
                if (field.first == *key) return std::nullopt;  // a name twice
            out.fields.emplace_back(*key, *value);
            // After a comma the loop demands another name, so a trailing comma as in {"a":1,}
            // fails when string() finds the brace instead of a quote.
            if (take(',')) continue;
            if (take('}')) break;
            return std::nullopt;
        }
        if (at_ != in_.size()) return std::nullopt;
        return out;
    }

   private:
    // The zero byte returned at the end matches nothing that take() is asked for or that the digit
    // tests accept, so callers need no bounds check of their own.
    char peek() const { return at_ < in_.size() ? in_[at_] : '\0'; }
    bool take(char c) {
        if (peek() != c) return false;
        ++at_;
        return true;
    }
    std::optional<std::string> string() {
        if (!take('"')) return std::nullopt;
        std::string out;
        while (at_ < in_.size() && in_[at_] != '"') {
            char c = in_[at_++];
            // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative
            // there and be refused as a control character.
            if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
            if (c == '\\') {
                if (at_ >= in_.size() || (in_[at_] != '"' && in_[at_] != '\\')) return std::nullopt;
                // The escaped character is consumed here and stored without its backslash, so the
                // loop condition never sees an escaped quote as the closing one.
                c = in_[at_++];
            }
            out.push_back(c);
        }
        if (!take('"')) return std::nullopt;
        return out;
    }
    std::optional<json_value> value() {
        if (peek() == '"') {
            auto s = string();
            if (!s) return std::nullopt;
            return json_value{*s};
        }
        // Only the prefix is compared. For truex this yields true and leaves the x, which object()
        // then refuses because it is neither a comma nor a brace.
        for (const auto& [word, truth] : {std::pair{"true", true}, std::pair{"false", false}}) {
            if (in_.compare(at_, std::string(word).size(), word) == 0) {
                at_ += std::string(word).size();
                return json_value{truth};
            }
        }
        const std::size_t start = at_;
        take('-');
        if (peek() < '0' || peek() > '9') return std::nullopt;
        // A leading zero is refused, so 0 and -0 pass but 07 does not. A fraction such as 1.5
        // stops after the 1, and object() refuses the point.
        if (peek() == '0' && at_ + 1 < in_.size() && in_[at_ + 1] >= '0' && in_[at_ + 1] <= '9') return std::nullopt;
        while (peek() >= '0' && peek() <= '9') ++at_;
        // Eighteen characters, a minus sign included, always fit in 64 bits, whose largest value
        // has nineteen digits; so stoll cannot throw. Longer numbers make the whole line
        // unreadable.
        if (at_ - start > 18) return std::nullopt;
        return json_value{static_cast<std::int64_t>(std::stoll(in_.substr(start, at_ - start)))};
    }

    std::string in_;
    std::size_t at_ = 0;
};

// ---- the schema ------------------------------------------------------------

enum class json_type { integer, text, boolean };

// The rules are written as positional aggregates, so the member order is part of every table
// entry. An optional text or boolean rule has to fill in min and max to reach the last member;
// value_fault ignores them for those types.
struct field_rule {
    const char* name;
    json_type type;
    std::set<std::string> allowed = {};     // for text: the only values; empty, any
    std::int64_t min = 0, max = INT64_MAX;  // for integers
    bool optional = false;
};

inline const std::set<std::string> state_names = {"IDLE",        "CLOSED",  "SYN_SENT",  "SYN_RECEIVED",
                                                  "ESTABLISHED", "CLOSING", "ACCEPTING", "WAITING"};
inline const std::set<std::string> call_names = {"zavik_socket", "zavik_bind", "zavik_accept", "zavik_connect",
                                                 "zavik_send",   "zavik_recv", "zavik_close"};

// The order of the pushes is the order demanded in the line. Callers append their own fields after
// these, so a field added here comes before number and result.
inline std::vector<field_rule> datagram_fields(bool with_copy) {
    std::vector<field_rule> fields{
        {"kind", json_type::text, {"syn", "syn-ack", "conn-ack", "data", "ack", "fin", "fin-ack", "rst", "other"}}};
    if (with_copy) fields.push_back({"copy", json_type::text, {"first", "second", "resend"}, 0, 0, true});
    // These are 64-bit because the u32 limit, 4294967295, does not fit in a 32-bit int.
    const std::int64_t u16 = 65535, u32 = 4294967295LL, u8 = 255;
    for (const char* port : {"source_port", "dest_port"}) fields.push_back({port, json_type::integer, {}, 0, u16});
    for (const char* number : {"seq_num", "ack_num"}) fields.push_back({number, json_type::integer, {}, 0, u32});
    for (const char* flag : {"syn", "ack", "fin"}) fields.push_back({flag, json_type::integer, {}, 0, u8});
    fields.push_back({"payload_size", json_type::integer, {}, 0, 1485});
    if (with_copy) {  // a window's sends only
        // Each of the three is optional by itself: the schema does not check that they appear
        // together.
        fields.push_back({"window_place", json_type::integer, {}, 0, 255, true});
        fields.push_back({"in_flight", json_type::integer, {}, 1, 256, true});
        fields.push_back({"ack_kind", json_type::text, {"cumulative", "selective"}, 0, 0, true});
    }
    return fields;
}

inline const std::map<std::string, std::vector<field_rule>>& event_schema() {
    // Built on the first call and kept for the whole run, so the reference returned stays valid.
    static const std::map<std::string, std::vector<field_rule>> schema = [] {
        std::map<std::string, std::vector<field_rule>> s;
        s["log_started"] = {{"clock_us", json_type::integer}};
        s["datagram_sent"] = datagram_fields(true);
        s["datagram_sent"].push_back({"number", json_type::integer, {}, 1});
        s["datagram_sent"].push_back({"result", json_type::integer, {}, -1, 1500});
        s["datagram_dropped"] = datagram_fields(true);
        s["datagram_dropped"].push_back({"number", json_type::integer, {}, 1});
        s["datagram_received"] = datagram_fields(false);
        s["datagram_received"].push_back({"number", json_type::integer, {}, 1, INT64_MAX, true});
        s["datagram_fate"] = {{"number", json_type::integer, {}, 1},
                              {"fate", json_type::text, {"lost", "cut", "arrives"}},
                              {"arrival_us", json_type::integer, {}, 0, INT64_MAX, true},
                              {"copy_arrival_us", json_type::integer, {}, 0, INT64_MAX, true},
                              {"late", json_type::boolean, {}, 0, 0, true}};
        s["datagram_refused"] = {{"reason", json_type::text, {"short", "foreign"}},
                                 {"from", json_type::text},
                                 {"size", json_type::integer, {}, 0, 1500},
                                 {"count", json_type::integer, {}, 1, INT64_MAX, true}};
        s["message_queued"] = {{"fd", json_type::integer, {}, 0, 1023},
                               {"size", json_type::integer, {}, 0, 1485},
                               {"refused", json_type::boolean}};
        s["message_taken"] = {{"fd", json_type::integer, {}, 0, 1023}, {"size", json_type::integer, {}, -1, 1485}};
        s["state_changed"] = {{"fd", json_type::integer, {}, -1, 1023},
                              {"from", json_type::text, state_names},
                              {"to", json_type::text, state_names}};
        s["call_entered"] = {{"call", json_type::text, call_names},
                             {"fd", json_type::integer, {}, INT32_MIN, INT32_MAX, true}};
        // A copy taken at this point: a field added to call_entered above is shared by both
        // events, one pushed after this line is not.
        s["call_returned"] = s["call_entered"];
        s["call_returned"].push_back({"result", json_type::integer, {}, -1, INT32_MAX});
        return s;
    }();
    return schema;
}

// Returns "" for a value that fits. The type is tested first, since std::get would throw on the
// wrong one. Both limits are inclusive: with a maximum of 1485, 1485 passes and 1486 is out of
// range.
inline std::string value_fault(const field_rule& rule, const json_value& value) {
    switch (rule.type) {
        case json_type::integer: {
            if (!std::holds_alternative<std::int64_t>(value)) return std::string(rule.name) + " is not an integer";
            const std::int64_t n = std::get<std::int64_t>(value);
            if (n < rule.min || n > rule.max) return std::string(rule.name) + " out of range";
            return "";
        }
        case json_type::text:
            if (!std::holds_alternative<std::string>(value)) return std::string(rule.name) + " is not a string";
            if (!rule.allowed.empty() && rule.allowed.count(std::get<std::string>(value)) == 0)
                return std::string(rule.name) + " has a value outside the schema";
            return "";
        case json_type::boolean:
            return std::holds_alternative<bool>(value) ? "" : std::string(rule.name) + " is not a boolean";
    }
    return "unknown rule";
}

// "" when the line follows the schema; else what is wrong with it.
inline std::string schema_fault(const logged_event& e) {
    static const std::vector<field_rule> common = {
        {"t_us", json_type::integer}, {"role", json_type::text, {"client", "server"}}, {"event", json_type::text}};
    // The event's name selects the rules, so an unknown or absent one is reported before the other
    // fields are looked at.
    const auto own = event_schema().find(e.event());
    if (own == event_schema().end()) return "unknown event \"" + e.event() + "\"";
    std::vector<field_rule> rules = common;
    rules.insert(rules.end(), own->second.begin(), own->second.end());
    std::size_t at = 0;
    // One pass without going back: a matching field is checked and consumed, an unmatched optional
    // rule is skipped, and an unmatched required rule ends the check. If copy comes after
    // source_port, its rule has already been skipped, and the fault names dest_port, the next
    // required field.
    for (const field_rule& rule : rules) {
        if (at < e.fields.size() && e.fields[at].first == rule.name) {
            std::string fault = value_fault(rule, e.fields[at].second);
            if (!fault.empty()) return fault;
            ++at;
        } else if (!rule.optional) {
            return std::string("missing or out of order: ") + rule.name;
        }
    }
    // Also catches an optional field that comes too late. In a datagram_fate line with late before
    // arrival_us, the rule for arrival_us is skipped, late matches, and arrival_us is left over
    // here.
    if (at != e.fields.size()) return "a field outside the schema: " + e.fields[at].first;
    return "";
}

// Every line of the log at path, each checked against the schema; a line that
// does not parse or does not follow it fails the test.
inline std::vector<logged_event> read_event_log(const std::string& path) {
    std::vector<logged_event> events;
    const std::string all = read_all(path);
    if (!all.empty()) {
        // getline returns an unfinished last line like any other, so the missing newline has to be
        // noticed here. An empty log passes and gives no events.
        EXPECT_EQ(all.back(), '\n') << path << ": the last line is cut";
    }
    std::istringstream lines(all);
    for (std::string line; std::getline(lines, line);) {
        auto parsed = flat_json_reader(line).object();
        if (!parsed) {
            ADD_FAILURE() << path << ": not a flat JSON object: " << line;
            continue;
        }
        const std::string fault = schema_fault(*parsed);
        EXPECT_EQ(fault, "") << path << ": " << line;
        // An event that breaks the schema is still returned, with the failure recorded; only lines
        // that do not parse are left out.
        events.push_back(std::move(*parsed));
    }
    return events;
}

// Returns copies in log order, so the result does not depend on the list it was taken from.
inline std::vector<logged_event> events_named(const std::vector<logged_event>& all, const std::string& name) {
    std::vector<logged_event> out;
    for (const auto& e : all)
        if (e.event() == name) out.push_back(e);
    return out;
}

// A temporary file name, removed with the object.
class temp_path {
   public:
    explicit temp_path(const char* stem) {
        std::string pattern = std::string("/tmp/") + stem + "-XXXXXX";
        // mkstemp writes the chosen name over the X's, so it needs a writable buffer with its own
        // closing zero.
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        const int fd = mkstemp(name.data());
        if (fd >= 0) close(fd);
        path_ = name.data();
        std::remove(path_.c_str());  // the code under test creates it
    }
    ~temp_path() { std::remove(path_.c_str()); }
    // A copy would remove the same file a second time, possibly while the other object still uses
    // it.
    temp_path(const temp_path&) = delete;
    temp_path& operator=(const temp_path&) = delete;
    const std::string& str() const { return path_; }
    const char* c_str() const { return path_.c_str(); }

   private:
    std::string path_;
};

}  // namespace zavik::test
