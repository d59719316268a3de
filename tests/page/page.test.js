// Browser tests of the status page, served by the program's own loopback
// server through gui_page_harness and driven in headless Chromium.
//
//   TARVO_PAGE_HARNESS    the harness binary (default build/testing/gui_page_harness)
//   TARVO_SERVICE_ORIGIN  the origin the build put into the page
//                         (default https://api.tarvo.example)
//   TARVO_PAGE_ARTIFACTS  where the screenshots go (default build/page-artifacts)
//   CHROMIUM              the browser (default /usr/bin/chromium)
"use strict";

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { spawn } = require("node:child_process");
const fs = require("node:fs");
const path = require("node:path");
const readline = require("node:readline");
const { chromium } = require("playwright-core");

const AXE_SOURCE = fs.readFileSync(require.resolve("axe-core/axe.min.js"), "utf8");
// WCAG 2.1 A and AA, and axe's own best practices.
const AXE_TAGS = ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa", "best-practice"];

const ROOT = path.resolve(__dirname, "..", "..");
const HARNESS = process.env.TARVO_PAGE_HARNESS || path.join(ROOT, "build/testing/gui_page_harness");
const ORIGIN = process.env.TARVO_SERVICE_ORIGIN || "https://api.tarvo.example";
const ARTIFACTS = process.env.TARVO_PAGE_ARTIFACTS || path.join(ROOT, "build/page-artifacts");
const CHROMIUM = process.env.CHROMIUM || "/usr/bin/chromium";

const PHONE = { width: 375, height: 812 };
const DESKTOP = { width: 1280, height: 800 };
// How long anything the tests wait for may take: the harness's address, a
// poll, a drawn state, and every browser action. Each wait ends when its event
// comes, so this only has to be far above what a busy machine takes.
const WAIT_MS = 60000;

let browser;
const harnesses = [];

before(async () => {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    timeout: WAIT_MS,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
    ],
  });
});

after(async () => {
  if (browser) await browser.close();
  for (const h of harnesses) h.stop();
});

// Starts the harness: it serves the page with the program's server, prints the
// page address on its first line and publishes each JSON line it reads.
async function startHarness(lang) {
  const child = spawn(HARNESS, ["--lang", lang], { stdio: ["pipe", "pipe", "inherit"] });
  const harness = {
    publish(state) {
      child.stdin.write(JSON.stringify(state) + "\n");
    },
    stop() {
      child.stdin.end();
      if (child.exitCode === null) child.kill();
    },
  };
  harnesses.push(harness);
  harness.url = await new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: child.stdout });
    const timer = setTimeout(() => reject(new Error("harness printed no address")), WAIT_MS);
    child.once("error", reject);
    child.once("exit", (code) => reject(new Error(`harness exited with ${code}`)));
    lines.once("line", (line) => {
      clearTimeout(timer);
      resolve(line.trim());
    });
  });
  return harness;
}

function isStateRequest(request) {
  return new URL(request.url()).pathname === "/api/state";
}

// Opens the page and records whatever its Content-Security-Policy blocks in
// window.cspViolations; the answer that carried the page is kept on the page
// object as documentResponse.
async function openPage(url, viewport = DESKTOP) {
  const context = await browser.newContext({ viewport });
  context.setDefaultTimeout(WAIT_MS);
  await context.addInitScript(() => {
    window.cspViolations = [];
    document.addEventListener("securitypolicyviolation", (e) =>
      window.cspViolations.push(`${e.violatedDirective} ${e.blockedURI}`));
  });
  const page = await context.newPage();
  page.documentResponse = await page.goto(url);
  return page;
}

// What the server answers for a state: empty members other than the phase
// are left out.
function served(state) {
  return Object.fromEntries(Object.entries(state).filter(([k, v]) => k === "phase" || (v !== "" && v !== undefined)));
}

// Publishes a state and returns once the page has received it and finished
// that poll (the next poll is only sent after the previous one is done).
async function show(page, harness, state) {
  const want = served(state);
  const received = page.waitForResponse(
    async (response) => {
      if (!isStateRequest(response.request())) return false;
      try {
        assert.deepStrictEqual(JSON.parse(await response.text()), want);
        return true;
      } catch (_) {
        return false;
      }
    },
    { timeout: WAIT_MS },
  );
  harness.publish(state);
  await received;
  await page.waitForRequest(isStateRequest, { timeout: WAIT_MS });
}

async function waitForPolls(page, count) {
  for (let i = 0; i < count; i++) {
    await page.waitForResponse((r) => isStateRequest(r.request()), { timeout: WAIT_MS });
  }
}

// Everything the card shows below the logo, read from the DOM as text.
function view(page) {
  return page.evaluate(() => {
    const content = document.getElementById("content");
    const texts = (selector) => [...content.querySelectorAll(selector)].map((e) => e.textContent);
    const badge = content.querySelector(".badge");
    const report = content.querySelector("a");
    const diagnosis = content.querySelector("section.diag");
    return {
      lang: document.documentElement.lang,
      title: document.title,
      heading: texts("h1"),
      subtitles: texts(".sub"),
      status: texts(".status"),
      spinners: content.querySelectorAll(".spinner").length,
      bold: texts(".status b"),
      user: texts(".user"),
      badge: texts(".badge"),
      badgeColour: badge ? getComputedStyle(badge).backgroundColor : null,
      cells: [...content.querySelectorAll(".cell")].map((c) => [
        c.querySelector(".label").textContent,
        c.querySelector(".value").textContent,
      ]),
      report: report
        ? { text: report.textContent, href: report.getAttribute("href"), target: report.target, rel: report.rel }
        : null,
      // Each fact as label, value and its tone (the value's class), then each
      // list under its heading.
      diagnosis: diagnosis
        ? {
          heading: diagnosis.querySelector("h2").textContent,
          named: diagnosis.getAttribute("aria-labelledby") === diagnosis.querySelector("h2").id,
          facts: [...diagnosis.querySelectorAll(".diag-row")].map((row) => [
            row.querySelector("dt").textContent,
            row.querySelector("dd").textContent,
            row.querySelector("dd > span").className,
          ]),
          lists: [...diagnosis.querySelectorAll("h3")].map((h) => [
            h.textContent,
            [...h.nextElementSibling.querySelectorAll("li")].map((li) => li.textContent),
          ]),
        }
        : null,
    };
  });
}

