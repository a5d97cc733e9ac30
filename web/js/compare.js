// The compare view: every file of the machine and its archive with its
// status in a word, a mark and a colour; identical ones hidden unless
// asked for; a changed program's diff; per file, get it from the machine or
// send the archive's version to it.
import { diffUrl, get, machinePath, startJob } from "./api.js";
import { announce, el, fill, machineOfPage, pageUrl } from "./dom.js";
import { bytes, clock, progressFraction, progressText } from "./format.js";
import { LiveState, whenEnded } from "./live.js";
import { diffBlock } from "./diffview.js";
import { saveFromMachine, sendVersion } from "./transfer.js";
import { applyTextSize } from "./settings.js";
import { startSession } from "./session.js";

applyTextSize();
const name = machineOfPage();
const live = new LiveState();
const $ = (id) => document.getElementById(id);
document.title = "Compare " + name + " – Q418 shop floor";
$("machine-name").textContent = name;
$("nav-machine").href = pageUrl("machine.html", name);
$("nav-history").href = pageUrl("history.html", name);
const session = await startSession();
// Comparing, and getting or sending a file, read or write the controller.
const mayOperate = session.allows("operator", name);
$("compare-now").hidden = !mayOperate;

const STATUS = {
  "same": { word: "same", mark: "=", cls: "ok" },
  "changed": { word: "changed", mark: "\u2260", cls: "warn" },
  "only-on-device": { word: "only on the machine", mark: "+", cls: "busy" },
  "only-in-folder": { word: "only in the archive", mark: "\u2212", cls: "busy" },
  "failed": { word: "failed", mark: "\u2716", cls: "bad" },
};

let shownJob = null;
let latestCommit = null;

async function headCommit() {
  const log = await get(machinePath(name) + "/history?limit=1");
  return log.length ? log[0].commit : null;
}

function status(text, error = false) {
  $("compare-status").textContent = text;
  $("compare-status").className = "message" + (error ? " error" : "");
}

async function show(jobId) {
  shownJob = jobId;
  const job = live.jobs.get(jobId);
  if (job && (job.state === "queued" || job.state === "running")) status("Comparing\u2026");
  const done = await whenEnded(live, jobId);
  if (shownJob !== jobId) return;
  $("compare-progress").hidden = true;
  if (done.state !== "done") return status("The compare " + done.state + (done.error ? ": " + done.error.message : ""), true);
  latestCommit = await headCommit().catch(() => null);
  drawRows(done);
}

function drawRows(job) {
  const rows = job.rows;
  const differ = rows.filter((r) => r.status !== "same").length;
  status((differ ? differ + (differ === 1 ? " file differs" : " files differ") : "In step with the archive") +
    " (compared " + clock(job.endedAt) + ", " + rows.length + " files).");
  announce(differ ? differ + " files differ from the archive" : name + " is in step with its archive");
  const showSame = $("show-same").checked;
  fill($("rows"), rows.filter((r) => showSame || r.status !== "same").map((r) => row(r)));
  if (!$("rows").children.length) $("rows").append(el("tr", {}, el("td", { colspan: 5, text: "No differences." })));
}

function row(r) {
  const s = STATUS[r.status] || STATUS.failed;
  const actions = el("div", { class: "file-actions" });
  if (mayOperate && (r.status === "changed" || r.status === "only-on-device")) {
    actions.append(el("button", { type: "button", text: "Get from the machine", "aria-label": "Get " + r.name + " from the machine",
      on: { click: () => saveFromMachine(name, r.name).catch((e) => status(r.name + ": " + e.message, true)) } }));
  }
  if (mayOperate && (r.status === "changed" || r.status === "only-in-folder") && latestCommit) {
    actions.append(el("button", { type: "button", text: "Send to the machine", "aria-label": "Send the archive's " + r.name + " to the machine",
      on: { click: async () => {
        try { if (await sendVersion(name, latestCommit, r.name)) status(r.name + " sent to " + name + "; compare again to see it."); }
        catch (e) { status(r.name + ": " + e.message, true); }
      } } }));
  }
  const cells = [
    el("td", {}, el("span", { class: "status-cell " + s.cls }, el("span", { class: "mark", "aria-hidden": "true", text: s.mark }), " ", s.word)),
    el("td", { class: "name", text: r.name }),
    el("td", { class: "num hide-narrow", text: bytes(r.deviceBytes) }),
    el("td", { class: "num hide-narrow", text: bytes(r.folderBytes) }),
    el("td", {}, actions),
  ];
  if (r.status === "changed") {
    const details = el("details", {}, el("summary", { text: "Changes in " + r.name }));
    details.addEventListener("toggle", async () => {
      if (!details.open || details.dataset.loaded) return;
      details.dataset.loaded = "1";
      try {
        const text = r.diff !== null && r.diff !== undefined ? r.diff
          : await get(diffUrl(name, latestCommit, r.name, "device"));
        details.append(diffBlock(text, "Changes in " + r.name + ", archive to machine"));
      } catch (e) {
        details.append(el("p", { class: "message error", text: "No diff: " + e.message }));
      }
    });
    actions.append(details);
  }
  if (r.message) cells[1].append(el("div", { class: "hint", text: r.message }));
  return el("tr", { "data-name": r.name, "data-status": r.status }, cells);
}

$("show-same").addEventListener("change", () => {
  const job = live.jobs.get(shownJob);
  if (job && job.state === "done") drawRows(job);
});

$("compare-now").addEventListener("click", async () => {
  try {
    const job = await startJob(name, "compare", { diffs: true });
    history.replaceState(null, "", pageUrl("compare.html", name, { job: job.id }));
    fill($("rows"));
    show(job.id);
  } catch (e) {
    status("The compare was refused: " + e.message, true);
  }
});

live.subscribe((change) => {
  if (change.job && change.job.id === shownJob && change.job.state === "running") {
    $("compare-progress").hidden = false;
    $("compare-progress-text").textContent = progressText(change.job);
    const f = progressFraction(change.job);
    if (f !== null) $("compare-bar").value = f;
  }
});

let first = true;
live.subscribe((change) => {
  if (change.type !== "reload" || !first) return;
  first = false;
  const asked = new URLSearchParams(location.search).get("job");
  const latest = live.jobsOf(name).find((j) => j.kind === "compare" && j.state === "done");
  if (asked && live.jobs.has(asked)) show(asked);
  else if (latest) show(latest.id);
  else status(mayOperate ? "No compare yet: press \u201cCompare now\u201d." : "No compare yet.");
});
live.start();
