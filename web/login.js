// The sign-in page. It is one of the few files the service serves to
// someone not signed in, so it stands alone: it imports no other module.
// After signing in it returns to the page the person came from (?next=),
// but only to a path on this service.

const WARNING = "This service is reached over plain HTTP: passwords and programs cross the network unencrypted.";
const $ = (id) => document.getElementById(id);

// A same-origin path that begins with a single "/"; anything else
// (another host, "//host", "/\host", a scheme, this page itself) is "/".
export function safeNext(asked) {
  if (typeof asked !== "string" || !asked.startsWith("/") || asked.startsWith("//") || asked.startsWith("/\\")) return "/";
  let url;
  try {
    url = new URL(asked, location.origin);
  } catch {
    return "/";
  }
  if (url.origin !== location.origin || url.pathname === "/login.html") return "/";
  return url.pathname + url.search + url.hash;
}

const next = safeNext(new URLSearchParams(location.search).get("next"));

export function showWarning(plainHttp) {
  if (!plainHttp || $("plain-http")) return;
  const banner = document.createElement("section");
  banner.id = "plain-http";
  banner.className = "plain-http";
  banner.setAttribute("aria-label", "Security warning");
  const text = document.createElement("p");
  text.textContent = WARNING;
  banner.append(text);
  document.querySelector("header.top").after(banner);
}

function say(text) {
  // Cleared first, so the same words said twice are announced twice.
  $("sign-in-error").textContent = "";
  setTimeout(() => { $("sign-in-error").textContent = text; }, 50);
}

async function problemDetail(response) {
  try {
    const body = await response.json();
    return body && body.detail ? body.detail : "";
  } catch {
    return "";
  }
}

// The seconds to wait after too many failed sign-ins: Retry-After, else
// the number in the problem's detail.
function waitSeconds(response, detail) {
  const header = Number.parseInt(response.headers.get("Retry-After") || "", 10);
  if (Number.isFinite(header)) return header;
  const inDetail = /(\d+)\s*s\b/.exec(detail);
  return inDetail ? Number(inDetail[1]) : null;
}

async function signIn(event) {
  event.preventDefault();
  const user = $("user").value.trim();
  const password = $("password").value;
  if (!user || !password) {
    say(!user ? "Enter your name." : "Enter your password.");
    (!user ? $("user") : $("password")).focus();
    return;
  }
  $("sign-in-button").disabled = true;
  let response;
  try {
    response = await fetch("/api/v1/session", {
      method: "POST", headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ user, password }), cache: "no-store",
    });
  } catch {
    $("sign-in-button").disabled = false;
    say("The service could not be reached.");
    return;
  }
  if (response.ok) {
    location.replace(next);
    return;
  }
  $("sign-in-button").disabled = false;
  const detail = await problemDetail(response);
  if (response.status === 401) {
    say("Wrong name or password.");
  } else if (response.status === 429) {
    const seconds = waitSeconds(response, detail);
    say("Too many failed sign-ins: try again" + (seconds === null ? " later." : " in " + seconds + " s."));
  } else {
    say("Sign-in failed: " + (detail || "HTTP " + response.status) + ".");
  }
  $("password").value = "";
  $("password").focus();
}

async function start() {
  document.documentElement.classList.toggle("large", localStorage.getItem("q418.largeText") === "1");
  $("sign-in").addEventListener("submit", signIn);
  try {
    const response = await fetch("/api/v1/session", { cache: "no-store" });
    if (!response.ok) return;
    const session = await response.json();
    showWarning(session.plainHttp);
    // Already signed in (another tab): straight on.
    if (session.user) location.replace(next);
  } catch {
    // The form still works; a failing sign-in says what went wrong.
  }
}

start();