function emptyView(lang, title) {
  return {
    lang, title, heading: [], subtitles: [], status: [], spinners: 0, bold: [], user: [],
    badge: [], badgeColour: null, cells: [], report: null, diagnosis: null,
  };
}

const RGB = {
  "#10b981": "rgb(16, 185, 129)",
  "#3b82f6": "rgb(59, 130, 246)",
  "#f59e0b": "rgb(245, 158, 11)",
  "#ef4444": "rgb(239, 68, 68)",
  "#6b7280": "rgb(107, 114, 128)",
};

function resultState(fields) {
  return {
    phase: "result",
    result: {
      connectivity: "Good",
      filtering_behavior: "ADF",
      level_name: "NAT2",
      mapping_behavior: "EIM",
      nat_level: 2,
      nat_type: "Restricted Cone NAT",
      public_ip: "203.0.113.45",
      report_url: `${ORIGIN}/nat-report/AB12-CD34`,
      ...fields,
    },
  };
}

// Texts of the program's findings and advice, Chinese and English, as the
// state carries them.
const FINDING_ONLY_NAT = ["路由器的外部地址就是公网地址：路由器是唯一的 NAT",
  "The router's external address is the public address: the router is the only NAT"];
const FINDING_REACHABLE = ["端口映射让本机可从任何地方到达（如等级 1），适用于使用 UPnP、NAT-PMP 或 PCP 的应用",
  "A port mapping makes this machine reachable from anywhere (as level 1) for apps that use UPnP, NAT-PMP or PCP"];
const FINDING_WAY_OUT = ["无法读取通往服务器的路由：本机地址未知",
  "The route towards the server could not be read: this machine's address is not known"];
const ADVICE_APPS = ["路由器的端口映射可用，会请求映射的应用不受影响",
  "The router's port mapping works, so apps that ask for one are fine"];

// The grade's line of each grade. The words are the program's; the page shows
// whatever line comes, so these only have to look like it.
function gameText(grade, zh) {
  const names = { open: ["开放", "Open"], moderate: ["中等", "Moderate"], strict: ["严格", "Strict"] }[grade];
  return zh ? `${names[0]}（开放可与所有等级连接；中等可与开放、中等连接；严格仅可与开放连接）`
    : `${names[1]} (open connects with all; moderate with open and moderate; strict only with open)`;
}

// The router of a path where no protocol answered, as the state carries it
// and as the page lists it.
const SILENT_ROUTER = ["nat_pmp", "pcp", "upnp_igd"].map((protocol) => ({
  protocol, answered: false, forwarding_impossible: false, not_connected: false,
}));
function silentRouterFacts(t) {
  return ["NAT-PMP", "PCP", "UPnP IGD"].map((name) => [name, t("未应答", "no answer"), "plain"]);
}

// A diagnosis as the program publishes it: the router maps, NAT-PMP and UPnP
// answered, UPnP says it is not connected; the NAT kept the port, maps
// independently of the endpoint and lets the machines behind it reach each
// other.
function diagnosisState(zh) {
  const t = (cn, en) => (zh ? cn : en);
  return {
    way_out: { known: true, gateway: "192.168.1.1", local: "192.168.1.20:40122" },
    router: [
      { protocol: "nat_pmp", answered: true, external_address: "203.0.113.45", forwarding_impossible: false,
        not_connected: false, detail: "SUCCESS" },
      { protocol: "pcp", answered: false, forwarding_impossible: false, not_connected: false },
      { protocol: "upnp_igd", answered: true, external_address: "203.0.113.45", forwarding_impossible: false,
        not_connected: true, detail: "Disconnected" },
    ],
    mapping: { outcome: "reachable", protocol: "nat_pmp", external: "203.0.113.45:40500", lease_s: 60, probe_orders: 1 },
    ports: { local_port_kept: true, change: "none", pattern: "not_measured", bindings: 0, observed: [] },
    hairpin: { outcome: "reachable", attempts: 2, bindings: 1 },
    game: { grade: "open", text: gameText("open", zh) },
    findings: [
      { code: "router_only_nat", text: t(...FINDING_ONLY_NAT) },
      { code: "mapping_reachable", text: t(...FINDING_REACHABLE) },
    ],
    advice: [{ code: "apps_can_map", basis: "mapping_reachable", text: t(...ADVICE_APPS) }],
  };
}

// A result with a diagnosis of a path whose router did not answer and where
// no mapping was tried, built from its way out, its port, hairpin and game
// members, and its findings and advice as [code, (basis,) Chinese, English];
// the card must show the facts every such diagnosis has, then the given rows,
// then the lists.
function quietRouterCase(t, { name, result = {}, expect = {}, wayOut, members, rows, findings, advice }) {
  const text = (entry) => t(...entry.slice(-2));
  return {
    name,
    state: {
      ...resultState(result),
      diagnosis: {
        way_out: wayOut,
        router: SILENT_ROUTER,
        mapping: { outcome: "not_tried", probe_orders: 0 },
        ...members,
        findings: findings.map((f) => ({ code: f[0], text: text(f) })),
        advice: advice.map((a) => ({ code: a[0], basis: a[1], text: text(a) })),
      },
    },
    expect: {
      ...expect,
      diagnosis: {
        heading: t("诊断", "Diagnosis"),
        named: true,
        facts: [
          [t("网关", "Gateway"), wayOut.gateway, "plain"],
          [t("本机地址", "Local address"), wayOut.local, "plain"],
          ...silentRouterFacts(t),
          [t("端口映射", "Port mapping"), t("未尝试", "not tried"), "plain"],
          ...rows,
        ],
        lists: [[t("发现", "Findings"), findings.map(text)], [t("建议", "Advice"), advice.map(text)]],
      },
    },
  };
}

