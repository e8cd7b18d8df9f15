"""ZAVIK's event logs and captures, read once for every tool.

    >>> from zavik import events, lab
    >>> _ = lab.run(messages=3, drop_to_server="3,4", events="m1.jsonl")  # both copies of message 1 lost
    >>> reading = events.read("m1.jsonl")           # or the programs' logs: ["server.jsonl", "client.jsonl"]
    >>> reading.counts["lost_on_link"], reading.counts["resent"], reading.notes
    (2, 1, [])

read(path) takes an event log (ZAVIK_EVENTS, docs/events.md), a list of the
logs of one session, or one capture (pcap or pcapng).  It returns a Reading:
the records (each line as a dict, merged by time, each with "at": seconds on
the host's monotonic clock; a capture's datagrams as datagram_sent lines of
their senders), the counts every tool prints (sent, dropped by the
emulation, lost on the link, refused, resent, delivered), the runs of each
side of each log, and notes on how the records were read.

Each arrival is paired with the datagram that made it: by the datagram's
number where the log has it (the laboratory writes it on both sides), else
with the latest identical datagram its sender sent before the arrival (an
unpaired one first), and a note says so.  The laboratory's network fates
(datagram_fate: lost, cut by a partition, arriving late or twice) are put
on their sends.  Standard library only.
"""

import collections
import contextlib
import gc
import json
import operator
import os
import struct
import sys

LEAVING = ("datagram_sent", "datagram_dropped")


class LogError(Exception):
    pass



# The fields of each event as docs/events.md gives them: (type, values or
# (lowest, highest)).  A line may lack one (the tools take a default) but the
# kind of a datagram; one it has must be of its type and in its range.  An
# event or a field the tools do not know is taken as it is, a flat value.
INT32, INT64, U32 = (-(1 << 31), (1 << 31) - 1), (0, (1 << 63) - 1), (0, (1 << 32) - 1)
DATAGRAM_KINDS = ("syn", "syn-ack", "conn-ack", "data", "ack", "fin", "fin-ack", "rst", "other")
STATES = ("IDLE", "CLOSED", "SYN_SENT", "SYN_RECEIVED", "ESTABLISHED", "CLOSING", "ACCEPTING", "WAITING")
CALLS = ("zavik_socket", "zavik_bind", "zavik_accept", "zavik_connect", "zavik_send", "zavik_recv", "zavik_close")
DATAGRAM_FIELDS = {
    "kind": (str, DATAGRAM_KINDS), "copy": (str, ("first", "second", "resend")),
    "source_port": (int, (0, 65535)), "dest_port": (int, (0, 65535)), "seq_num": (int, U32), "ack_num": (int, U32),
    "syn": (int, (0, 255)), "ack": (int, (0, 255)), "fin": (int, (0, 255)), "payload_size": (int, (0, 1485)),
    "window_place": (int, (0, 255)), "in_flight": (int, (1, 256)), "ack_kind": (str, ("cumulative", "selective")),
    "number": (int, (1, INT64[1])),
}
CALL_FIELDS = {"call": (str, CALLS), "fd": (int, INT32), "result": (int, (-1, INT32[1]))}
EVENT_FIELDS = {
    "log_started": {"clock_us": (int, INT64)},
    "datagram_sent": dict(DATAGRAM_FIELDS, result=(int, (-1, 1500))),
    "datagram_dropped": DATAGRAM_FIELDS,
    "datagram_received": DATAGRAM_FIELDS,
    "datagram_fate": {"number": (int, (1, INT64[1])), "fate": (str, ("lost", "cut", "arrives")),
                      "arrival_us": (int, INT64), "copy_arrival_us": (int, INT64), "late": (bool, None)},
    "datagram_refused": {"reason": (str, ("short", "foreign")), "from": (str, None), "size": (int, (0, 1500)),
                         "count": (int, (1, INT64[1]))},
    "verdict_broken": {"reason": (str, None)},
    "message_queued": {"fd": (int, (0, 1023)), "size": (int, (0, 1485)), "refused": (bool, None)},
    "message_taken": {"fd": (int, (0, 1023)), "size": (int, (-1, 1485))},
    "state_changed": {"fd": (int, (-1, 1023)), "from": (str, STATES), "to": (str, STATES)},
    "call_entered": CALL_FIELDS,
    "call_returned": CALL_FIELDS,
}
REQUIRED = {name: ("kind",) for name in LEAVING + ("datagram_received",)}
TYPE_NAMES = {int: "an integer", str: "a string", bool: "true or false"}
# The longest integer a log writes: 19 digits and a sign (64 bits).
LONGEST_INTEGER = 20


