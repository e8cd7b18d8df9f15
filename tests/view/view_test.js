// zavik-view's pages in headless Chromium, driven by playwright-core:
// each page's figures against the counts read here from its own logs, the
// selection of datagrams by the mouse, the zoom and the time window, the
// kinds of session mode by name, a 10,000-message laboratory run, several
// messages in flight (each ACK linked to the messages it acknowledged, each
// sender's lane of messages in flight), and no error on the browser's
// console.  view_test.sh makes the pages.
"use strict";
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { chromium } = require("playwright-core");

const work = process.env.ZAVIK_VIEW_WORK;
const NO_NUMBER = 4294967295;
let browser;

before(async () => {
    browser = await chromium.launch({
        executablePath: process.env.ZAVIK_CHROMIUM,
        args: ["--disable-gpu", "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--no-first-run"],
    });
});
after(async () => {
    if (browser) await browser.close();
});

// A page opened from its file, with what its console said.
async function open(name) {
    const page = await browser.newPage({ viewport: { width: 1300, height: 800 } });
    const errors = [];
    page.on("console", (message) => {
        if (message.type() === "error") errors.push(message.text());
    });
    page.on("pageerror", (error) => errors.push(error.message));
    await page.goto("file://" + path.join(work, name));
    await page.waitForSelector("body[data-ready=yes]", { timeout: 60000 });
    return { page, errors };
}

// The lines of event logs, each with its time on the host's clock, in order.
function events(...files) {
    const all = [];
    for (const file of files) {
        const origin = {};
        for (const text of fs.readFileSync(path.join(work, file), "utf8").split("\n")) {
            if (!text.trim()) continue;
            const e = JSON.parse(text);
            if (e.event === "log_started") origin[e.role] = e.clock_us - e.t_us;
            e.at = (origin[e.role] || 0) + e.t_us;
            all.push(e);
        }
    }
    return all.sort((a, b) => a.at - b.at);
}
const leaving = (all) => all.filter((e) => e.event === "datagram_sent" || e.event === "datagram_dropped");
const named = (all, event) => all.filter((e) => e.event === event);
const firstCopies = (all) => leaving(all).filter((e) => e.kind === "data" && e.copy === "first");

async function summary(page) {
    return page.$eval("#summary", (element) => ({
        messages: Number(element.dataset.messages),
        datagrams: Number(element.dataset.datagrams),
        dropped: Number(element.dataset.dropped),
    }));
}
async function field(page, name) {
    return page.$eval(`#details td[data-field="${name}"]`, (element) => element.textContent);
}
async function details(page) {
    return page.$eval("#details", (element) => ({ ...element.dataset }));
}
async function windowShown(page) {
    return page.$eval("#window", (element) => ({
        from: Number(element.dataset.from), to: Number(element.dataset.to), visible: Number(element.dataset.visible),
    }));
}

// Selects datagram i with a real click on its arrow, from a window of
// a millisecond around it where it stands apart from its neighbours.
// The window holds the datagram's whole flight, however long a loaded
// machine kept it on the way, so that the point clicked is on the chart.
async function clickDatagram(page, i) {
    await page.evaluate((i) => {
        const t = window.zavikView.sendTime(i);
        const arrived = window.zavikView.arrivalTime(i);
        window.zavikView.showWindow(Math.max(0, t - 0.001), Math.max(t, arrived === null ? t : arrived) + 0.001);
    }, i);
    const at = await page.evaluate((i) => window.zavikView.positionOf(i), i);
    await page.mouse.click(at.x, at.y);
    return page.evaluate(() => window.zavikView.selected());
}

