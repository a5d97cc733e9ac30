// The history: the git log of the machine's archive, each commit with its
// changed files; per file its diff against the commit before, a download of
// that version, and sending it to the machine after a confirmation.
import { diffUrl, get, machinePath, versionUrl } from "./api.js";
import { el, fill, machineOfPage, pageUrl } from "./dom.js";
import { clock, shortCommit } from "./format.js";
import { LiveState } from "./live.js";
import { diffBlock } from "./diffview.js";
import { sendVersion } from "./transfer.js";
import { applyTextSize } from "./settings.js";
import { startSession } from "./session.js";

applyTextSize();
const name = machineOfPage();
const $ = (id) => document.getElementById(id);
document.title = "History of " + name + " – Q418 shop floor";
$("machine-name").textContent = name;
$("nav-machine").href = pageUrl("machine.html", name);
$("nav-compare").href = pageUrl("compare.html", name);
const session = await startSession();
// Sending a version writes the controller: operators and up.
const mayOperate = session.allows("operator", name);

const MANIFEST = "Q418-backup.manifest";

function status(text, error = false) {
  $("history-status").textContent = text;
  $("history-status").className = "message" + (error ? " error" : "");
}

async function load() {
  const [log, archive] = await Promise.all([get(machinePath(name) + "/history"),
    get(machinePath(name) + "/archive").catch(() => ({ files: [] }))]);
  // Commits list local file names; the routes take device names.
  const deviceName = new Map(archive.files.map((f) => [f.localName, f.name]));
  status(log.length ? log.length + (log.length === 1 ? " commit" : " commits") : "No backups yet.");
  fill($("commits"), log.map((c, i) => commit(c, log[i + 1], deviceName)));
}

function commit(c, parent, deviceName) {
  const files = c.files.filter((f) => f !== MANIFEST);
  const titleId = "commit-" + c.commit;
  return el("li", { class: "commit", "data-commit": c.commit },
    el("section", { "aria-labelledby": titleId, class: "panel" },
      el("h2", { id: titleId }, clock(c.time) + " \u2013 " + (c.message.split("\n")[0] || "backup"), " ",
        el("code", { text: shortCommit(c.commit) })),
      el("p", { class: "hint", text: c.author }),
      files.length ? el("ul", { class: "uploads" }, files.map((f) => file(c, parent, deviceName.get(f) || f)))
        : el("p", { text: "No program changed." })));
}

function file(c, parent, device) {
  const where = " of " + device + " in commit " + shortCommit(c.commit);
  const details = el("details", {}, el("summary", { text: "Changes" + where }));
  details.addEventListener("toggle", async () => {
    if (!details.open || details.dataset.loaded) return;
    details.dataset.loaded = "1";
    if (!parent) return details.append(el("p", { text: "The first backup: no earlier version." }));
    try {
      details.append(diffBlock(await get(diffUrl(name, parent.commit, device, c.commit)),
        "Changes" + where));
    } catch (e) {
      details.append(el("p", { text: e.status === 404 ? "New or removed in this commit." : "No diff: " + e.message }));
    }
  });
  const sendButton = mayOperate && el("button", { type: "button", text: "Send to the machine", "aria-label": "Send " + device + " from commit " + shortCommit(c.commit) + " to the machine",
    on: { click: async () => {
      try { if (await sendVersion(name, c.commit, device)) status(device + " from " + shortCommit(c.commit) + " sent to " + name + "."); }
      catch (e) { status(device + " was not sent: " + e.message, true); }
    } } });
  return el("li", { "data-name": device },
    el("span", { class: "name", text: device }),
    el("div", { class: "file-actions" },
      el("a", { class: "button", href: versionUrl(name, c.commit, device), download: device,
        "aria-label": "Download " + device + " from commit " + shortCommit(c.commit), text: "Download" }),
      sendButton),
    details);
}

// The log changes with each backup: read it again when one ends.
const live = new LiveState();
live.subscribe((change) => {
  if (change.type === "reload" || (change.job && change.job.machine === name && change.job.kind === "backup" && change.job.state === "done")) {
    load().catch((e) => status("The history could not be read: " + e.message, true));
  }
});
live.start();
