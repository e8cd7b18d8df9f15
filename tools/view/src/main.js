// zavik-view's page: the sequence chart of a session on a canvas (zoom and
// pan with d3-zoom, time on a d3 scale), its overview, the states of each
// side's sockets, the selected datagram's details, filters and figures;
// with several messages in flight, each side's messages in flight over time
// and each ACK linked to the messages it acknowledged.  Two modes: time to
// scale, or one row a datagram (a short session's, whose exchanges would
// be flat to scale); names of datagrams all in view or none; each call a span,
// its result at its return; a side's crash or restart marked.
// The data is the JSON that zavik-view wrote into #zavik-data.
import { scaleLinear } from "d3-scale";
import { select } from "d3-selection";
import { zoom, zoomIdentity } from "d3-zoom";

import { fillSummary } from "./summary.js";

const data = JSON.parse(document.getElementById("zavik-data").textContent);
const D = data.datagrams;
const count = D.t.length;
const KIND = data.kinds;
const COPY = data.copies;
const ROLE = ["client", "server"];
const STATUS_SENT = 0, STATUS_DROPPED = 1, STATUS_LOST = 2;
const NO_NUMBER = 4294967295;
// What the page holds of a window (zavik-view's window_data), absent without one.
const W = data.window || null;

const COLOURS = { plain: "#1f4e9c", second: "#c77700", resend: "#b0182b", dropped: "#222", lost: "#7b2cbf" };
const LINK_COLOUR = "#2e7d32", FLIGHT_COLOUR = "#7fa7dd";
const STATE_COLOURS = {
    IDLE: "#d9d9d9", CLOSED: "#9e9e9e", SYN_SENT: "#f2c14e", SYN_RECEIVED: "#f59e42", ESTABLISHED: "#4caf50",
    WAITING: "#42a5f5", CLOSING: "#ab47bc", ACCEPTING: "#80cbc4",
};

// ---- the datagrams -------------------------------------------------------------

const status = (i) => D.fate[i] & 3;
const fateText = (i) => data.fates[D.fate[i] >> 2];
const kindOf = (i) => KIND[D.kind[i]];
const copyOf = (i) => COPY[D.copy[i]];
const fromRole = (i) => ROLE[D.from[i]];
const toRole = (i) => ROLE[1 - D.from[i]];
const isTrouble = (i) => status(i) !== STATUS_SENT || copyOf(i) === "resend";
const number = (n) => (n === NO_NUMBER ? "4294967295 (none)" : String(n));

function label(i) {
    const seq = D.seq[i], ack = D.ack[i];
    const shown = (n) => (n === NO_NUMBER ? "none" : String(n));
    switch (kindOf(i)) {
        case "syn": return "SYN seq=" + shown(seq);
        case "syn-ack": return "SYN-ACK seq=" + shown(seq) + " ack=" + shown(ack);
        case "conn-ack": return "ACK (connection) ack=" + shown(ack);
        case "ack": return "ACK ack=" + shown(ack);
        case "data": return "DATA seq=" + shown(seq) + " len=" + D.size[i];
        case "fin": return "FIN seq=" + shown(seq);
        case "fin-ack": return "FIN-ACK ack=" + shown(ack);
        case "rst": return "RST (reset) ack=" + shown(ack);
        case "short": return "SHORT " + D.size[i] + " bytes";
        default: return "OTHER flags " + D.flags[i].toString(16);
    }
}

function copyText(i) {
    switch (copyOf(i)) {
        case "first": return "first copy";
        case "second": return "second copy (sent at once with the first)";
        case "resend": return "resend (after a period without an answer)";
        default: return "not repeated (an answer)";
    }
}

function colourOf(i) {
    if (copyOf(i) === "resend") return COLOURS.resend;
    if (copyOf(i) === "second") return COLOURS.second;
    return COLOURS.plain;
}

// ---- several messages in flight ---------------------------------------------------

// Each sender's messages by their place among its messages (D.message): the
// datagrams that carried each, and the ACKs that acknowledged it, in order.
const messageKey = (role, n) => role + "/" + n;
const copiesOf = new Map();
const ackersOf = new Map();
const ackOf = (i) => (W ? W.acks[i] : undefined);
if (W) {
    for (let i = 0; i < count; i++) {
        if (kindOf(i) !== "data" || !D.message[i]) continue;
        const key = messageKey(fromRole(i), D.message[i]);
        if (!copiesOf.has(key)) copiesOf.set(key, []);
        copiesOf.get(key).push(i);
    }
    for (let i = 0; i < count; i++) {
        const ack = ackOf(i);
        if (!ack) continue;
        for (const n of ack.messages) {
            const key = messageKey(toRole(i), n);
            if (!ackersOf.has(key)) ackersOf.set(key, []);
            ackersOf.get(key).push(i);
        }
    }
}

// The copy of a message an ACK answered: the last to arrive before the ACK
// left, or else the last to leave before it, or else the first.
function answeredCopy(key, ack) {
    const copies = copiesOf.get(key) || [];
    let arrived = -1, left = -1;
    for (const j of copies) {
        if (D.arrive[j] >= 0 && D.arrive[j] <= D.t[ack]) arrived = j;
        if (D.t[j] <= D.t[ack]) left = j;
    }
    return arrived >= 0 ? arrived : left >= 0 ? left : copies.length ? copies[0] : -1;
}

// The datagrams a datagram is linked to: an ACK's, the copies of the
// messages it acknowledged; a data datagram's, the ACKs of its message.
function linksOf(i) {
    const ack = ackOf(i);
    if (ack) return ack.messages.map((n) => answeredCopy(messageKey(toRole(i), n), i)).filter((j) => j >= 0);
    if (W && kindOf(i) === "data" && D.message[i]) return ackersOf.get(messageKey(fromRole(i), D.message[i])) || [];
    return [];
}

// Numbers run modulo 2^seq_bits: the log shows K wherever an ACK's number wraps.
function numberBefore(n) {
    const modulo = 2 ** W.number_bits;
    return (((n - 1) % modulo) + modulo) % modulo;
}

function ackKindText(i) {
    return ackOf(i).kind === "selective"
        ? `selective (selective repeat): the one message numbered ${numberBefore(D.ack[i])}`
        : `cumulative (go-back-N): every message numbered up to ${numberBefore(D.ack[i])}`;
}

function acknowledgesText(i) {
    const ack = ackOf(i);
    const sender = toRole(i);
    const list = ack.messages.map((n) => "#" + n).join(", ");
    let text;
    if (!W.steps[sender]) return `not known: no log of the ${sender}'s messages is given`;
    if (!ack.messages.length) text = `nothing new: the ${sender}'s messages before it were acknowledged already`;
    else text = `${ack.messages.length > 1 ? "messages" : "message"} ${list} of the ${sender}` +
        (ack.new ? "" : ", again (acknowledged already)");
    if (!ack.reached && ack.messages.length) text += `, as the ${fromRole(i)} said: it never reached the ${sender}`;
    return text;
}

// Each sender's messages in flight at a time: its last step at or before it.
function inFlightAt(role, t) {
    const steps = W && W.steps[role];
    if (!steps) return null;
    let lo = 0, hi = steps.t.length;
    while (lo < hi) {
        const mid = (lo + hi) >> 1;
        if (steps.t[mid] <= t) lo = mid + 1; else hi = mid;
    }
    return lo === 0 ? 0 : steps.n[lo - 1];
}

// ---- time ----------------------------------------------------------------------

let end = 1;
for (let i = 0; i < count; i++) end = Math.max(end, D.t[i], D.arrive[i]);
for (const s of data.states) end = Math.max(end, s.t);
for (const c of data.calls) end = Math.max(end, c.end === null ? c.t : c.end);
end = Math.ceil(end * 1.01 + 10);
let maxDelay = 0;
for (let i = 0; i < count; i++) if (D.arrive[i] >= 0) maxDelay = Math.max(maxDelay, D.arrive[i] - D.t[i]);

// Seconds with as many decimals as the step between two marks needs.
function decimalsFor(stepUs) {
    if (!(stepUs > 0)) return 6;
    return Math.min(6, Math.max(0, Math.ceil(-Math.log10(stepUs / 1e6))));
}
const seconds = (us, decimals) => (us / 1e6).toFixed(decimals) + " s";
const precise = (us) => (us / 1e6).toFixed(6) + " s";

// First index whose send time is at or after t (times are in order).
function firstAtOrAfter(t) {
    let lo = 0, hi = count;
    while (lo < hi) {
        const mid = (lo + hi) >> 1;
        if (D.t[mid] < t) lo = mid + 1; else hi = mid;
    }
    return lo;
}