test("a lossy run: the figures are the logs' own, a dropped datagram's fields read back", async () => {
    const all = events("server.jsonl", "client.jsonl");
    const drops = named(all, "datagram_dropped");
    assert.ok(drops.length > 0, "40 % loss dropped nothing: the fixture proves nothing");
    const { page, errors } = await open("lossy.html");
    // The title is text, never markup.
    assert.equal(await page.$eval("#title", (e) => e.textContent), "<b>lossy</b></script><img src=x onerror=alert(1)>");
    assert.equal(await page.$$eval("img, #title b", (found) => found.length), 0);
    assert.deepEqual(await summary(page),
        { messages: firstCopies(all).length, datagrams: leaving(all).length, dropped: drops.length });
    assert.equal(firstCopies(all).length, 3);

    // The first loss of the session, by the button, then by the mouse.
    await page.click("#next-loss");
    const first = drops[0];
    const shown = await details(page);
    assert.equal(shown.kind, first.kind);
    assert.equal(shown.status, "dropped");
    assert.equal(await field(page, "direction"), `${first.role} \u2192 ${first.role === "client" ? "server" : "client"}`);
    assert.equal(await field(page, "sequence number"), first.seq_num === NO_NUMBER ? "4294967295 (none)" : String(first.seq_num));
    assert.equal(await field(page, "acknowledgment number"), first.ack_num === NO_NUMBER ? "4294967295 (none)" : String(first.ack_num));
    assert.equal(await field(page, "payload size"), `${first.payload_size} bytes`);
    assert.equal(await field(page, "fate"), "dropped by the sender's loss emulation");
    // What the server did with each data datagram, against its own log: each
    // message queued was delivered once; every other arrival was acknowledged
    // again as a copy.
    const fates = await page.evaluate(() => {
        const out = {};
        for (let i = 0; i < window.zavikView.count; i++) {
            const d = window.zavikView.describe(i);
            if (d.kind === "data") out[d.fate] = (out[d.fate] || 0) + 1;
        }
        return out;
    });
    const received = named(all, "datagram_received").filter((e) => e.role === "server" && e.payload_size > 0).length;
    const queued = named(all, "message_queued").filter((e) => !e.refused).length;
    assert.equal(queued, 3);
    assert.equal(fates["delivered"], queued, JSON.stringify(fates));
    assert.equal(fates["acknowledged again as a copy, not delivered"] || 0, received - queued, JSON.stringify(fates));
    assert.equal(fates["dropped by the sender's loss emulation"] || 0,
        drops.filter((e) => e.kind === "data").length, JSON.stringify(fates));
    const index = await page.evaluate(() => window.zavikView.selected());
    // One message in flight: no lane of them, no ACK kind.
    assert.equal(await page.evaluate(() => window.zavikView.windowShown()), false);
    assert.equal(await page.$eval("#flight", (element) => element.hidden), true);
    assert.equal(await page.$$eval('#details td[data-field="ACK kind"]', (found) => found.length), 0);

    // A click on the client's socket in the middle of its first send: its
    // state then and the call, as the client's log has them.
    const entered = all.find((e) => e.role === "client" && e.event === "call_entered" && e.call === "zavik_send");
    const returned = all.find((e) => e.role === "client" && e.event === "call_returned" && e.call === "zavik_send");
    const middle = (entered.at + returned.at) / 2;
    const state = all.filter((e) => e.role === "client" && e.event === "state_changed" && e.at <= middle).pop().to;
    await page.click("#whole");
    const origin = await page.evaluate(() => window.zavikView.origin());
    const lane = await page.evaluate(([t]) => window.zavikView.socketPosition("client", 0, t), [(middle - origin) / 1e6]);
    await page.mouse.click(lane.x, lane.y);
    assert.equal(await field(page, "state"), state);
    assert.equal(await field(page, "in the call"), `zavik_send(0) \u2192 ${returned.result} at ` +
        `${((returned.at - origin) / 1e6).toFixed(6)} s`);
    await page.click("#whole");
    await page.evaluate(() => window.zavikView.select(-1));
    assert.equal(await clickDatagram(page, index), index, "a click on the dropped arrow selects it");

    // Zooming with the wheel narrows the window; the whole session shows every datagram again.
    await page.click("#whole");
    const whole = await windowShown(page);
    assert.equal(whole.visible, leaving(all).length);
    const box = await page.locator("#chart").boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    for (let k = 0; k < 5; k++) await page.mouse.wheel(0, -400);
    await page.waitForFunction((span) => {
        const w = document.getElementById("window").dataset;
        return Number(w.to) - Number(w.from) < span / 4;
    }, whole.to - whole.from, { timeout: 10000 });
    assert.ok((await windowShown(page)).visible < whole.visible, "the zoomed window shows fewer datagrams");
    assert.deepEqual(errors, []);
    await page.close();
});

test("session mode under loss: FIN, FIN-ACK, the reset and the connection ACK by name", async () => {
    const all = events("session-server.jsonl", "session-client.jsonl");
    const { page, errors } = await open("session.html");
    assert.deepEqual(await summary(page), {
        messages: firstCopies(all).length, datagrams: leaving(all).length,
        dropped: named(all, "datagram_dropped").length,
    });
    const kinds = await page.$$eval("#kinds input", (boxes) => boxes.map((box) => box.dataset.kind));
    for (const kind of ["syn", "syn-ack", "conn-ack", "data", "ack", "fin", "fin-ack", "rst"]) {
        assert.ok(kinds.includes(kind), `no ${kind} in the session's page (kinds: ${kinds})`);
    }
    for (const [kind, name] of [["rst", "RST"], ["fin", "FIN"], ["fin-ack", "FIN-ACK"]]) {
        const i = await page.evaluate((kind) => window.zavikView.find(kind), kind);
        assert.equal(await clickDatagram(page, i), i, `a click on the ${kind}`);
        assert.equal((await details(page)).kind, kind);
        assert.ok((await field(page, "kind")).startsWith(name + " "), await field(page, "kind"));
    }
    // The reset's numbers are unsigned: it names the number it answers.
    const reset = leaving(all).find((e) => e.kind === "rst");
    const i = await page.evaluate(() => window.zavikView.find("rst"));
    await page.evaluate((i) => window.zavikView.select(i), i);
    assert.equal(await field(page, "acknowledgment number"), String(reset.ack_num));

    // The filter by kind keeps only the resets.
    await page.click("#whole");
    for (const kind of kinds.filter((kind) => kind !== "rst")) await page.uncheck(`#kinds input[data-kind="${kind}"]`);
    assert.equal((await windowShown(page)).visible, leaving(all).filter((e) => e.kind === "rst").length);
    assert.deepEqual(errors, []);
    await page.close();
});

