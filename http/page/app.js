// The operator's page: renews itself from /ui/status every 2 s and after each act, and sends
// an operator's acts (a test page, a cancel, a retry) as POSTs with the login's token.
// Every text from the gateway goes into the page as text (textContent), never as markup.
"use strict";

const ORIGIN = window.location.origin;   // never the page's address with a login in it
const EVERY = 2000;                      // ms between renewals
const STATES = ["queued", "sending", "paged", "refused", "failed", "expired", "cancelled"];
let token = "";                          // the login's token, as the last document gave it
let timer = null;
let skew = 0;                            // the gateway's clock less this one, in seconds

function $(id) { return document.getElementById(id); }

// el - an element with text (never parsed as markup) and, optionally, a class
function el(tag, text, cls) {
  const e = document.createElement(tag);
  if (text !== undefined && text !== null) e.textContent = String(text);
  if (cls) e.className = cls;
  return e;
}

function cell(row, text, cls) {
  const td = el("td", text, cls);
  row.appendChild(td);
  return td;
}

function age(seconds) {
  if (seconds < 0) seconds = 0;
  if (seconds < 90) return Math.round(seconds) + " s";
  if (seconds < 5400) return Math.round(seconds / 60) + " min";
  if (seconds < 172800) return Math.round(seconds / 3600) + " h";
  return Math.round(seconds / 86400) + " d";
}

function now() { return Date.now() / 1000 + skew; }

function when(t) {
  if (!t) return "never";
  const d = new Date(t * 1000);
  return d.toLocaleTimeString([], { hour: "2-digit", minute: "2-digit", second: "2-digit" }) + " (" + age(now() - t) + " ago)";
}

function fill(table, rows) {
  const body = $(table).tBodies[0];
  body.replaceChildren(...rows);
}

function say(text, kind) {
  const m = $("message");
  m.textContent = text;
  m.className = kind || "";
  m.hidden = !text;
}

function renderGateway(d) {
  const g = d.gateway;
  $("program").textContent = g.program + " " + g.version;
  const state = $("gateway");
  state.textContent = "The gateway is " + g.state + ", up since " + new Date(g.since * 1000).toLocaleString();
  state.className = "state " + g.state;
  const you = d.you;
  $("user").textContent = you.user ? "Logged in as " + you.user + (you.role ? " (" + you.role + ")" : "") : "Not logged in: you see the page, and may not act.";
  $("login").hidden = !!you.user;
  if (you.token !== token) {             // a fresh login: the forms carry its token
    token = you.token;
    for (const f of document.querySelectorAll("input[name=token]")) f.value = token;
  }
  $("act").hidden = you.role !== "operator";
}

