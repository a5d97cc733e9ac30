// Building the page's elements. Every text, above all a device's (file
// names, content texts, versions), goes in as a text node, never as markup.

// el("li", {class: "card", "aria-label": "x", on: {click: f}}, "text", child, ...)
export function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs)) {
    if (value === undefined || value === null || value === false) continue;
    if (key === "on") {
      for (const [type, handler] of Object.entries(value)) node.addEventListener(type, handler);
    } else if (key === "class") {
      node.className = value;
    } else if (key === "text") {
      node.textContent = value;
    } else if (key in node && typeof value !== "string") {
      node[key] = value;
    } else {
      node.setAttribute(key, value === true ? "" : value);
    }
  }
  append(node, children);
  return node;
}

function append(node, children) {
  for (const child of children.flat()) {
    if (child === undefined || child === null || child === false) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
}

// Replaces what node holds.
export function fill(node, ...children) {
  node.replaceChildren();
  append(node, children);
  return node;
}

// The machine named in the page's address (?m=NAME), or null.
export function machineOfPage() {
  return new URLSearchParams(location.search).get("m");
}

export function pageUrl(page, machine, extra = {}) {
  const q = new URLSearchParams({ m: machine, ...extra });
  return page + "?" + q.toString();
}

// One polite live region per page says what finished or failed.
export function announce(text) {
  const region = document.getElementById("announcer");
  if (!region) return;
  region.textContent = "";
  // A new text node in a cleared region is read even when the words repeat.
  setTimeout(() => { region.textContent = text; }, 50);
}

// A modal question with two answers; resolves true for the first.
// message may be a string or nodes (a list of names).
export function confirmDialog(title, message, yes, no = "Cancel") {
  return new Promise((resolve) => {
    const heading = el("h2", { id: "confirm-title", text: title });
    const yesButton = el("button", { type: "button", class: "danger", text: yes });
    const noButton = el("button", { type: "button", text: no });
    const dialog = el("dialog", { "aria-labelledby": "confirm-title", class: "confirm" },
      heading, el("div", { class: "confirm-body" }, message),
      el("div", { class: "buttons" }, yesButton, noButton));
    const close = (answer) => { dialog.close(); dialog.remove(); resolve(answer); };
    yesButton.addEventListener("click", () => close(true));
    noButton.addEventListener("click", () => close(false));
    dialog.addEventListener("cancel", (e) => { e.preventDefault(); close(false); });
    document.body.append(dialog);
    dialog.showModal();
    noButton.focus();
  });
}
