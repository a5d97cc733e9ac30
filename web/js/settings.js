// The large-text setting, kept in this browser's localStorage, and the
// header's switch for it (on every page).

const KEY = "q418.largeText";

export function applyTextSize() {
  const large = localStorage.getItem(KEY) === "1";
  document.documentElement.classList.toggle("large", large);
  const box = document.getElementById("large-text");
  if (box) {
    box.checked = large;
    box.addEventListener("change", () => {
      localStorage.setItem(KEY, box.checked ? "1" : "0");
      document.documentElement.classList.toggle("large", box.checked);
    });
  }
}
