// The time headless Chromium takes to open a zavik-view page and have it
// answer (the chart drawn, the next loss selected), median of a few loads.
// Usage: NODE_PATH=BUILD/view/node_modules node bench/view_load.js PAGE CHROMIUM [LOADS]
"use strict";
const { chromium } = require("playwright-core");

(async () => {
    const [page_path, executablePath, loads = "5"] = process.argv.slice(2);
    const browser = await chromium.launch({ executablePath, args: ["--disable-gpu", "--disable-background-networking"] });
    const seconds = [];
    for (let i = 0; i < Number(loads); i++) {
        const page = await browser.newPage({ viewport: { width: 1300, height: 800 } });
        const start = process.hrtime.bigint();
        await page.goto("file://" + page_path);
        await page.waitForSelector("body[data-ready=yes]", { timeout: 120000 });
        await page.click("#next-loss");
        await page.waitForSelector("#details[data-index]");
        seconds.push(Number(process.hrtime.bigint() - start) / 1e9);
        await page.close();
    }
    await browser.close();
    seconds.sort((a, b) => a - b);
    console.log(seconds[Math.floor(seconds.length / 2)].toFixed(3));
})().catch((error) => {
    console.error(error.message);
    process.exit(1);
});
