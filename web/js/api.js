// The service's JSON API (/api/v1/), the page's only source of data.

export class ApiError extends Error {
  constructor(status, problem) {
    super(problem && problem.detail ? problem.detail : "HTTP " + status);
    this.status = status;
    this.problem = problem;
  }
}

const enc = encodeURIComponent;
export const machinePath = (m) => "/api/v1/machines/" + enc(m);
export const fileUrl = (m, name) => machinePath(m) + "/files/" + enc(name);
export const versionUrl = (m, commit, name) => machinePath(m) + "/history/" + enc(commit) + "/files/" + enc(name);
export const diffUrl = (m, commit, name, to) =>
  machinePath(m) + "/history/" + enc(commit) + "/diff/" + enc(name) + "?to=" + enc(to);

async function answer(response) {
  const type = response.headers.get("Content-Type") || "";
  if (!response.ok) {
    let problem = null;
    if (type.includes("json")) problem = await response.json().catch(() => null);
    throw new ApiError(response.status, problem);
  }
  if (type.startsWith("application/json")) return response.json();
  return response.text();
}

export async function get(path) {
  return answer(await fetch(path, { cache: "no-store" }));
}

export async function send(method, path, body) {
  const init = { method };
  if (body !== undefined) {
    init.body = JSON.stringify(body);
    init.headers = { "Content-Type": "application/json" };
  }
  return answer(await fetch(path, init));
}

export async function blob(path) {
  const response = await fetch(path, { cache: "no-store" });
  if (!response.ok) await answer(response);
  return response.blob();
}

// PUT of one file with its upload progress (fetch reports none).
export function upload(machine, name, data, onProgress) {
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open("PUT", fileUrl(machine, name));
    xhr.upload.addEventListener("progress", (e) => {
      if (e.lengthComputable) onProgress(e.loaded, e.total);
    });
    xhr.addEventListener("load", () => {
      let body = null;
      try { body = JSON.parse(xhr.responseText); } catch { body = null; }
      if (xhr.status >= 200 && xhr.status < 300) resolve(body);
      else reject(new ApiError(xhr.status, body));
    });
    xhr.addEventListener("error", () => reject(new ApiError(0, { detail: "the service could not be reached" })));
    xhr.send(data);
  });
}

// Starts a whole-machine job (backup, compare, restore): the queued job.
export const startJob = (machine, kind, options) => send("POST", machinePath(machine) + "/" + kind, options);
export const cancelJob = (id) => send("DELETE", "/api/v1/jobs/" + enc(id));