class BadValue(Exception):
    """A value no log holds, refused while the line is parsed."""


def refused_constant(name):
    raise BadValue("%s is not a number a log holds" % name)


def bounded_integer(text):
    if len(text) > LONGEST_INTEGER:
        raise BadValue("an integer of %d digits: a log holds none past 64 bits" % len(text.lstrip("-")))
    return int(text)


def field_fault(event):
    """What is wrong with a parsed line's fields, or None."""
    rules = EVENT_FIELDS.get(event["event"], {})
    for name in REQUIRED.get(event["event"], ()):
        if name not in event:
            return "%s without its %s" % (event["event"], name)
    for name, value in event.items():
        if isinstance(value, (dict, list)):
            return "%s is nested: a log's values are flat" % name
        if name not in rules:
            if type(value) not in (int, str, bool) and value is not None:
                return "%s is %r: a log's values are integers, strings or true/false" % (name, value)
            continue
        kind, allowed = rules[name]
        if type(value) is not kind:
            return "%s is not %s" % (name, TYPE_NAMES[kind])
        if kind is int and not allowed[0] <= value <= allowed[1]:
            return "%s out of range (%d to %d): %d" % (name, allowed[0], allowed[1], value)
        if kind is str and allowed and value not in allowed:
            return "%s has a value outside the log's: %r" % (name, value[:40])
    return None


class NotJSON(LogError):
    """A line that is not JSON: a cut one, or a file that is not a log."""


def checked_event(path, number, text):
    try:
        event = json.loads(text, parse_constant=refused_constant, parse_int=bounded_integer)
    except BadValue as error:
        raise LogError("%s:%d: %s" % (path, number, error))
    except RecursionError:
        raise LogError("%s:%d: nested too deep for a line of a ZAVIK event log" % (path, number))
    except ValueError:
        raise NotJSON("%s:%d: not a JSON line" % (path, number))
    if not isinstance(event, dict):
        raise LogError("%s:%d: not a line of a ZAVIK event log (not an object)" % (path, number))
    for name, right in (("t_us", type(event.get("t_us")) is int), ("role", event.get("role") in ("client", "server")),
                        ("event", isinstance(event.get("event"), str))):
        if not right:
            raise LogError("%s:%d: not a line of a ZAVIK event log (its %s)" % (path, number, name))
    fault = field_fault(dict(event, t_us=0)) if event["t_us"] >= 0 else "t_us is negative"
    if fault is None and event["t_us"] > INT64[1]:
        fault = "t_us out of range"
    if fault:
        raise LogError("%s:%d: %s" % (path, number, fault))
    return event


def warn(text):
    sys.stderr.write("%s: warning: %s\n" % (os.path.basename(sys.argv[0]), text))


def is_cut(text):
    """A line of the log cut short: the start of a JSON object that does not
    end, or a last line without its newline; any other line that is not one
    of the log's says the file is not a log."""
    try:
        json.loads(text)
    except (ValueError, RecursionError):
        return text.lstrip().startswith("{") or not text.endswith("\n")
    return False


# A log's lines, read together: each line wrapped in its own array, the whole
# parsed at once.  A JSON string cannot hold a line's end, so no value runs
# from one line into the next; a line that is not one value alone (a cut
# one, two objects on one line, brackets open across lines) shows as a count
# or a shape the lines do not have, or as a nested value, and the file is
# read line by line again (read_lines), which names the line.
QUICK_INT = (-(10 ** (LONGEST_INTEGER - 1)), 10 ** LONGEST_INTEGER)  # what bounded_integer takes
QUICK_RULES = {}
for _event, _rules in EVENT_FIELDS.items():
    QUICK_RULES[_event] = {name: (kind, None if allowed is None else
                                  (frozenset(allowed) if kind is str else allowed))
                           for name, (kind, allowed) in _rules.items()}
FLAT_TYPES = (int, str, bool)


