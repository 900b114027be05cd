// Placeholder page: proves the shell, the bridge and the back end work.
const qmm = window.__QMM__;

async function showSettings() {
  const out = document.getElementById("settings");
  try {
    out.textContent = JSON.stringify(await qmm.invoke("get_settings", {}), null, 2);
    out.classList.remove("error");
  } catch (error) {
    out.textContent = String(error);
    out.classList.add("error");
  }
}

async function showVersion() {
  try {
    document.getElementById("app-version").textContent = await qmm.app.version();
  } catch (error) {
    document.getElementById("app-version").textContent = String(error);
  }
}

function bindTitleBar() {
  const quiet = (promise) => promise.catch(() => {});
  document.getElementById("btn-win-minimize").onclick = () => quiet(qmm.window.minimize());
  document.getElementById("btn-win-maximize").onclick = () => quiet(qmm.window.toggleMaximize());
  document.getElementById("btn-win-close").onclick = () => quiet(qmm.window.close());
  document.addEventListener("mousedown", (event) => {
    if (event.button !== 0) return;
    const target = event.target;
    if (!(target instanceof Element) || !target.closest("[data-drag-region]")) return;
    if (target.closest("button, a, input, textarea, select, label, .window-controls")) return;
    if (event.detail === 2) quiet(qmm.window.toggleMaximize());
    else quiet(qmm.window.startDragging());
  });
}

bindTitleBar();
showVersion();
showSettings();
