// Words for the service's values, the same on every page.

export function clock(iso) {
  if (!iso) return "";
  const t = new Date(iso);
  if (Number.isNaN(t.getTime())) return iso;
  const today = new Date();
  const time = t.toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" });
  if (t.toDateString() === today.toDateString()) return time;
  return t.toLocaleDateString([], { day: "numeric", month: "short" }) + " " + time;
}

export function kb(n) {
  return n === null || n === undefined ? "?" : n + " KB";
}

export function bytes(n) {
  if (n === null || n === undefined) return "";
  if (n < 10000) return n + " B";
  return Math.round(n / 1024) + " KB";
}

export function duration(seconds) {
  if (seconds === null || seconds === undefined) return "";
  if (seconds < 60) return seconds + " s";
  const m = Math.floor(seconds / 60);
  const s = seconds % 60;
  return m + " min " + (s ? s + " s" : "");
}

export const shortCommit = (c) => (c ? c.slice(0, 8) : "");

const KIND = { list: "listing", get: "download", put: "upload", delete: "delete",
  backup: "backup", compare: "compare", restore: "restore" };
export const kindWord = (k) => KIND[k] || k;

// The machine's state as a word and a mark (never colour alone).
export function stateText(machine, job) {
  switch (machine.state) {
    case "ready": return { word: "ready", mark: "\u25CF", cls: "ok" };
    case "busy": return { word: "busy" + (job ? ": " + kindWord(job.kind) + (job.name ? " " + job.name : "") : ""), mark: "\u25D4", cls: "busy" };
    case "unreachable": return { word: "unreachable" + (machine.reason ? ": " + machine.reason : ""), mark: "\u2716", cls: "bad" };
    case "in use": return { word: "in use" + (machine.reason ? ": " + machine.reason : ""), mark: "\u26A0", cls: "warn" };
    case "connecting": return { word: "connecting", mark: "\u2026", cls: "busy" };
    default: return { word: machine.state, mark: "?", cls: "warn" };
  }
}

// "file 2 of 5: P1.Q4I, 40 % — about 12 s left"
export function progressText(job) {
  const p = job.progress;
  if (!p) return kindWord(job.kind) + " " + job.state;
  const parts = [];
  if (p.fileCount) parts.push("file " + p.fileIndex + " of " + p.fileCount + (p.file ? ": " + p.file : ""));
  else if (p.file) parts.push(p.file);
  const left = p.secondsLeft;
  if (left !== null && left !== undefined) parts.push("about " + duration(left) + " left");
  return parts.join(", ") || kindWord(job.kind) + " " + job.state;
}

export function progressFraction(job) {
  const p = job.progress;
  if (!p) return null;
  if (p.jobBytes) return Math.min(1, p.jobBytesDone / p.jobBytes);
  if (p.fileCount) return Math.min(1, Math.max(0, (p.fileIndex - 1) / p.fileCount));
  return null;
}

export const jobActive = (job) => job.state === "queued" || job.state === "running";