def quick_events(lines):
    """The lines as checked_event gives them, or None when any of them is not
    a plain line of the log (then read_lines names it).  The lines of one
    set of fields, in one order, are checked together, a field at a time."""
    try:
        wrapped = json.loads("[[" + "],[".join(lines) + "]]")
    except (ValueError, RecursionError):
        return None
    if len(wrapped) != len(lines) or set(map(len, wrapped)) - {1}:
        return None
    events = [one[0] for one in wrapped]
    if set(map(type, events)) - {dict}:
        return None
    shapes = collections.defaultdict(list)
    for event in events:
        shapes[tuple(event)].append(event)
    for fields, group in shapes.items():
        if not quick_shape(fields, group):
            return None
    return events


def quick_shape(fields, group):
    """Whether every line of group, whose fields are these, is a plain one."""
    if "t_us" not in fields or "role" not in fields or "event" not in fields:
        return False
    columns = dict(zip(fields, zip(*map(operator.itemgetter(*fields), group)) if len(fields) > 1 else
                       ([e[fields[0]] for e in group],)))
    if set(map(type, columns["event"])) - {str} or set(columns["role"]) - {"client", "server"}:
        return False
    t_us = columns["t_us"]
    if set(map(type, t_us)) - {int} or min(t_us) < 0 or max(t_us) > INT64[1]:
        return False
    names = set(columns["event"])
    for name in names:
        if name in REQUIRED and "kind" not in fields:
            return False
    low, high = QUICK_INT
    for field, values in columns.items():
        if field in ("t_us", "role", "event"):
            continue
        rules = {QUICK_RULES.get(name, {}).get(field) for name in names}
        if len(rules) != 1:  # the field is known to one event here and not another: one at a time
            return all(quick_shape(fields, [e for e in group if e["event"] == name]) for name in names) \
                if len(names) > 1 else False
        rule = rules.pop()
        kinds = set(map(type, values))
        if rule is None:
            if kinds - {int, str, bool, type(None)}:
                return False
            if int in kinds:
                numbers = [v for v in values if type(v) is int]
                if min(numbers) <= low or max(numbers) >= high:
                    return False
            continue
        kind, allowed = rule
        if kinds != {kind}:
            return False
        if allowed is None:
            continue
        if kind is int:
            if min(values) < allowed[0] or max(values) > allowed[1]:
                return False
        elif kind is str and set(values) - allowed:
            return False
    return True


def read_lines(path, log, origins, started):
    """The lines of one log, one by one: each a checked event, or a cut line
    named and skipped.  Returns (events, taken, cut)."""
    events = []
    taken = cut = 0
    for number, text in enumerate(log, 1):
        if not text.strip():
            continue
        try:
            event = checked_event(path, number, text)
        except NotJSON as error:
            if not is_cut(text):
                raise
            warn("%s, a cut line: skipped" % error)
            cut += 1
            continue
        taken += 1
        if event["event"] == "log_started" and type(event.get("clock_us")) is int:
            origins[event["role"]] = event["clock_us"] - event["t_us"]
            started[event["role"]] += 1
        event["at"] = (origins.get(event["role"], 0) + event["t_us"]) / 1e6
        events.append(event)
    return events, taken, cut


def split_lines(text):
    """The lines as a text file gives them, each with its end but the last."""
    lines = text.split("\n")
    last = lines.pop()
    lines = [line + "\n" for line in lines]
    if last:
        lines.append(last)
    return lines


def read_one_log(path, origins, started):
    """(events, taken, cut) of one log: read together where every line is a
    plain one (quick_events), else line by line."""
    with open(path, encoding="utf-8", errors="replace") as log:
        text = log.read()
    lines = [line for line in text.split("\n") if line.strip()]  # their ends left off: whitespace to JSON
    events = quick_events(lines)
    if events is None:
        return read_lines(path, split_lines(text), origins, started)
    for event in events:
        if event["event"] == "log_started" and type(event.get("clock_us")) is int:
            break
    else:  # no origin: the host's clock is the log's own
        for event in events:
            event["at"] = event["t_us"] / 1e6
        return events, len(events), 0
    origin = {"client": 0, "server": 0}  # each role's, from its latest log_started (origins gets them too)
    for event in events:
        if event["event"] == "log_started" and type(event.get("clock_us")) is int:
            origin[event["role"]] = origins[event["role"]] = event["clock_us"] - event["t_us"]
            started[event["role"]] += 1
        event["at"] = (origin[event["role"]] + event["t_us"]) / 1e6
    return events, len(events), 0


@contextlib.contextmanager
def no_collection():
    """The cycle collector held off while a log's records are made: they hold
    no cycles, and its passes over a million new objects cost more than
    the reading."""
    was = gc.isenabled()
    gc.disable()
    try:
        yield
    finally:
        if was:
            gc.enable()


