// SPDX-License-Identifier: Apache-2.0
#include "web_page.h"

#include <httplib.h>

namespace orvane::server {
namespace {

// Every text the server sends back is put on the page with textContent, never as HTML.
const char kPage[] = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Sign in</title>
<style>
  body { font-family: system-ui, sans-serif; margin: 0; padding: 1.5rem; background: #f5f7fa; color: #1a1a1a; }
  main { max-width: 26rem; margin: 0 auto; background: #fff; padding: 1.5rem; border-radius: 8px;
         box-shadow: 0 1px 4px rgba(0,0,0,.15); }
  h1 { font-size: 1.5rem; margin-top: 0; }
  label { display: block; font-weight: 600; margin: 1rem 0 .4rem; }
  input { box-sizing: border-box; width: 100%; font-size: 1.25rem; padding: .6rem; border: 2px solid #767676; border-radius: 4px; }
  input:focus, button:focus { outline: 3px solid #2196f3; outline-offset: 2px; }
  #code { letter-spacing: .3em; font-variant-numeric: tabular-nums; }
  button { margin-top: 1rem; width: 100%; font-size: 1.1rem; padding: .7rem; border: 0; border-radius: 4px;
           background: #1565c0; color: #fff; cursor: pointer; }
  button.secondary { background: #fff; color: #1565c0; border: 2px solid #1565c0; }
  #message { min-height: 1.5rem; margin-top: 1rem; color: #b00020; font-weight: 600; }
  #time-left { font-variant-numeric: tabular-nums; }
  dl { display: grid; grid-template-columns: max-content 1fr; gap: .3rem 1rem; word-break: break-all; }
  dt { font-weight: 600; }
  [hidden] { display: none !important; }
</style>
</head>
<body>
<main>
  <h1 id="title">Sign in</h1>
  <form id="start-form" autocomplete="on">
    <label for="username">User name</label>
    <input id="username" name="username" autocomplete="username" required autofocus>
    <button id="start" type="submit">Sign in with my device</button>
  </form>
  <form id="code-form" hidden>
    <p id="instructions">Approve the sign-in on your device and type the code it shows.</p>
    <p>Time left: <span id="time-left" aria-live="off"></span></p>
    <label for="code">Access code</label>
    <input id="code" name="code" inputmode="numeric" autocomplete="one-time-code" maxlength="6" pattern="[0-9]{6}" required>
    <button id="finish" type="submit">Continue</button>
    <button id="restart" type="button" class="secondary">Start again</button>
  </form>
  <section id="signed-in" hidden>
    <p>Signed in as <strong id="signed-in-user"></strong>.</p>
    <h2>Token claims</h2>
    <dl id="claims"></dl>
  </section>
  <p id="message" role="alert" aria-live="assertive"></p>
</main>
<script>
"use strict";
const $ = (id) => document.getElementById(id);
let session = null, deadline = 0, timer = null;

function say(text) { $("message").textContent = text; }

function show(view) {
  $("start-form").hidden = view !== "start";
  $("code-form").hidden = view !== "code";
  $("signed-in").hidden = view !== "signed-in";
}

async function post(path, body) {
  const reply = await fetch(path, { method: "POST", headers: { "Content-Type": "application/json" },
                                    body: JSON.stringify(body) });
  let data = {};
  try { data = await reply.json(); } catch (e) { data = {}; }
  return { status: reply.status, data };
}

function expired() {
  clearInterval(timer);
  session = null;
  $("code").disabled = true;
  $("finish").disabled = true;
  say("This sign-in has expired. Start again.");
}

function tick() {
  const left = Math.max(0, Math.round((deadline - Date.now()) / 1000));
  $("time-left").textContent = Math.floor(left / 60) + ":" + String(left % 60).padStart(2, "0");
  if (left === 0) expired();
}

function restart() {
  clearInterval(timer);
  session = null;
  $("code").value = "";
  say("");
  show("start");
  $("username").focus();
}

function decodeClaims(jwt) {
  const part = jwt.split(".")[1].replace(/-/g, "+").replace(/_/g, "/");
  return JSON.parse(atob(part + "===".slice((part.length + 3) % 4)));
}

$("start-form").addEventListener("submit", async (e) => {
  e.preventDefault();
  say("");
  const { status, data } = await post("/remoteLoginStart", { username: $("username").value });
  if (status !== 200) { say(data.message || "The sign-in could not be started."); return; }
  session = data.session;
  deadline = Date.now() + data.expiresIn * 1000;
  $("code").disabled = false;
  $("finish").disabled = false;
  $("code").value = "";
  show("code");
  tick();
  timer = setInterval(tick, 1000);
  $("code").focus();
});

$("code-form").addEventListener("submit", async (e) => {
  e.preventDefault();
  if (!session) return;
  const { status, data } = await post("/remoteLoginFinish", { session, accesscode: $("code").value.trim() });
  if (status === 200) {
    clearInterval(timer);
    say("");
    $("signed-in-user").textContent = data.username;
    const list = $("claims");
    list.replaceChildren();
    for (const [name, value] of Object.entries(decodeClaims(data.jwt))) {
      const dt = document.createElement("dt"), dd = document.createElement("dd");
      dt.textContent = name;
      dd.textContent = (name === "iat" || name === "exp") ? new Date(value * 1000).toISOString() : String(value);
      list.append(dt, dd);
    }
    $("title").textContent = "Signed in";
    show("signed-in");
    return;
  }
  const message = data.message || "";
  if (message.includes("expired")) { expired(); return; }
  if (message.startsWith("session closed") || message.endsWith("the session is closed")) {
    clearInterval(timer);
    session = null;
    $("code").disabled = true;
    $("finish").disabled = true;
    say("Too many wrong codes: this sign-in is locked. Start again.");
    return;
  }
  if (message === "wrong access code") say("That code is wrong. Check the code on your device and try again.");
  else if (message === "session has not been approved") say("The sign-in has not been approved on your device yet.");
  else say(message || "The code could not be checked.");
  $("code").select();
});

$("restart").addEventListener("click", restart);
</script>
</body>
</html>
)html";

}  // namespace

// The request is never read: every call answers with the same fixed page and the same four
// headers, and touches no state of its own. The page then drives the whole sign-in itself, calling
// /remoteLoginStart and then /remoteLoginFinish with fetch() and showing each reply through
// textContent.
void serveWebPage(const httplib::Request&, httplib::Response& res) {
  // default-src 'none' blocks every kind of load not named after it. Inline script and style are
  // allowed because the page carries both inline and loads no other file. connect-src 'self' lets
  // fetch() reach only the origin that served the page, which is all post() needs. form-action
  // 'none' blocks native form submission, so both forms work only through their submit handlers,
  // which call preventDefault(). frame-ancestors 'none' forbids framing the page, and base-uri
  // 'none' stops a base element from changing where "/remoteLoginStart" and "/remoteLoginFinish"
  // resolve.
  res.set_header("Content-Security-Policy",
                 "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'; "
                 "form-action 'none'; frame-ancestors 'none'; base-uri 'none'");
  // Keeps browsers and shared caches from storing the reply. Each visit then fetches the page and
  // its headers afresh, instead of running a stored copy of the script under a stored policy.
  res.set_header("Cache-Control", "no-store");
  // Makes the browser take the declared text/html type as given, instead of guessing a type from
  // the bytes.
  res.set_header("X-Content-Type-Options", "nosniff");
  // Sends no Referer header with the page's fetch() calls or with any navigation away from it, so
  // the page's address does not travel with them.
  res.set_header("Referrer-Policy", "no-referrer");
  // sizeof kPage counts the terminating NUL that a char array initialised from a string literal
  // holds, so subtracting one sends exactly the page text. A literal of N characters gives an
  // array of N+1 and a body of N bytes. The declared charset agrees with the page's own meta
  // charset.
  res.set_content(kPage, sizeof kPage - 1, "text/html; charset=utf-8");
}

}  // namespace orvane::server
