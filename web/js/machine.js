// A machine's page: its card, its files (sort, select, upload by chooser
// or drop, download, delete), back up / compare / restore, its job queue.
import { blob, deleteFile, fileUrl, get, machinePath, startJob, upload } from "./api.js";
import { announce, confirmDialog, el, fill, machineOfPage, pageUrl } from "./dom.js";
import { bytes } from "./format.js";
import { LiveState, whenEnded } from "./live.js";
import { MachineCard } from "./card.js";
import { drawJobs } from "./jobs.js";
import { applyTextSize } from "./settings.js";
import { startSession } from "./session.js";

applyTextSize();
const name = machineOfPage();
const live = new LiveState();
const $ = (id) => document.getElementById(id);

document.title = name + " – Q418 shop floor";
$("machine-name").textContent = name;
$("nav-compare").href = pageUrl("compare.html", name);
$("nav-history").href = pageUrl("history.html", name);

const session = await startSession();
// What this person's role on this machine does not allow is not offered.
const mayOperate = session.allows("operator", name);
const maySupervise = session.allows("supervisor", name);
for (const id of ["compare", "chooser", "chooser-label", "drop-hint", "download"]) $(id).hidden = !mayOperate;
for (const id of ["restore", "delete"]) $(id).hidden = !maySupervise;
// Selecting files serves only downloading and deleting them.
$("files-zone").classList.toggle("no-select", !mayOperate);

const card = new MachineCard(name, {
  onBackup: mayOperate ? async () => { if (await run("backup", undefined, (t) => card.say(t, true))) card.say(""); } : null,
  link: false,
});
$("card").append(card.root);

// ---- whole-machine jobs ----------------------------------------------------

// refused(text) shows a refusal where the act was tried (the files'
// message line unless said otherwise).
async function run(kind, options, refused = (text) => message(text, true)) {
  try {
    const job = await startJob(name, kind, options);
    announce(kind + " of " + name + " queued as job " + job.id);
    return job;
  } catch (e) {
    refused(kind[0].toUpperCase() + kind.slice(1) + " refused: " + e.message);
    return null;
  }
}
const inPlan = (text) => fill($("plan-body"), el("p", { class: "message error", text }));

$("compare").addEventListener("click", async () => {
  const job = await run("compare", { diffs: true });
  if (job) location.href = pageUrl("compare.html", name, { job: job.id });
});

// Restore: a compare first shows what the restore would replace, add and
// delete; only a second click starts it.
$("restore").addEventListener("click", async () => {
  const panel = $("restore-plan");
  panel.hidden = false;
  fill($("plan-body"), el("p", { text: "Comparing " + name + " with its archive\u2026" }));
  $("restore-go").disabled = true;
  const job = await run("compare", undefined, inPlan);
  if (!job) return;
  const done = await whenEnded(live, job.id);
  if (done.state !== "done") {
    fill($("plan-body"), el("p", { class: "message error", text: "The compare " + done.state +
      (done.error ? ": " + done.error.message : "") + "; nothing is restored." }));
    return;
  }
  drawPlan(done.rows);
});

function drawPlan(rows) {
  const group = (title, names) => el("div", {},
    el("h3", { text: title + " (" + names.length + ")" }),
    names.length ? el("ul", {}, names.map((n) => el("li", { class: "name", text: n }))) : el("p", { text: "none" }));
  const replace = rows.filter((r) => r.status === "changed").map((r) => r.name);
  const add = rows.filter((r) => r.status === "only-in-folder").map((r) => r.name);
  const extra = rows.filter((r) => r.status === "only-on-device").map((r) => r.name);
  const deleteBox = el("input", { type: "checkbox", id: "delete-extra" });
  const deleteGroup = group("Delete from the machine, as the archive does not have them", extra);
  deleteGroup.hidden = true;
  deleteBox.addEventListener("change", () => { deleteGroup.hidden = !deleteBox.checked; });
  fill($("plan-body"),
    group("Replace on the machine", replace), group("Add to the machine", add),
    el("p", {}, deleteBox, " ", el("label", { for: "delete-extra",
      text: "Also delete the " + extra.length + " files the archive does not have" })),
    deleteGroup);
  $("restore-go").disabled = false;
  $("restore-go").onclick = async () => {
    $("restore-go").disabled = true;
    const job = await run("restore", { deleteExtra: deleteBox.checked }, inPlan);
    if (!job) return;
    fill($("plan-body"), el("p", { text: "Restoring " + name + " (job " + job.id + ")\u2026" }));
    const done = await whenEnded(live, job.id);
    fill($("plan-body"), el("p", { class: done.state === "done" ? "message" : "message error",
      text: "Restore " + done.state + (done.error ? ": " + done.error.message : "") +
        " (" + done.files.filter((f) => f.outcome === "sent").length + " sent, " +
        done.files.filter((f) => f.outcome === "deleted").length + " deleted)." }));
    loadFiles();
  };
}
$("restore-cancel").addEventListener("click", () => { $("restore-plan").hidden = true; });

// ---- files -----------------------------------------------------------------

let sort = { key: "name", desc: false };
let listing = [];
const selected = new Set();

function message(text, error = false) {
  const m = $("files-message");
  m.textContent = text;
  m.className = "message" + (error ? " error" : "");
}

async function loadFiles() {
  message("Reading the listing\u2026");
  try {
    listing = await get(machinePath(name) + "/files?sort=" + sort.key + (sort.desc ? "&desc=1" : ""));
    for (const n of [...selected]) if (!listing.some((f) => f.name === n)) selected.delete(n);
    drawFiles();
    message(listing.length + (listing.length === 1 ? " file" : " files"));
  } catch (e) {
    message("The listing could not be read: " + e.message, true);
  }
}