def read_logs(paths, runs=None):
    """Every line of the logs, in time order, each with "at": seconds on the
    host's monotonic clock (the role's log_started gives its origin).  A cut
    line (a process killed while the disk filled, a log copied mid-write) is
    named on standard error and skipped; a whole line that is not JSON, or
    whose fields are not of the log's types and ranges (EVENT_FIELDS), is an
    error naming its number, and so is a log with no line of its own.
    runs, a dict, gets each log's runs: {role: its log_started lines}."""
    with no_collection():
        return merged_logs(paths, runs)


def merged_logs(paths, runs):
    events = []
    for path in paths:
        origins = {}
        started = collections.Counter()
        read, taken, cut = read_one_log(path, origins, started)
        events.extend(read)
        if runs is not None:
            runs[path] = dict(sorted(started.items()))
        if cut and not taken:
            raise LogError("%s: no whole line of a ZAVIK event log" % path)
    events.sort(key=operator.itemgetter("at"))  # stable: a log's own order stays among equal times
    return events


def is_event_log(path):
    with open(path, "rb") as log:
        return log.read(64).lstrip()[:1] == b"{"



SERVER_PORT = 13563
CLIENT_PORT = 13564


# ---- captures ------------------------------------------------------------------

def read_pcap(data):
    magic = data[:4]
    if magic in (b"\xd4\xc3\xb2\xa1", b"\x4d\x3c\xb2\xa1"):
        endian, nano = "<", magic == b"\x4d\x3c\xb2\xa1"
    elif magic in (b"\xa1\xb2\xc3\xd4", b"\xa1\xb2\x3c\x4d"):
        endian, nano = ">", magic == b"\xa1\xb2\x3c\x4d"
    else:
        raise ValueError("not a pcap file")
    linktype = struct.unpack(endian + "I", data[20:24])[0]
    at = 24
    number = 0
    while at + 16 <= len(data):
        seconds, fraction, captured, _ = struct.unpack(endian + "IIII", data[at:at + 16])
        number += 1
        if at + 16 + captured > len(data):
            raise ValueError("record %d (at byte %d) claims %d bytes, past the end of the capture"
                             % (number, at, captured))
        at += 16
        frame = data[at:at + captured]
        at += captured
        yield seconds + fraction / (1e9 if nano else 1e6), linktype, frame


def read_pcapng(data):
    endian = "<"
    interfaces = []  # (link type, timestamp units per second) by interface number
    at = 0
    while at + 12 <= len(data):
        block_type = struct.unpack(endian + "I", data[at:at + 4])[0]
        if block_type == 0x0A0D0D0A:
            endian = "<" if data[at + 8:at + 12] == b"\x4d\x3c\x2b\x1a" else ">"
            interfaces = []
        length = struct.unpack(endian + "I", data[at + 4:at + 8])[0]
        if length < 12 or at + length > len(data):
            raise ValueError("malformed pcapng block at byte %d" % at)
        body = data[at + 8:at + length - 4]
        if block_type == 1:
            linktype = struct.unpack(endian + "H", body[:2])[0]
            interfaces.append((linktype, units_per_second(endian, body[8:])))
        elif block_type == 6:
            interface, high, low, captured = struct.unpack(endian + "IIII", body[:16])
            if interface >= len(interfaces):
                raise ValueError("packet on undescribed interface %d" % interface)
            if 20 + captured > len(body):
                raise ValueError("packet block at byte %d claims %d bytes, more than the block holds"
                                 % (at, captured))
            linktype, units = interfaces[interface]
            seconds, fraction = divmod((high << 32) | low, units)
            yield seconds + fraction / units, linktype, body[20:20 + captured]
        at += length


IF_TSRESOL = 9
OPT_ENDOFOPT = 0


def units_per_second(endian, options):
    """The timestamp unit an interface's options give (if_tsresol).

    Without the option the unit is the microsecond; tshark writes 9, the
    nanosecond.  The high bit picks a power of two instead of ten.
    """
    at = 0
    while at + 4 <= len(options):
        code, length = struct.unpack(endian + "HH", options[at:at + 4])
        if code == OPT_ENDOFOPT:
            break
        if at + 4 + length > len(options):
            raise ValueError("malformed interface option %d" % code)
        if code == IF_TSRESOL:
            if length != 1:
                raise ValueError("if_tsresol of %d bytes" % length)
            resolution = options[at + 4]
            return 2 ** (resolution & 0x7F) if resolution & 0x80 else 10 ** resolution
        at += 4 + (length + 3) // 4 * 4
    return 10 ** 6


