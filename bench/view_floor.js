// The floor of zavik-view's page for bench/view_load.js: the page built the
// same way (tools/view/build.js OUTPUT bench/view_floor.js), that reads the
// data zavik-view embedded, writes the summary and the figures, and answers
// "next loss" with that datagram's details, but draws nothing.  Never
// installed: the time the real page takes beyond it is its drawing.
"use strict";

import { fillSummary } from "../tools/view/src/summary.js";

const data = JSON.parse(document.getElementById("zavik-data").textContent);
const D = data.datagrams;
const count = D.t.length;


function showDetails(i) {
    const details = document.getElementById("details");
    details.replaceChildren();
    const table = document.createElement("table");
    const rows = [["kind", data.kinds[D.kind[i]]], ["left", (D.t[i] / 1e6).toFixed(6) + " s"],
        ["fate", data.fates[D.fate[i] >> 2]], ["sequence number", String(D.seq[i])]];
    for (const [name, value] of rows) {
        const tr = document.createElement("tr");
        const th = document.createElement("th");
        const td = document.createElement("td");
        th.textContent = name;
        td.textContent = value;
        tr.append(th, td);
        table.append(tr);
    }
    details.append(table);
    details.dataset.index = String(i);
}

let selected = -1;
document.getElementById("next-loss").addEventListener("click", () => {
    for (let i = selected + 1; i < count; i++) {
        if ((D.fate[i] & 3) !== 0) {
            selected = i;
            showDetails(i);
            return;
        }
    }
});
fillSummary(data);
document.body.dataset.ready = "yes";