function drawFiles() {
  for (const th of document.querySelectorAll("th[data-sort]")) {
    const mine = th.dataset.sort === sort.key;
    th.setAttribute("aria-sort", mine ? (sort.desc ? "descending" : "ascending") : "none");
    th.querySelector(".arrow").textContent = mine ? (sort.desc ? " \u25BC" : " \u25B2") : "";
  }
  fill($("files-body"), listing.map((f) => {
    const box = el("input", { type: "checkbox", "aria-label": "Select " + f.name, checked: selected.has(f.name),
      on: { change: (e) => { if (e.target.checked) selected.add(f.name); else selected.delete(f.name); updateSelection(); } } });
    return el("tr", { "data-name": f.name },
      el("td", {}, box),
      el("td", { class: "name", text: f.name }),
      el("td", { class: "ext", text: f.ext }),
      el("td", { class: "content", text: f.content }),
      el("td", { class: "num", text: f.size === null ? "" : bytes(f.size) }));
  }));
  updateSelection();
}

function updateSelection() {
  const n = selected.size;
  $("download").disabled = n === 0;
  $("delete").disabled = n === 0;
  const all = $("select-all");
  all.checked = n > 0 && n === listing.length;
  all.indeterminate = n > 0 && n < listing.length;
  $("selection").textContent = n ? n + " selected" : "";
}

for (const th of document.querySelectorAll("th[data-sort]")) {
  th.querySelector("button").addEventListener("click", () => {
    sort = { key: th.dataset.sort, desc: sort.key === th.dataset.sort ? !sort.desc : false };
    loadFiles();
  });
}
$("select-all").addEventListener("change", (e) => {
  selected.clear();
  if (e.target.checked) for (const f of listing) selected.add(f.name);
  drawFiles();
});
$("refresh").addEventListener("click", loadFiles);

$("download").addEventListener("click", async () => {
  for (const n of selected) {
    try {
      const data = await blob(fileUrl(name, n));
      const a = el("a", { href: URL.createObjectURL(data), download: n });
      document.body.append(a);
      a.click();
      a.remove();
      setTimeout(() => URL.revokeObjectURL(a.href), 10000);
    } catch (e) {
      message(n + " could not be downloaded: " + e.message, true);
      return;
    }
  }
  message("Downloaded " + [...selected].join(", "));
});

$("delete").addEventListener("click", async () => {
  const names = [...selected].sort();
  const ok = await confirmDialog("Delete " + names.length + (names.length === 1 ? " file" : " files") + " from " + name + "?",
    [el("p", { text: "These files will be deleted from the machine's memory:" }),
      el("ul", {}, names.map((n) => el("li", { class: "name", text: n })))],
    "Delete", "Keep them");
  if (!ok) return;
  const failed = [];
  let why = "";
  for (const n of names) {
    message("Deleting " + n + "\u2026");
    try {
      await deleteFile(name, n);
    } catch (e) {
      failed.push(n);
      why = e.message;
    }
  }
  selected.clear();
  await loadFiles();
  const text = failed.length ? "Could not delete " + failed.join(", ") + ": " + why : "Deleted " + names.join(", ");
  message(text, failed.length > 0);
  announce(text);
});

// Uploads: two at a time (the machine takes them one by one anyway), each
// with its own progress bar.
async function uploadAll(files) {
  const list = $("uploads");
  const items = [...files].map((file) => {
    const device = file.name.toUpperCase();
    const bar = el("progress", { max: 1, value: 0, "aria-label": "Upload of " + device });
    const state = el("span", { text: "waiting" });
    list.append(el("li", {}, el("span", { class: "name", text: device }), " ", bar, " ", state));
    return { file, device, bar, state };
  });
  const next = async () => {
    for (let item = items.shift(); item; item = items.shift()) {
      item.state.textContent = "sending";
      try {
        await upload(name, item.device, item.file, (done, total) => { item.bar.value = done / total; });
        item.bar.value = 1;
        item.state.textContent = "on the machine";
        announce(item.device + " uploaded to " + name);
      } catch (e) {
        item.state.textContent = "failed: " + e.message;
        item.state.className = "message error";
        announce(item.device + " was not uploaded: " + e.message);
      }
    }
  };
  await Promise.all([next(), next()]);
  loadFiles();
}

$("chooser").addEventListener("change", (e) => {
  if (e.target.files.length) uploadAll(e.target.files);
  e.target.value = "";
});
const dropZone = $("files-zone");
dropZone.addEventListener("dragover", (e) => {
  if (!mayOperate) return;
  e.preventDefault();
  dropZone.classList.add("dragging");
});
dropZone.addEventListener("dragleave", () => dropZone.classList.remove("dragging"));
dropZone.addEventListener("drop", (e) => {
  e.preventDefault();
  dropZone.classList.remove("dragging");
  if (!mayOperate) return message("Sending files needs the role operator.", true);
  if (e.dataTransfer && e.dataTransfer.files.length) uploadAll(e.dataTransfer.files);
});

// ---- live ------------------------------------------------------------------

function redraw() {
  const m = live.machines.get(name);
  if (!m) {
    $("card").textContent = "The service knows no machine named " + name + ".";
    return;
  }
  card.update(m, live.runningJob(name));
  drawJobs($("jobs"), live.jobsOf(name), { mayCancel: mayOperate });
}

let listedOnce = false;
live.subscribe((change) => {
  if (change.type === "reload" || (change.machine && change.machine.name === name) ||
      (change.job && change.job.machine === name)) redraw();
  if (change.type === "reload" && !listedOnce && live.machines.has(name)) {
    listedOnce = true;
    loadFiles();
  }
});
live.start();