def ip_packet(linktype, frame):
    if linktype == 1:  # Ethernet
        return frame[14:] if frame[12:14] == b"\x08\x00" else None
    if linktype == 113:  # Linux cooked
        return frame[16:] if frame[14:16] == b"\x08\x00" else None
    if linktype == 276:  # Linux cooked v2
        return frame[20:] if frame[0:2] == b"\x08\x00" else None
    if linktype in (101, 228):  # raw IPv4
        return frame
    return None


def datagrams(path):
    """(time, destination UDP port, payload) of each ZAVIK datagram, in order."""
    with open(path, "rb") as capture:
        data = capture.read()
    frames = read_pcapng(data) if data[:4] == b"\x0a\x0d\x0d\x0a" else read_pcap(data)
    for stamp, linktype, frame in frames:
        ip = ip_packet(linktype, frame)
        if not ip or len(ip) < 20 or ip[0] >> 4 != 4 or ip[9] != 17:
            continue
        header = (ip[0] & 0x0F) * 4
        total = struct.unpack("!H", ip[2:4])[0]
        udp = ip[header:total]
        if len(udp) < 8:
            continue
        _, dest = struct.unpack("!HH", udp[:4])
        if dest in (SERVER_PORT, CLIENT_PORT):
            yield stamp, dest, bytes(udp[8:])


# ---- PDUs ------------------------------------------------------------------


NO_NUMBER = 4294967295
HEADER_SIZE = 15
# The engine sends a message's two copies back to back and resends once a
# period: a repeat within half a period is the second copy, a later one a resend.
COPY_WINDOW = 0.5
# A datagram's kind from its three flag bytes, as the codec names it (wire.h's
# kind_of, which the event log writes): any other combination, (1, 1, 1) or a
# flag byte past 1, is "other".  zavik-chart and zavik-view ask kind_of_flags;
# tools/zavik.lua mirrors it.
KIND_OF_FLAGS = {(1, 0, 0): "syn", (1, 1, 0): "syn-ack", (0, 1, 0): "ack", (0, 0, 0): "data", (0, 0, 1): "fin",
                 (0, 1, 1): "fin-ack", (1, 0, 1): "rst"}


def kind_of_flags(syn, ack, fin):
    return KIND_OF_FLAGS.get((syn, ack, fin), "other")


COPIED_KINDS = ("syn", "syn-ack", "data", "fin")


def capture_events(path):
    """Each datagram of a capture as a datagram_sent line of its sender, named
    from its header: the connection ACK is the client's ACK that carries no
    number (the default mode) or answers the SYN-ACK's number (session mode);
    a datagram equal to its sender's last new one of its kind is its second
    copy, or a resend a period later."""
    events, last_new = [], {}
    syn_ack_seq = None
    start = None
    for stamp, dest, payload in datagrams(path):
        start = stamp if start is None else start
        role = "client" if dest == SERVER_PORT else "server"
        t_us = int(round((stamp - start) * 1e6))  # whole microseconds, as a log's: no rounding of the epoch left
        e = {"t_us": t_us, "at": t_us / 1e6, "role": role, "event": "datagram_sent", "payload": payload}
        if len(payload) < HEADER_SIZE:
            e.update(kind="short", payload_size=len(payload))
        else:
            sport, dport, seq, ack_num, syn, ack, fin = struct.unpack("<HHIIBBB", payload[:HEADER_SIZE])
            kind = kind_of_flags(syn, ack, fin)
            if kind == "syn-ack" and seq != NO_NUMBER:
                syn_ack_seq = seq
            if kind == "ack" and role == "client" and (
                    ack_num == NO_NUMBER or (syn_ack_seq is not None and ack_num == (syn_ack_seq + 1) % (1 << 32))):
                kind = "conn-ack"
            e.update(kind=kind, source_port=sport, dest_port=dport, seq_num=seq, ack_num=ack_num, syn=syn, ack=ack,
                     fin=fin, payload_size=len(payload) - HEADER_SIZE)
        key = (role, e["kind"])
        previous = last_new.get(key)
        if previous is None or previous[0] != payload:
            copy = "first" if e["kind"] in COPIED_KINDS else ""
        elif stamp - previous[1] < COPY_WINDOW:
            copy = "second"
        else:
            copy = "resend"
        last_new[key] = (payload, stamp)
        if copy:
            e["copy"] = copy
        events.append(e)
    return events




