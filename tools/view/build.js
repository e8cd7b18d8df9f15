// Builds zavik-view's page template: src/page.html with the bundled script
// (esbuild) and the style sheet inlined, so that the page zavik-view writes
// from it needs nothing but itself.  Run by the build (tools/view/view.cmake):
//   NODE_PATH=BUILD/view/node_modules node tools/view/build.js OUTPUT [ENTRY]
// ENTRY, in place of src/main.js, is for benchmarks: bench/view_floor.js,
// the same page that only reads its data (tools/bench).
"use strict";
const esbuild = require("esbuild");
const fs = require("fs");
const path = require("path");

async function main() {
    const [output, entry] = process.argv.slice(2);
    if (!output) {
        console.error("Usage: node build.js OUTPUT.html [ENTRY.js]");
        process.exit(2);
    }
    const source = path.join(__dirname, "src");
    const result = await esbuild.build({
        entryPoints: [entry ? path.resolve(entry) : path.join(source, "main.js")],
        bundle: true,
        minify: true,
        format: "iife",
        target: ["es2020"],
        write: false,
        legalComments: "inline",
        nodePaths: (process.env.NODE_PATH || "").split(path.delimiter).filter(Boolean),
        logLevel: "warning",
    });
    // Nothing in the script may end its element early.
    const script = result.outputFiles[0].text.replace(/<\/(script)/gi, "<\\/$1");
    const style = fs.readFileSync(path.join(source, "style.css"), "utf8");
    const page = fs
        .readFileSync(path.join(source, "page.html"), "utf8")
        .replace("/*STYLE*/", () => style)
        .replace("/*SCRIPT*/", () => script);
    if (!page.includes("/*ZAVIK-VIEW-DATA*/null")) throw new Error("page.html has lost its data mark");
    fs.mkdirSync(path.dirname(output), { recursive: true });
    fs.writeFileSync(output + ".part", page);
    fs.renameSync(output + ".part", output);
}

main().catch((error) => {
    console.error(error.message || error);
    process.exit(1);
});
