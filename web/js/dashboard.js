// The dashboard: a card per machine, kept current by the event stream.
import { startJob } from "./api.js";
import { announce, el } from "./dom.js";
import { LiveState } from "./live.js";
import { MachineCard } from "./card.js";
import { applyTextSize } from "./settings.js";
import { startSession } from "./session.js";

applyTextSize();
const list = document.getElementById("machines");
const cards = new Map();
const live = new LiveState();
const session = await startSession();

async function backUp(name) {
  const card = cards.get(name);
  try {
    const job = await startJob(name, "backup");
    card.say("");
    announce("Backup of " + name + " queued as job " + job.id);
  } catch (e) {
    card.say("Backup refused: " + e.message, true);
    announce("Backup of " + name + " refused: " + e.message);
  }
}

function draw(name) {
  const machine = live.machines.get(name);
  if (!machine) return;
  let card = cards.get(name);
  if (!card) {
    card = new MachineCard(name, { onBackup: session.allows("operator", name) ? backUp : null });
    cards.set(name, card);
    list.append(el("li", {}, card.root));
  }
  card.update(machine, live.runningJob(name));
}

live.subscribe((change) => {
  if (change.type === "reload") {
    for (const [name, card] of cards) {
      if (!live.machines.has(name)) { card.root.parentElement.remove(); cards.delete(name); }
    }
    // In the settings' order, as the shop arranged its machines.
    for (const name of live.machines.keys()) draw(name);
    document.getElementById("machines-empty").hidden = live.machines.size > 0;
  } else if (change.machine) {
    draw(change.machine.name);
  } else if (change.job) {
    draw(change.job.machine);
  }
});
live.start();