test("a 10,000-message laboratory run opens and answers; its window holds the logs' datagrams", async () => {
    const all = events("lab");
    const { page, errors } = await open("lab.html");
    // No emulation in the laboratory: what never arrived was lost on its link,
    // as the laboratory's own fate lines say, and no datagram arrived twice.
    const sent = named(all, "datagram_sent");
    const lost = named(all, "datagram_fate").filter((e) => e.fate === "lost" || e.fate === "cut").length;
    assert.equal(lost, sent.length - named(all, "datagram_received").length);
    assert.deepEqual(await summary(page), { messages: 10000, datagrams: leaving(all).length, dropped: lost });
    await page.fill("#from", "100.00005");
    await page.fill("#to", "130.00005");
    await page.click("#apply-window");
    const shown = await windowShown(page);
    assert.ok(Math.abs(shown.from - 100.00005) < 1e-4 && Math.abs(shown.to - 130.00005) < 1e-4, JSON.stringify(shown));
    const inside = leaving(all).filter((e) => e.t_us >= shown.from * 1e6 && e.t_us <= shown.to * 1e6).length;
    assert.ok(inside > 0);
    assert.equal(shown.visible, inside);
    await page.click("#next-resend", { timeout: 30000 });
    assert.ok(["data"].includes((await details(page)).kind));
    assert.equal(await field(page, "copy"), "resend (after a period without an answer)");
    await page.fill("#message", "5000");
    await page.click("#whole");
    const message = await windowShown(page);
    assert.ok(message.visible >= 4, `message 5000 has ${message.visible} datagrams`);
    assert.deepEqual(errors, []);
    await page.close();
});

test("a capture and the event logs of the same laboratory run give the same datagrams", async () => {
    const all = events("short");
    const logs = await open("short-logs.html");
    const capture = await open("short-capture.html");
    const fromLogs = await summary(logs.page), fromCapture = await summary(capture.page);
    assert.equal(fromLogs.datagrams, leaving(all).length);
    assert.equal(fromCapture.datagrams, fromLogs.datagrams);
    assert.equal(fromCapture.messages, 6);
    assert.equal(fromLogs.messages, 6);
    // A capture holds the payload: shown as text.
    const i = await capture.page.evaluate(() => window.zavikView.find("data"));
    await capture.page.evaluate((i) => window.zavikView.select(i), i);
    assert.ok((await field(capture.page, "payload")).length > 0);
    assert.deepEqual(logs.errors, []);
    assert.deepEqual(capture.errors, []);
    await logs.page.close();
    await capture.page.close();
});

// ---- several messages in flight ------------------------------------------------------

// The first datagram the page describes so.
async function findDatagram(page, wanted) {
    return page.evaluate((wanted) => {
        for (let i = 0; i < window.zavikView.count; i++) {
            const d = window.zavikView.describe(i);
            if (Object.entries(wanted).every(([key, value]) => d[key] === value)) return i;
        }
        return -1;
    }, wanted);
}

// What the page links an ACK to: the datagrams, described.
async function linkedTo(page, i) {
    return page.evaluate((i) => window.zavikView.linksOf(i).map((j) => window.zavikView.describe(j)), i);
}

// Every ACK that reached its sender and acknowledged something new there:
// the messages it acknowledged, in the page's order.
async function acknowledgedAtTheSender(page) {
    return page.evaluate(() => {
        const out = [];
        for (let i = 0; i < window.zavikView.count; i++) {
            const ack = window.zavikView.acknowledges(i);
            if (ack && ack.reached && ack.new) out.push(...ack.messages);
        }
        return out;
    });
}