# ---- each arrival with its datagram, each send with its fate ----------------------

# A datagram its receiver's log does not hold, that receiver running on past
# it by more than this, was lost on the way (a log without the network's fates).
RAN_ON_AFTER = 0.01


def other_role(role):
    return "server" if role == "client" else "client"


HEADER_FIELDS = ("source_port", "dest_port", "seq_num", "ack_num", "syn", "ack", "fin", "payload_size")
WHOLE_HEADER = operator.itemgetter(*HEADER_FIELDS)


def header_of(e):
    """The datagram's header fields and size: what two identical datagrams
    share (0 for a field the line lacks)."""
    try:
        return WHOLE_HEADER(e)
    except KeyError:
        return tuple(e.get(name, 0) for name in HEADER_FIELDS)


def pair(events):
    """Pairs each datagram_received with the datagram_sent that made it, by
    position in events: arrival["sent"] is its send's (None for a datagram
    whose sender's log is not given), send["arrivals"] its arrivals' (two for
    a duplicate).  By the sender's number where the arrival names it; else
    with the latest identical datagram the sender sent before it that no
    arrival has taken yet (of two copies sent together, the first), or the
    latest taken one (a duplicate).  Each
    datagram_fate line goes on the send it tells of, as send["fate"].
    Returns how many arrivals were paired by their header, not by number."""
    by_number = {}
    # (sender, header) -> positions of sends in order; those an arrival took
    # by number are in taken until they are cleared from the list's end.
    waiting = {}
    taken = set()
    latest = {}                               # (sender, header) -> the latest such send
    by_header = 0
    for position, e in enumerate(events):
        name, role = e["event"], e["role"]
        if name == "log_started":  # a new run of the program: its numbers start again
            for key in [k for k in by_number if k[0] == role]:
                del by_number[key]
        elif name == "datagram_sent":
            e["arrivals"] = []
            key = (role, header_of(e))
            if key in waiting:
                waiting[key].append(position)
            else:
                waiting[key] = [position]
            latest[key] = position
            if type(e.get("number")) is int:
                by_number[(role, e["number"])] = position
        elif name == "datagram_dropped" and type(e.get("number")) is int:
            by_number.pop((role, e["number"]), None)
        elif name == "datagram_fate":
            sent = by_number.get((role, e.get("number")))
            if sent is not None:
                events[sent]["fate"] = e
        elif name == "datagram_received":
            sender = other_role(role)
            key = (sender, header_of(e))
            sent = by_number.get((sender, e.get("number"))) if type(e.get("number")) is int else None
            if sent is None:
                sent = latest_copy(events, waiting.get(key), taken)
                if sent is None:
                    sent = latest.get(key)
                if sent is not None:
                    by_header += 1
            elif sent not in taken and header_of(events[sent]) == key[1]:
                taken.add(sent)  # gone from the sends of its header that wait
            e["sent"] = sent
            if sent is not None:
                events[sent]["arrivals"].append(position)
    return by_header


def latest_copy(events, waiting, taken):
    """Takes from waiting (positions of identical sends, those in taken
    gone) the latest not taken; of a message's two copies, which leave
    together, the first.  None when none waits."""
    while waiting and waiting[-1] in taken:
        taken.discard(waiting.pop())
    if not waiting:
        return None
    k = len(waiting) - 1
    before = k - 1
    while before >= 0 and waiting[before] in taken:
        before -= 1
    if before >= 0 and events[waiting[k]].get("copy") == "second" and events[waiting[before]].get("copy") == "first":
        k = before
    return waiting.pop(k)


def lost_on_link(events, position):
    """What the network did with the send at position, when it did not carry it:
    "lost" or "cut" as the laboratory's fate says; "lost" for one its
    receiver's log never holds though it ran on after it; else None."""
    e = events[position]
    fate = e.get("fate")
    if fate is not None:
        return fate.get("fate") if fate.get("fate") in ("lost", "cut") else None
    if e.get("arrivals") or e.get("ran_on") is not True:
        return None
    return "lost"