// ---- the two modes: time to scale, or one row a datagram ----------------------------

// In the ordinal mode each send and each arrival has a row of its own, in
// order of time (as zavik-chart draws them): an exchange on loopback, whose
// flight time is nothing beside the session's, is as readable as a slow one.
// Between rows, and for states and calls, time maps linearly: knot k (0 the
// session's start, 1..rows the sends and arrivals, rows + 1 its end) is place k.
// The rows are laid out the first time the mode is taken (a long session's
// page opens to scale and may never need them).
const knots = [];
let sendRow = null, arriveRow = null;
function layOutRows() {
    if (sendRow) return;
    const rows = [];
    for (let i = 0; i < count; i++) {
        rows.push([D.t[i], i, 0]);
        if (D.arrive[i] >= 0) rows.push([D.arrive[i], i, 1]);
    }
    rows.sort((a, b) => a[0] - b[0] || a[1] - b[1] || a[2] - b[2]);
    knots.push(0);
    for (const r of rows) knots.push(r[0]);
    knots.push(end);
    sendRow = new Float64Array(count);
    arriveRow = new Float64Array(count).fill(-1);
    rows.forEach((r, k) => {
        if (r[2]) arriveRow[r[1]] = k + 1; else sendRow[r[1]] = k + 1;
    });
}
let arrivals = 0;
for (let i = 0; i < count; i++) if (D.arrive[i] >= 0) arrivals++;
const ROWS_END = count + arrivals + 1;  // knots.length - 1: the start, each send and arrival, the end
let ordinal = false;

// A time's place on the chart's scale, and back.
function place(t) {
    if (!ordinal) return t;
    if (t <= 0) return 0;
    if (t >= end) return ROWS_END;
    let lo = 0, hi = knots.length;
    while (lo < hi) {
        const mid = (lo + hi) >> 1;
        if (knots[mid] < t) lo = mid + 1; else hi = mid;
    }
    if (knots[lo] === t) return lo;
    return lo - 1 + (t - knots[lo - 1]) / (knots[lo] - knots[lo - 1]);
}
function timeOf(p) {
    if (!ordinal) return p;
    if (p <= 0) return 0;
    if (p >= ROWS_END) return end;
    const k = Math.floor(p);
    return knots[k] + (p - k) * (knots[k + 1] - knots[k]);
}

// ---- filters ---------------------------------------------------------------------

const shownMask = new Uint8Array(count).fill(1);
const filter = { kinds: new Set(KIND), message: null, text: "", onlyTrouble: false };

// The mask of the datagrams shown, then the chart drawn again (at the start,
// left to the first window's drawing).
function applyFilters(draw = true) {
    const text = filter.text.toLowerCase();
    let shown = 0;
    for (let i = 0; i < count; i++) {
        let ok = filter.kinds.has(kindOf(i));
        if (ok && filter.message !== null) ok = D.message[i] === filter.message;
        if (ok && filter.onlyTrouble) ok = isTrouble(i);
        if (ok && text) {
            const payload = data.payloads[i];
            ok = payload !== undefined && payload.toLowerCase().includes(text);
        }
        shownMask[i] = ok ? 1 : 0;
        shown += ok ? 1 : 0;
    }
    overviewMarks = null;
    const counted = document.getElementById("filter-count");
    counted.textContent =
        shown === count ? `all ${count} datagrams shown` : `${shown} of ${count} datagrams shown`;
    counted.dataset.payloads = Object.keys(data.payloads).length ? "yes" : "no";
    if (text && !Object.keys(data.payloads).length) {
        counted.textContent += ": these event logs hold no payloads, only their sizes (a capture's page has them)";
    }
    if (draw) drawAll();
}

function buildFilters() {
    const present = new Set();
    for (let i = 0; i < count; i++) present.add(kindOf(i));
    const kinds = document.getElementById("kinds");
    for (const kind of KIND) {
        if (!present.has(kind)) continue;
        const box = document.createElement("input");
        box.type = "checkbox";
        box.checked = true;
        box.dataset.kind = kind;
        box.addEventListener("change", () => {
            if (box.checked) filter.kinds.add(kind); else filter.kinds.delete(kind);
            applyFilters();
        });
        const labelElement = document.createElement("label");
        labelElement.append(box, " " + kind);
        kinds.append(labelElement);
    }
    document.getElementById("message").addEventListener("input", (event) => {
        const value = parseInt(event.target.value, 10);
        filter.message = Number.isFinite(value) ? value : null;
        applyFilters();
    });
    const search = document.getElementById("search");
    if (!Object.keys(data.payloads).length) {
        // Event logs hold a payload's size, never its bytes: a capture's page has them.
        search.placeholder = "no payloads in these logs";
        search.title = "the event logs hold no payloads (only their sizes): make the page from a capture to search them";
    }
    search.addEventListener("input", (event) => {
        filter.text = event.target.value;
        applyFilters();
    });
    document.getElementById("only-trouble").addEventListener("change", (event) => {
        filter.onlyTrouble = event.target.checked;
        applyFilters();
    });
}

// ---- the canvases ------------------------------------------------------------------

const chart = document.getElementById("chart");
const overview = document.getElementById("overview");
const flight = document.getElementById("flight");
const context = chart.getContext("2d");
const overviewContext = overview.getContext("2d");
const flightContext = flight.getContext("2d");
const TOP = 46, BOTTOM = 14, LABEL_GAP = 15;
// The axis is as wide as the longest time it writes (the session's end, to
// the microsecond), so that no time loses its leading digits at the edge.
let AXIS = 78;
let width = 600, height = 400, overviewHeight = 400, flightWidth = 0;
const baseY = scaleLinear().domain([0, end]);
let y = baseY.copy();
let selected = -1;
const Y = (t) => y(place(t));
const timeWindow = () => y.domain().map(timeOf);
const timeAt = (py) => timeOf(y.invert(py));

function sizeCanvas(canvas, ctx) {
    const ratio = window.devicePixelRatio || 1;
    const box = canvas.getBoundingClientRect();
    canvas.width = Math.max(1, Math.round(box.width * ratio));
    canvas.height = Math.max(1, Math.round(box.height * ratio));
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    return box;
}

function layout() {
    const box = sizeCanvas(chart, context);
    width = box.width;
    height = box.height;
    overviewHeight = sizeCanvas(overview, overviewContext).height;
    if (!flight.hidden) flightWidth = sizeCanvas(flight, flightContext).width;
    overviewMarks = null;
    baseY.range([TOP, height - BOTTOM]);
    setFont("11px system-ui, sans-serif");
    AXIS = Math.max(78, Math.ceil(context.measureText(precise(end)).width) + 12);
}

const laneX = () => ({
    client: AXIS + (width - AXIS) * 0.3,
    server: AXIS + (width - AXIS) * 0.75,
});

// Each side's sockets, a column each beside its line.
const sockets = { client: [], server: [] };
for (const s of data.states) if (!sockets[s.role].includes(s.fd)) sockets[s.role].push(s.fd);
function socketColumn(role, fd) {
    const x = laneX()[role];
    const place = sockets[role].indexOf(fd);
    return role === "client" ? x - 16 - place * 12 : x + 6 + place * 12;
}

// The state segments of each socket: [from, to, state].
const segments = [];
// Each socket's segments in order, and the latest end among the first k.
const segmentsOf = new Map();
function firstSegmentFrom(own, t) {
    let lo = 0, hi = own.length;
    while (lo < hi) {
        const mid = (lo + hi) >> 1;
        if (own[mid].to < t) lo = mid + 1; else hi = mid;
    }
    return lo;
}
{
    const last = new Map();
    for (const s of data.states) {
        const key = s.role + "/" + s.fd;
        const open = last.get(key);
        if (open) open.to = s.t;
        else segments.push({ role: s.role, fd: s.fd, from: 0, to: s.t, state: s.from });
        const segment = { role: s.role, fd: s.fd, from: s.t, to: end, state: s.to };
        segments.push(segment);
        last.set(key, segment);
    }
    for (const segment of segments) {
        const key = segment.role + "/" + segment.fd;
        if (!segmentsOf.has(key)) segmentsOf.set(key, []);
        segmentsOf.get(key).push(segment);
    }
}

function arrowEnds(i, lanes) {
    const x1 = lanes[fromRole(i)], x2 = lanes[toRole(i)];
    if (ordinal) {
        const y1 = y(sendRow[i]);
        return { x1, y1, x2, y2: arriveRow[i] >= 0 ? y(arriveRow[i]) : y(sendRow[i] + 0.6) };
    }
    const y1 = Y(D.t[i]);
    const y2 = D.arrive[i] >= 0 ? Math.max(Y(D.arrive[i]), y1) : y1 + 10;
    return { x1, y1, x2, y2 };
}

