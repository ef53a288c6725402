#!/usr/bin/env node
// Gives a running development service one user with an account, for a
// person to sign in with, and prints {"email", "password"} as one JSON line.
// The password is new on every call.
//
//   seed_user.mjs CONTROL_PORT EMAIL ORGANIZATION
import { randomBytes } from "node:crypto";

const [port, email, organization] = process.argv.slice(2);
if (!/^\d+$/.test(port ?? "") || !email || !organization) {
  process.stderr.write("usage: seed_user.mjs CONTROL_PORT EMAIL ORGANIZATION\n");
  process.exit(2);
}

async function call(pathname, value) {
  const response = await fetch(`http://127.0.0.1:${port}${pathname}`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(value),
  });
  const json = await response.json();
  if (!response.ok) throw new Error(`${pathname}: ${response.status} ${JSON.stringify(json)}`);
  return json;
}

// Letters and digits only, so that it reads and types without surprises.
const password = randomBytes(12).toString("base64url").replace(/[-_]/g, "x");
const { id } = await call("/auth/users", { email, password });
await call("/account/accounts", { user_id: id, organization_name: organization });
process.stdout.write(`${JSON.stringify({ email, password })}\n`);
