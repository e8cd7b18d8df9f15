// The time headless Chromium takes to open a zavik-view page and have it
// answer (the chart drawn, the next loss selected), median of a few loads;
// given a floor page too (the same data in bench/view_floor.js's page,
// which draws nothing), the two loaded in turn, and the ratio of their
// medians.  Prints "PAGE_S" or "PAGE_S FLOOR_S RATIO".
// Usage: NODE_PATH=BUILD/view/node_modules node bench/view_load.js PAGE CHROMIUM [LOADS [FLOOR]]
"use strict";
const { chromium } = require("playwright-core");

async function load(browser, pagePath) {
    const page = await browser.newPage({ viewport: { width: 1300, height: 800 } });
    const start = process.hrtime.bigint();
    await page.goto("file://" + pagePath);
    await page.waitForSelector("body[data-ready=yes]", { timeout: 120000 });
    await page.click("#next-loss");
    await page.waitForSelector("#details[data-index]");
    const seconds = Number(process.hrtime.bigint() - start) / 1e9;
    await page.close();
    return seconds;
}

const median = (values) => values.slice().sort((a, b) => a - b)[Math.floor(values.length / 2)];

(async () => {
    const [pagePath, executablePath, loads = "5", floorPath] = process.argv.slice(2);
    const browser = await chromium.launch({ executablePath, args: ["--disable-gpu", "--disable-background-networking"] });
    const page = [], floor = [];
    for (let i = 0; i < Number(loads); i++) {
        page.push(await load(browser, pagePath));
        if (floorPath) floor.push(await load(browser, floorPath));
    }
    await browser.close();
    const shown = [median(page).toFixed(3)];
    if (floorPath) shown.push(median(floor).toFixed(3), (median(page) / median(floor)).toFixed(2));
    console.log(shown.join(" "));
})().catch((error) => {
    console.error(error.message);
    process.exit(1);
});
