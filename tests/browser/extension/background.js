// Talks to qelhost as a user's extension does, one step at a time: it reports
// each outcome to the test's server on 127.0.0.1 (port in config.json) and
// the answer to that report is the next step.
//
// Steps:
//   {op: "connect"}                                  -> {event: "connected"}
//   {op: "post", message, await, timeoutMs}          await: a callback name, true for any
//                                                       message, absent for none
//   {op: "postPhoto", photo, message, await, timeoutMs}
//                                                    reads the extension's file `photo` into a
//                                                       PNG data URL as "imgdata", then as post
//   {op: "take", callback, timeoutMs}                next message under callback (true: any)
//   {op: "sendNative", message}                      one-shot request, its reply
//   {op: "disconnect"}                               -> {event: "disconnected-by-extension"}
//   {op: "done"}
// A host message comes back as {event: "message", message}; a closed port as
// {event: "disconnected", error}; no message in time as {event: "timeout", pending}.
"use strict";

const HOST = "com.quelmoor.qelhost";

let port = null;
let closedWith = null;  // the port's lastError text once it has closed
const inbox = [];       // host messages that no step has taken yet
let wake = null;

function wakeUp() {
  if (wake) {
    const w = wake;
    wake = null;
    w();
  }
}

function connect() {
  inbox.length = 0;
  closedWith = null;
  port = chrome.runtime.connectNative(HOST);
  port.onMessage.addListener((m) => {
    inbox.push(m);
    wakeUp();
  });
  port.onDisconnect.addListener((p) => {
    // Chromium says why in runtime.lastError, Firefox in the port's error.
    const why = chrome.runtime.lastError || p.error;
    closedWith = why ? why.message : "";
    port = null;
    wakeUp();
  });
}

function matcher(callback) {
  if (callback === true) return () => true;
  return (m) => m !== null && typeof m === "object" && m.callback === callback;
}

async function take(callback, timeoutMs) {
  const match = matcher(callback);
  const until = Date.now() + (timeoutMs || 20000);
  for (;;) {
    const i = inbox.findIndex(match);
    if (i >= 0) return {event: "message", message: inbox.splice(i, 1)[0]};
    if (closedWith !== null) return {event: "disconnected", error: closedWith};
    const left = until - Date.now();
    if (left <= 0) return {event: "timeout", pending: inbox.slice()};
    await new Promise((resolve) => {
      wake = resolve;
      setTimeout(resolve, left);
    });
  }
}

function sendNative(message) {
  return new Promise((resolve) => {
    chrome.runtime.sendNativeMessage(HOST, message, (reply) => {
      if (chrome.runtime.lastError) resolve({event: "error", error: chrome.runtime.lastError.message});
      else resolve({event: "message", message: reply});
    });
  });
}

// The photo as an extension has it from a canvas or a file input: a data URL.
async function photoDataUrl(file) {
  const blob = await (await fetch(chrome.runtime.getURL(file))).blob();
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(reader.result);
    reader.onerror = () => reject(reader.error);
    reader.readAsDataURL(new Blob([blob], {type: "image/png"}));
  });
}

async function runStep(step) {
  switch (step.op) {
    case "connect":
      connect();
      return {event: "connected"};
    case "post":
      if (!port) return {event: "disconnected", error: closedWith};
      port.postMessage(step.message);
      if (step.await === undefined) return {event: "posted"};
      return take(step.await, step.timeoutMs);
    case "postPhoto":
      if (!port) return {event: "disconnected", error: closedWith};
      step.message.imgdata = await photoDataUrl(step.photo);
      port.postMessage(step.message);
      return take(step.await, step.timeoutMs);
    case "take":
      return take(step.callback, step.timeoutMs);
    case "sendNative":
      return sendNative(step.message);
    case "disconnect":
      if (port) port.disconnect();
      port = null;
      return {event: "disconnected-by-extension"};
    default:
      return {event: "error", error: "unknown step " + JSON.stringify(step)};
  }
}

async function main() {
  const config = await (await fetch(chrome.runtime.getURL("config.json"))).json();
  const server = "http://127.0.0.1:" + config.port + "/step";
  let outcome = {event: "hello", id: chrome.runtime.id};
  for (;;) {
    const answer = await fetch(server, {method: "POST", headers: {"Content-Type": "text/plain"},
                                        body: JSON.stringify(outcome)});
    const step = await answer.json();
    if (step.op === "done") return;
    try {
      outcome = await runStep(step);
    } catch (e) {
      outcome = {event: "error", error: String(e)};
    }
  }
}

main();