// The phases in the order a run might publish them (also back from detecting
// to login), each with what the card must show in Chinese and in English.
function phaseCases(zh) {
  const t = (cn, en) => (zh ? cn : en);
  const cells = (ip, conn, map, filt) => [
    [t("公网 IP", "Public IP"), ip],
    [t("连接性", "Connectivity"), conn],
    [t("映射行为", "Mapping"), map],
    [t("过滤行为", "Filtering"), filt],
  ];
  const level = (n, colour, badgeZh, badgeEn, aboutZh, aboutEn, nat_type) => ({
    name: `result-nat${n}`,
    state: resultState({ nat_level: n, level_name: `NAT${n}`, nat_type }),
    expect: {
      heading: [t("检测完成", "Detection complete")],
      subtitles: [nat_type, t(aboutZh, aboutEn)],
      badge: [t(badgeZh, badgeEn)],
      badgeColour: RGB[colour],
      cells: cells("203.0.***.***", "Good", "EIM", "ADF"),
      report: {
        text: t("查看完整报告 \u2192", "View full report \u2192"),
        href: `${ORIGIN}/nat-report/AB12-CD34`,
        target: "_blank",
        rel: "noopener noreferrer",
      },
    },
  });
  return [
    {
      // The message that the tool publishes itself takes the subtitle.
      name: "login",
      state: { phase: "login", message: t("正在登录...", "Signing in...") },
      expect: {
        heading: [t("等待登录", "Waiting for sign-in")],
        subtitles: [t("正在登录...", "Signing in...")],
        status: [t("获取设备码中...", "Getting device code...")],
        spinners: 1,
      },
    },
    {
      name: "detecting",
      state: { phase: "detecting", message: t("正在检测 NAT 类型...", "Detecting NAT type..."), username: "alice" },
      expect: {
        heading: [t("正在检测", "Detecting")],
        user: ["\u{1F464} alice"],
        status: [t("正在检测 NAT 类型...", "Detecting NAT type...")],
        spinners: 1,
        subtitles: [t("通过多地区节点进行 UDP 端口映射和过滤行为测试",
          "Testing UDP mapping and filtering behavior across multiple regions")],
      },
    },
    {
      // Back to sign-in, this time with nothing but the phase.
      name: "login-bare",
      state: { phase: "login" },
      expect: {
        heading: [t("等待登录", "Waiting for sign-in")],
        subtitles: [t("请在浏览器中完成登录授权", "Complete authorization in your browser")],
        status: [t("获取设备码中...", "Getting device code...")],
        spinners: 1,
      },
    },
    {
      name: "login-code",
      state: { phase: "login", user_code: "WXYZ-1234" },
      expect: {
        heading: [t("等待登录", "Waiting for sign-in")],
        subtitles: [t("请在浏览器中完成登录授权", "Complete authorization in your browser")],
        status: [t("设备码：", "Device code: ") + "WXYZ-1234"],
        bold: ["WXYZ-1234"],
      },
    },
    {
      name: "detecting-bare",
      state: { phase: "detecting" },
      expect: {
        heading: [t("正在检测", "Detecting")],
        status: [t("检测中...", "Testing...")],
        spinners: 1,
        subtitles: [t("通过多地区节点进行 UDP 端口映射和过滤行为测试",
          "Testing UDP mapping and filtering behavior across multiple regions")],
      },
    },
    level(1, "#10b981", "NAT1 \u00b7 完全开放", "NAT1 \u00b7 Open",
      "P2P直连、游戏联机、远程访问均无障碍", "P2P, gaming and remote access should work directly", "Full Cone NAT"),
    level(2, "#3b82f6", "NAT2 \u00b7 良好", "NAT2 \u00b7 Good",
      "大部分P2P和游戏可用，远程访问建议端口转发", "Most P2P and games work; remote access may need port forwarding",
      "Restricted Cone NAT"),
    level(3, "#f59e0b", "NAT3 \u00b7 中等", "NAT3 \u00b7 Moderate",
      "部分P2P和游戏受限，建议配置端口转发", "Some P2P and games are restricted; consider port forwarding",
      "Port Restricted Cone NAT"),
    level(4, "#ef4444", "NAT4 \u00b7 较差", "NAT4 \u00b7 Restricted",
      "P2P直连困难，建议申请公网IP或IPv6", "Direct P2P is difficult; request a public IP or use IPv6", "Symmetric NAT"),
    {
      // A level outside 1..4 is Unknown whatever level_name says; absent
      // values show as "-" (the address as nothing), no link without one.
      name: "result-unknown",
      state: { phase: "result", result: { nat_level: 5, level_name: "NAT1", report_url: "" } },
      expect: {
        heading: [t("检测完成", "Detection complete")],
        subtitles: ["", ""],
        badge: ["Unknown"],
        badgeColour: RGB["#6b7280"],
        cells: cells("", "-", "-", "-"),
      },
    },
    {
      // The diagnosis sits between the result's cells and the report button.
      name: "result-diagnosis",
      state: { ...resultState({}), diagnosis: diagnosisState(zh) },
      expect: {
        ...level(2, "#3b82f6", "NAT2 \u00b7 良好", "NAT2 \u00b7 Good",
          "大部分P2P和游戏可用，远程访问建议端口转发", "Most P2P and games work; remote access may need port forwarding",
          "Restricted Cone NAT").expect,
        diagnosis: {
          heading: t("诊断", "Diagnosis"),
          named: true,
          facts: [
            [t("网关", "Gateway"), "192.168.1.1", "plain"],
            [t("本机地址", "Local address"), "192.168.1.20:40122", "plain"],
            ["NAT-PMP", t("已应答，外部地址 203.0.113.45（SUCCESS）", "answered, external address 203.0.113.45 (SUCCESS)"), "good"],
            ["PCP", t("未应答", "no answer"), "plain"],
            ["UPnP IGD", t("已应答，外部地址 203.0.113.45，未连接互联网（Disconnected）",
              "answered, external address 203.0.113.45, not connected to the internet (Disconnected)"), "bad"],
            [t("端口映射", "Port mapping"), t("从互联网可达，经 NAT-PMP，外部端点 203.0.113.45:40500",
              "reachable from the internet, via NAT-PMP, external endpoint 203.0.113.45:40500"), "good"],
            [t("本地端口", "Local port"), t("保持", "kept"), "plain"],
            [t("端口分配", "Port allocation"), t("未测量", "not measured"), "plain"],
            [t("回环（发夹）", "Hairpinning"), t("可用", "works"), "good"],
            [t("游戏中的等级", "In a game's words"), gameText("open", zh), "good"],
          ],
          lists: [
            [t("发现", "Findings"), [t(...FINDING_ONLY_NAT), t(...FINDING_REACHABLE)]],
            [t("建议", "Advice"), [t(...ADVICE_APPS)]],
          ],
        },
      },
    },
    {
      // Nothing known: no gateway to name, nobody answered, no advice. A
      // document from before the port, hairpin and game facts: no rows for
      // them, the rest as it was.
      name: "result-diagnosis-unknown",
      state: {
        ...resultState({}),
        diagnosis: {
          way_out: { known: false },
          router: SILENT_ROUTER,
          mapping: { outcome: "not_tried", probe_orders: 0 },
          findings: [{ code: "way_out_unknown", text: t(...FINDING_WAY_OUT) }],
          advice: [],
        },
      },
      expect: {
        ...level(2, "#3b82f6", "NAT2 \u00b7 良好", "NAT2 \u00b7 Good",
          "大部分P2P和游戏可用，远程访问建议端口转发", "Most P2P and games work; remote access may need port forwarding",
          "Restricted Cone NAT").expect,
        diagnosis: {
          heading: t("诊断", "Diagnosis"),
          named: true,
          facts: [
            [t("网关", "Gateway"), t("未知", "not known"), "plain"],
            [t("本机地址", "Local address"), t("未知", "not known"), "plain"],
            ...silentRouterFacts(t),
            [t("端口映射", "Port mapping"), t("未尝试", "not tried"), "plain"],
          ],
          lists: [[t("发现", "Findings"), [t(...FINDING_WAY_OUT)]]],
        },
      },
    },
    quietRouterCase(t, {
      // A symmetric NAT that changes only the port, counting up by three
      // from binding to binding; the machines behind it cannot reach each
      // other at their public addresses.
      name: "result-diagnosis-symmetric",
      result: { nat_level: 4, level_name: "NAT4", nat_type: "Symmetric NAT", mapping_behavior: "APDM",
        filtering_behavior: "APDF" },
      expect: {
        ...level(4, "#ef4444", "NAT4 \u00b7 较差", "NAT4 \u00b7 Restricted",
          "P2P直连困难，建议申请公网IP或IPv6", "Direct P2P is difficult; request a public IP or use IPv6", "Symmetric NAT").expect,
        cells: cells("203.0.***.***", "Good", "APDM", "APDF"),
      },
      wayOut: { known: true, gateway: "192.168.1.1", local: "192.168.1.20:40122" },
      members: {
        ports: {
          local_port_kept: false, change: "port", pattern: "sequential", step: 3, bindings: 5,
          observed: [
            { local_port: 40122, mapped: "203.0.113.45:50001" },
            { local_port: 40122, mapped: "203.0.113.45:50004" },
            { local_port: 40122, mapped: "203.0.113.45:50007" },
            ...[51234, 47001, 60312, 38877, 55550].map((port, i) => ({
              local_port: port, mapped: `203.0.113.45:${50010 + 3 * i}`,
            })),
          ],
        },
        hairpin: { outcome: "unreachable", attempts: 2, bindings: 1 },
        game: { grade: "strict", text: gameText("strict", zh) },
      },
      rows: [
        [t("本地端口", "Local port"), t("已改变", "changed"), "plain"],
        [t("两次绑定之间", "Between the bindings"), t("仅端口改变", "only the port changed"), "plain"],
        [t("端口分配", "Port allocation"), t("顺序分配，步长 3", "sequential, step 3"), "plain"],
        [t("回环（发夹）", "Hairpinning"), t("不可用", "does not work"), "bad"],
        [t("游戏中的等级", "In a game's words"), gameText("strict", zh), "bad"],
      ],
      findings: [
        ["ports_sequential", "端口按步长 3 顺序分配", "The NAT allocates ports in sequence, step 3"],
        ["no_hairpin", "路由器后的设备无法经公网地址互访",
          "Devices behind this router cannot reach each other at their public addresses"],
      ],
      advice: [["use_lan_addresses", "no_hairpin", "本地联机需使用局域网地址", "Local play needs LAN addresses"]],
    }),
    quietRouterCase(t, {
      // A public address and no NAT, behind a host firewall that filters:
      // nothing to measure about ports, no hairpin to try.
      name: "result-diagnosis-firewall",
      result: { nat_level: 3, level_name: "NAT3", nat_type: "Port Restricted Cone NAT", filtering_behavior: "APDF" },
      expect: {
        ...level(3, "#f59e0b", "NAT3 \u00b7 中等", "NAT3 \u00b7 Moderate",
          "部分P2P和游戏受限，建议配置端口转发", "Some P2P and games are restricted; consider port forwarding",
          "Port Restricted Cone NAT").expect,
        cells: cells("203.0.***.***", "Good", "EIM", "APDF"),
      },
      wayOut: { known: true, gateway: "203.0.113.1", local: "203.0.113.45:40122" },
      members: {
        ports: { local_port_kept: true, change: "none", pattern: "not_measured", bindings: 0, observed: [] },
        hairpin: { outcome: "not_tried", attempts: 0, bindings: 0 },
        game: { grade: "moderate", text: gameText("moderate", zh) },
      },
      rows: [
        [t("本地端口", "Local port"), t("保持", "kept"), "plain"],
        [t("端口分配", "Port allocation"), t("未测量", "not measured"), "plain"],
        [t("回环（发夹）", "Hairpinning"), t("未尝试", "not tried"), "plain"],
        [t("游戏中的等级", "In a game's words"), gameText("moderate", zh), "plain"],
      ],
      findings: [
        ["no_nat", "此路径上没有 NAT", "There is no NAT on this path"],
        ["firewall_filters", "防火墙过滤未经请求的流量", "A firewall filters unsolicited traffic"],
      ],
      advice: [["open_firewall", "firewall_filters", "在防火墙中放行应用的端口", "Open the app's port in the firewall"]],
    }),
    {
      name: "error",
      state: { phase: "error", message: t("检测失败: 超时", "Detection failed: timeout") },
      expect: {
        heading: [t("检测失败", "Detection failed")],
        status: [t("检测失败: 超时", "Detection failed: timeout")],
        subtitles: [t("请检查网络连接后重新运行工具", "Check your network connection and run the tool again")],
      },
    },
    {
      name: "error-bare",
      state: { phase: "error" },
      expect: {
        heading: [t("检测失败", "Detection failed")],
        status: [t("未知错误", "Unknown error")],
        subtitles: [t("请检查网络连接后重新运行工具", "Check your network connection and run the tool again")],
      },
    },
  ];
}