// What the chart wrote last, and where (for scripts and tests): each text's
// kind, its box's left and right, its baseline and what it belongs to.
let written = [];
// Each text's width in each font, measured once: a session's labels are
// few distinct texts drawn many times.
const widths = new Map();
let chartFont = "";
function setFont(font) {
    context.font = font;
    chartFont = font;
}
function widthsInFont() {
    const font = chartFont;
    let known = widths.get(font);
    if (!known) widths.set(font, (known = new Map()));
    return known;
}
function textWidth(text, known = widthsInFont()) {
    let w = known.get(text);
    if (w === undefined) {
        w = context.measureText(text).width;
        known.set(text, w);
    }
    return w;
}
function write(kind, text, x, yy, extra) {
    context.fillText(text, x, yy);
    const w = textWidth(text);
    const align = context.textAlign;
    const left = align === "center" ? x - w / 2 : align === "right" || align === "end" ? x - w : x;
    written.push({ kind, text, left, right: left + w, y: yy, ...extra });
}

// To scale, datagrams sent in the same microsecond (a second copy sent at
// once, or the two sides at one time) leave from one height: they are named
// once, together, by the first.
function companion(i) {
    return !ordinal && i > 0 && shownMask[i - 1] && D.t[i] === D.t[i - 1];
}
function withCompanions(i) {
    const out = [i];
    for (let j = i + 1; j < count && shownMask[j] && D.t[j] === D.t[i]; j++) out.push(j);
    return ordinal ? [i] : out;
}

// Where a datagram's label sits: above the middle of its arrow (a quarter of
// it for a loss, whose arrow stops short), or no further down it than
// LABEL_REACH pixels from where it left: a long flight's name stays beside
// its send, clear of the datagrams that leave while it flies.
const LABEL_REACH = 36;
function labelPoint(i, lanes) {
    const { x1, y1, x2, y2 } = arrowEnds(i, lanes);
    const share = Math.min(status(i) === STATUS_SENT ? 0.5 : 0.25, LABEL_REACH / Math.max(1, y2 - y1));
    return { x: x1 + (x2 - x1) * share, y: y1 + (y2 - y1) * share - 4 };
}

function drawArrow(i, lanes, withLabel) {
    const { x1, y1, x2, y2 } = arrowEnds(i, lanes);
    const colour = colourOf(i);
    const st = status(i);
    context.strokeStyle = colour;
    context.lineWidth = i === selected ? 3 : linked.has(i) ? 2.4 : 1.4;
    if (st === STATUS_SENT) {
        context.setLineDash([]);
        context.beginPath();
        context.moveTo(x1, y1);
        context.lineTo(x2, y2);
        context.stroke();
        const angle = Math.atan2(y2 - y1, x2 - x1);
        context.fillStyle = colour;
        context.beginPath();
        context.moveTo(x2, y2);
        context.lineTo(x2 - 9 * Math.cos(angle - 0.35), y2 - 9 * Math.sin(angle - 0.35));
        context.lineTo(x2 - 9 * Math.cos(angle + 0.35), y2 - 9 * Math.sin(angle + 0.35));
        context.closePath();
        context.fill();
    } else {
        // Dropped by the emulation: half an arrow and a cross; lost on the way: three quarters.
        const share = st === STATUS_DROPPED ? 0.5 : 0.75;
        const mx = x1 + (x2 - x1) * share, my = y1 + (y2 - y1) * share;
        context.setLineDash([5, 3]);
        context.beginPath();
        context.moveTo(x1, y1);
        context.lineTo(mx, my);
        context.stroke();
        context.setLineDash([]);
        context.strokeStyle = st === STATUS_DROPPED ? COLOURS.dropped : COLOURS.lost;
        context.lineWidth = 2;
        context.beginPath();
        context.moveTo(mx - 5, my - 5);
        context.lineTo(mx + 5, my + 5);
        context.moveTo(mx - 5, my + 5);
        context.lineTo(mx + 5, my - 5);
        context.stroke();
    }
    if (withLabel) {
        let text = label(i);
        if (copyOf(i) === "second") text += " (copy)";
        if (copyOf(i) === "resend") text += " (resend)";
        if (st === STATUS_DROPPED) text += " dropped";
        if (st === STATUS_LOST) text += " lost";
        const together = withCompanions(i);
        if (together.length > 1) text += ` and ${together.length - 1} more at once (one row a datagram parts them)`;
        context.fillStyle = colour;
        context.textAlign = "center";
        const at = labelPoint(i, lanes);
        write("datagram", text, at.x, at.y, { index: i, indices: together });
    }
}

function drawDense(first, last, lanes) {
    const paths = new Map();
    // To scale, a time's height is affine: worked out here, not through the
    // scale for each of thousands of datagrams.
    const y0 = y(0), perUs = y(1) - y0;
    const xs = [lanes.client, lanes.server];
    for (let i = first; i < last; i++) {
        if (!shownMask[i]) continue;
        const st = status(i);
        const colour = st === STATUS_SENT ? colourOf(i) : st === STATUS_DROPPED ? COLOURS.dropped : COLOURS.lost;
        let path = paths.get(colour);
        if (!path) paths.set(colour, (path = new Path2D()));
        let x1, y1, x2, y2;
        if (ordinal) ({ x1, y1, x2, y2 } = arrowEnds(i, lanes));
        else {
            x1 = xs[D.from[i]];
            x2 = xs[1 - D.from[i]];
            y1 = y0 + D.t[i] * perUs;
            y2 = D.arrive[i] >= 0 ? Math.max(y0 + D.arrive[i] * perUs, y1) : y1 + 10;
        }
        if (st === STATUS_SENT) {
            path.moveTo(x1, y1);
            path.lineTo(x2, y2);
        } else {  // a loss: its cross alone, where its arrow would stop
            const share = st === STATUS_DROPPED ? 0.5 : 0.75;
            const mx = x1 + (x2 - x1) * share, my = y1 + (y2 - y1) * share;
            path.moveTo(mx - 3, my - 3);
            path.lineTo(mx + 3, my + 3);
            path.moveTo(mx - 3, my + 3);
            path.lineTo(mx + 3, my - 3);
        }
    }
    context.setLineDash([]);
    context.lineWidth = 1;
    // Faint lines, so that their density shows; resends, then losses, over them.
    const alpha = new Map([[COLOURS.plain, 0.15], [COLOURS.second, 0.15], [COLOURS.resend, 0.35]]);
    for (const colour of [COLOURS.plain, COLOURS.second, COLOURS.resend, COLOURS.lost, COLOURS.dropped]) {
        if (!paths.has(colour)) continue;
        context.globalAlpha = alpha.get(colour) || 0.8;
        context.strokeStyle = colour;
        context.stroke(paths.get(colour));
    }
    context.globalAlpha = 1;
}

function visibleRange() {
    const [from, to] = timeWindow();
    return [firstAtOrAfter(from - maxDelay), firstAtOrAfter(to + 1)];
}

