// The audit trail: its records newest first, filtered by machine, user,
// act and time, older ones a page at a time, and the same selection as a
// CSV download. Every field of a record (a file's name above all) is a
// text node.
import { get } from "./api.js";
import { el, fill } from "./dom.js";
import { applyTextSize } from "./settings.js";
import { startSession } from "./session.js";

applyTextSize();
const $ = (id) => document.getElementById(id);
const FILTERS = ["machine", "user", "act", "since", "until"];
const field = (key) => $("f-" + key);

await startSession();
// Records per page: the service's default unless the address says (?limit=).
const pageSize = new URLSearchParams(location.search).get("limit");

// datetime-local holds local minutes; the trail compares UTC ISO texts,
// inclusive at both ends, so "until" runs to that minute's last millisecond.
function isoTime(local, endOfMinute) {
  const t = new Date(local);
  if (Number.isNaN(t.getTime())) return null;
  return new Date(t.getTime() + (endOfMinute ? 59999 : 0)).toISOString();
}

// The API's query for the form's filters.
function query() {
  const q = new URLSearchParams();
  for (const key of FILTERS) {
    const value = field(key).value.trim();
    if (!value) continue;
    if (key === "since" || key === "until") {
      const iso = isoTime(value, key === "until");
      if (iso) q.set(key, iso);
    } else {
      q.set(key, value);
    }
  }
  return q;
}

// The form as this page's own address, so a filtered view can be shared.
function formToAddress() {
  const q = new URLSearchParams();
  for (const key of FILTERS) if (field(key).value) q.set(key, field(key).value);
  if (pageSize) q.set("limit", pageSize);
  history.replaceState(null, "", "audit.html" + (q.size ? "?" + q.toString() : ""));
}

function addressToForm() {
  const q = new URLSearchParams(location.search);
  for (const key of FILTERS) {
    const value = q.get(key);
    if (value === null) continue;
    if (key === "machine" && ![...field(key).options].some((o) => o.value === value)) {
      field(key).append(el("option", { value, text: value }));
    }
    field(key).value = value;
  }
}

const when = (iso) => {
  const t = new Date(iso);
  if (Number.isNaN(t.getTime())) return iso || "";
  return t.toLocaleString([], { year: "numeric", month: "2-digit", day: "2-digit",
    hour: "2-digit", minute: "2-digit", second: "2-digit" });
};

// A hash or commit cut to 12 hex digits, the whole one in its title.
const shortHash = (hash) => (hash ? el("code", { class: "hash", title: hash, text: hash.slice(0, 12) }) : "");

const RESULT = { ok: "ok", failed: "bad", refused: "warn", cancelled: "none" };

function fileItem(f) {
  return el("li", {}, el("span", { class: "name", text: f.name }),
    " ", el("span", { class: "size", text: f.size === null || f.size === undefined ? "" : f.size + " B" }),
    f.sha256 ? [" ", shortHash(f.sha256)] : null);
}

function row(r) {
  const cell = (label, ...content) => el("td", { "data-label": label, class: label === "Files" || label === "Error" ? null : "word" }, ...content);
  const files = r.files || [];
  return el("tr", { "data-id": String(r.id), "data-act": r.act || "" },
    cell("Time", el("time", { datetime: r.time || "", title: r.time || "", text: when(r.time) })),
    cell("User", r.user || ""),
    cell("Address", r.address || ""),
    cell("Machine", r.machine || ""),
    cell("Act", r.act || ""),
    cell("Files", files.length ? el("ul", { class: "record-files" }, files.map(fileItem)) : ""),
    cell("Commit", shortHash(r.commit)),
    cell("Result", el("span", { class: "result " + (RESULT[r.result] || "none"), text: r.result || "" })),
    cell("Error", r.error || ""));
}

let next = null;
let shown = 0;

function status(text, error = false) {
  $("audit-status").textContent = text;
  $("audit-status").className = "message" + (error ? " error" : "");
}

async function load(older) {
  const q = query();
  if (pageSize) q.set("limit", pageSize);
  if (older) q.set("before", String(next));
  status("Reading the audit trail\u2026");
  $("older").disabled = true;
  try {
    const page = await get("/api/v1/audit" + (q.size ? "?" + q.toString() : ""));
    const rows = page.records.map(row);
    if (older) $("records").append(...rows);
    else fill($("records"), rows);
    shown = (older ? shown : 0) + page.records.length;
    next = page.next === undefined ? null : page.next;
    $("older").hidden = next === null;
    status(shown ? shown + (shown === 1 ? " record" : " records") + (next === null ? "." : ", older ones on request.")
      : "No records match.");
  } catch (e) {
    status("The audit trail could not be read: " + e.message, true);
  } finally {
    $("older").disabled = false;
  }
}

function showCsvLink() {
  const q = query();
  $("csv").href = "/api/v1/audit.csv" + (q.size ? "?" + q.toString() : "");
}

$("filters").addEventListener("submit", (e) => {
  e.preventDefault();
  formToAddress();
  showCsvLink();
  load(false);
});
$("filters").addEventListener("input", showCsvLink);
$("clear").addEventListener("click", () => {
  for (const key of FILTERS) field(key).value = "";
  formToAddress();
  showCsvLink();
  load(false);
});
$("older").addEventListener("click", () => load(true));

try {
  const machines = await get("/api/v1/machines");
  field("machine").append(...machines.map((m) => el("option", { value: m.name, text: m.name })));
} catch (e) {
  status("The machines could not be read: " + e.message, true);
}
addressToForm();
showCsvLink();
load(false);
