// The page's title, its one-line summary and the session in figures, from
// the data zavik-view embedded: written by the page and by its benchmark's
// floor alike, so that the floor does this much of the page's work.
export function fillSummary(data) {
    document.title = data.title;
    document.getElementById("title").textContent = data.title;
    const s = data.summary;
    const summary = document.getElementById("summary");
    summary.dataset.messages = String(s.messages);
    summary.dataset.datagrams = String(s.datagrams);
    summary.dataset.dropped = String(s.dropped);
    summary.dataset.resends = String(s.resends);
    summary.textContent =
        `${s.messages} messages, ${s.datagrams} datagrams, ${s.dropped} dropped` +
        (s.lost ? ` (${s.emulation_dropped} by the loss emulation, ${s.lost} lost on the way)` : "") +
        `, ${s.resends} resends; from ${data.sources.join(", ")}`;
    document.getElementById("figures").textContent = data.figures;
}