for (const lang of ["zh", "en"]) {
  test(`every phase in ${lang}, with screenshots at phone and desktop width`, async () => {
    const zh = lang === "zh";
    const docLang = zh ? "zh-CN" : "en";
    const title = zh ? "TARVO NAT 精准检测" : "TARVO Precise NAT Detection";
    const harness = await startHarness(lang);
    const page = await openPage(harness.url);
    // The address lands on /web/ with the parameters kept.
    assert.equal(new URL(page.url()).pathname, "/web/");
    // The page runs under a policy that allows only its own script and
    // style: every phase below is drawn by that script, and nothing of it
    // may be blocked.
    const headers = await page.documentResponse.allHeaders();
    assert.match(headers["content-security-policy"], /script-src 'sha256-[A-Za-z0-9+/]{43}='; style-src 'sha256-/);
    assert.match(headers["content-security-policy"], /frame-ancestors 'none'/);
    assert.equal(headers["referrer-policy"], "no-referrer");
    for (const { name, state, expect } of phaseCases(zh)) {
      await show(page, harness, state);
      assert.deepStrictEqual(await view(page), { ...emptyView(docLang, title), ...expect }, `${lang} ${name}`);
      for (const [size, viewport] of [["phone", PHONE], ["desktop", DESKTOP]]) {
        await page.setViewportSize(viewport);
        await page.screenshot({ path: path.join(ARTIFACTS, `${lang}-${name}-${size}.png`), fullPage: true });
      }
      // Nothing may stick out sideways at phone width.
      await page.setViewportSize(PHONE);
      assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), `${name} fits 375 px`);
      await page.setViewportSize(DESKTOP);
    }
    assert.deepStrictEqual(await page.evaluate(() => window.cspViolations), []);
    await page.context().close();
  });
}

