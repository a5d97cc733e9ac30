// The service's event stream (a WebSocket at /api/v1/events). After a lost
// connection it says so in the page's connection line, tries again with a
// growing pause, and once back calls onConnected so the page reads the
// current state with GETs: events missed in between are not replayed.
// A socket refused or closed because the session ended says nothing of
// why, so each loss asks the session route: signed out means the sign-in
// page.
import { get, goToSignIn } from "./api.js";

export function connectEvents({ onEvent, onConnected }) {
  const line = document.getElementById("connection");
  let pause = 500;
  let wasLost = false;

  function say(text, cls) {
    if (!line) return;
    line.textContent = text;
    line.className = "connection " + cls;
  }

  function open() {
    const scheme = location.protocol === "https:" ? "wss:" : "ws:";
    const socket = new WebSocket(scheme + "//" + location.host + "/api/v1/events");
    socket.addEventListener("open", async () => {
      pause = 500;
      try {
        await onConnected();
        say(wasLost ? "Connection restored; the page is up to date." : "Live: updates as they happen.", "live");
      } catch (e) {
        say("Connected, but the state could not be read: " + e.message, "lost");
      }
    });
    socket.addEventListener("message", (e) => {
      let event;
      try { event = JSON.parse(e.data); } catch { return; }
      onEvent(event);
    });
    socket.addEventListener("close", async () => {
      wasLost = true;
      say("Connection to the service lost; trying again\u2026", "lost");
      try {
        const session = await get("/api/v1/session");
        if (!session.user) return goToSignIn();
      } catch { /* the service is away: try again below */ }
      setTimeout(open, pause);
      pause = Math.min(pause * 2, 4000);
    });
  }
  open();
}
