// The machines and jobs as the service last told them: read with GETs when
// the event stream (re)connects, then kept current by its events. Views
// subscribe and redraw what changed.
import { get } from "./api.js";
import { connectEvents } from "./events.js";
import { announce } from "./dom.js";
import { kindWord, shortCommit } from "./format.js";

const ENDED = ["done", "failed", "cancelled"];

export class LiveState {
  constructor() {
    this.machines = new Map();
    this.jobs = new Map();
    this.listeners = [];
    this.loaded = false;
  }

  // listener({type: "machine"|"job"|"progress"|"reload", machine?, job?})
  subscribe(listener) {
    this.listeners.push(listener);
    return () => { this.listeners = this.listeners.filter((l) => l !== listener); };
  }

  start() {
    connectEvents({ onEvent: (e) => this.apply(e), onConnected: () => this.reload() });
  }

  async reload() {
    const [machines, jobs] = await Promise.all([get("/api/v1/machines"), get("/api/v1/jobs")]);
    this.machines = new Map(machines.map((m) => [m.name, m]));
    this.jobs = new Map(jobs.map((j) => [j.id, j]));
    this.loaded = true;
    this.emit({ type: "reload" });
  }

  apply(event) {
    if (event.event === "machine" && event.machine) {
      this.machines.set(event.machine.name, event.machine);
      this.emit({ type: "machine", machine: event.machine });
    } else if ((event.event === "job" || event.event === "progress") && event.job) {
      const before = this.jobs.get(event.job.id);
      // Progress is coalesced and may arrive after the job's end: an ended
      // job stays ended.
      if (before && ENDED.includes(before.state) && !ENDED.includes(event.job.state)) return;
      this.jobs.set(event.job.id, event.job);
      if (event.event === "job") this.announceJob(before, event.job);
      this.emit({ type: event.event, job: event.job });
    }
  }

  announceJob(before, job) {
    if (before && before.state === job.state) return;
    if (job.kind === "list" || job.kind === "get") return;
    const what = kindWord(job.kind) + (job.name ? " of " + job.name : "") + " on " + job.machine;
    if (job.state === "running") announce(what + " started");
    else if (job.state === "done") announce(what + " done" + (job.commit ? ", commit " + shortCommit(job.commit) : ""));
    else if (job.state === "failed") announce(what + " failed: " + (job.error ? job.error.message : ""));
    else if (job.state === "cancelled") announce(what + " cancelled");
  }

  emit(change) { for (const l of [...this.listeners]) l(change); }

  // The job a machine runs now, if the service has told it.
  runningJob(machineName) {
    const m = this.machines.get(machineName);
    if (m && m.currentJob && this.jobs.has(m.currentJob)) {
      const j = this.jobs.get(m.currentJob);
      if (j.state === "running") return j;
    }
    for (const j of this.jobs.values()) if (j.machine === machineName && j.state === "running") return j;
    return null;
  }

  jobsOf(machineName) {
    return [...this.jobs.values()].filter((j) => j.machine === machineName)
      .sort((a, b) => Number(b.id) - Number(a.id) || String(b.id).localeCompare(String(a.id)));
  }
}

// Resolves with the job once it has ended; the event stream tells it, and a
// slow poll covers events lost while the connection was down.
export function whenEnded(live, id) {
  return new Promise((resolve) => {
    let finished = false;
    let stop = () => {};
    const ended = (j) => j && ["done", "failed", "cancelled"].includes(j.state);
    const finish = (j) => {
      if (finished) return;
      finished = true;
      clearInterval(timer);
      stop();
      resolve(j);
    };
    stop = live.subscribe((change) => {
      if (change.job && change.job.id === id && ended(change.job)) finish(change.job);
    });
    const timer = setInterval(async () => {
      try {
        const j = await get("/api/v1/jobs/" + encodeURIComponent(id));
        if (ended(j)) finish(j);
      } catch { /* the next try, or the event, tells */ }
    }, 2000);
    if (ended(live.jobs.get(id))) finish(live.jobs.get(id));
  });
}