// The colour of the lanes' canvas at a point of the page.
async function flightPixel(page, x, y) {
    return page.evaluate(([x, y]) => {
        const canvas = document.getElementById("flight");
        const box = canvas.getBoundingClientRect();
        const ratio = window.devicePixelRatio || 1;
        return Array.from(canvas.getContext("2d").getImageData(Math.round((x - box.left) * ratio),
            Math.round((y - box.top) * ratio), 1, 1).data);
    }, [x, y]);
}
const LANE = [0x7f, 0xa7, 0xdd];
const isLane = (pixel) => pixel[3] > 200 && pixel.slice(0, 3).every((c, k) => Math.abs(c - LANE[k]) < 12);

test("a go-back-N window (a kept run): each ACK linked to what it acknowledged, the lane to in_flight", async () => {
    const all = events("go-back-n-server.jsonl", "go-back-n-client.jsonl");
    const { page, errors } = await open("go-back-n.html");
    assert.equal(await page.evaluate(() => window.zavikView.windowShown()), true);
    assert.equal(await page.$eval("#flight", (element) => element.hidden), false);

    // ACK 13 was dropped: ACK 14 acknowledged messages 5 and 6 (numbered 12
    // and 13) at once, their resends the copies it answered.
    const ack = await findDatagram(page, { kind: "ack", ack: 14, status: 0 });
    assert.equal(await clickDatagram(page, ack), ack, "a click on the ACK");
    assert.equal(await field(page, "acknowledges"), "messages #5, #6 of the client");
    assert.equal(await field(page, "ACK kind"), "cumulative (go-back-N): every message numbered up to 13");
    const linked = await linkedTo(page, ack);
    assert.deepEqual(linked.map((d) => [d.kind, d.message, d.seq, d.copy]),
        [["data", 5, 12, "resend"], ["data", 6, 13, "resend"]]);
    const dropped = await findDatagram(page, { kind: "ack", ack: 13, status: 1 });
    await clickDatagram(page, dropped);
    assert.equal(await field(page, "acknowledges"),
        "message #5 of the client, as the server said: it never reached the client");
    // Numbers modulo 16: ACK 0 acknowledged message 8, numbered 15.
    const wrapped = await findDatagram(page, { kind: "ack", ack: 0, status: 0 });
    await page.evaluate((i) => window.zavikView.select(i), wrapped);
    assert.equal(await field(page, "acknowledges"), "message #8 of the client");
    assert.equal(await field(page, "ACK kind"), "cumulative (go-back-N): every message numbered up to 15");
    // A data datagram names its window place and the ACKs of its message.
    const resend = await findDatagram(page, { kind: "data", seq: 12, copy: "resend" });
    await clickDatagram(page, resend);
    const place = leaving(all).find((e) => e.kind === "data" && e.seq_num === 12 && e.copy === "resend");
    assert.equal(await field(page, "window"), `place ${place.window_place} (0: the oldest unacknowledged), ` +
        `${place.in_flight} in flight once it left`);
    assert.match(await field(page, "acknowledged by"),
        /^ACK ack=13 at [\d.]+ s \(never reached it\); ACK ack=14 at [\d.]+ s$/);
    // Each message acknowledged once at the client.
    assert.deepEqual(await acknowledgedAtTheSender(page), Array.from({ length: 20 }, (_, k) => k + 1));

    // The lane: at each of the client's data sends, what the line says was in flight.
    const origin = await page.evaluate(() => window.zavikView.origin());
    const sends = leaving(all).filter((e) => e.role === "client" && e.kind === "data");
    const lane = await page.evaluate((times) => times.map((t) => window.zavikView.inFlightAt("client", t)),
        sends.map((e) => (e.at - origin) / 1e6));
    assert.deepEqual(lane, sends.map((e) => e.in_flight));
    // Drawn: over the longest stretch of a full window the bar spans the
    // lane; over the longest of one message, an eighth of it.
    await page.click("#whole");
    const steps = await page.evaluate(() => window.zavikView.flightSteps("client"));
    const longest = (n) => {
        let best = -1;
        for (let k = 0; k + 1 < steps.t.length; k++) {
            const longer = best < 0 || steps.t[k + 1] - steps.t[k] > steps.t[best + 1] - steps.t[best];
            if (steps.n[k] === n && longer) best = k;
        }
        return (steps.t[best] + steps.t[best + 1]) / 2;
    };
    const full = await page.evaluate((t) => window.zavikView.flightBar("client", t), longest(8));
    assert.equal(full.n, 8);
    assert.ok(isLane(await flightPixel(page, full.right - 2, full.y)), "the full window's bar");
    const one = await page.evaluate((t) => window.zavikView.flightBar("client", t), longest(1));
    assert.equal(one.n, 1);
    assert.ok(Math.abs((one.right - one.left) - (full.full - full.left) / 8) < 1);
    assert.ok(isLane(await flightPixel(page, one.left + 2, one.y)), "one message's bar");
    assert.ok(!isLane(await flightPixel(page, one.right + 4, one.y)), "nothing past one message");
    // A click on the lane: the count then.
    await page.mouse.click(one.left + 2, one.y);
    assert.equal(await field(page, "in flight"), "1 of at most 8 (the most the log shows)");
    assert.deepEqual(errors, []);
    await page.close();
});

