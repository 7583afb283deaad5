// The web console in a real browser, served by the stand-in core from a
// data directory that the program prepared with `ui`.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import {
  act, assertPlainJSONHeaders, configuredDelayTestURL, launchBrowser, openConsole, prepareHome,
  readNodes, readView, screenshot, startCore, summarize, writeProfile,
} from "./support.mjs";

const HK = "香港 01";
const JP = "日本 02";
// A node name that would run script if it were parsed as HTML.
const MARKUP = '<img src=x onerror="window.__injected=1">';
const GROUP = "代理";

let browser;

before(async () => {
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
});

// A console on its own data directory and stand-in core.
async function consoleFixture({ profile, secret, env }) {
  const prepared = await prepareHome();
  const file = writeProfile(prepared.home, prepared.controller, profile);
  const core = await startCore({ ...prepared, profile: file, secret, env });
  const uiURL = `http://${prepared.controller}/ui`;
  const view = await openConsole(browser.context, uiURL);
  await view.page.waitForFunction(() => {
    const seen = window.__messages;
    return seen.length > 0 && seen[seen.length - 1].text !== "加载中...";
  });
  view.all = [];
  // Keep every request of the fixture for the header checks, also after
  // `act` clears the per-action record.
  view.page.on("request", (request) => {
    if (!new URL(request.url()).pathname.startsWith("/ui")) {
      view.all.push({ method: request.method(), path: new URL(request.url()).pathname,
        headers: request.allHeaders() });
    }
  });
  return {
    ...prepared, core, view, page: view.page,
    async close() {
      await view.page.close();
      await core.stop();
      fs.rmSync(prepared.home, { recursive: true, force: true });
    },
  };
}

// The message line's entries (text and latency button state) since `act`.
function messageLog(page) {
  return page.evaluate(() => window.__messages);
}

function clickNode(page, name) {
  return () => page.locator("#nodes .node", { hasText: name }).first().click();
}

