// The page's start-up module. It makes the host bridge ready; the screens
// and their wiring build on it.
import { install } from "./host.js";

install();

export * as host from "./host.js";
