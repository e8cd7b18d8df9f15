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