describe("console with TUN on, a plain node named Proxy and a preferred group", () => {
  let f;

  before(async () => {
    f = await consoleFixture({
      profile: {
        tun: true,
        proxies: [HK, JP, MARKUP, "Proxy"],
        groups: [
          // Listed before 代理 in the controller's reply: it must lose to
          // the preferred name.
          { name: "Backup", type: "fallback", members: [JP, HK] },
          { name: GROUP, members: [HK, JP, MARKUP, "DIRECT"] },
        ],
      },
      env: { STANDIN_DELAYS: `${HK}=87`, STANDIN_FAIL_NODES: JP, STANDIN_DELAY_SLEEP_MS: "100" },
    });
  });

  after(async () => {
    await f?.close();
  });

  test("ui prints the address on the configured port and writes the files before any core runs", () => {
    assert.equal(f.ui.status, 0, f.ui.err);
    assert.equal(f.ui.out, `本地 Web UI: http://${f.controller}/ui\n需要先启动核心: tarvelnost-cli start\n`);
    for (const name of ["index.html", "app.js", "style.css"]) {
      const stat = fs.statSync(path.join(f.home, "ui", name));
      assert.equal(stat.mode & 0o777, 0o644, name);
    }
    const script = fs.readFileSync(path.join(f.home, "ui", "app.js"), "utf8");
    assert.ok(script.includes(`const delayTestURL = ${JSON.stringify(configuredDelayTestURL())};`));
    assert.ok(!script.includes("@TARVELNOST_"));
  });

  test("shows the connected state and the preferred group, names as plain text", async () => {
    assert.deepEqual(await readView(f.page), {
      connectionState: "已连接",
      connectionTip: "系统流量已通过智能模式代理",
      toggle: "断开代理",
      toggleDisconnect: true,
      mode: "智能",
      group: GROUP,
      current: HK,
      message: "",
    });
    assert.deepEqual(await readNodes(f.page), [
      { name: HK, delay: "-", active: true },
      { name: JP, delay: "-", active: false },
      { name: MARKUP, delay: "-", active: false },
      { name: "DIRECT", delay: "-", active: false },
    ]);
    assert.equal(await f.page.locator("#nodes img").count(), 0);
    assert.equal(await f.page.evaluate(() => window.__injected), undefined);
    assert.equal(await f.page.title(), "Tarvelnost");
  });

  test("latency run: one node at a time, 5000 ms limit, progress, button disabled until done", async () => {
    const texts = await act(f.view, () => f.page.click("#test-delay"), "延迟测试完成");
    const log = await messageLog(f.page);
    const progress = log.filter((m) => m.text.startsWith("正在测试"));
    assert.deepEqual([...new Set(progress.map((m) => m.text))],
      ["正在测试 1/4", "正在测试 2/4", "正在测试 3/4", "正在测试 4/4"]);
    assert.ok(progress.every((m) => m.delayDisabled), JSON.stringify(log));
    assert.equal(texts[texts.length - 1], "延迟测试完成");
    assert.equal(await f.page.isEnabled("#test-delay"), true);

    const query = `?timeout=5000&url=${encodeURIComponent(configuredDelayTestURL())}`;
    const delayRequests = f.view.requests.filter((r) => r.path.endsWith("/delay"));
    assert.deepEqual(delayRequests.map((r) => [r.method, r.path, r.query]),
      [HK, JP, MARKUP, "DIRECT"].map((name) => ["GET", `/proxies/${encodeURIComponent(name)}/delay`, query]));

    // Never two latency requests open at once.
    let open = 0;
    for (const e of f.view.events.filter((ev) => ev.path.endsWith("/delay"))) {
      open += e.kind === "start" ? 1 : -1;
      assert.ok(open <= 1, JSON.stringify(f.view.events));
    }

    const nodes = await readNodes(f.page);
    assert.equal(nodes[0].delay, "87ms");
    assert.equal(nodes[1].delay, "-", "a node whose test failed");
    assert.match(nodes[2].delay, /^[1-9]\d*ms$/);
    assert.match(nodes[3].delay, /^[1-9]\d*ms$/);
  });

  test("node switch in rule mode selects in the group and leaves GLOBAL alone", async () => {
    const texts = await act(f.view, clickNode(f.page, JP));
    assert.equal(texts[0], "切换中...");
    assert.deepEqual(summarize(f.view.requests.filter((r) => r.method !== "GET")),
      [`PUT /proxies/${GROUP} {"name":"${JP}"}`]);
    assert.equal(f.view.requests[0].path, "/proxies/%E4%BB%A3%E7%90%86");
    assert.equal((await readView(f.page)).current, JP);
    assert.deepEqual((await readNodes(f.page)).map((n) => n.active), [false, true, false, false]);
    assert.equal((await f.core.get("/proxies/GLOBAL")).now, "DIRECT");
  });

  test("switching to global moves GLOBAL to the group's current node", async () => {
    const texts = await act(f.view, () => f.page.click('[data-mode="global"]'));
    assert.equal(texts[0], "切换中...");
    assert.deepEqual(summarize(f.view.requests.filter((r) => r.method !== "GET")), [
      'PATCH /configs {"mode":"global"}',
      `PUT /proxies/GLOBAL {"name":"${JP}"}`,
    ]);
    const view = await readView(f.page);
    assert.equal(view.mode, "全局");
    assert.equal(view.connectionTip, "系统流量已通过全局模式代理");
    assert.equal((await f.core.get("/proxies/GLOBAL")).now, JP);
  });

  test("in global mode a node switch moves GLOBAL along, never to DIRECT", async () => {
    for (const [member, globalTarget] of [[HK, HK], ["DIRECT", GROUP]]) {
      await act(f.view, clickNode(f.page, member));
      assert.deepEqual(summarize(f.view.requests.filter((r) => r.method !== "GET")), [
        `PUT /proxies/${GROUP} {"name":"${member}"}`,
        `PUT /proxies/GLOBAL {"name":"${globalTarget}"}`,
      ]);
      assert.equal((await f.core.get("/proxies/GLOBAL")).now, globalTarget);
      assert.equal((await readView(f.page)).current, member);
    }
  });

  test("switching to global with a GLOBAL that lacks the node or the group", async () => {
    // The group's current node is DIRECT now. The controller's reply is
    // altered so that GLOBAL offers fewer candidates.
    const cases = [
      { drop: [GROUP], put: HK },
      { drop: [GROUP, HK], put: JP },
      { drop: "all", put: null },
    ];
    for (const { drop, put } of cases) {
      await act(f.view, () => f.page.click('[data-mode="rule"]'));
      assert.deepEqual(summarize(f.view.requests.filter((r) => r.method !== "GET")),
        ['PATCH /configs {"mode":"rule"}']);
      await f.page.route("**/proxies", async (route) => {
        const response = await route.fetch();
        const reply = await response.json();
        const global = reply.proxies.GLOBAL;
        if (drop === "all") delete global.all;
        else global.all = global.all.filter((name) => !drop.includes(name));
        await route.fulfill({ response, json: reply });
      });
      await act(f.view, () => f.page.click("#refresh"));
      await act(f.view, () => f.page.click('[data-mode="global"]'));
      await f.page.unroute("**/proxies");
      const expected = ['PATCH /configs {"mode":"global"}'];
      if (put) expected.push(`PUT /proxies/GLOBAL {"name":"${put}"}`);
      assert.deepEqual(summarize(f.view.requests.filter((r) => r.method !== "GET")), expected,
        JSON.stringify(drop));
    }
    await act(f.view, () => f.page.click('[data-mode="rule"]'));
    assert.equal((await readView(f.page)).mode, "智能");
  });

  test("toggle with TUN on: disconnect goes direct and closes connections, connect returns to rule", async () => {
    let texts = await act(f.view, () => f.page.click("#connect-toggle"));
    assert.equal(texts[0], "断开中...");
    assert.deepEqual(summarize(f.view.requests.filter((r) => r.method !== "GET")),
      ['PATCH /configs {"mode":"direct"}', "DELETE /connections"]);
    let view = await readView(f.page);
    assert.deepEqual([view.connectionState, view.connectionTip, view.toggle, view.toggleDisconnect, view.mode],
      ["未连接", "当前为直连模式", "连接代理", false, "直连"]);

    texts = await act(f.view, () => f.page.click("#connect-toggle"));
    assert.equal(texts[0], "连接中...");
    assert.deepEqual(summarize(f.view.requests.filter((r) => r.method !== "GET")),
      ['PATCH /configs {"mode":"rule"}']);
    view = await readView(f.page);
    assert.deepEqual([view.connectionState, view.toggle, view.toggleDisconnect, view.mode],
      ["已连接", "断开代理", true, "智能"]);
  });

  test("light, dark and narrow looks", async () => {
    const page = f.page;
    const look = () => page.evaluate(() => {
      const style = (selector, prop) => getComputedStyle(document.querySelector(selector))[prop];
      return {
        page: style("body", "backgroundColor"),
        panel: style(".panel", "backgroundColor"),
        heading: style(".top h1", "color"),
        active: style(".node.active", "backgroundColor"),
        titleRow: style(".section-title", "flexDirection"),
      };
    });
    await page.emulateMedia({ colorScheme: "light" });
    assert.deepEqual(await look(), {
      page: "rgb(245, 248, 252)", panel: "rgb(255, 255, 255)", heading: "rgb(47, 138, 247)",
      active: "rgb(234, 243, 255)", titleRow: "row",
    });
    await screenshot(page, "console-light.png");

    await page.emulateMedia({ colorScheme: "dark" });
    assert.deepEqual(await look(), {
      page: "rgb(14, 21, 32)", panel: "rgb(21, 31, 45)", heading: "rgb(47, 138, 247)",
      active: "rgb(16, 36, 63)", titleRow: "row",
    });
    await screenshot(page, "console-dark.png");

    await page.emulateMedia({ colorScheme: "light" });
    await page.setViewportSize({ width: 390, height: 844 });
    assert.equal((await look()).titleRow, "column");
    await screenshot(page, "console-narrow.png");
    await page.setViewportSize({ width: 960, height: 900 });
  });

  test("every request asks for JSON and carries no credentials", async () => {
    const methods = new Set(f.view.all.map((r) => r.method));
    assert.deepEqual([...methods].sort(), ["DELETE", "GET", "PATCH", "PUT"]);
    await assertPlainJSONHeaders(f.view.all);
    assert.deepEqual(f.view.pageErrors, []);
  });
});

