// A unified diff as text lines, added and removed ones marked by class and
// by their leading "+" or "-" (never colour alone).
import { el } from "./dom.js";

export function diffBlock(text, label) {
  const pre = el("pre", { class: "diff", tabindex: "0", "aria-label": label });
  for (const line of text.split("\n")) {
    const cls = line.startsWith("+") && !line.startsWith("+++") ? "add"
      : line.startsWith("-") && !line.startsWith("---") ? "del" : null;
    pre.append(cls ? el("span", { class: cls, text: line }) : line + "\n");
  }
  return pre;
}