test("selective repeat (a kept real run): each ACK the one message numbered before it", async () => {
    const { page, errors } = await open("selective-repeat.html");
    // Numbers modulo 8: ACK 0 acknowledged message 6 alone (numbered 7),
    // while message 4 (numbered 5) waited for its resend.
    const ack = await findDatagram(page, { kind: "ack", ack: 0, status: 0 });
    assert.equal(await clickDatagram(page, ack), ack);
    assert.equal(await field(page, "ACK kind"), "selective (selective repeat): the one message numbered 7");
    assert.equal(await field(page, "acknowledges"), "message #6 of the client");
    assert.deepEqual((await linkedTo(page, ack)).map((d) => [d.message, d.seq]), [[6, 7]]);
    const late = await findDatagram(page, { kind: "ack", ack: 6, status: 0 });
    await page.evaluate((i) => window.zavikView.select(i), late);
    assert.equal(await field(page, "acknowledges"), "message #4 of the client");
    assert.deepEqual((await acknowledgedAtTheSender(page)).sort((a, b) => a - b),
        Array.from({ length: 20 }, (_, k) => k + 1));
    assert.deepEqual(errors, []);
    await page.close();
});

test("runs of a window under loss: every message acknowledged once, the lanes within the window", async () => {
    const runs = [["window.html", ["window-server.jsonl", "window-client.jsonl"], 200, 8],
        ["lab-window.html", ["lab-window"], 300, 16]];
    for (const [name, logs, messages, capacity] of runs) {
        const all = events(...logs);
        const { page, errors } = await open(name);
        // The programs' losses are their emulation's; the laboratory's, its
        // network's: each datagram sent whose number no arrival names, but
        // for what was still on its way when the receiver's log ended.
        const lastLine = { client: 0, server: 0 };
        for (const e of all) lastLine[e.role] = e.at;
        const arrived = new Set(named(all, "datagram_received").map((e) => e.role + "/" + e.number));
        const lost = named(all, "datagram_sent").filter((e) => {
            const receiver = e.role === "client" ? "server" : "client";
            return !arrived.has(receiver + "/" + e.number) && e.at < lastLine[receiver] - 10000;
        });
        assert.deepEqual(await summary(page), {
            messages, datagrams: leaving(all).length,
            dropped: name === "window.html" ? named(all, "datagram_dropped").length : lost.length,
        });
        const acknowledged = (await acknowledgedAtTheSender(page)).sort((a, b) => a - b);
        assert.deepEqual(acknowledged, Array.from({ length: messages }, (_, k) => k + 1), name);
        const steps = await page.evaluate(() => window.zavikView.flightSteps("client"));
        const most = Math.max(...steps.n);
        assert.ok(most <= capacity && most > 1, `${name}: ${most} in flight`);
        assert.equal(steps.n[steps.n.length - 1], 0, `${name}: the last message acknowledged`);
        assert.equal(await page.evaluate(() => window.zavikView.flightSteps("server")), null, "no data from the server");
        assert.deepEqual(errors, [], name);
        await page.close();
    }
});

// ---- reading the chart at first sight -------------------------------------------------

const view = (page, name, ...args) => page.evaluate(([name, args]) => window.zavikView[name](...args), [name, args]);
const median = (values) => values.slice().sort((a, b) => a - b)[values.length >> 1];
async function setMode(page, mode) {
    if ((await view(page, "mode")) !== mode) await page.click("#mode");
    assert.equal(await view(page, "mode"), mode);
    assert.equal(await page.$eval("#chart-area", (element) => element.dataset.mode), mode);
}
// The vertical extent of each delivered datagram's arrow, in pixels.
async function arrowHeights(page) {
    return page.evaluate(() => {
        const out = [];
        for (let i = 0; i < window.zavikView.count; i++) {
            if (window.zavikView.arrivalTime(i) === null) continue;
            const a = window.zavikView.arrow(i);
            out.push(a.y2 - a.y1);
        }
        return out;
    });
}