describe("console with TUN off and no selectable group", () => {
  let f;

  before(async () => {
    f = await consoleFixture({
      profile: {
        proxies: ["单节点 A", "单节点 B"],
        // A relay is no group one can switch in.
        groups: [{ name: "链路", type: "relay", members: ["单节点 A", "单节点 B"] }],
      },
    });
  });

  after(async () => {
    await f?.close();
  });

  test("shows no group, and the latency button says there is nothing to test", async () => {
    const view = await readView(f.page);
    assert.deepEqual([view.connectionState, view.connectionTip, view.toggle, view.toggleDisconnect],
      ["未连接", "系统流量未接管，请在命令行开启 TUN", "连接代理", false]);
    assert.deepEqual([view.group, view.current], ["-", "-"]);
    assert.equal(await f.page.textContent("#nodes"), "未找到可切换的代理组");
    assert.equal(await f.page.locator("#nodes .node").count(), 0);

    await act(f.view, () => f.page.click("#test-delay"), "未找到可测试的代理组");
    assert.deepEqual(f.view.requests, []);
  });

  test("toggle with TUN off still goes direct and back, the label staying 连接代理", async () => {
    let texts = await act(f.view, () => f.page.click("#connect-toggle"));
    assert.equal(texts[0], "断开中...");
    assert.deepEqual(summarize(f.view.requests.filter((r) => r.method !== "GET")),
      ['PATCH /configs {"mode":"direct"}', "DELETE /connections"]);
    let view = await readView(f.page);
    assert.deepEqual([view.connectionState, view.connectionTip, view.toggle, view.mode],
      ["未连接", "系统流量未接管，请在命令行开启 TUN", "连接代理", "直连"]);

    texts = await act(f.view, () => f.page.click("#connect-toggle"));
    assert.equal(texts[0], "连接中...");
    assert.deepEqual(summarize(f.view.requests.filter((r) => r.method !== "GET")),
      ['PATCH /configs {"mode":"rule"}']);
    view = await readView(f.page);
    assert.deepEqual([view.toggle, view.mode], ["连接代理", "智能"]);
    await assertPlainJSONHeaders(f.view.all);
  });
});

describe("console against a controller that wants a secret", () => {
  let f;

  before(async () => {
    f = await consoleFixture({
      profile: { tun: true, proxies: [HK], groups: [{ name: GROUP, members: [HK] }] },
      secret: "s3cret",
    });
  });

  after(async () => {
    await f?.close();
  });

  test("every refresh shows the refusal and the fields keep their content", async () => {
    assert.equal((await readView(f.page)).message, "加载失败：HTTP 401");
    const texts = await act(f.view, () => f.page.click("#refresh"), "加载失败：HTTP 401");
    assert.deepEqual(texts, ["加载中...", "加载失败：HTTP 401"]);
    const view = await readView(f.page);
    assert.deepEqual([view.connectionState, view.mode, view.group, view.current], ["-", "-", "-", "-"]);
    assert.equal(await f.page.textContent("#nodes"), "");
    await assertPlainJSONHeaders(f.view.all);
  });
});
