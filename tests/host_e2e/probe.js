// Injected into the real page by the probe build of the host (after a line
// that defines PROBE_MODE). It drives the page's own bridge module and
// reports each finding through the probe's commands.
(async () => {
  const post = (cmd, args) => window.webkit.messageHandlers.velmo.postMessage({ cmd, args });
  const report = (name, detail) => post("probe_report", { name, detail });
  const done = (code = 0) => post("probe_done", { code });
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const violations = [];
  document.addEventListener("securitypolicyviolation", (event) => {
    violations.push({ directive: event.violatedDirective, blocked: event.blockedURI });
  });
  const outcome = async (promise) => {
    try {
      return { resolved: true, value: await promise };
    } catch (error) {
      return { resolved: false, error: typeof error === "string" ? error : String(error), type: typeof error };
    }
  };

  try {
    const { host } = await import(new URL("/assets/index-CZdrN6pb.js", location.href).href);

    if (PROBE_MODE === "bridge") {
      await report("location", { href: location.href, secure: isSecureContext, title: document.title });
      for (const command of ["deployment_config", "journey_mode_requested"]) {
        const page = await outcome(host.invoke(command, {}));
        const direct = await host.invoke("probe_direct", { command });
        await report(command, { page, direct });
      }
      await report("unknown_command", await outcome(host.invoke("credential_Get", {})));
      // An asynchronous command answers from a worker thread of the program.
      await report("async_command", await outcome(host.invoke("codex_auth_status", {})));
      const received = [];
      const channel = host.createChannel((message) => received.push(message));
      const sent = await outcome(host.invoke("probe_channel", { onProgress: channel, count: 3 }));
      for (let i = 0; i < 50 && received.length < 3; ++i) await sleep(20);
      await report("channel", { sent, received });
      await report("not_a_channel", await outcome(host.invoke("probe_channel", { onProgress: "x", count: 1 })));
      // The page's own start-up ends on a screen (or with an error shown).
      for (let i = 0; i < 500 && !document.body.hasAttribute("data-screen") &&
        !document.getElementById("alert")?.textContent; ++i) await sleep(20);
      await report("document", {
        panels: ["configuration-panel", "sign-in-panel", "connector-panel", "case-panel", "case-result",
          "saved-enquiries-panel", "diagnostics-panel"].map((id) => [id, document.getElementById(id)?.hidden]),
        summary: document.getElementById("execution-summary")?.textContent,
        status: document.getElementById("connection-status")?.textContent,
        alert: document.getElementById("alert")?.textContent,
        inline: document.querySelectorAll("script:not([src]), style, [style]").length,
        background: getComputedStyle(document.body).backgroundColor,
      });
      await done(0);
      return;
    }

    if (PROBE_MODE === "policy") {
      // The policy the page was served with, and what the origin serves.
      const served = {};
      for (const path of ["/", "/index.html", "/assets/index-CZdrN6pb.js", "/assets/index-zKgY4yxE.css",
        "/favicon.ico", "/a/b/c", "/assets/index-CZdrN6pb.js/", "/assets/index%2DCZdrN6pb.js"]) {
        const response = await fetch(path);
        const body = new Uint8Array(await response.arrayBuffer());
        const digest = await crypto.subtle.digest("SHA-256", body);
        served[path] = {
          status: response.status,
          type: response.headers.get("content-type"),
          policy: response.headers.get("content-security-policy"),
          bytes: body.length,
          sha256: btoa(String.fromCharCode(...new Uint8Array(digest))),
        };
      }
      await report("served", served);

      window.__probeInlineRan = false;
      const script = document.createElement("script");
      script.textContent = "window.__probeInlineRan = true;";
      document.body.append(script);

      const heading = document.querySelector("#configuration-panel h1");
      const style = document.createElement("style");
      style.textContent = "#configuration-panel h1 { color: rgb(1, 2, 3) !important; }";
      document.head.append(style);

      const marked = document.createElement("p");
      marked.setAttribute("style", "color: rgb(4, 5, 6)");
      document.body.append(marked);

      const dataImage = await new Promise((resolve) => {
        const image = new Image();
        image.onload = () => resolve({ loaded: true, width: image.naturalWidth });
        image.onerror = () => resolve({ loaded: false });
        image.src = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
      });
      const remoteImage = await new Promise((resolve) => {
        const image = new Image();
        image.onload = () => resolve({ loaded: true });
        image.onerror = () => resolve({ loaded: false });
        image.src = "https://example.org/probe.png";
      });
      const outsideFetch = await outcome(fetch("https://example.org/probe"));
      await sleep(200);
      await report("policy", {
        inlineScriptRan: window.__probeInlineRan,
        inlineStyleColor: getComputedStyle(heading).color,
        styleAttributeColor: getComputedStyle(marked).color,
        dataImage,
        remoteImage,
        outsideFetch,
        violations,
      });

      const started = performance.now();
      const check = await outcome(host.checkForUpdate({ timeoutMs: 30000 }));
      await report("update_check", { ...check, elapsedMs: performance.now() - started });

      const granted = {};
      const unlisten = await outcome(host.listen("probe-event", () => {}));
      granted.listen = unlisten.resolved;
      granted.unlisten = unlisten.resolved ? await outcome(unlisten.value()) : unlisten;
      for (const command of ["host:updater|download", "host:updater|install", "host:updater|download_and_install"]) {
        granted[command] = await outcome(host.invoke(command, { rid: 7 }));
      }
      await report("granted", granted);

      const refused = {};
      for (const command of ["host:event|emit", "host:event|emit_to", "host:window|close", "host:window|destroy",
        "host:webview|toggle_devtools", "host:resources|close", "host:app|exit"]) {
        refused[command] = await outcome(host.invoke(command, { event: "x", rid: 7 }));
      }
      refused.afterwards = await outcome(host.invoke("journey_mode_requested", {}));
      await report("refused", refused);
      await done(0);
      return;
    }

    if (PROBE_MODE === "navigate") {
      await report("before", { href: location.href });
      const opened = window.open("https://example.org/opened", "_blank");
      const link = document.createElement("a");
      link.href = "https://example.org/linked";
      link.target = "_blank";
      document.body.append(link);
      link.click();
      const frame = document.createElement("iframe");
      frame.src = "https://example.org/framed";
      document.body.append(frame);
      const ownFrame = document.createElement("iframe");
      ownFrame.src = "/index.html";
      document.body.append(ownFrame);
      await sleep(1000);
      let ownFrameHref;
      try {
        ownFrameHref = ownFrame.contentWindow.location.href;
      } catch (error) {
        ownFrameHref = `unreadable: ${error}`;
      }
      await report("opened", { opened: opened === null ? null : "window", ownFrameHref,
        ownFrameDocument: ownFrame.contentDocument?.getElementById("configuration-panel") ? "page" : "none" });
      location.href = "https://example.org/navigated";
      await sleep(1500);
      await report("after", { href: location.href, violations });
      await done(0);
      return;
    }

    if (PROBE_MODE === "link") {
      const link = document.createElement("a");
      link.href = "https://example.org/from-click";
      link.target = "_blank";
      link.rel = "noopener noreferrer";
      link.textContent = "external";
      // Placed through the style object: the policy refuses style attributes.
      Object.assign(link.style, { position: "fixed", left: "0px", top: "0px", width: "300px", height: "300px",
        display: "block", zIndex: "1000", background: "rgb(200, 0, 0)" });
      document.body.append(link);
      await sleep(300);
      await report("link_ready", {});
      setTimeout(async () => {
        await report("after", { href: location.href });
        await done(0);
      }, 4000);
      return;
    }

    if (PROBE_MODE === "links") {
      // One box per link of PROBE_LINKS (defined before this script), for
      // the test to click. A click that lands is reported with its link, and
      // where the page is a moment later.
      const boxes = PROBE_LINKS.map((href, index) => {
        const link = document.createElement("a");
        link.setAttribute("href", href);
        link.target = "_blank";
        link.rel = "noopener noreferrer";
        link.textContent = `link ${index}`;
        Object.assign(link.style, { position: "fixed", left: `${20 + (index % 6) * 170}px`,
          top: `${20 + Math.floor(index / 6) * 120}px`, width: "150px", height: "100px", display: "block",
          zIndex: "1000", background: "rgb(200, 0, 0)" });
        link.addEventListener("click", () => {
          report("clicked", { index, href: link.href });
          setTimeout(() => report("after_click", { index, href: location.href }), 800);
        });
        document.body.append(link);
        return link;
      });
      await sleep(300);
      await report("links_ready", boxes.map((link) => {
        const box = link.getBoundingClientRect();
        return { x: Math.round(box.x + box.width / 2), y: Math.round(box.y + box.height / 2) };
      }));
      return;
    }

    if (PROBE_MODE === "exit") {
      await done(42);
      await sleep(500);
      await report("still_running", {});
      await done(7);
      return;
    }

    if (PROBE_MODE === "memory") {
      // Takes memory and keeps it, 16 MiB at a time, until the engine ends
      // the process for passing its limit.
      await report("memory_page", { loaded: true });
      const kept = [];
      for (;;) {
        kept.push(new Uint8Array(16 * 1024 * 1024).fill(kept.length % 255 + 1));
        await sleep(20);
      }
    }

    if (PROBE_MODE === "idle") {
      await report("idle", {});
      return;
    }

    if (PROBE_MODE === "storage-write") {
      localStorage.setItem("velmo-host-e2e", PROBE_TOKEN);
      await report("stored", { value: localStorage.getItem("velmo-host-e2e") });
      await done(0);
      return;
    }

    if (PROBE_MODE === "storage-read") {
      await report("read", { value: localStorage.getItem("velmo-host-e2e") });
      await done(0);
      return;
    }

    // The longest record text the page stores (12,000,000 characters, the
    // limit of a sealed delivery record), in the page origin's IndexedDB,
    // where the page keeps its records: local storage refuses a text that long.
    const RECORD_KEY = "velmo-host-e2e:customer-delivery:record";
    const recordsDatabase = async () => {
      // The page's own start-up makes the database.
      for (let i = 0; i < 500 && !(await indexedDB.databases()).some((d) => d.name === "velmo-records"); ++i) await sleep(20);
      const request = indexedDB.open("velmo-records");
      return new Promise((resolve, reject) => { request.onsuccess = () => resolve(request.result); request.onerror = () => reject(request.error); });
    };
    const inRecords = async (mode, body) => {
      const db = await recordsDatabase();
      try {
        const tx = db.transaction("records", mode);
        const value = await body(tx.objectStore("records"));
        await new Promise((resolve, reject) => { tx.oncomplete = resolve; tx.onabort = () => reject(tx.error); });
        return value;
      } finally {
        db.close();
      }
    };
    const textDigest = async (text) => btoa(String.fromCharCode(...new Uint8Array(
      await crypto.subtle.digest("SHA-256", new TextEncoder().encode(text)))));

    if (PROBE_MODE === "records-write") {
      // Base64 text, as a sealed record is, not one repeated letter.
      const block = btoa(String.fromCharCode(...crypto.getRandomValues(new Uint8Array(49152))));
      const text = block.repeat(Math.ceil(12000000 / block.length)).slice(0, 12000000);
      let localStorageRefusal = null;
      try {
        localStorage.setItem(RECORD_KEY, text);
      } catch (error) {
        localStorageRefusal = error.name;
      }
      localStorage.removeItem(RECORD_KEY);
      await inRecords("readwrite", (store) => { store.put(text, RECORD_KEY); });
      await report("record-stored", { length: text.length, sha256: await textDigest(text), localStorageRefusal });
      await done(0);
      return;
    }

    if (PROBE_MODE === "records-read") {
      const text = await inRecords("readwrite", (store) => new Promise((resolve, reject) => {
        const request = store.get(RECORD_KEY);
        request.onsuccess = () => {
          store.delete(RECORD_KEY);
          resolve(request.result ?? null);
        };
        request.onerror = () => reject(request.error);
      }));
      await report("record-read", text === null ? { length: null } : { length: text.length, sha256: await textDigest(text) });
      await done(0);
      return;
    }

    if (PROBE_MODE === "codex-close") {
      // The close handler a page with a Codex session has: the program shuts
      // the runtime down and ends itself, or reports why it cannot.
      await host.onCloseRequested(async () => {
        await report("close_interactive_app", await outcome(host.invoke("close_interactive_app", {})));
      });
      const turn = { kind: "codex_subscription", turn: PROBE_TURN };
      await report("prepared", await outcome(host.invoke("prepare_customer_turn", turn)));
      return;
    }

    if (PROBE_MODE === "codex-login") {
      // The first load starts a sign-in and shows its link; a load after
      // the page's process died asks for the sign-in status instead.
      if (localStorage.getItem("velmo-codex-login-started") === null) {
        localStorage.setItem("velmo-codex-login-started", "1");
        const channel = host.createChannel((message) => {
          if (message.authorization_url) report("login_link", message);
        });
        await report("login", await outcome(host.invoke("codex_login", { onProgress: channel })));
        return;
      }
      await report("reloaded", await outcome(host.invoke("codex_auth_status", {})));
      return;
    }

    if (PROBE_MODE === "close") {
      // The page ends the program on the second request, when the test has
      // seen that the first one left the window open.
      let requests = 0;
      await host.onCloseRequested(async (payload) => {
        requests += 1;
        await report("close_request", { payload, requests });
        if (requests === 2) await done(0);
      });
      await report("listening", {});
      return;
    }

    await report("error", { message: `unknown mode ${PROBE_MODE}` });
    await done(3);
  } catch (error) {
    await report("error", { message: String(error), stack: error && error.stack });
    await done(4);
  }
})();