test("a short session opens one row a datagram, flat to scale; the switch keeps the window", async () => {
    const { page, errors } = await open("short-logs.html");
    assert.equal(await view(page, "mode"), "ordinal", "six messages over the laboratory's loopback");
    const rows = await arrowHeights(page);
    assert.ok(median(rows) >= 4, `rows of ${median(rows)} px`);
    // Each send and each arrival a row of its own, in the datagrams' order.
    const sends = await page.evaluate(() =>
        Array.from({ length: window.zavikView.count }, (_, i) => window.zavikView.arrow(i).y1));
    for (let k = 1; k < sends.length; k++) assert.ok(sends[k] > sends[k - 1] + 1, `rows ${k - 1} and ${k} at one height`);
    const before = await windowShown(page);
    await setMode(page, "time");
    const flat = await arrowHeights(page);
    assert.ok(median(flat) < 4, `to scale the median exchange is ${median(flat)} px: not short`);
    const after = await windowShown(page);
    assert.ok(Math.abs(after.from - before.from) < 1e-5 && Math.abs(after.to - before.to) < 1e-5,
        `${JSON.stringify(before)} then ${JSON.stringify(after)}`);
    await setMode(page, "ordinal");
    assert.deepEqual(errors, []);
    await page.close();
    // A long run is drawn to scale.
    const lab = await open("lab.html");
    assert.equal(await view(lab.page, "mode"), "time");
    await lab.page.close();
});

test("each wheel notch narrows the window to 0.7 of it, or widens it as much", async () => {
    const { page, errors } = await open("lossy.html");
    await setMode(page, "time");
    await page.click("#whole");
    const whole = await windowShown(page);
    const box = await page.locator("#chart").boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    const span = async () => {
        const w = await windowShown(page);
        return w.to - w.from;
    };
    // Six notches in, two out, then a touchpad's small scroll: a hundredth of a notch.
    for (const [notches, delta, factor] of [[6, -100, 0.7 ** 6], [2, 100, 0.7 ** 4], [1, -1, 0.7 ** 4.01]]) {
        for (let k = 0; k < notches; k++) {
            const was = await span();
            await page.mouse.wheel(0, delta);
            await page.waitForFunction((was) => {
                const w = document.getElementById("window").dataset;
                return Math.abs(Number(w.to) - Number(w.from) - was) > 1e-7;
            }, was, { timeout: 10000 });
        }
        const ratio = (await span()) / (whole.to - whole.from);
        assert.ok(Math.abs(ratio / factor - 1) < 0.001, `${notches} notches of ${delta}: ${ratio}, not ${factor}`);
    }
    assert.deepEqual(errors, []);
    await page.close();
});

// What the chart wrote of a kind.
const writtenOf = async (page, kind) => (await view(page, "written")).filter((w) => w.kind === kind);

// Every datagram sent in the window is named, or none is; named, no two
// names closer than a line.
async function namedAllOrNone(page, what) {
    const shown = await windowShown(page);
    const inside = await page.evaluate(([from, to]) => {
        const out = [];
        for (let i = 0; i < window.zavikView.count; i++) {
            const t = window.zavikView.sendTime(i);
            if (t >= from && t <= to) out.push(i);
        }
        return out;
    }, [shown.from, shown.to]);
    // A datagram drawn again over the others (the selection) is named once;
    // to scale, copies sent in the same microsecond are named together.
    const labels = [...new Map((await writtenOf(page, "datagram")).map((w) => [w.index, w])).values()];
    const named = new Set(labels.flatMap((w) => w.indices));
    const selected = await view(page, "selected");
    const others = [...named].filter((i) => i !== selected);
    if (others.length === 0) {
        assert.equal(await page.$eval("#window", (e) => e.dataset.named), inside.length ? "no" : "yes", what);
        return false;
    }
    for (const i of inside) assert.ok(named.has(i), `${what}: datagram ${i} unnamed beside ${others.length} named`);
    const heights = labels.map((w) => w.y).sort((a, b) => a - b);
    for (let k = 1; k < heights.length; k++) assert.ok(heights[k] - heights[k - 1] >= 14, `${what}: names overlap`);
    return true;
}

