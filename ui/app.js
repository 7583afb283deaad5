"use strict";

// The address the core probes for a node's latency; written in at build time.
const delayTestURL = "@TARVELNOST_DELAY_TEST_URL@";

// Group names that subscriptions customarily give their main group, in the
// order they are preferred.
const preferredGroupNames = ["节点选择", "🚀 节点选择", "Proxy", "PROXY", "代理", "Auto", "自动选择"];
const groupKinds = ["selector", "urltest", "fallback", "loadbalance"];
const builtInGroupNames = ["GLOBAL", "DIRECT", "REJECT"];
const unusableProxyNames = ["DIRECT", "REJECT", "REJECT-DROP"];

const state = {
  mode: "rule",
  tun: false,
  group: null,
  proxies: {},
};

function byId(id) {
  return document.getElementById(id);
}

function setMessage(text) {
  byId("message").textContent = text;
}

// One request to the core's controller on the page's own origin. The page
// sends no credentials: it works with a controller that has no secret.
async function api(path, { method = "GET", body } = {}) {
  const response = await fetch(path, {
    method,
    headers: { "Accept": "application/json", "Content-Type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
    credentials: "omit",
  });
  // The whole reply is read before it is judged, so that an action's next
  // request starts only after this one is over.
  const text = await response.text();
  if (!response.ok) {
    throw new Error("HTTP " + response.status);
  }
  return text ? JSON.parse(text) : null;
}

function isObject(value) {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

// A proxy of the last reply by name; names such as "constructor" must not
// reach the object's prototype.
function proxyNamed(name) {
  return Object.prototype.hasOwnProperty.call(state.proxies, name) ? state.proxies[name] : undefined;
}

function modeLabel(mode) {
  if (mode === "global") return "全局";
  if (mode === "direct") return "直连";
  return "智能";
}

function selectable(proxy) {
  if (!isObject(proxy) || !Array.isArray(proxy.all) || proxy.all.length === 0) return false;
  const type = String(proxy.type || "").toLowerCase();
  return groupKinds.some((kind) => type.includes(kind));
}

function userGroup(key, proxy) {
  const name = key.trim() ? key : String(proxy.name || "");
  return !builtInGroupNames.includes(name.trim().toUpperCase());
}

function usableProxyName(name) {
  if (typeof name !== "string") return false;
  const trimmed = name.trim();
  return trimmed !== "" && !unusableProxyNames.includes(trimmed.toUpperCase());
}

// The group the page shows: a customary name first, else the first user
// group in the reply's order.
function chooseGroup(proxies) {
  const own = (name) => (Object.prototype.hasOwnProperty.call(proxies, name) ? proxies[name] : undefined);
  for (const name of preferredGroupNames) {
    if (selectable(own(name))) return withName(own(name), name);
  }
  for (const [key, proxy] of Object.entries(proxies)) {
    if (selectable(proxy) && userGroup(key, proxy)) return withName(proxy, key);
  }
  return null;
}

// The group's requests address it by name; a reply entry without one is
// known by its key.
function withName(proxy, key) {
  return typeof proxy.name === "string" && proxy.name ? proxy : { ...proxy, name: key };
}

function delayOf(proxy) {
  const history = isObject(proxy) && Array.isArray(proxy.history) ? proxy.history : [];
  const last = history[history.length - 1];
  return isObject(last) && typeof last.delay === "number" && last.delay > 0 ? last.delay + "ms" : "-";
}

async function refresh() {
  setMessage("加载中...");
  const [configs, proxyReply] = await Promise.all([api("/configs"), api("/proxies")]);
  const mode = isObject(configs) && typeof configs.mode === "string" ? configs.mode : "";
  state.mode = mode || "rule";
  state.tun = isObject(configs) && isObject(configs.tun) && configs.tun.enable === true;
  state.proxies = isObject(proxyReply) && isObject(proxyReply.proxies) ? proxyReply.proxies : {};
  state.group = chooseGroup(state.proxies);
  byId("mode").textContent = modeLabel(state.mode);
  renderConnection();
  renderNodes();
  setMessage("");
}

function renderConnection() {
  const connected = state.tun && state.mode !== "direct";
  const toggle = byId("connect-toggle");
  if (connected) {
    byId("connection-state").textContent = "已连接";
    byId("connection-tip").textContent = "系统流量已通过" + modeLabel(state.mode) + "模式代理";
    toggle.textContent = "断开代理";
  } else {
    byId("connection-state").textContent = "未连接";
    byId("connection-tip").textContent = state.tun ? "当前为直连模式" : "系统流量未接管，请在命令行开启 TUN";
    toggle.textContent = "连接代理";
  }
  toggle.classList.toggle("disconnect", connected);
}

function renderNodes() {
  const group = state.group;
  byId("group-name").textContent = group ? group.name : "-";
  byId("current-node").textContent = group && group.now ? group.now : "-";
  const container = byId("nodes");
  container.replaceChildren();
  if (!group) {
    const empty = document.createElement("p");
    empty.textContent = "未找到可切换的代理组";
    container.append(empty);
    return;
  }
  for (const member of group.all) {
    const name = String(member);
    const button = document.createElement("button");
    button.type = "button";
    button.className = name === group.now ? "node active" : "node";
    const label = document.createElement("span");
    label.textContent = name;
    const delay = document.createElement("span");
    delay.className = "delay";
    delay.textContent = delayOf(proxyNamed(name));
    button.append(label, delay);
    button.addEventListener("click", () => runAction(() => switchNode(group.name, name)));
    container.append(button);
  }
}

async function switchNode(groupName, member) {
  setMessage("切换中...");
  await api("/proxies/" + encodeURIComponent(groupName), { method: "PUT", body: { name: member } });
  if (state.mode === "global") {
    await syncGlobalProxy(member);
  }
  await refresh();
}

async function switchMode(mode) {
  setMessage("切换中...");
  await api("/configs", { method: "PATCH", body: { mode } });
  if (mode === "global") {
    await syncGlobalProxy();
  }
  await refresh();
}

// Keeps the core's built-in GLOBAL group on the user's choice, so that
// global mode sends traffic through the node picked here.
async function syncGlobalProxy(preferred) {
  const group = state.group;
  const wanted = preferred || (group && (group.now || group.name)) || "";
  const target = globalTarget(wanted);
  if (!target) return;
  try {
    await api("/proxies/GLOBAL", { method: "PUT", body: { name: target } });
  } catch (_) {
    // The switch itself succeeded; a GLOBAL that will not follow is no failure.
  }
}

function globalTarget(wanted) {
  const global = proxyNamed("GLOBAL");
  if (!isObject(global) || !Array.isArray(global.all)) return "";
  const group = state.group;
  const candidates = group ? [wanted, group.name, ...group.all] : [wanted];
  return candidates.find((name) => usableProxyName(name) && global.all.includes(name)) || "";
}

async function testDelay() {
  const group = state.group;
  if (!group) {
    setMessage("未找到可测试的代理组");
    return;
  }
  const button = byId("test-delay");
  button.disabled = true;
  try {
    const members = group.all;
    for (let i = 0; i < members.length; i++) {
      setMessage("正在测试 " + (i + 1) + "/" + members.length);
      const path = "/proxies/" + encodeURIComponent(String(members[i])) +
        "/delay?timeout=5000&url=" + encodeURIComponent(delayTestURL);
      try {
        await api(path);
      } catch (_) {
        // A node that fails its test keeps no new result; the run goes on.
      }
    }
  } finally {
    button.disabled = false;
  }
  await refresh();
  setMessage("延迟测试完成");
}

async function toggleConnection() {
  const next = state.mode === "direct" ? "rule" : "direct";
  setMessage(next === "direct" ? "断开中..." : "连接中...");
  await api("/configs", { method: "PATCH", body: { mode: next } });
  if (next === "direct") {
    try {
      await api("/connections", { method: "DELETE" });
    } catch (_) {
      // Connections that stay open only delay the switch; direct mode holds.
    }
  }
  await refresh();
}

function runAction(action) {
  return action().catch((error) => {
    setMessage("加载失败：" + (error && error.message ? error.message : String(error)));
  });
}

byId("refresh").addEventListener("click", () => runAction(refresh));
byId("test-delay").addEventListener("click", () => runAction(testDelay));
byId("connect-toggle").addEventListener("click", () => runAction(toggleConnection));
for (const button of document.querySelectorAll("[data-mode]")) {
  button.addEventListener("click", () => runAction(() => switchMode(button.dataset.mode)));
}
runAction(refresh);