def mark_ran_on(events):
    """Marks each send its receiver's log was written past (so that a send
    it never received was lost, not unknown), where that log holds arrivals."""
    last_at = {}
    for e in reversed(events):  # each role's last line
        if e["role"] not in last_at:
            last_at[e["role"]] = e["at"]
            if len(last_at) == 2:  # a log's roles are the client and the server
                break
    receives = {e["role"] for e in events if e["event"] == "datagram_received"}
    for e in events:
        if e["event"] == "datagram_sent":
            receiver = other_role(e["role"])  # a log of no arrival tells none missing
            e["ran_on"] = receiver in receives and last_at[receiver] > e["at"] + RAN_ON_AFTER


def counts(events):
    """The figures every tool gives of a session's logs."""
    out = {"sent": 0, "dropped": 0, "lost_on_link": 0, "lost": 0, "cut": 0, "duplicated": 0, "late": 0,
           "refused": 0, "resent": 0, "delivered": 0}
    for position, e in enumerate(events):
        name = e["event"]
        if name in LEAVING:
            out["sent" if name == "datagram_sent" else "dropped"] += 1
            if e.get("copy") == "resend":  # a message's, a SYN's, a SYN-ACK's (a session's FIN's)
                out["resent"] += 1
            if name == "datagram_sent":
                why = lost_on_link(events, position)
                if why:
                    out[why] += 1
                    out["lost_on_link"] += 1
                fate = e.get("fate") or {}
                out["duplicated"] += "copy_arrival_us" in fate
                out["late"] += fate.get("late") is True
        elif name == "datagram_refused":
            out["refused"] += e.get("count", 1)  # a line of a burst's summary stands for "count" refusals
        elif name == "message_queued" and e.get("refused") is False:
            out["delivered"] += 1
    return out


def capture_counts(events, lost=None):
    """A capture's figures: every datagram it holds left; lost, {number in the
    capture: "lost" or "cut"}, the laboratory's --lost file's."""
    lost = lost or {}
    out = {"sent": len(events), "dropped": 0, "lost_on_link": len(lost), "refused": 0,
           "lost": sum(1 for why in lost.values() if why == "lost"), "cut": sum(1 for why in lost.values() if why == "cut"),
           "duplicated": 0, "late": 0,
           # an ACK repeated is not a resend: a log names no copy of an ACK
           "resent": sum(1 for e in events if e.get("copy") == "resend" and e.get("kind") in COPIED_KINDS),
           "delivered": None}
    return out


def counts_line(c):
    """The counts in one line, as each tool prints them."""
    delivered = "unknown (a capture)" if c["delivered"] is None else c["delivered"]
    return ("%d sent, %d dropped by the emulation, %d lost on the link, %d refused, %d resent, %s delivered"
            % (c["sent"], c["dropped"], c["lost_on_link"], c["refused"], c["resent"], delivered))


PAIRED_BY_HEADER = ("%d of %d arrivals name no datagram number (a log that does not hold them): each is paired "
                    "with the latest identical datagram sent before it")


class Reading:
    """What read() gives: records, counts, runs ({path: {role: log_started
    lines}}), notes, and whether it is a capture."""

    def __init__(self, records, counts_of, runs, notes, capture):
        self.records, self.counts, self.runs, self.notes, self.capture = records, counts_of, runs, notes, capture


def runs_notes(runs):
    notes = []
    for path, sides in runs.items():
        for role, n in sides.items():
            if n > 1:
                notes.append("%s holds %d runs of its program (the %s's log_started %d times): the figures take "
                             "them together" % (path, n, role, n))
    return notes


def read_paired_logs(paths, runs=None):
    """read_logs, with each arrival paired and each send's fate put on it;
    and the notes on that pairing."""
    events = read_logs(paths, runs)
    with no_collection():
        by_header = pair(events)
        mark_ran_on(events)
    arrivals = sum(1 for e in events if e["event"] == "datagram_received")
    notes = [PAIRED_BY_HEADER % (by_header, arrivals)] if by_header else []
    return events, notes


def read(path):
    """An event log, the logs of one session (a list) or a capture, read: a Reading."""
    paths = [path] if isinstance(path, (str, os.PathLike)) else list(path)
    if all(is_event_log(p) for p in paths):
        runs = {}
        events, notes = read_paired_logs(paths, runs)
        return Reading(events, counts(events), runs, notes + runs_notes(runs), False)
    if len(paths) != 1:
        raise LogError("give one capture, or event logs only")
    events = capture_events(paths[0])
    return Reading(events, capture_counts(events), {}, [], True)