test("names of datagrams: all in view or none; a loss or a resend jumped to is brought in, named", async () => {
    for (const name of ["lab.html", "lossy.html", "short-logs.html"]) {
        const { page, errors } = await open(name);
        for (const mode of ["time", "ordinal"]) {
            await setMode(page, mode);
            await page.click("#whole");
            const whole = await windowShown(page);
            assert.ok(!(await namedAllOrNone(page, `${name}, ${mode}, whole`)) || whole.visible < 40);
            // Closing in on the first loss, a tenth at a time: somewhere they are all named.
            const loss = await page.evaluate(() => {
                for (let i = 0; i < window.zavikView.count; i++) if (window.zavikView.describe(i).status) return i;
                return -1;
            });
            const t = await view(page, "sendTime", loss);
            let sawNames = false;
            for (let span = whole.to - whole.from; span > 1e-4; span /= 10) {
                await view(page, "showWindow", Math.max(0, t - span / 2), t + span / 2);
                sawNames = (await namedAllOrNone(page, `${name}, ${mode}, ${span} s`)) || sawNames;
            }
            assert.ok(sawNames, `${name}, ${mode}: no window names its datagrams`);
        }
        // From the whole session, the next loss and the one after; from the
        // whole session again, the first resend: each in the window with its
        // whole flight, named (where the run resent anything: the laboratory's did).
        const resends = await page.$eval("#summary", (element) => Number(element.dataset.resends));
        assert.ok(resends > 0 || name !== "lab.html");
        let before = -1;
        const steps = [["#next-loss", "loss", true], ["#next-loss", "loss", false], ["#next-resend", "resend", true]];
        for (const [button, wanted, afresh] of steps.slice(0, resends ? 3 : 2)) {
            if (afresh) {
                await view(page, "select", -1);
                await page.click("#whole");
                before = -1;
            }
            await page.click(button, { timeout: 30000 });
            const i = await view(page, "selected");
            assert.ok(i > before, `${name}: ${button} found nothing after ${before}`);
            before = i;
            const d = await view(page, "describe", i);
            assert.ok(wanted === "loss" ? d.status !== 0 : d.copy === "resend",
                `${name}: ${button} chose ${JSON.stringify(d)}`);
            const shown = await windowShown(page);
            const t = await view(page, "sendTime", i), arrived = await view(page, "arrivalTime", i);
            assert.ok(t >= shown.from && (arrived === null ? t : arrived) <= shown.to, `${name}: ${button} out of view`);
            assert.ok(await namedAllOrNone(page, `${name} after ${button}`), `${name}: ${button} left it unnamed`);
            assert.ok((await writtenOf(page, "datagram")).some((w) => w.index === i));
        }
        assert.deepEqual(errors, [], name);
        await page.close();
    }
});

test("a call is a span from entry to return, its result written at the return", async () => {
    const { page, errors } = await open("lossy.html");
    await setMode(page, "time");
    // The client's longest call that returned, shown with a tenth of it either side.
    const calls = (await view(page, "calls")).filter((c) => c.role === "client" && c.end !== null);
    const c = calls.reduce((a, b) => (b.end - b.t > a.end - a.t ? b : a));
    assert.ok(c.end - c.t > 0.05, `the longest call took ${c.end - c.t} s`);
    const margin = (c.end - c.t) / 10;
    await view(page, "showWindow", c.t - margin, c.end + margin);
    const box = await view(page, "chartBox");
    const at = async (t) => (await view(page, "socketPosition", "client", 0, t)).y - box.top;
    const entry = (await writtenOf(page, "call")).find((w) => Math.abs(w.t - c.t) < 1e-6);
    const result = (await writtenOf(page, "call-result")).find((w) => Math.abs(w.t - c.end) < 1e-6);
    assert.ok(entry && result, JSON.stringify(await view(page, "written")));
    assert.equal(entry.text, `${c.call}(${c.fd})`);
    assert.equal(result.text, `\u2192 ${c.result}`);
    assert.ok(Math.abs(entry.y - 4 - (await at(c.t))) < 1, "the name at the entry");
    assert.ok(Math.abs(result.y - 4 - (await at(c.end))) < 1, "the result at the return");
    assert.deepEqual(errors, []);
    await page.close();
});

test("times past a thousand seconds are written whole, inside the chart", async () => {
    const { page, errors } = await open("lab.html");  // 10,000 messages: 12,000 s of virtual time
    await page.click("#whole");
    const end = (await windowShown(page)).to;
    assert.ok(end > 3602, `the run ends at ${end} s`);
    for (const mode of ["time", "ordinal"]) {
        await setMode(page, mode);
        for (const [from, to] of [[3600, 3602], [3601, 3601.002], [0, end]]) {
            await view(page, "showWindow", from, to);
            const shown = await windowShown(page);
            const times = [...await writtenOf(page, "time"), ...await writtenOf(page, "tick")];
            assert.ok(times.length >= 2, `${mode} ${from}: ${times.length} times written`);
            for (const w of times) {
                assert.match(w.text, /^\d+(\.\d+)? s$/);
                assert.ok(w.left >= 0, `${mode} ${from}: "${w.text}" starts at ${w.left}, out of the chart`);
                const seconds = parseFloat(w.text);
                assert.ok(seconds >= shown.from - 1 && seconds <= shown.to + 1,
                    `${mode}: "${w.text}" not in ${shown.from}..${shown.to}`);
            }
        }
    }
    assert.deepEqual(errors, []);
    await page.close();
});

