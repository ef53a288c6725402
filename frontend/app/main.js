// The page's start-up module, the only one with side effects: it makes the
// host bridge ready and starts the page.
import { install } from "../page/host.js";
import { startPage } from "./startup.js";

install();
startPage();

export * as host from "../page/host.js";
