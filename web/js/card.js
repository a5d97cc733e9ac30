// One machine's card: built once, then its texts updated in place, so a
// focused button keeps its focus while progress streams in.
import { el, fill, pageUrl } from "./dom.js";
import { clock, kb, kindWord, progressFraction, progressText, shortCommit, stateText } from "./format.js";

export function archiveText(machine) {
  const c = machine.lastCompare;
  if (!c) return { word: "not compared yet", mark: "?", cls: "none" };
  if (c.result !== "done") return { word: "compare " + c.result, mark: "\u2716", cls: "bad" };
  const n = c.differences || 0;
  if (n === 0) return { word: "in step with the archive as of " + clock(c.time), mark: "\u2714", cls: "ok" };
  return { word: n + (n === 1 ? " file differs" : " files differ") + " from the archive (as of " + clock(c.time) + ")",
    mark: "\u26A0", cls: "warn" };
}

export function backupText(machine) {
  const b = machine.lastBackup;
  if (!b) return "never";
  const parts = [clock(b.time)];
  if (b.result !== "done") parts.push(b.result);
  if (b.differences !== undefined) parts.push(b.differences + (b.differences === 1 ? " change" : " changes"));
  if (b.commit) parts.push("commit " + shortCommit(b.commit));
  return parts.join(", ");
}

function field(list, label) {
  const dd = el("dd");
  list.append(el("dt", { text: label }), dd);
  return dd;
}

export class MachineCard {
  constructor(name, { onBackup, link = true } = {}) {
    this.name = name;
    const heading = link
      ? el("h2", {}, el("a", { href: pageUrl("machine.html", name), text: name }))
      : null;
    this.stateMark = el("span", { class: "mark", "aria-hidden": "true" });
    this.stateWord = el("span", { class: "state-word" });
    this.state = el("p", { class: "state" }, this.stateMark, " ", this.stateWord);
    const facts = el("dl", { class: "facts" });
    this.version = field(facts, "Version");
    this.memoryMeter = el("meter", { min: 0, max: 1, value: 0, "aria-label": "Memory used on " + name });
    this.memoryText = el("span", { class: "memory-text" });
    field(facts, "Memory").append(this.memoryMeter, " ", this.memoryText);
    this.files = field(facts, "Files");
    this.backup = field(facts, "Last backup");
    this.backup.classList.add("last-backup");
    this.archiveMark = el("span", { class: "mark", "aria-hidden": "true" });
    this.archiveWord = el("span");
    this.archive = field(facts, "Archive");
    this.archive.append(this.archiveMark, " ", this.archiveWord);
    this.jobText = el("p", { class: "job-text" });
    this.jobBar = el("progress", { max: 1, "aria-label": "Progress of the job on " + name });
    this.job = el("div", { class: "job", hidden: true }, this.jobText, this.jobBar);
    const buttons = el("div", { class: "buttons" });
    if (onBackup) {
      this.backupButton = el("button", { type: "button", text: "Back up now",
        "aria-label": "Back up " + name + " now", on: { click: () => onBackup(name) } });
      buttons.append(this.backupButton);
    }
    this.note = el("p", { class: "message card-note", hidden: true });
    this.root = el("section", { class: "card", "data-machine": name, "aria-label": name },
      heading, this.state, facts, this.job, buttons, this.note);
  }

  // A word on the card about what was just tried there (a refusal).
  say(text, error = false) {
    this.note.textContent = text;
    this.note.className = "message card-note" + (error ? " error" : "");
    this.note.hidden = !text;
  }

  update(machine, job) {
    const s = stateText(machine, job);
    this.state.className = "state " + s.cls;
    this.stateMark.textContent = s.mark;
    this.stateWord.textContent = s.word;
    this.version.textContent = machine.version || "unknown";
    const size = machine.memorySizeKb;
    const free = machine.memoryFreeKb;
    if (size) {
      this.memoryMeter.hidden = false;
      this.memoryMeter.max = size;
      this.memoryMeter.value = size - (free || 0);
      this.memoryText.textContent = kb(size - (free || 0)) + " used, " + kb(free) + " free";
    } else {
      this.memoryMeter.hidden = true;
      this.memoryText.textContent = "unknown";
    }
    this.files.textContent = machine.files === null || machine.files === undefined ? "unknown" : String(machine.files);
    this.backup.textContent = backupText(machine);
    const a = archiveText(machine);
    this.archive.className = "archive " + a.cls;
    this.archiveMark.textContent = a.mark;
    this.archiveWord.textContent = a.word;
    this.showJob(job);
  }

  showJob(job) {
    this.job.hidden = !job;
    if (!job) return;
    const f = progressFraction(job);
    fill(this.jobText, kindWord(job.kind)[0].toUpperCase() + kindWord(job.kind).slice(1) + ": " + progressText(job));
    if (f === null) this.jobBar.removeAttribute("value");
    else this.jobBar.value = f;
  }
}