function renderLines(d) {
  fill("lines", d.lines.map((l) => {
    const r = el("tr");
    r.dataset.line = l.name;
    cell(r, l.name);
    const state = l.simulated ? "simulated" : l.up ? "up" : "down";
    const s = cell(r, state, l.up ? "up" : "down");
    s.dataset.state = state;
    if (l.batch) s.appendChild(el("small", "in a batch" + (l.since ? " since " + when(l.since) : ""), "batch"));
    if (l.downuntil) s.appendChild(el("small", "down after a failure until " + when(l.downuntil).replace(/ \(.*/, "")));
    const t = cell(r, l.simulated ? "simulated" : l.answered ? "answered" : "did not answer its last logon or page", l.answered ? "up" : "down");
    if (l.lastanswer) t.appendChild(el("small", "\u201c" + l.lastanswer + "\u201d " + when(l.lastanswerat)));
    cell(r, when(l.lastaccepted));
    cell(r, l.sent, "num");
    cell(r, l.failed, "num");
    cell(r, l.device || "-");
    return r;
  }));
}

function renderDoors(d) {
  fill("doors", d.doors.filter((o) => o.sessions > 0).map((o) => {
    const r = el("tr");
    cell(r, o.name);
    cell(r, o.port, "num");
    cell(r, o.inuse + " of " + o.sessions + " in use");
    cell(r, o.paged, "num");
    cell(r, o.failed, "num");
    cell(r, o.refused, "num");
    cell(r, o.notsent, "num");
    return r;
  }));
}

function pagerName(p) { return p.name ? p.name + " (" + p.id + ")" : p.id; }

function button(label, path, tracking) {
  const b = el("button", label, "small");
  b.type = "button";
  b.dataset.act = path;
  b.dataset.tracking = tracking;
  b.addEventListener("click", () => act(path, { tracking: tracking }, b));
  return b;
}

function renderQueue(d) {
  const q = d.queue;
  $("queue").hidden = !q;
  if (!q) return;
  const parts = STATES.map((s) => s + " " + q.bystate[s]);
  let text = "Pages: " + parts.join(", ") + ". Oldest not done: " + (q.oldest ? age(now() - q.oldest) : "none") + ".";
  if (!q.writable) text += " The queue cannot be written now: new pages are refused for a later try.";
  if (q.error) text += " The queue could not be listed: " + q.error;
  if (q.listed > q.shown) text += " " + (q.listed - q.shown) + " more not shown.";
  $("queuefigures").textContent = text;
  const operator = d.you.role === "operator";
  fill("queued", q.messages.map((m) => {
    const r = el("tr");
    r.dataset.tracking = m.tracking;
    cell(r, m.tracking);
    cell(r, age(now() - m.accepted));
    cell(r, m.door);
    const who = cell(r, "");
    for (const p of m.pagers) {
      const line = el("div", pagerName(p) + ": ");
      line.appendChild(el("span", p.state + (p.attempts ? ", " + p.attempts + " tr" + (p.attempts === 1 ? "y" : "ies") : ""), p.state));
      if (p.reason) line.appendChild(el("small", p.reason));
      who.appendChild(line);
    }
    if (m.npagers > m.pagers.length) who.appendChild(el("small", "and " + (m.npagers - m.pagers.length) + " more"));
    const t = cell(r, m.text, "text");
    if (m.client) t.appendChild(el("small", "from " + m.client));
    const acts = cell(r, "");
    if (operator) {
      if (m.pagers.some((p) => p.state === "queued" || p.state === "sending")) acts.appendChild(button("Cancel", "/ui/cancel", m.tracking));
      if (m.pagers.some((p) => p.state === "failed" || p.state === "expired" || p.state === "cancelled")) acts.appendChild(button("Retry", "/ui/retry", m.tracking));
    }
    return r;
  }));
}

function renderRecent(d) {
  const operator = d.you.role === "operator" && d.queue;
  fill("recent", d.recent.map((p) => {
    const r = el("tr");
    cell(r, when(p.when));
    cell(r, p.door || "-");
    cell(r, p.sender || "-");
    cell(r, pagerName(p));
    const t = cell(r, p.text, "text");
    if (p.tracking) t.appendChild(el("small", p.tracking));
    const v = cell(r, p.verdict, p.verdict.replace(/ /g, ""));
    if (p.reason) v.appendChild(el("small", p.reason));
    // a queued page that failed for good or expired may be sent again from here
    if (operator && p.tracking && (p.verdict === "failed" || p.verdict === "expired")) v.appendChild(button("Retry", "/ui/retry", p.tracking));
    return r;
  }));
}

function render(d) {
  skew = d.gateway.now - Date.now() / 1000;
  renderGateway(d);
  renderLines(d);
  renderDoors(d);
  renderQueue(d);
  renderRecent(d);
  $("updated").textContent = "Updated " + new Date().toLocaleTimeString();
}

async function renew() {
  clearTimeout(timer);
  try {
    const r = await fetch(ORIGIN + "/ui/status", { cache: "no-store", credentials: "same-origin" });
    if (r.ok) {
      render(await r.json());
    } else {
      const e = await r.json().catch(() => ({}));
      $("gateway").textContent = "The gateway answers " + r.status + ": " + (e.error || r.statusText);
      $("gateway").className = "state down";
    }
  } catch (err) {
    $("gateway").textContent = "The gateway does not answer.";
    $("gateway").className = "state down";
  }
  timer = setTimeout(renew, EVERY);
}

// verdict - what a test page's answer says, in a line
function verdict(status, d) {
  if (status === 202) return "Queued as " + d.tracking + ": it goes as the line can take it.";
  if (d.error) return d.error;
  const each = (d.results || []).map((x) => (x.name ? x.name + " (" + x.id + ")" : x.id) + " " + x.verdict + (x.reason ? " (" + x.reason + ")" : ""));
  return "Test page " + d.status + ": " + each.join(", ") + (d.text ? ". The pager shows: " + d.text : "");
}

// act - an act of the operator's as a POST of fields; the answer is said on the page
async function act(path, fields, control) {
  if (control) control.disabled = true;
  const body = new URLSearchParams(fields);
  if (!body.has("token")) body.set("token", token);
  try {
    const r = await fetch(ORIGIN + path, { method: "POST", body: body, credentials: "same-origin", cache: "no-store" });
    const d = await r.json().catch(() => ({ error: "the gateway's answer could not be read (" + r.status + ")" }));
    const text = path === "/ui/page" ? verdict(r.status, d) : d.error || d.done;
    say(text, r.ok && !(d.status === "refused" || d.status === "failed") ? "done" : "error");
  } catch (err) {
    say("The gateway does not answer: nothing is known to be done.", "error");
  } finally {
    if (control) control.disabled = false;
  }
  renew();
}

document.addEventListener("DOMContentLoaded", () => {
  $("testpage").addEventListener("submit", (ev) => {
    ev.preventDefault();
    const form = ev.target;
    act("/ui/page", new FormData(form), form.querySelector("button"));
  });
  renew();
});