// Runs axe on the page as it is shown and returns one line per element that
// breaks a rule: rule, element and what is wrong. The script goes in through
// the browser's debugging protocol, which the page's policy does not govern,
// so the page itself still runs under its real policy.
async function axeViolations(page) {
  if (!(await page.evaluate(() => typeof window.axe === "object"))) await page.evaluate(AXE_SOURCE);
  return page.evaluate(async (tags) => {
    const results = await window.axe.run(document, { runOnly: { type: "tag", values: tags }, resultTypes: ["violations"] });
    return results.violations.flatMap((v) =>
      v.nodes.map((n) => `${v.id} ${n.target.join(" ")}: ${v.help}. ${n.failureSummary.replace(/\s+/g, " ")}`));
  }, AXE_TAGS);
}

test("axe finds nothing in any phase, language, colour scheme or size; dark screenshots", async () => {
  const found = [];
  for (const lang of ["zh", "en"]) {
    const harness = await startHarness(lang);
    // Without a token the page keeps its first card, the one every run
    // starts with.
    const initial = new URL(harness.url);
    initial.searchParams.delete("token");
    const page = await openPage(initial.href);
    const check = async (name) => {
      for (const colorScheme of ["light", "dark"]) {
        await page.emulateMedia({ colorScheme });
        for (const [size, viewport] of [["phone", PHONE], ["desktop", DESKTOP]]) {
          await page.setViewportSize(viewport);
          for (const line of await axeViolations(page)) found.push(`${lang} ${name} ${colorScheme} ${size}: ${line}`);
          if (colorScheme === "dark") {
            await page.screenshot({ path: path.join(ARTIFACTS, `${lang}-${name}-${size}-dark.png`), fullPage: true });
          }
        }
      }
      await page.emulateMedia({ colorScheme: "light" });
    };
    await check("initial");
    await page.goto(harness.url);
    for (const { name, state } of phaseCases(lang === "zh")) {
      await show(page, harness, state);
      await check(name);
    }
    assert.deepStrictEqual(await page.evaluate(() => window.cspViolations), []);
    await page.context().close();
  }
  assert.equal(found.length, 0, `${found.length} axe violations:\n${found.join("\n")}`);
});