function drawChart() {
    context.clearRect(0, 0, width, height);
    const lanes = laneX();
    const [from, to] = timeWindow();
    setFont("12px system-ui, sans-serif");
    context.textBaseline = "alphabetic";
    written = [];

    // The time axis, with the precision its marks need; one row a datagram,
    // its marks are places, named by their times to the microsecond.
    const ticks = y.ticks(Math.max(2, Math.floor(height / 60)));
    const decimals = ordinal ? 6 : decimalsFor(ticks.length > 1 ? ticks[1] - ticks[0] : to - from);
    context.strokeStyle = "#eee";
    context.lineWidth = 1;
    for (const tick of ticks) {
        const ty = y(tick);
        context.beginPath();
        context.moveTo(AXIS, ty);
        context.lineTo(width, ty);
        context.stroke();
    }

    // The sides' lines and names.
    context.textAlign = "center";
    setFont("bold 13px system-ui, sans-serif");
    for (const role of ROLE) {
        context.fillStyle = "#222";
        context.fillText(role, lanes[role], 18);
        context.strokeStyle = "#888";
        context.setLineDash([4, 3]);
        context.beginPath();
        context.moveTo(lanes[role], TOP - 8);
        context.lineTo(lanes[role], height);
        context.stroke();
        context.setLineDash([]);
    }
    setFont("11px system-ui, sans-serif");

    // Each socket's state, a coloured column beside its side's line: its
    // segments in the window, those within one pixel row painted once, in
    // the colour of the last of them (as each painted over the one before).
    const named = [];
    const stateWidths = widthsInFont();
    for (const own of segmentsOf.values()) {
        const x = socketColumn(own[0].role, own[0].fd);
        let pending = null;
        const flush = () => {
            if (!pending) return;
            context.fillStyle = pending.colour;
            context.fillRect(pending.x, pending.y1, 10, Math.max(1, pending.y2 - pending.y1));
            pending = null;
        };
        for (let k = firstSegmentFrom(own, from); k < own.length && own[k].from <= to; k++) {
            const segment = own[k];
            if (segment.to < from) continue;
            const y1 = Math.max(TOP, Y(segment.from)), y2 = Math.min(height, Y(segment.to));
            const colour = STATE_COLOURS[segment.state] || "#ccc";
            if (pending && y2 - y1 < 1 && pending.y2 - pending.y1 < 1 && Math.floor(y1) === Math.floor(pending.y1)) {
                pending.colour = colour;  // painted over within the row
                continue;
            }
            flush();
            pending = { x, y1, y2, colour };
            if (y2 - y1 > 10 && y2 - y1 > textWidth(segment.state, stateWidths) + 10) named.push([segment, x, y1]);
        }
        flush();
    }
    for (const [segment, x, y1] of named) {
        {
            context.save();
            context.translate(x + 8, y1 + 4);
            context.rotate(Math.PI / 2);
            context.fillStyle = "#222";
            context.textAlign = "left";
            context.fillText(segment.state, 0, 0);
            context.restore();
        }
    }
    for (const role of ROLE) {
        for (const fd of sockets[role]) {
            context.fillStyle = "#555";
            context.textAlign = "center";
            context.fillText("fd " + fd, socketColumn(role, fd) + 5, TOP - 12);
        }
    }

    // The calls: a span from entry to return, named when there is room.
    const callRoom = drawCalls(lanes, from, to);

    // The datagrams in the window.
    const { first, last, inWindow, withLabels } = windowNames(lanes, from, to);
    const timed = [];
    if (inWindow > 4 * (height - TOP)) {
        drawDense(first, last, lanes);  // several a pixel row: only the lines, one path a colour
    } else {
        for (let i = first; i < last; i++) {
            if (!shownMask[i] || i === selected) continue;
            drawArrow(i, lanes, withLabels && !companion(i));
            if (withLabels && D.t[i] >= from && !companion(i)) timed.push(i);
        }
    }
    drawRestarts(lanes, from, to);
    drawVerdicts(lanes, from, to);
    // A window's ACKs linked to the messages they acknowledged: the selection's
    // links, and every ACK's, faint, once the datagrams are named.
    if (W) {
        if (withLabels) {
            for (let i = first; i < last; i++) {
                if (shownMask[i] && ackOf(i) && i !== selected) drawLinksOf(i, lanes, false);
            }
        }
        if (selected >= 0) drawLinksOf(selected, lanes, true);
        for (const j of linked) if (j >= first && j < last && shownMask[j]) drawArrow(j, lanes, withLabels);
    }
    if (selected >= first && selected < last) drawArrow(selected, lanes, true);

    // The axis: each named datagram's own time to the microsecond, and the
    // scale's marks where they leave room.
    setFont("11px system-ui, sans-serif");
    context.textAlign = "right";
    context.fillStyle = "#444";
    const sentAt = (i) => arrowEnds(i, lanes).y1;
    for (const i of timed) write("time", precise(D.t[i]), AXIS - 4, sentAt(i) + 4, { index: i });
    context.fillStyle = "#999";
    let next = 0;
    for (const tick of ticks) {
        const ty = y(tick);
        while (next < timed.length && sentAt(timed[next]) < ty - LABEL_GAP) next++;
        const clash = next < timed.length && Math.abs(sentAt(timed[next]) - ty) < LABEL_GAP;
        if (!clash && ty >= TOP - 4) write("tick", seconds(timeOf(tick), decimals), AXIS - 4, ty + 4);
    }
    const windowElement = document.getElementById("window");
    windowElement.dataset.from = (from / 1e6).toFixed(6);
    windowElement.dataset.to = (to / 1e6).toFixed(6);
    windowElement.dataset.visible = String(inWindow);
    windowElement.dataset.named = withLabels ? "yes" : "no";
    const more = Math.min(6, decimals + 1);
    windowElement.textContent =
        `window ${seconds(from, more)} to ${seconds(to, more)}: ${inWindow} datagrams` +
        (withLabels || !inWindow ? "" : ", too close to name (zoom in, or select one: its numbers are in the details)") +
        (callRoom ? "" : "; zoom in to name every call");
}

// The datagrams in the window, and whether they are named (all or none).
function windowNames(lanes, from, to) {
    const [first, last] = visibleRange();
    let inWindow = 0;
    for (let i = first; i < last; i++) if (shownMask[i] && D.t[i] <= to && D.t[i] >= from) inWindow++;
    const withLabels = inWindow <= (height - TOP) / LABEL_GAP && labelsHaveRoom(first, last, lanes, from);
    return { first, last, inWindow, withLabels };
}

// Every datagram in view is named, or none: names that skip some would
// read as a run of the same ("DATA seq=0" over and over where the numbers
// alternate).  All have room when no two labels, and no two send times on
// the axis, come closer than a line.
function labelsHaveRoom(first, last, lanes, from) {
    const labels = [], sends = [];
    for (let i = first; i < last; i++) {
        if (!shownMask[i] || companion(i)) continue;
        const point = labelPoint(i, lanes);
        if (point.y >= 0 && point.y <= height + LABEL_GAP) labels.push(point.y);
        if (D.t[i] >= from) sends.push(arrowEnds(i, lanes).y1);
    }
    for (const list of [labels, sends]) {
        list.sort((a, b) => a - b);
        for (let k = 1; k < list.length; k++) if (list[k] - list[k - 1] < LABEL_GAP - 0.5) return false;
    }
    return true;
}

// Where a datagram's arrow ends: at the receiver, or at its cross.
function arrowStop(i, lanes) {
    const { x1, y1, x2, y2 } = arrowEnds(i, lanes);
    const share = status(i) === STATUS_DROPPED ? 0.5 : status(i) === STATUS_LOST ? 0.75 : 1;
    return { x: x1 + (x2 - x1) * share, y: y1 + (y2 - y1) * share };
}

// A curve from where the ACK ends to where the data copy left, both on the
// sender's line, bent towards the receiver's; a dot at the copy.
function drawLink(ack, copy, lanes, strong) {
    const a = arrowStop(ack, lanes);
    const { x1, y1 } = arrowEnds(copy, lanes);
    const bend = (lanes[toRole(copy)] - x1) * 0.3;
    context.save();
    context.globalAlpha = strong ? 1 : 0.4;
    context.strokeStyle = LINK_COLOUR;
    context.fillStyle = LINK_COLOUR;
    context.lineWidth = strong ? 2 : 1;
    context.setLineDash([4, 3]);
    context.beginPath();
    context.moveTo(a.x, a.y);
    context.bezierCurveTo(a.x + bend, a.y, x1 + bend, y1, x1, y1);
    context.stroke();
    context.setLineDash([]);
    context.beginPath();
    context.arc(x1, y1, strong ? 3.5 : 2.5, 0, 2 * Math.PI);
    context.fill();
    context.restore();
}

function drawLinksOf(i, lanes, strong) {
    if (ackOf(i)) for (const j of linksOf(i)) drawLink(i, j, lanes, strong);
    else for (const k of linksOf(i)) drawLink(k, i, lanes, strong);
}

// The datagrams linked to the selection, drawn over the others.
let linked = new Set();

// ---- the messages in flight, a lane for each sender ---------------------------------------

const FLIGHT_ROLES = W ? ROLE.filter((role) => W.steps[role] && W.steps[role].t.length) : [];

function flightColumn(role) {
    const place = FLIGHT_ROLES.indexOf(role);
    const column = (flightWidth - 8) / Math.max(1, FLIGHT_ROLES.length);
    return { x: 6 + place * column, width: column - 12 };
}

