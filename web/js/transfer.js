// Moving one file between the archive and the machine from the page: a
// version from the archive is fetched into the page, then PUT to the
// machine, after a confirmation.
import { blob, fileUrl, upload, versionUrl } from "./api.js";
import { announce, confirmDialog, el } from "./dom.js";
import { shortCommit } from "./format.js";

export async function sendVersion(machine, commit, name) {
  const ok = await confirmDialog("Send " + name + " to " + machine + "?",
    el("p", { text: "The version of " + name + " from commit " + shortCommit(commit) +
      " replaces the one in " + machine + "'s memory." }), "Send it", "Cancel");
  if (!ok) return false;
  try {
    const data = await blob(versionUrl(machine, commit, name));
    await upload(machine, name, data, () => {});
    announce(name + " from commit " + shortCommit(commit) + " sent to " + machine);
    return true;
  } catch (e) {
    announce(name + " was not sent: " + e.message);
    throw e;
  }
}

export async function saveFromMachine(machine, name) {
  const data = await blob(fileUrl(machine, name));
  const a = el("a", { href: URL.createObjectURL(data), download: name });
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(a.href), 10000);
}
