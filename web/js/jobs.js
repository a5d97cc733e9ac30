// A machine's job queue: what waits and runs, each with Cancel for those
// allowed to, and the last few that ended.
import { cancelJob } from "./api.js";
import { announce, el, fill } from "./dom.js";
import { clock, jobActive, kindWord, progressText, shortCommit } from "./format.js";

function resultText(job) {
  if (job.state === "done") return "done" + (job.commit ? ", commit " + shortCommit(job.commit) : "");
  if (job.state === "failed") return "failed: " + (job.error ? job.error.message : "");
  return job.state;
}

// mayCancel: whether this person may cancel jobs on the machine (operator).
export function drawJobs(list, jobs, { mayCancel = true } = {}) {
  const shown = jobs.filter((j) => jobActive(j) || (j.kind !== "list" && j.kind !== "get")).slice(0, 12);
  if (!shown.length) return fill(list, el("li", { text: "No jobs yet." }));
  fill(list, shown.map((j) => {
    const what = kindWord(j.kind) + (j.name ? " " + j.name : "");
    const item = el("li", { "data-job": j.id },
      el("span", { class: "name", text: "#" + j.id }),
      el("span", { text: what }),
      el("span", { text: jobActive(j) ? (j.state === "running" ? progressText(j) : "waiting") : resultText(j) }),
      el("span", { class: "hint", text: clock(j.endedAt || j.startedAt || j.queuedAt) }));
    if (jobActive(j) && mayCancel) {
      item.append(el("button", { type: "button", class: "danger", text: "Cancel",
        "aria-label": "Cancel job " + j.id + ", " + what,
        on: { click: async () => {
          try { await cancelJob(j.id); announce("Job " + j.id + " cancelled"); }
          catch (e) { announce("Job " + j.id + " could not be cancelled: " + e.message); }
        } } }));
    }
    return item;
  }));
}