function drawFlight() {
    if (flight.hidden) return;
    const h = height;
    flightContext.clearRect(0, 0, flightWidth, h);
    const [from, to] = timeWindow();
    flightContext.font = "11px system-ui, sans-serif";
    flightContext.textBaseline = "alphabetic";
    for (const role of FLIGHT_ROLES) {
        const { x, width: w } = flightColumn(role);
        const steps = W.steps[role];
        flightContext.fillStyle = "#222";
        flightContext.textAlign = "center";
        flightContext.fillText(role, x + w / 2, 14);
        flightContext.fillStyle = "#555";
        flightContext.fillText("in flight", x + w / 2, 27);
        flightContext.textAlign = "left";
        flightContext.fillText("0", x, TOP - 6);
        flightContext.textAlign = "right";
        flightContext.fillText(String(W.capacity), x + w, TOP - 6);
        flightContext.strokeStyle = "#ccc";
        flightContext.setLineDash([3, 3]);
        flightContext.beginPath();
        flightContext.moveTo(x + w + 0.5, TOP);
        flightContext.lineTo(x + w + 0.5, h - BOTTOM);
        flightContext.moveTo(x + 0.5, TOP);
        flightContext.lineTo(x + 0.5, h - BOTTOM);
        flightContext.stroke();
        flightContext.setLineDash([]);
        // The steps in the window: from the last one before it.
        let k = 0, hi = steps.t.length;
        while (k < hi) {
            const mid = (k + hi) >> 1;
            if (steps.t[mid] <= from) k = mid + 1; else hi = mid;
        }
        flightContext.fillStyle = FLIGHT_COLOUR;
        for (k = Math.max(0, k - 1); k < steps.t.length && steps.t[k] <= to; k++) {
            const y1 = Math.max(TOP, Y(steps.t[k]));
            const y2 = Math.min(h - BOTTOM, Y(k + 1 < steps.t.length ? steps.t[k + 1] : end));
            const bar = (steps.n[k] / W.capacity) * w;
            if (y2 > y1 && bar > 0) flightContext.fillRect(x, y1, bar, y2 - y1);
        }
    }
}

// A click on a lane: that sender's messages in flight then.
flight.addEventListener("click", (event) => {
    const box = flight.getBoundingClientRect();
    const px = event.clientX - box.left, t = timeAt(event.clientY - box.top);
    const role = FLIGHT_ROLES.find((r) => {
        const { x, width: w } = flightColumn(r);
        return px >= x - 4 && px <= x + w + 4;
    });
    if (!role) return;
    const details = document.getElementById("details");
    details.replaceChildren();
    delete details.dataset.index;
    const heading = document.createElement("h2");
    heading.textContent = "In flight";
    const table = document.createElement("table");
    row(table, "side", role);
    row(table, "at", precise(t));
    row(table, "in flight", `${inFlightAt(role, t)} of at most ${W.capacity} (the most the log shows)`);
    row(table, "ACKs", W.kinds[role] === "selective" ? "selective (selective repeat)" : "cumulative (go-back-N)");
    details.append(heading, table);
});

// Each side's calls in order of entry, and the latest end among the first k
// (it only grows): the first call that may still run at a time is found by
// halving, even beside a call that never returned.
const callsOf = { client: [], server: [] };
const endedBy = { client: [], server: [] };
for (const c of data.calls) callsOf[c.role].push(c);
for (const role of ROLE) {
    callsOf[role].sort((a, b) => a.t - b.t);
    let latest = -Infinity;
    for (const c of callsOf[role]) endedBy[role].push((latest = Math.max(latest, c.end === null ? end : c.end)));
}
function firstCallFrom(role, t) {
    const ends = endedBy[role];
    let lo = 0, hi = ends.length;
    while (lo < hi) {
        const mid = (lo + hi) >> 1;
        if (ends[mid] < t) lo = mid + 1; else hi = mid;
    }
    return lo;
}

function callName(c) {
    return c.call + (c.fd === null || c.fd === undefined ? "" : "(" + c.fd + ")");
}

// Each call a span from its entry to its return, named at its entry and its
// result written at its return ("\u2192 14"): a name left out for want of
// room never leaves another in its place.  A return and the next entry at
// one height share the line ("\u2192 9  zavik_send(0)").
function drawCalls(lanes, from, to) {
    let room = true;
    context.fillStyle = "#37474f";
    for (const role of ROLE) {
        const columns = sockets[role].length;
        const x = role === "client" ? lanes.client - 22 - columns * 12 : lanes.server + 12 + columns * 12;
        const calls = callsOf[role];
        // Each call's place to name it: its entry (0), its return (1), or
        // both on one line (2); a span's pixels painted once where spans
        // touch (one colour), each return's tick over them in its turn.
        const itemY = [], itemCall = [], itemPart = [];
        let runTop = 0, runBottom = -1;
        const flushRun = () => {
            if (runBottom < runTop) return;
            context.fillStyle = "#b0bec5";
            context.fillRect(x - 2, runTop, 4, runBottom - runTop);
            runBottom = -1;
        };
        for (let k = firstCallFrom(role, from); k < calls.length && calls[k].t <= to; k++) {
            const c = calls[k];
            if ((c.end === null ? c.t : c.end) < from) continue;
            const y1 = Y(c.t), y2 = c.end === null ? y1 + 2 : Math.max(Y(c.end), y1 + 2);
            const top = y1, bottom = y1 + Math.max(1, y2 - y1 - 1);
            if (runBottom >= runTop && top <= runBottom) runBottom = Math.max(runBottom, bottom);
            else {
                flushRun();
                runTop = top;
                runBottom = bottom;
            }
            if (c.end !== null && y2 - y1 > 4) {  // the return: a tick across the span's end
                flushRun();
                context.fillStyle = "#78909c";
                context.fillRect(x - 5, y2 - 1, 10, 2);
            }
            if (c.end !== null && y2 - y1 >= 3) {
                itemY.push(y1, y2);
                itemCall.push(k, k);
                itemPart.push(0, 1);
            } else {
                itemY.push(y1);
                itemCall.push(k);
                itemPart.push(2);
            }
        }
        flushRun();
        const order = itemY.map((_, n) => n).sort((a, b) => itemY[a] - itemY[b]);
        const lines = [];
        for (const n of order) {
            const last = lines[lines.length - 1];
            if (last && itemY[n] - last.y < 3) last.items.push(n);
            else if (!last || itemY[n] - last.y >= LABEL_GAP) lines.push({ y: itemY[n], items: [n] });
            else room = false;
        }
        const partOf = (n) => {
            const c = calls[itemCall[n]];
            if (itemPart[n] === 0) return ["call", callName(c), c.t];
            if (itemPart[n] === 1) return ["call-result", "\u2192 " + c.result, c.end];
            const result = c.end === null ? " (no return)" : " \u2192 " + c.result;
            return ["call", callName(c) + result, c.t];
        };
        context.fillStyle = "#37474f";
        for (const line of lines) {
            // The client's names end at its span, the server's start at its.
            const parts = line.items.map(partOf);
            if (role === "client") parts.reverse();
            let at = role === "client" ? x - 6 : x + 6;
            context.textAlign = role === "client" ? "right" : "left";
            for (const [kind, text, t] of parts) {
                write(kind, text, at, line.y + 4, { role, t });
                const w = textWidth(text) + 8;
                at += role === "client" ? -w : w;
            }
        }
    }
    return room;
}

// ---- crashes and restarts ---------------------------------------------------------------

// A side that started again: a second log_started of its role (a new process
// writing on into the same log), or a socket whose next state does not start
// from its last one (the laboratory's crash: the side loses everything and
// its socket starts from IDLE again).  The second is not said again where a
// new log_started came first.
const restarts = [];
{
    const logged = data.restarts || [];
    for (const r of logged) restarts.push({ role: r.role, t: r.t, why: "a new process (log_started again)" });
    const last = new Map();
    for (const s of data.states) {
        const key = s.role + "/" + s.fd;
        const before = last.get(key);
        last.set(key, s);
        if (!before || before.to === s.from) continue;
        const said = restarts.some((r) => r.role === s.role && r.t > before.t && r.t <= s.t);
        if (!said) {
            restarts.push({ role: s.role, t: s.t,
                why: `its socket ${s.fd} lost its state (${before.to}, then ${s.from}): a crash, then a start again` });
        }
    }
    restarts.sort((a, b) => a.t - b.t);
}
const RESTART_COLOUR = "#d32f2f";

// Where a delivery broke the laboratory's verdict (a broken seed's log): the
// side that judged it, when, why, and the datagram whose arrival made it.
const verdicts = data.verdicts || [];
const VERDICT_COLOUR = "#b71c1c";

function drawVerdicts(lanes, from, to) {
    context.save();
    const font = chartFont;  // the font restore() brings back
    for (const v of verdicts) {
        if (v.t < from || v.t > to) continue;
        const vy = v.index >= 0 && ordinal && arriveRow[v.index] >= 0 ? y(arriveRow[v.index]) : Y(v.t);
        const x = lanes[v.role];
        context.strokeStyle = VERDICT_COLOUR;
        context.lineWidth = 3;
        context.beginPath();
        context.moveTo(x - 70, vy);
        context.lineTo(x + 70, vy);
        context.stroke();
        context.fillStyle = VERDICT_COLOUR;
        setFont("bold 11px system-ui, sans-serif");
        context.textAlign = v.role === "client" ? "left" : "right";
        write("verdict", `\u2716 verdict broken: ${v.reason}`, v.role === "client" ? x - 70 : x + 70, vy + 14,
            { role: v.role, t: v.t, index: v.index });
    }
    context.restore();
    chartFont = font;
}

