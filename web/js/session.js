// Who is signed in and what their role lets them do. Every page awaits
// startSession() before it reads anything else: without a session it goes
// to the sign-in page; with one it shows the person and the Sign out
// button in the header, the plain-HTTP warning when the service says so,
// and hands the CSRF token to api.js.
import { get, goToSignIn, send, useCsrfToken } from "./api.js";
import { announce, el } from "./dom.js";

const RANK = { viewer: 0, operator: 1, supervisor: 2 };

export const PLAIN_HTTP_WARNING =
  "This service is reached over plain HTTP: passwords and programs cross the network unencrypted.";

export class Session {
  constructor(answer) {
    this.user = answer.user;
    this.role = answer.role;
    this.machineRoles = answer.machineRoles || {};
  }

  // The role on one machine: [Machine] Operators= may lower it there.
  roleOn(machine) {
    return (machine && this.machineRoles[machine]) || this.role;
  }

  // Whether the role on this machine (or overall) reaches `needs`.
  allows(needs, machine) {
    const have = RANK[this.roleOn(machine)];
    return have !== undefined && have >= RANK[needs];
  }
}

// The session answer; while the service cannot be reached, the connection
// line says so and it asks again with a growing pause.
async function readSession() {
  for (let pause = 500; ; pause = Math.min(pause * 2, 4000)) {
    try {
      return await get("/api/v1/session");
    } catch (e) {
      const line = document.getElementById("connection");
      if (line) {
        line.textContent = "The service could not be reached (" + e.message + "); trying again\u2026";
        line.className = "connection lost";
      }
      await new Promise((resolve) => setTimeout(resolve, pause));
    }
  }
}

export function showPlainHttpWarning(plainHttp) {
  if (!plainHttp || document.getElementById("plain-http")) return;
  const banner = el("section", { id: "plain-http", class: "plain-http", "aria-label": "Security warning" },
    el("p", { text: PLAIN_HTTP_WARNING }));
  const header = document.querySelector("header.top");
  if (header) header.after(banner);
  else document.body.prepend(banner);
}

function showAccount(session) {
  const box = document.getElementById("account");
  if (!box) return;
  const button = el("button", { type: "button", id: "sign-out", text: "Sign out" });
  button.addEventListener("click", async () => {
    button.disabled = true;
    try {
      await send("DELETE", "/api/v1/session");
      goToSignIn(false);
    } catch (e) {
      button.disabled = false;
      announce("Signing out failed: " + e.message);
    }
  });
  box.replaceChildren(
    el("span", { class: "who" }, el("span", { class: "user", text: session.user }), " ",
      el("span", { class: "role", text: "(" + session.role + ")" })),
    button);
  box.hidden = false;
}

// Resolves with the Session; without one the page leaves for the sign-in
// page and this never resolves, so nothing else starts.
export async function startSession() {
  const answer = await readSession();
  showPlainHttpWarning(answer.plainHttp);
  if (!answer.user) {
    goToSignIn();
    return new Promise(() => {});
  }
  useCsrfToken(answer.csrf);
  const session = new Session(answer);
  showAccount(session);
  return session;
}
