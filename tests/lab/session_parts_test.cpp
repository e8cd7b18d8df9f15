// The parts a laboratory session runs on, each against what it stands in
// for: a message named by its text as the parser reads it, the draws each
// taken once whatever is used, the machine's ring of messages as a queue,
// and the queue of events in the order the seed and the schedule give.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <vector>

#include "events.h"
#include "machine.h"
#include "random.h"
#include "session.h"

namespace {

using zavik::lab::event;
using zavik::lab::event_kind;
using zavik::lab::event_queue;
using zavik::lab::message_name;
using zavik::lab::message_ring;
using zavik::lab::message_text;
using zavik::lab::parse_message;
using zavik::lab::random_stream;

struct parsed {
    bool ok = false;
    int connection = 0;
    int number = 0;
};

parsed parse(const std::string& text) {
    parsed p;
    p.ok = parse_message(text.data(), static_cast<int>(text.size()), p.connection, p.number);
    return p;
}

// A name is what the parser reads: its own text parses back to it, and any
// text it is not reads as another message or none.
TEST(LabMessageName, IsTheTextTheParserReadsAsItsMessage) {
    const struct {
        int connection, number;
    } names[] = {{1, 1}, {1, 9}, {1, 10}, {1, 99999}, {1, 100000}, {2, 1}, {12, 345}, {1, INT_MAX}, {INT_MAX, 7}};
    for (const auto& n : names) {
        const message_name name(n.connection, n.number);
        const std::string text(name.text, name.size);
        EXPECT_EQ(text, message_text(n.connection, n.number));
        EXPECT_TRUE(name.is(text.data(), static_cast<int>(text.size()))) << text;
        const parsed read = parse(text);
        EXPECT_TRUE(read.ok) << text;
        EXPECT_EQ(read.connection, n.connection) << text;
        EXPECT_EQ(read.number, n.number) << text;
    }
}

// A delivery corrupted, cut, lengthened or foreign is not the name's message:
// the name says so exactly when the parser does not read that message in it.
TEST(LabMessageName, TellsACorruptedOrForeignTextAsTheParserDoes) {
    const message_name one(1, 25), other(3, 25);
    const std::string texts[] = {
        std::string("message 25\n\0", 12),
        std::string("message 25\n", 11),                 // its NUL lost
        std::string("message 25\n\0\0", 13),             // a byte more
        std::string("message 26\n\0", 12),               // another message
        std::string("message 52\n\0", 12),               // its digits swapped
        std::string("message 025\n\0", 13),              // a leading zero
        std::string("message +25\n\0", 13),              // a sign
        std::string("messagf 25\n\0", 12),               // a letter flipped
        std::string("message 25\r\0", 12),               // the line's end flipped
        std::string("connection 1 message 25\n\0", 25),  // connection 1 is never spelt out
        std::string("connection 3 message 25\n\0", 25),
        std::string("connection 03 message 25\n\0", 26),
        std::string("connection 3 message 25\n", 24),
        std::string("connection 0 message 25\n\0", 25),
        std::string("message 0\n\0", 11),
        std::string("message -25\n\0", 13),
        std::string("message 99999999999\n\0", 21),  // beyond an int
        std::string(),
        std::string(1, '\0'),
    };
    for (const std::string& text : texts) {
        const parsed read = parse(text);
        for (const message_name* name : {&one, &other}) {
            const bool read_as_name = read.ok && read.connection == name->connection && read.number == name->number;
            EXPECT_EQ(name->is(text.data(), static_cast<int>(text.size())), read_as_name)
                << "\"" << text << "\" (" << text.size() << " bytes) against connection " << name->connection;
        }
    }
    EXPECT_FALSE(one.is(nullptr, -1)) << "a failed zavik_recv names no message";
    EXPECT_FALSE(message_name().is("", 0)) << "no name: no text";
}

// Each draw moves the stream on once, whether its value is worked out or
// not: the next draw is the same as after one next().
TEST(LabRandomStream, EveryDrawTakesOneStepWhateverItsRange) {
    const struct {
        const char* name;
        bool (*draw)(random_stream&);  // whether its value was the one expected
    } draws[] = {
        {"below(0)", [](random_stream& s) { return !s.below(0); }},
        {"below(1)", [](random_stream& s) { return s.below(1); }},
        {"below(-1)", [](random_stream& s) { return !s.below(-1); }},
        {"below(2)", [](random_stream& s) { return s.below(2); }},
        {"below(0.5)",
         [](random_stream& s) {
             random_stream twin = s;
             return s.below(0.5) == (twin.unit() < 0.5);
         }},
        {"between(5, 5)", [](random_stream& s) { return s.between(5, 5) == 5; }},
        {"between(9, 5)", [](random_stream& s) { return s.between(9, 5) == 9; }},
        {"between(1, 10)",
         [](random_stream& s) {
             random_stream twin = s;
             return s.between(1, 10) == 1 + twin.next() % 10;
         }},
    };
    for (const auto& d : draws) {
        for (std::uint64_t seed : {1ull, 42ull, 0xFFFFFFFFFFFFull}) {
            random_stream drawn(seed, 7), stepped(seed, 7);
            EXPECT_TRUE(d.draw(drawn)) << d.name << " seed " << seed;
            stepped.next();
            EXPECT_EQ(drawn.next(), stepped.next()) << d.name << " seed " << seed;
        }
    }
}

// The ring gives back what it was given, oldest first, through its growth
// and its wrapping round, as a double-ended queue does.
TEST(LabMessageRing, KeepsTheOrderOfAQueueThroughGrowthAndWrapping) {
    message_ring ring;
    std::deque<std::string> queue;
    const auto same = [&](const char* when) {
        ASSERT_EQ(ring.size(), queue.size()) << when;
        ASSERT_EQ(ring.empty(), queue.empty()) << when;
        for (std::size_t i = 0; i < queue.size(); ++i) {
            const std::span<const char> held = ring.at(i);
            EXPECT_EQ(std::string(held.data(), held.size()), queue[i]) << when << ", message " << i;
        }
    };
    // Puts and takes: a put of n grows the ring where it is full, a take of
    // n leaves its head past the start, so the next puts wrap round.
    const struct {
        int puts, takes;
    } steps[] = {{3, 0}, {0, 2}, {4, 0}, {0, 1}, {5, 3}, {0, 6}, {7, 0}, {0, 7}, {2, 1}};
    int counter = 0;
    for (const auto& step : steps) {
        for (int p = 0; p < step.puts; ++p) {
            // Sizes that shrink and grow, an empty message among them.
            const std::string text =
                counter % 4 == 3 ? std::string() : std::string(1 + counter * 37 % 90, 'a' + counter % 26);
            ring.push_back(text.data(), text.size());
            queue.push_back(text);
            ++counter;
            same("after a put");
        }
        for (int t = 0; t < step.takes; ++t) {
            ASSERT_FALSE(ring.empty());
            const std::span<const char> front = ring.front();
            EXPECT_EQ(std::string(front.data(), front.size()), queue.front());
            ring.pop_front();
            queue.pop_front();
            same("after a take");
        }
    }
}

// The order events leave the queue: by time; at one moment a program's turn
// handed over first, then the order scheduled; with ties shuffled, the
// seed's draw, each arrival on a side after those scheduled there before it
// for the same moment.  The queue against one that looks for the earliest
// of all at each take.
struct reference_queue {
    struct held {
        event e;
        std::uint64_t tie;
        std::uint64_t order;
    };
    explicit reference_queue(std::uint64_t seed, bool shuffle) : ties(seed, 300), shuffle(shuffle) {}
    void schedule(event e) {
        std::uint64_t tie = 0;
        if (shuffle) {
            tie = ties.next();
            e.handed_over = false;
            if (e.what == event_kind::arrival) {
                for (const held& h : all) {
                    if (h.e.what == event_kind::arrival && h.e.at == e.at && h.e.side == e.side)
                        tie = std::max(tie, h.tie);
                }
                for (const std::pair<std::uint64_t, std::uint64_t>& gone : taken_ties) {
                    if (gone.first == e.at * 2 + e.side) tie = std::max(tie, gone.second);
                }
            }
        }
        all.push_back({e, tie, next_order++});
    }
    event take() {
        const auto earliest = std::min_element(all.begin(), all.end(), [](const held& a, const held& b) {
            if (a.e.at != b.e.at) return a.e.at < b.e.at;
            if (a.e.handed_over != b.e.handed_over) return a.e.handed_over;
            if (a.tie != b.tie) return a.tie < b.tie;
            return a.order < b.order;
        });
        const held taken = *earliest;
        all.erase(earliest);
        // The ties of an arrival taken still bind those scheduled for its moment.
        if (taken.e.what == event_kind::arrival) taken_ties.emplace_back(taken.e.at * 2 + taken.e.side, taken.tie);
        std::erase_if(taken_ties, [&taken](const auto& gone) { return gone.first / 2 < taken.e.at; });
        return taken.e;
    }
    random_stream ties;
    bool shuffle;
    std::uint64_t next_order = 0;
    std::vector<held> all;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> taken_ties;
};

TEST(LabEventQueue, TakesEventsInTheOrderOfTimeTurnTieAndSchedule) {
    for (const bool shuffle : {false, true}) {
        for (std::uint64_t seed = 1; seed <= 20; ++seed) {
            event_queue queue(seed, shuffle);
            reference_queue reference(seed, shuffle);
            random_stream choices(seed, 1);
            std::uint64_t now = 0;
            int taken = 0;
            for (int step = 0; step < 400; ++step) {
                // Mostly schedules, a few moments apart, so that many fall due at once.
                if (choices.between(0, 2) != 0 || queue.empty()) {
                    const event e{.at = now + choices.between(0, 3),
                                  .generation = static_cast<std::uint64_t>(step),
                                  .side = static_cast<std::uint8_t>(choices.between(0, 1)),
                                  .what = static_cast<event_kind>(choices.between(0, 4)),
                                  .handed_over = choices.between(0, 2) == 0};
                    queue.schedule(e);
                    reference.schedule(e);
                    continue;
                }
                const event got = queue.take(), expected = reference.take();
                ASSERT_EQ(got.generation, expected.generation)
                    << "take " << taken << ", seed " << seed << (shuffle ? ", shuffled" : "");
                now = got.at;
                ++taken;
            }
            while (!queue.empty()) {
                ASSERT_EQ(queue.take().generation, reference.take().generation) << "seed " << seed;
            }
            EXPECT_TRUE(reference.all.empty());
            EXPECT_GT(taken, 50);
        }
    }
}

}  // namespace