// The verdict's delivery brought into view and selected (its datagram), or
// its time when no arrival of that side came before it.
function showVerdict(k) {
    const v = verdicts[k];
    if (!v) return;
    if (v.index >= 0) selectDatagram(v.index, true);
    else centreOn(v.t);
}

function drawRestarts(lanes, from, to) {
    context.save();
    const font = chartFont;  // the font restore() brings back
    for (const r of restarts) {
        if (r.t < from || r.t > to) continue;
        const ry = Y(r.t);
        const x = lanes[r.role];
        context.strokeStyle = RESTART_COLOUR;
        context.lineWidth = 2;
        context.setLineDash([6, 3]);
        context.beginPath();
        context.moveTo(x - 60, ry);
        context.lineTo(x + 60, ry);
        context.stroke();
        context.setLineDash([]);
        context.fillStyle = RESTART_COLOUR;
        setFont("bold 11px system-ui, sans-serif");
        context.textAlign = "center";
        write("restart", `\u26a1 ${r.role} restarted`, x, ry - 4, { role: r.role, t: r.t });
    }
    context.restore();
    chartFont = font;
}

// ---- the overview ----------------------------------------------------------------------

// The overview's marks change with the filters and the size only: drawn once
// into an image of their own, then the window over it at each move.
let overviewMarks = null;

function drawOverview() {
    const w = overview.getBoundingClientRect().width, h = overviewHeight;
    if (!overviewMarks) overviewMarks = drawOverviewMarks(w, h);
    overviewContext.clearRect(0, 0, w, h);
    overviewContext.drawImage(overviewMarks, 0, 0, w, h);
    const top = 4, usable = h - 8;
    const [from, to] = timeWindow();
    const y1 = top + (from / end) * usable, y2 = top + (to / end) * usable;
    overviewContext.fillStyle = "rgba(30, 60, 120, 0.15)";
    overviewContext.fillRect(0, y1, w, Math.max(2, y2 - y1));
    overviewContext.strokeStyle = "#1f4e9c";
    overviewContext.strokeRect(0.5, y1, w - 1, Math.max(2, y2 - y1));
}

function drawOverviewMarks(w, h) {
    const image = document.createElement("canvas");
    const ratio = window.devicePixelRatio || 1;
    image.width = Math.max(1, Math.round(w * ratio));
    image.height = Math.max(1, Math.round(h * ratio));
    const overviewContext = image.getContext("2d");
    overviewContext.setTransform(ratio, 0, 0, ratio, 0, 0);
    const top = 4, usable = h - 8;
    const rows = Math.max(1, Math.floor(usable));
    const all = new Uint32Array(rows), drops = new Uint32Array(rows), resends = new Uint32Array(rows);
    let most = 1;
    for (let i = 0; i < count; i++) {
        if (!shownMask[i]) continue;
        const row = Math.min(rows - 1, Math.floor((D.t[i] / end) * rows));
        all[row]++;
        if (status(i) !== STATUS_SENT) drops[row]++;
        if (copyOf(i) === "resend") resends[row]++;
        most = Math.max(most, all[row]);
    }
    overviewContext.fillStyle = RESTART_COLOUR;
    for (const r of restarts) overviewContext.fillRect(0, top + Math.min(rows - 1, (r.t / end) * rows) - 1, w, 2);
    overviewContext.fillStyle = VERDICT_COLOUR;
    for (const v of verdicts) overviewContext.fillRect(0, top + Math.min(rows - 1, (v.t / end) * rows) - 2, w, 4);
    for (let row = 0; row < rows; row++) {
        if (!all[row]) continue;
        const bar = 6 + (w * 0.4 * Math.log1p(all[row])) / Math.log1p(most);
        overviewContext.fillStyle = "#9fb3d1";
        overviewContext.fillRect(2, top + row, bar, 1);
        // Resends and losses, by their share of the row's datagrams.
        if (resends[row]) {
            overviewContext.fillStyle = COLOURS.second;
            overviewContext.fillRect(w * 0.5, top + row, 2 + w * 0.22 * (resends[row] / all[row]), 1);
        }
        if (drops[row]) {
            overviewContext.fillStyle = COLOURS.resend;
            overviewContext.fillRect(w * 0.75, top + row, 2 + w * 0.22 * (drops[row] / all[row]), 1);
        }
    }
    return image;
}

// While reveal() tries windows, each is only judged (are its datagrams
// named?), not drawn: the one it keeps is drawn once.
let judgingOnly = false;
function drawAll() {
    if (judgingOnly) {
        const [from, to] = timeWindow();
        document.getElementById("window").dataset.named = windowNames(laneX(), from, to).withLabels ? "yes" : "no";
        return;
    }
    drawChart();
    drawOverview();
    drawFlight();
}

// ---- zoom, pan and the window -------------------------------------------------------------

const MIN_WINDOW_US = 20, MIN_WINDOW_ROWS = 3;
// A wheel notch (a line, or 100 pixels, of the wheel's scroll) narrows the
// window to 0.7 of itself, or widens it as much; a touchpad's small scrolls
// their share of a notch.
const NOTCH = 0.7;
function wheelNotches(event) {
    const lines = event.deltaMode === 1 ? event.deltaY / 3 : event.deltaMode === 2 ? event.deltaY : event.deltaY / 100;
    return Math.max(-1, Math.min(1, lines));
}
const zoomer = zoom()
    .scaleExtent([1, Math.max(1, end / MIN_WINDOW_US)])
    .wheelDelta((event) => wheelNotches(event) * Math.log2(NOTCH))
    .filter((event) => !event.button && event.type !== "dblclick")
    .on("zoom", (event) => {
        y = event.transform.rescaleY(baseY);
        drawAll();
        showWindowInputs();
    });
const chartSelection = select(chart);

function constrain() {
    zoomer.extent([[0, TOP], [width, height - BOTTOM]]).translateExtent([[-Infinity, TOP], [Infinity, height - BOTTOM]]);
}

function showWindow(fromUs, toUs) {
    fromUs = Math.max(0, fromUs);
    toUs = Math.min(end, Math.max(toUs, fromUs + MIN_WINDOW_US));
    const whole = baseY.domain()[1];
    let a = place(fromUs), b = place(toUs);
    if (ordinal) {
        // One row a datagram: the whole arrows of the datagrams sent in the window.
        const last = firstAtOrAfter(toUs + 1);
        for (let i = firstAtOrAfter(fromUs); i < last; i++) {
            a = Math.min(a, sendRow[i] - 0.3);
            b = Math.max(b, (arriveRow[i] >= 0 ? arriveRow[i] : sendRow[i] + 0.6) + 0.3);
        }
        a = Math.max(0, a);
        b = Math.min(whole, b);
    }
    if (ordinal && b - a < MIN_WINDOW_ROWS) {
        const middle = (a + b) / 2;
        a = Math.max(0, middle - MIN_WINDOW_ROWS / 2);
        b = Math.min(whole, a + MIN_WINDOW_ROWS);
    }
    const k = whole / (b - a);
    const ty = TOP - k * baseY(a);
    chartSelection.call(zoomer.transform, zoomIdentity.translate(0, ty).scale(k));
}

// The time to scale, or one row a datagram: the window stays where it was
// (or is left to the caller, at the start).
function setOrdinal(on, keepWindow = true) {
    const [from, to] = timeWindow();
    if (on) layOutRows();
    ordinal = on;
    baseY.domain([0, ordinal ? ROWS_END : end]);
    zoomer.scaleExtent([1, Math.max(1, ordinal ? ROWS_END / MIN_WINDOW_ROWS : end / MIN_WINDOW_US)]);
    y = baseY.copy();
    const button = document.getElementById("mode");
    button.textContent = ordinal ? "time to scale" : "one row a datagram";
    button.title = ordinal ? "draw the datagrams at their times, to scale" :
        "draw each send and each arrival on a row of its own, in order";
    document.getElementById("chart-area").dataset.mode = ordinal ? "ordinal" : "time";
    overviewMarks = null;
    if (keepWindow) showWindow(from, to);
}
document.getElementById("mode").addEventListener("click", () => setOrdinal(!ordinal));