// The WCAG contrast ratio of two computed colours ("rgb(r, g, b)").
function contrast(first, second) {
  const luminance = (colour) => {
    const [r, g, b] = colour.match(/[\d.]+/g).slice(0, 3).map((v) => {
      const c = Number(v) / 255;
      return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const [a, b] = [luminance(first), luminance(second)].sort((x, y) => y - x);
  return (a + 0.05) / (b + 0.05);
}

test("the card is a polite live region in the page's language, changed only by a new state", async () => {
  const harness = await startHarness("zh");
  // The first card is English on a Chinese page until a state is drawn.
  const initial = new URL(harness.url);
  initial.searchParams.delete("token");
  const page = await openPage(initial.href);
  const cardLanguage = () => page.evaluate(() => [document.documentElement.lang, document.querySelector("#content h1").closest("[lang]").lang]);
  assert.deepStrictEqual(await cardLanguage(), ["zh-CN", "en"]);
  await page.goto(harness.url);
  await show(page, harness, { phase: "detecting", message: "正在检测 NAT 类型..." });
  assert.deepStrictEqual(await cardLanguage(), ["zh-CN", "zh-CN"]);
  assert.deepStrictEqual(
    await page.evaluate(() => [...document.querySelectorAll("[aria-live], [role=alert], [role=status]")]
      .map((e) => [e.id, e.getAttribute("aria-live"), e.textContent])),
    [["content", "polite", "正在检测正在检测 NAT 类型...通过多地区节点进行 UDP 端口映射和过滤行为测试"]],
  );
  // Polls that bring the same state touch nothing a screen reader would
  // announce again; a new one does.
  await page.evaluate(() => {
    window.mutations = 0;
    new MutationObserver((records) => { window.mutations += records.length; })
      .observe(document.getElementById("content"), { subtree: true, childList: true, characterData: true, attributes: true });
  });
  await waitForPolls(page, 3);
  assert.equal(await page.evaluate(() => window.mutations), 0);
  await show(page, harness, { phase: "error", message: "检测失败: 超时" });
  assert.ok(await page.evaluate(() => window.mutations) > 0);
  assert.match(await page.locator("#content").textContent(), /^检测失败检测失败: 超时/);
  await page.context().close();
});

test("the spinner has a name and rests when less motion is asked for", async () => {
  for (const [lang, state, name] of [["en", null, "Loading"], ["zh", { phase: "detecting" }, "加载中"]]) {
    const harness = await startHarness(lang);
    const url = new URL(harness.url);
    if (!state) url.searchParams.delete("token");
    const page = await openPage(url.href);
    if (state) await show(page, harness, state);
    assert.equal(await page.getByRole("img", { name, exact: true }).count(), 1, `${lang} spinner named ${name}`);
    const animation = () => page.evaluate(() => getComputedStyle(document.querySelector(".spinner")).animationName);
    assert.equal(await animation(), "spin", lang);
    await page.emulateMedia({ reducedMotion: "reduce" });
    assert.equal(await animation(), "none", lang);
    await page.context().close();
  }
});

test("the report link shows a clear outline when reached by keyboard, light and dark", async () => {
  const harness = await startHarness("en");
  for (const colorScheme of ["light", "dark"]) {
    const page = await openPage(harness.url);
    await page.emulateMedia({ colorScheme });
    await show(page, harness, resultState({}));
    await page.keyboard.press("Tab");
    const focus = await page.evaluate(() => {
      const link = document.activeElement;
      const style = getComputedStyle(link);
      return {
        link: link.matches("a.report:focus-visible"),
        style: style.outlineStyle,
        width: parseFloat(style.outlineWidth),
        colour: style.outlineColor,
        // The outline lies off the button, on the card.
        offset: parseFloat(style.outlineOffset),
        card: getComputedStyle(document.querySelector(".card")).backgroundColor,
      };
    });
    assert.ok(focus.link, `${colorScheme}: the report link has the keyboard focus`);
    assert.equal(focus.style, "solid", colorScheme);
    assert.ok(focus.width >= 2 && focus.offset > 0, `${colorScheme}: ${JSON.stringify(focus)}`);
    const ratio = contrast(focus.colour, focus.card);
    assert.ok(ratio >= 3, `${colorScheme}: outline ${focus.colour} on ${focus.card} is ${ratio.toFixed(2)}:1`);
    await page.context().close();
  }
});

test("the language is English only for lang=en exactly", async () => {
  const harness = await startHarness("en");
  harness.publish({ phase: "login" });
  for (const lang of ["zh", "EN", "fr", null]) {
    const url = new URL(harness.url);
    if (lang === null) url.searchParams.delete("lang");
    else url.searchParams.set("lang", lang);
    const page = await openPage(url.href);
    await page.waitForFunction(() => document.querySelector("h1").textContent !== "NAT Detection", null, { timeout: WAIT_MS });
    const shown = await view(page);
    assert.deepStrictEqual([shown.lang, shown.title, shown.heading], ["zh-CN", "TARVO NAT 精准检测", ["等待登录"]], `lang=${lang}`);
    await page.context().close();
  }
});

test("a missing or wrong token keeps the static Connecting card", async () => {
  const harness = await startHarness("en");
  harness.publish({ phase: "detecting", message: "Detecting NAT type..." });
  const good = new URL(harness.url).searchParams.get("token");
  const tokens = [null, "", good.slice(0, -1) + (good.endsWith("0") ? "1" : "0"), good.toUpperCase(), good + "0"];
  for (const token of tokens) {
    const url = new URL(harness.url);
    if (token === null) url.searchParams.delete("token");
    else url.searchParams.set("token", token);
    const page = await openPage(url.href);
    const statuses = [];
    page.on("response", (r) => isStateRequest(r.request()) && statuses.push(r.status()));
    await waitForPolls(page, 3);
    assert.deepStrictEqual(statuses.slice(0, 3), [403, 403, 403], `token ${token}`);
    assert.deepStrictEqual(
      await page.evaluate(() => [...document.querySelectorAll("main *")].map((e) => e.children.length ? null : e.textContent).filter((t) => t !== null)),
      ["TARVO", "NAT Detection", "Connecting...", "", "Initializing"],
      `token ${token}`,
    );
    assert.equal(await page.evaluate(() => document.title), "TARVO Precise NAT Detection");
    await page.context().close();
  }
});

test("an unchanged state is drawn once; polls come 800 ms apart and are the only requests", async () => {
  const harness = await startHarness("en");
  const page = await openPage(harness.url);
  const token = new URL(harness.url).searchParams.get("token");
  const requests = [];
  page.on("request", (r) => requests.push(r.url()));
  await show(page, harness, { phase: "detecting", message: "Binding to server A" });
  await page.evaluate(() => { window.markedSpinner = document.querySelector(".spinner"); });
  await waitForPolls(page, 4);
  assert.equal(await page.evaluate(() => window.markedSpinner === document.querySelector(".spinner")), true);
  // A changed state is drawn afresh.
  await show(page, harness, { phase: "detecting", message: "Binding to server B" });
  assert.equal(await page.evaluate(() => window.markedSpinner.isConnected), false);
  assert.deepStrictEqual((await view(page)).status, ["Binding to server B"]);

  const origin = new URL(harness.url).origin;
  for (const url of requests) {
    assert.equal(url, `${origin}/api/state?token=${encodeURIComponent(token)}`);
  }
  // The next poll is set 800 ms after the previous one finished, so no poll
  // may start sooner than that after the previous answer arrived (timed by
  // the page's own clock).
  const polls = await page.evaluate(() =>
    performance.getEntriesByType("resource")
      .filter((e) => new URL(e.name).pathname === "/api/state")
      .map((e) => [e.startTime, e.responseEnd]));
  assert.ok(polls.length >= 6, `${polls.length} polls`);
  for (let i = 1; i < polls.length; i++) {
    const gap = polls[i][0] - polls[i - 1][1];
    assert.ok(gap >= 790, `gap ${gap} ms`);
  }
  await page.context().close();
});

test("markup in the state is shown as text", async () => {
  const harness = await startHarness("en");
  const page = await openPage(harness.url);
  const markup = `<img src=x onerror="window.injected=1"> & 'quoted' <b>bold</b>`;
  await show(page, harness, { phase: "detecting", message: markup, username: `<i>${markup}</i>` });
  let shown = await view(page);
  assert.deepStrictEqual([shown.status, shown.user], [[markup], [`\u{1F464} <i>${markup}</i>`]]);
  await show(page, harness, { phase: "login", message: markup });
  assert.deepStrictEqual((await view(page)).subtitles, [markup]);
  await show(page, harness, { phase: "error", message: markup });
  assert.deepStrictEqual((await view(page)).status, [markup]);
  await show(page, harness, resultState({ nat_type: markup, connectivity: markup, public_ip: markup }));
  shown = await view(page);
  assert.equal(shown.subtitles[0], markup);
  assert.equal(shown.cells[1][1], markup);
  assert.deepStrictEqual(
    await page.evaluate(() => [document.querySelectorAll("#content img, #content i, .sub b, .value b").length, window.injected]),
    [0, undefined],
  );
  await page.context().close();
});

test("the report button appears only for a report page of the service", async () => {
  const harness = await startHarness("en");
  const page = await openPage(harness.url);
  const otherPort = new URL(ORIGIN);
  otherPort.port = otherPort.port === "8443" ? "8444" : "8443";
  const plain = new URL(ORIGIN);
  plain.protocol = plain.protocol === "https:" ? "http:" : "https:";
  const cases = [
    // [report_url, the link expected or null for no button]
    [`${ORIGIN}/nat-report/AB12-CD34`, `${ORIGIN}/nat-report/AB12-CD34`],
    [`${ORIGIN}/nat-report/ab12-cd34`, `${ORIGIN}/nat-report/ab12-cd34`], // lower case
    [`${ORIGIN}/nat-report/AB12-CD34?lang=en-US`, `${ORIGIN}/nat-report/AB12-CD34?lang=en-US`], // query kept
    ["/nat-report/Zz09-aA11", `${ORIGIN}/nat-report/Zz09-aA11`], // relative: on the service
    ["", null],
    ["https://reports.evil.example/nat-report/AB12-CD34", null], // another host
    [`${otherPort.origin}/nat-report/AB12-CD34`, null], // another port
    [`${plain.origin}/nat-report/AB12-CD34`, null], // another scheme
    [`${ORIGIN}/nat-report/ABC-DEFG`, null],
    [`${ORIGIN}/nat-report/ABCD-EFG`, null],
    [`${ORIGIN}/nat-report/ABCDE-FGHI`, null],
    [`${ORIGIN}/nat-report/ABCD-EFGHI`, null],
    [`${ORIGIN}/nat-report/AB_2-CD34`, null], // not a letter or digit
    [`${ORIGIN}/nat-report/AB12-CD34/more`, null],
    ["javascript:alert(1)//nat-report/AB12-CD34", null],
    ["http://[bad", null], // not a URL at all
  ];
  for (const [reportURL, link] of cases) {
    await show(page, harness, resultState({ report_url: reportURL }));
    const { report } = await view(page);
    const want = link && { text: "View full report \u2192", href: link, target: "_blank", rel: "noopener noreferrer" };
    assert.deepStrictEqual(report, want, reportURL);
  }
  await page.context().close();
});

test("the public address is masked only when it is dotted in four parts", async () => {
  const harness = await startHarness("en");
  const page = await openPage(harness.url);
  const cases = [
    ["203.0.113.45", "203.0.***.***"],
    ["2001:db8::45", "2001:db8::45"],
    ["203.0.113", "203.0.113"],
    ["", ""],
  ];
  for (const [ip, shown] of cases) {
    await show(page, harness, resultState({ public_ip: ip }));
    assert.deepStrictEqual((await view(page)).cells[0], ["Public IP", shown], ip);
  }
  await page.context().close();
});

test("an unknown phase keeps the card that is shown", async () => {
  const harness = await startHarness("en");
  const page = await openPage(harness.url);
  await show(page, harness, { phase: "detecting", message: "Binding to server A", username: "alice" });
  const before = await view(page);
  await page.evaluate(() => { window.markedCard = document.querySelector("#content h1"); });
  for (const phase of ["finished", "", "constructor"]) {
    await show(page, harness, { phase, message: "something else" });
    assert.deepStrictEqual(await view(page), before, `phase "${phase}"`);
    assert.equal(await page.evaluate(() => window.markedCard.isConnected), true);
  }
  await page.context().close();
});

test("a diagnosis shows every text from the state as text, each isolated from the words around it", async () => {
  const harness = await startHarness("en");
  const page = await openPage(harness.url);
  const markup = `<img src=x onerror="window.injected=1"> & 'quoted' <b>bold</b>`;
  // A right-to-left override and an isolate left open, which would reorder
  // the words after them if they were not kept inside their own element.
  const bidi = "\u202Egpj.exe\u2067";
  await show(page, harness, {
    ...resultState({}),
    diagnosis: {
      way_out: { known: true, gateway: markup, local: bidi },
      router: [
        null, "nat_pmp", 7,
        { protocol: markup, answered: true, external_address: bidi, detail: markup },
        { protocol: "pcp", answered: "yes", detail: bidi },
      ],
      mapping: { outcome: "blocked", protocol: bidi, external: markup },
      // The entries a pattern was read from are not shown, but may not
      // bring anything into the page either.
      ports: {
        local_port_kept: markup, change: markup, pattern: "sequential", step: markup,
        observed: [{ local_port: markup, mapped: markup }, markup, { mapped: bidi }],
      },
      hairpin: { outcome: markup, attempts: markup },
      game: { grade: markup, text: bidi + markup },
      findings: [null, { text: 5 }, { code: markup, text: markup }, { text: bidi }],
      advice: [{ code: "x", basis: "y", text: bidi + markup }],
    },
  });
  const { diagnosis } = await view(page);
  assert.deepStrictEqual(diagnosis.facts, [
    ["Gateway", markup, "plain"],
    ["Local address", bidi, "plain"],
    [markup, `answered, external address ${bidi} (${markup})`, "good"],
    // Only true counts as an answer.
    ["PCP", `no answer (${bidi})`, "plain"],
    ["Port mapping", `made, but blocked, via ${bidi}, external endpoint ${markup}`, "bad"],
    ["Local port", "-", "plain"],
    ["Between the bindings", "-", "plain"],
    ["Port allocation", "sequential", "plain"],
    ["Hairpinning", "-", "plain"],
    ["In a game's words", bidi + markup, "plain"],
  ]);
  assert.deepStrictEqual(diagnosis.lists, [["Findings", ["5", markup, bidi]], ["Advice", [bidi + markup]]]);
  const isolated = await page.evaluate(() => {
    const section = document.querySelector("section.diag");
    return {
      foreign: section.querySelectorAll("img, b, script").length,
      injected: window.injected,
      bdi: [...section.querySelectorAll("bdi")].map((e) => e.textContent),
    };
  });
  assert.deepStrictEqual(isolated, {
    foreign: 0,
    injected: undefined,
    bdi: [markup, bidi, markup, bidi, markup, bidi, bidi, markup, bidi + markup, "5", markup, bidi, bidi + markup],
  });
  await page.context().close();
});

// Port, hairpin and game facts that the page cannot read as they should be,
// and the codes that no state of the phases above carries. Each case gives
// the members beside the rest of a quiet router's diagnosis, and the rows
// they must add after the port mapping's; the rest is drawn as always.
function factCases(t) {
  const local = t("本地端口", "Local port");
  const between = t("两次绑定之间", "Between the bindings");
  const allocation = t("端口分配", "Port allocation");
  const hairpin = t("回环（发夹）", "Hairpinning");
  const game = t("游戏中的等级", "In a game's words");
  const line = gameText("moderate", t(true, false));
  const dashes = [[local, "-", "plain"], [between, "-", "plain"], [allocation, "-", "plain"], [hairpin, "-", "plain"]];
  return [
    {
      name: "codes the page does not know, or names of the object's own members",
      members: {
        ports: { local_port_kept: "yes", change: "sideways", pattern: "constructor" },
        hairpin: { outcome: "toString" },
        game: { grade: "nat5", text: line },
      },
      rows: [...dashes, [game, line, "plain"]],
    },
    {
      name: "members of the wrong type",
      members: {
        ports: { local_port_kept: 1, change: 2, pattern: ["random"], step: 3 },
        hairpin: { outcome: true },
        game: { grade: ["open"], text: 7 },
      },
      rows: [...dashes, [game, "-", "plain"]],
    },
    {
      // Only the facts that are always there, none of them known.
      name: "empty members",
      members: { ports: {}, hairpin: {}, game: {} },
      rows: [[allocation, "-", "plain"], [hairpin, "-", "plain"], [game, "-", "plain"]],
    },
    {
      name: "facts that are not objects",
      members: { ports: "sequential", hairpin: ["reachable"], game: "open" },
      rows: [],
    },
    {
      // null is not known, as absent; a grade without its line shows none.
      name: "null members, a random pattern, a hairpin not known",
      members: {
        ports: { local_port_kept: null, change: null, pattern: "random" },
        hairpin: { outcome: "not_known" },
        game: { grade: "open", text: "" },
      },
      rows: [[allocation, t("随机", "random"), "plain"], [hairpin, t("未知", "not known"), "plain"], [game, "-", "plain"]],
    },
    {
      name: "an address that changed, ports that follow no pattern",
      members: { ports: { local_port_kept: false, change: "address", pattern: "no_pattern" } },
      rows: [
        [local, t("已改变", "changed"), "plain"],
        [between, t("公网地址改变", "the public address changed"), "plain"],
        [allocation, t("无规律", "no pattern"), "plain"],
      ],
    },
    {
      name: "address and port changed, ports preserved",
      members: { ports: { local_port_kept: true, change: "address_and_port", pattern: "preserved" } },
      rows: [
        [local, t("保持", "kept"), "plain"],
        [between, t("公网地址与端口均改变", "the public address and the port changed"), "plain"],
        [allocation, t("保持本地端口", "preserved"), "plain"],
      ],
    },
    ...[
      // A step is named only when it is an integer, whatever its sign.
      [-2, t("顺序分配，步长 -2", "sequential, step -2")],
      [2.5, t("顺序分配", "sequential")],
      ["3", t("顺序分配", "sequential")],
      [undefined, t("顺序分配", "sequential")],
    ].map(([step, shown]) => ({
      name: `sequential with step ${step}`,
      members: { ports: { change: "port", pattern: "sequential", ...(step === undefined ? {} : { step }) } },
      rows: [[between, t("仅端口改变", "only the port changed"), "plain"], [allocation, shown, "plain"]],
    })),
  ];
}

for (const lang of ["zh", "en"]) {
  test(`port, hairpin and game facts that are odd or rare, in ${lang}`, async () => {
    const zh = lang === "zh";
    const t = (cn, en) => (zh ? cn : en);
    const harness = await startHarness(lang);
    const page = await openPage(harness.url);
    for (const fact of factCases(t)) {
      const { name, state, expect } = quietRouterCase(t, {
        ...fact,
        wayOut: { known: true, gateway: "192.168.1.1", local: "192.168.1.20:40122" },
        findings: [["no_port_pattern", "finding", "finding"]],
        advice: [["use_relay", "ports_random", "advice", "advice"]],
      });
      await show(page, harness, state);
      assert.deepStrictEqual((await view(page)).diagnosis, expect.diagnosis, `${lang} ${name}`);
    }
    assert.deepStrictEqual(await page.evaluate(() => window.cspViolations), []);
    await page.context().close();
  });
}