test("the payload search says when the logs hold no payloads", async () => {
    const logs = await open("short-logs.html");
    await logs.page.fill("#search", "message");
    assert.match(await logs.page.$eval("#filter-count", (e) => e.textContent), /^0 of \d+ datagrams shown: .*no payloads/);
    assert.match(await logs.page.$eval("#search", (e) => e.placeholder), /no payloads/);
    const capture = await open("short-capture.html");
    const i = await view(capture.page, "find", "data");
    await view(capture.page, "select", i);
    const text = (await field(capture.page, "payload")).slice(0, 3);
    await capture.page.fill("#search", text);
    const counted = await capture.page.$eval("#filter-count", (e) => e.textContent);
    assert.doesNotMatch(counted, /no payloads/);
    assert.doesNotMatch(counted, /^0 of/);
    assert.deepEqual([...logs.errors, ...capture.errors], []);
    await logs.page.close();
    await capture.page.close();
});

test("crashes and restarts are marked: a second log_started, a laboratory side's lost state", async () => {
    const all = events("session-server.jsonl", "session-client.jsonl");
    const starts = named(all, "log_started").filter((e) => e.role === "client");
    assert.equal(starts.length, 2, "the killed client and the next");
    const runs = [
        ["session.html", [["client", (starts[1].at - all[0].at) / 1e6]]],
        ["crash.html", [["client", 0.5]]],
        ["lab.html", []],
        ["lossy.html", []],
        ["go-back-n.html", []],
    ];
    for (const [name, wanted] of runs) {
        const { page, errors } = await open(name);
        const marks = await view(page, "restarts");
        assert.deepEqual(marks.map((r) => r.role), wanted.map((w) => w[0]), name);
        marks.forEach((r, k) => assert.ok(Math.abs(r.t - wanted[k][1]) < 2e-6, `${name}: at ${r.t}, not ${wanted[k][1]}`));
        await page.click("#whole");
        const drawn = await writtenOf(page, "restart");
        assert.equal(drawn.length, wanted.length, name);
        for (const w of drawn) assert.equal(w.text, `\u26a1 ${w.role} restarted`);
        assert.deepEqual(errors, [], name);
        await page.close();
    }
});

test("the delivery that broke the verdict is marked, said and reached in one click", async () => {
    const all = events("broken");
    const broken = named(all, "verdict_broken");
    assert.equal(broken.length, 1, "the broken seed's log says where its verdict broke");
    const v = broken[0];
    const t = (v.at - all[0].at) / 1e6;
    // The delivery: the judging side's last arrival at or before the line, a data datagram.
    const arrival = all.filter((e) => e.event === "datagram_received" && e.role === v.role && e.at <= v.at).pop();
    assert.equal(arrival.kind, "data");
    const { page, errors } = await open("broken.html");
    const marks = await view(page, "verdicts");
    assert.equal(marks.length, 1);
    assert.equal(marks[0].reason, v.reason);
    assert.equal(marks[0].role, v.role);
    assert.ok(Math.abs(marks[0].t - t) < 2e-6, `marked at ${marks[0].t}, not ${t}`);
    assert.equal(await view(page, "arrivalTime", marks[0].index), (arrival.at - all[0].at) / 1e6);
    const said = await page.$eval("#verdict", (e) => ({ hidden: e.hidden, text: e.textContent }));
    assert.equal(said.hidden, false);
    assert.ok(said.text.includes(`verdict broken at ${t.toFixed(6)} s (the ${v.role}): ${v.reason}`), said.text);
    for (const mode of ["time", "ordinal"]) {
        await setMode(page, mode);
        await page.click("#whole");
        await view(page, "select", -1);
        await page.click("#verdict button");
        const shown = await details(page);
        assert.equal(Number(shown.index), marks[0].index, `${mode}: the verdict's delivery selected`);
        assert.equal(shown.kind, "data");
        assert.match(await field(page, "verdict"), new RegExp(v.reason));
        const drawn = await writtenOf(page, "verdict");
        assert.equal(drawn.length, 1, `${mode}: the mark on the time line`);
        assert.equal(drawn[0].text, `\u2716 verdict broken: ${v.reason}`);
        const box = await view(page, "chartBox");
        assert.ok(drawn[0].y > 0 && drawn[0].y < box.height && drawn[0].left >= 0 && drawn[0].right <= box.width,
            `${mode}: the mark is inside the chart`);
        // The mark is at the delivery's arrival, where the selection's arrow ends.
        const arrow = await view(page, "arrow", marks[0].index);
        assert.ok(Math.abs(drawn[0].y - 14 - arrow.y2) < 1, `${mode}: the mark at ${drawn[0].y}, the arrival at ${arrow.y2}`);
    }
    assert.deepEqual(errors, []);
    await page.close();
    for (const name of ["lab.html", "lossy.html", "crash.html"]) {
        const other = await open(name);
        assert.deepEqual(await view(other.page, "verdicts"), [], name);
        assert.equal(await other.page.$eval("#verdict", (e) => e.hidden), true, name);
        assert.deepEqual(other.errors, [], name);
        await other.page.close();
    }
});