// A short session opens one row a datagram: when, to scale, its median
// exchange (a datagram's flight) would be drawn flatter than FLAT pixels
// over the whole session, while its rows would each be at least FLAT tall.
const FLAT = 4;
function shortSession() {
    const flights = new Float64Array(arrivals);
    for (let i = 0, k = 0; i < count; i++) if (D.arrive[i] >= 0) flights[k++] = D.arrive[i] - D.t[i];
    if (!flights.length) return false;
    flights.sort();
    const usable = height - BOTTOM - TOP;
    const median = flights[flights.length >> 1];
    return (median / end) * usable < FLAT && usable / ROWS_END >= FLAT;
}

function showWindowInputs() {
    const [from, to] = timeWindow();
    for (const [id, value] of [["from", from], ["to", to]]) {
        const input = document.getElementById(id);
        if (document.activeElement !== input) input.value = (value / 1e6).toFixed(6);
    }
}

function centreOn(us) {
    const [from, to] = y.domain();
    const span = to - from, middle = place(us);
    const a = Math.max(0, middle - span / 2);
    showWindow(timeOf(a), timeOf(a + span));
}

function overviewTime(event) {
    const box = overview.getBoundingClientRect();
    return ((event.clientY - box.top - 4) / (overviewHeight - 8)) * end;
}
let overviewDragging = false;
overview.addEventListener("mousedown", (event) => {
    overviewDragging = true;
    centreOn(overviewTime(event));
});
window.addEventListener("mousemove", (event) => {
    if (overviewDragging) centreOn(overviewTime(event));
});
window.addEventListener("mouseup", () => {
    overviewDragging = false;
});

// ---- selection and details -----------------------------------------------------------------

function distanceToSegment(px, py, x1, y1, x2, y2) {
    const dx = x2 - x1, dy = y2 - y1;
    const length = dx * dx + dy * dy;
    const t = length ? Math.max(0, Math.min(1, ((px - x1) * dx + (py - y1) * dy) / length)) : 0;
    return Math.hypot(px - (x1 + t * dx), py - (y1 + t * dy));
}

function datagramAt(px, py) {
    const lanes = laneX();
    const [first, last] = visibleRange();
    let best = -1, bestDistance = 8;
    for (let i = first; i < last; i++) {
        if (!shownMask[i]) continue;
        const { x1, y1, x2, y2 } = arrowEnds(i, lanes);
        const share = status(i) === STATUS_DROPPED ? 0.5 : status(i) === STATUS_LOST ? 0.75 : 1;
        const distance = distanceToSegment(px, py, x1, y1, x1 + (x2 - x1) * share, y1 + (y2 - y1) * share);
        if (distance < bestDistance) {
            best = i;
            bestDistance = distance;
        }
    }
    return best;
}

function row(table, name, value, className) {
    const tr = document.createElement("tr");
    const th = document.createElement("th");
    th.textContent = name;
    const td = document.createElement("td");
    td.textContent = value;
    if (className) td.className = className;
    td.dataset.field = name;
    tr.append(th, td);
    table.append(tr);
}

function showDetails(i) {
    const details = document.getElementById("details");
    details.replaceChildren();
    const heading = document.createElement("h2");
    heading.textContent = "Datagram";
    details.append(heading);
    if (i < 0) return;
    details.dataset.index = String(i);
    details.dataset.kind = kindOf(i);
    details.dataset.status = ["delivered-or-taken", "dropped", "lost"][status(i)];
    const table = document.createElement("table");
    row(table, "kind", label(i));
    row(table, "direction", `${fromRole(i)} \u2192 ${toRole(i)}`);
    row(table, "left", precise(D.t[i]));
    row(table, "arrived", D.arrive[i] >= 0 ? `${precise(D.arrive[i])} (after ${((D.arrive[i] - D.t[i]) / 1e3).toFixed(3)} ms)` : "never (or not logged)");
    row(table, "copy", copyText(i));
    row(table, "fate", fateText(i));
    if (D.message[i]) row(table, "message", `#${D.message[i]} of the ${kindOf(i) === "data" ? fromRole(i) : toRole(i)}`);
    row(table, "source port", String(D.sport[i]));
    row(table, "destination port", String(D.dport[i]));
    row(table, "sequence number", number(D.seq[i]));
    row(table, "acknowledgment number", number(D.ack[i]));
    row(table, "SYN flag", String(D.flags[i] >> 16));
    row(table, "ACK flag", String((D.flags[i] >> 8) & 255));
    row(table, "FIN flag", String(D.flags[i] & 255));
    row(table, "payload size", D.size[i] + " bytes");
    const payload = data.payloads[i];
    row(table, "payload", payload === undefined ? (D.size[i] ? "(not in an event log)" : "(none)") : payload,
        payload === undefined ? "" : "payload");
    if (D.answers[i] >= 0) row(table, "answers", label(D.answers[i]) + " at " + precise(D.t[D.answers[i]]));
    for (const v of verdicts) {
        if (v.index === i) row(table, "verdict", `broken by the delivery it made, at ${precise(v.t)} (the ${v.role}): ${v.reason}`, "verdict");
    }
    if (ackOf(i)) {
        row(table, "ACK kind", ackKindText(i));
        row(table, "acknowledges", acknowledgesText(i));
    }
    const place = W && W.places[i];
    if (place) {
        row(table, "window", `place ${place[0]} (0: the oldest unacknowledged), ${place[1]} in flight once it left`);
        const ackers = linksOf(i);
        const named = (k) => `${label(k)} at ${precise(D.t[k])}${ackOf(k).reached ? "" : " (never reached it)"}`;
        row(table, "acknowledged by", ackers.length ? ackers.map(named).join("; ") : "no ACK in the log");
    }
    details.append(table);
    const actions = data.actions[i];
    if (actions) {
        const h = document.createElement("h2");
        h.textContent = "What the receiver did";
        const list = document.createElement("ul");
        for (const action of actions) {
            const li = document.createElement("li");
            li.textContent = action;
            list.append(li);
        }
        details.append(h, list);
    }
}

function selectDatagram(i, bring) {
    selected = i;
    linked = new Set(i >= 0 ? linksOf(i) : []);
    showDetails(i);
    if (bring && i >= 0) reveal(i);
    else drawAll();
}

// Brings datagram i into view, readable: its whole flight in the window and
// every datagram there named.  The window keeps its span when it does so
// already (the datagram moved to its middle if it was out of it); else it
// closes in on it, from ten datagrams either side down to the one alone.
function reveal(i) {
    judgingOnly = true;
    try {
        readableWindow(i);
    } finally {
        judgingOnly = false;
    }
    drawAll();
}
function readableWindow(i) {
    const flightEnd = (j) => Math.max(D.t[j], D.arrive[j]);
    const [from, to] = timeWindow();
    const inView = D.t[i] >= from && flightEnd(i) <= to;
    // Whether the window names its datagrams is the last drawing's (the
    // selection does not change it).
    if (inView && readable(i)) return;
    if (!inView) centreOn((D.t[i] + flightEnd(i)) / 2);
    if (readable(i)) return;
    for (const around of [10, 6, 4, 2, 1, 0]) {
        const a = Math.max(0, i - around), b = Math.min(count - 1, i + around);
        let last = flightEnd(i);
        for (let j = a; j <= b; j++) last = Math.max(last, flightEnd(j));
        const margin = Math.max(MIN_WINDOW_US, (last - D.t[a]) * 0.08);
        showWindow(D.t[a] - margin, last + margin);
        if (readable(i)) return;
    }
    // Too close to part to scale: one row a datagram parts them.
    if (!ordinal) {
        setOrdinal(true);
        readableWindow(i);
    }
}
function readable(i) {
    const [from, to] = timeWindow();
    const named = document.getElementById("window").dataset.named === "yes";
    return named && D.t[i] >= from && Math.max(D.t[i], D.arrive[i]) <= to;
}

chart.addEventListener("click", (event) => {
    const box = chart.getBoundingClientRect();
    const px = event.clientX - box.left, py = event.clientY - box.top;
    const i = datagramAt(px, py);
    if (i >= 0) return selectDatagram(i, false);
    showStateAt(px, py);
});

