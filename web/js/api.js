// The service's JSON API (/api/v1/), the page's only source of data.
// Every request goes through here, so two rules hold in one place: a
// state-changing request carries the session's CSRF token, and an answer
// 401 (not signed in, or the session ended on the server) sends the page
// to the sign-in page.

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

let csrfToken = null;

// The token from the session answer; sent as X-CSRF-Token with every
// POST, PUT and DELETE.
export function useCsrfToken(token) {
  csrfToken = token || null;
}

function csrfHeaders(headers = {}) {
  return csrfToken ? { ...headers, "X-CSRF-Token": csrfToken } : headers;
}

// The sign-in page, told where to come back to.
export function goToSignIn(comeBack = true) {
  const here = location.pathname + location.search;
  location.replace("/login.html" + (comeBack && here !== "/" ? "?next=" + enc(here) : ""));
}

function signedOut(status) {
  if (status !== 401) return false;
  goToSignIn();
  return true;
}

async function answer(response) {
  const type = response.headers.get("Content-Type") || "";
  if (!response.ok) {
    signedOut(response.status);
    let problem = null;
    if (type.includes("json")) problem = await response.json().catch(() => null);
    throw new ApiError(response.status, problem);
  }
  if (response.status === 204) return null;
  if (type.startsWith("application/json")) return response.json();
  return response.text();
}

export async function get(path) {
  return answer(await fetch(path, { cache: "no-store" }));
}

export async function send(method, path, body) {
  const init = { method, headers: csrfHeaders() };
  if (body !== undefined) {
    init.body = JSON.stringify(body);
    init.headers["Content-Type"] = "application/json";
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
    for (const [key, value] of Object.entries(csrfHeaders())) xhr.setRequestHeader(key, value);
    xhr.upload.addEventListener("progress", (e) => {
      if (e.lengthComputable) onProgress(e.loaded, e.total);
    });
    xhr.addEventListener("load", () => {
      let body = null;
      try { body = JSON.parse(xhr.responseText); } catch { body = null; }
      if (xhr.status >= 200 && xhr.status < 300) resolve(body);
      else {
        signedOut(xhr.status);
        reject(new ApiError(xhr.status, body));
      }
    });
    xhr.addEventListener("error", () => reject(new ApiError(0, { detail: "the service could not be reached" })));
    xhr.send(data);
  });
}

// Starts a whole-machine job (backup, compare, restore): the queued job.
export const startJob = (machine, kind, options) => send("POST", machinePath(machine) + "/" + kind, options);
export const cancelJob = (id) => send("DELETE", "/api/v1/jobs/" + enc(id));
export const deleteFile = (machine, name) => send("DELETE", fileUrl(machine, name));