// A click beside a side's line: that socket's state then, and the call it was in.
function showStateAt(px, py) {
    const t = timeAt(py);
    for (const role of ROLE) {
        for (const fd of sockets[role]) {
            const x = socketColumn(role, fd);
            if (px < x - 3 || px > x + 13) continue;
            const segment = segments.find((s) => s.role === role && s.fd === fd && s.from <= t && t < s.to);
            if (!segment) return;
            const calls = callsOf[role].filter((c) => c.t <= t && (c.end === null || c.end >= t));
            const details = document.getElementById("details");
            details.replaceChildren();
            delete details.dataset.index;
            const heading = document.createElement("h2");
            heading.textContent = "Socket";
            const table = document.createElement("table");
            row(table, "side", `${role}, socket ${fd}`);
            row(table, "state", segment.state);
            row(table, "from", precise(segment.from));
            row(table, "to", segment.to >= end ? "the end of the log" : precise(segment.to));
            for (const c of calls) {
                row(table, "in the call", `${c.call}${c.fd === null || c.fd === undefined ? "" : "(" + c.fd + ")"}` +
                    (c.end === null ? ", never returned" : ` \u2192 ${c.result} at ${precise(c.end)}`));
            }
            details.append(heading, table);
            return;
        }
    }
}

// The next (or previous) datagram shown that matches, from the selection
// or from the window's start.
function jump(matches, forward) {
    const [from] = timeWindow();
    let i = selected >= 0 ? selected : firstAtOrAfter(from) - (forward ? 1 : 0);
    for (;;) {
        i += forward ? 1 : -1;
        if (i < 0 || i >= count) return;
        if (shownMask[i] && matches(i)) return selectDatagram(i, true);
    }
}
const isLoss = (i) => status(i) !== STATUS_SENT;
const isResend = (i) => copyOf(i) === "resend";
document.getElementById("next-loss").addEventListener("click", () => jump(isLoss, true));
document.getElementById("prev-loss").addEventListener("click", () => jump(isLoss, false));
document.getElementById("next-resend").addEventListener("click", () => jump(isResend, true));
document.getElementById("prev-resend").addEventListener("click", () => jump(isResend, false));
chart.addEventListener("keydown", (event) => {
    const keys = { l: [isLoss, true], L: [isLoss, false], r: [isResend, true], R: [isResend, false] };
    if (keys[event.key]) jump(...keys[event.key]);
    if (event.key === "v" || event.key === "V") showVerdict(0);
    if (event.key === "ArrowDown" && selected + 1 < count) selectDatagram(selected + 1, true);
    if (event.key === "ArrowUp" && selected > 0) selectDatagram(selected - 1, true);
});
document.getElementById("apply-window").addEventListener("click", () => {
    const from = parseFloat(document.getElementById("from").value);
    const to = parseFloat(document.getElementById("to").value);
    if (Number.isFinite(from) && Number.isFinite(to) && to > from) showWindow(from * 1e6, to * 1e6);
});
document.getElementById("whole").addEventListener("click", () => showWindow(0, end));

// ---- the header, the legend and the figures -----------------------------------------------------

function fillHeader() {
    fillSummary(data);
    const verdict = document.getElementById("verdict");
    verdict.hidden = !verdicts.length;
    verdicts.forEach((v, k) => {
        const line = document.createElement("div");
        line.className = "broken";
        line.dataset.index = String(v.index);
        line.append(`\u2716 verdict broken at ${precise(v.t)} (the ${v.role}): ${v.reason}`);
        const button = document.createElement("button");
        button.type = "button";
        button.textContent = "show the delivery";
        button.title = "select the datagram whose delivery broke the verdict (V)";
        button.addEventListener("click", () => showVerdict(k));
        line.append(button);
        verdict.append(line);
    });
    const legend = document.getElementById("legend");
    const items = [
        [COLOURS.plain, "sent (first copy or answer)"], [COLOURS.second, "second copy, sent at once"],
        [COLOURS.resend, "resend, a period later"], [COLOURS.dropped, "\u00d7 dropped by the loss emulation"],
        [COLOURS.lost, "\u00d7 lost on the way"],
    ];
    if (W) items.push([LINK_COLOUR, "- - an ACK to the messages it acknowledged (the selection's; all once named)"]);
    if (FLIGHT_ROLES.length) items.push([FLIGHT_COLOUR, "messages in flight (the lane on the right)"]);
    if (restarts.length) items.push([RESTART_COLOUR, "\u26a1 a side restarted (a crash, or a new process)"]);
    if (verdicts.length) items.push([VERDICT_COLOUR, "\u2716 the delivery that broke the verdict"]);
    for (const [colour, text] of items) {
        const span = document.createElement("span");
        const mark = document.createElement("i");
        mark.style.background = colour;
        span.append(mark, text);
        legend.append(span);
    }
    const states = new Set(segments.map((s) => s.state));
    for (const [state, colour] of Object.entries(STATE_COLOURS)) {
        if (!states.has(state)) continue;
        const span = document.createElement("span");
        const mark = document.createElement("i");
        mark.className = "box";
        mark.style.background = colour;
        span.append(mark, state);
        legend.append(span);
    }
}

// For scripts and tests: what the chart shows, and where.
window.zavikView = {
    count,
    select: (i) => selectDatagram(i, true),
    selected: () => selected,
    datagramAt,
    sendTime: (i) => D.t[i] / 1e6,
    arrivalTime: (i) => (D.arrive[i] >= 0 ? D.arrive[i] / 1e6 : null),
    origin: () => data.origin_us,
    socketPosition(role, fd, seconds) {
        const box = chart.getBoundingClientRect();
        return { x: box.left + socketColumn(role, fd) + 5, y: box.top + Y(seconds * 1e6) };
    },
    positionOf(i) {
        const { x1, y1, x2, y2 } = arrowEnds(i, laneX());
        const share = status(i) === STATUS_SENT ? 0.5 : 0.25;
        const box = chart.getBoundingClientRect();
        return { x: box.left + x1 + (x2 - x1) * share, y: box.top + y1 + (y2 - y1) * share };
    },
    showWindow: (fromSeconds, toSeconds) => showWindow(fromSeconds * 1e6, toSeconds * 1e6),
    window: () => timeWindow().map((us) => us / 1e6),
    describe: (i) => ({ kind: kindOf(i), copy: copyOf(i), status: status(i), fate: fateText(i), from: fromRole(i),
        message: D.message[i], seq: D.seq[i], ack: D.ack[i] }),
    // A window's: what an ACK acknowledged, the datagrams linked to one, and
    // each sender's messages in flight, with where its lane's bar ends.
    windowShown: () => W !== null,
    acknowledges: (i) => ackOf(i) || null,
    linksOf,
    inFlightAt: (role, seconds) => inFlightAt(role, seconds * 1e6),
    flightSteps: (role) => (W && W.steps[role]
        ? { t: W.steps[role].t.map((us) => us / 1e6), n: W.steps[role].n } : null),
    flightBar(role, seconds) {
        const { x, width: w } = flightColumn(role);
        const box = flight.getBoundingClientRect();
        const n = inFlightAt(role, seconds * 1e6);
        return { left: box.left + x, right: box.left + x + (n / W.capacity) * w, full: box.left + x + w,
            y: box.top + Y(seconds * 1e6), n, capacity: W.capacity };
    },
    // What the chart wrote (datagrams' labels, times, calls, restarts) and where.
    written: () => written.map((w) => ({ ...w, t: w.t === undefined ? undefined : w.t / 1e6,
        returned: w.returned === undefined ? undefined : w.returned / 1e6 })),
    chartBox: () => {
        const box = chart.getBoundingClientRect();
        return { left: box.left, top: box.top, width: box.width, height: box.height, axis: AXIS };
    },
    // The arrow of datagram i on the chart: where it leaves and where it ends.
    arrow(i) {
        const { x1, y1, x2, y2 } = arrowEnds(i, laneX());
        return { x1, y1, x2, y2 };
    },
    mode: () => (ordinal ? "ordinal" : "time"),
    restarts: () => restarts.map((r) => ({ role: r.role, t: r.t / 1e6, why: r.why })),
    verdicts: () => verdicts.map((v) => ({ role: v.role, t: v.t / 1e6, reason: v.reason, index: v.index })),
    calls: () => data.calls.map((c) => ({ ...c, t: c.t / 1e6, end: c.end === null ? null : c.end / 1e6 })),
    find: (kind, st) => {
        for (let i = 0; i < count; i++) if (kindOf(i) === kind && (st === undefined || status(i) === st)) return i;
        return -1;
    },
};

function start() {
    if (FLIGHT_ROLES.length) flight.hidden = false;  // a sender's log is given
    fillHeader();
    buildFilters();
    layout();
    constrain();
    chartSelection.call(zoomer);
    setOrdinal(shortSession(), false);
    applyFilters(false);
    showWindow(0, end);
    window.addEventListener("resize", () => {
        const [from, to] = timeWindow();
        layout();
        constrain();
        showWindow(from, to);
    });
    document.body.dataset.ready = "yes";
}

start();
