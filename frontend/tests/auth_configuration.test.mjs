import assert from "node:assert/strict";
import { test } from "node:test";

import { checkPublicAccountConfiguration, passesHostCheck, passesLinkCheck } from "../auth/configuration.js";

const disabled = {
  enabled: false, terms_version: null, terms_url: null, privacy_version: null, privacy_url: null,
  deletion_policy_version: null, deletion_policy_url: null, support_url: null, browser_signup_url: null,
  subject_access_policy_reference: null, billing_enabled: false, billing_checkout_enabled: false,
  billing_provider: null, billing_hosted_url_hostname: null, billing_price_amount: null, billing_currency: null,
  billing_period: null, billing_case_quota: null, refund_policy_version: null, refund_policy_url: null,
  trial_days: null, trial_case_quota: null, desktop_signup_enabled: false, team_invitations_enabled: false,
  controlled_subject_access_review_enabled: false,
};

const enabled = {
  ...disabled, enabled: true, terms_version: "2026-01", terms_url: "https://legal.example/terms",
  privacy_version: "p.1", privacy_url: "https://legal.example/privacy", deletion_policy_version: "d_1",
  deletion_policy_url: "https://legal.example/deletion", support_url: "https://help.example/?topic=desk",
  trial_days: 14, trial_case_quota: 3, desktop_signup_enabled: true, team_invitations_enabled: true,
};

const billing = {
  ...enabled, billing_enabled: true, billing_provider: "stripe_eu", billing_hosted_url_hostname: "pay.example.com",
  refund_policy_version: "r1", refund_policy_url: "https://legal.example/refunds",
};

const checkout = {
  ...billing, billing_checkout_enabled: true, billing_price_amount: "49.5", billing_currency: "EUR",
  billing_period: "month", billing_case_quota: 20,
};

test("configuration replies: accepted and refused", () => {
  const cases = [
    ["disabled, everything null or false", disabled, true],
    ["disabled with a trial length", { ...disabled, trial_days: 14 }, false],
    ["disabled with agentic memo on", { ...disabled, agentic_memo_enabled: true }, false],
    ["disabled with the memorandum feature on", { ...disabled, max_owner_memo_enabled: true }, true],
    ["enabled", enabled, true],
    ["an array", [enabled], false],
    ["a member missing", (({ support_url, ...rest }) => rest)(enabled), false],
    ["a flag as text", { ...enabled, enabled: "true" }, false],
    ["agentic memo as text", { ...enabled, agentic_memo_enabled: "yes" }, false],
    ["desktop sign-up and a browser sign-up link", { ...enabled, browser_signup_url: "https://a.example/s" }, false],
    ["browser sign-up only", { ...enabled, desktop_signup_enabled: false, browser_signup_url: "https://a.example/s" }, true],
    ["trial at its limits", { ...enabled, trial_days: 90, trial_case_quota: 100 }, true],
    ["trial of 91 days", { ...enabled, trial_days: 91 }, false],
    ["trial of 101 cases", { ...enabled, trial_case_quota: 101 }, false],
    ["trial of 0 days", { ...enabled, trial_days: 0 }, false],
    ["trial days fractional", { ...enabled, trial_days: 1.5 }, false],
    ["version token starting with a dot", { ...enabled, terms_version: ".1" }, false],
    ["version token of 101 characters", { ...enabled, privacy_version: "a".repeat(101) }, false],
    ["review on without a reference", { ...enabled, controlled_subject_access_review_enabled: true }, false],
    ["review on with a reference", { ...enabled, controlled_subject_access_review_enabled: true, subject_access_policy_reference: "sar-1" }, true],
    ["review off with a reference", { ...enabled, subject_access_policy_reference: "sar-1" }, false],
    ["billing", billing, true],
    ["billing provider in capitals", { ...billing, billing_provider: "Stripe" }, false],
    ["billing host with a capital", { ...billing, billing_hosted_url_hostname: "Pay.example.com" }, false],
    ["billing host with a port", { ...billing, billing_hosted_url_hostname: "pay.example.com:443" }, false],
    ["billing host with a path", { ...billing, billing_hosted_url_hostname: "pay.example.com/x" }, false],
    ["billing off with a provider", { ...enabled, billing_provider: "stripe" }, false],
    ["checkout", checkout, true],
    ["checkout with two decimals", { ...checkout, billing_price_amount: "49.99" }, true],
    ["checkout with three decimals", { ...checkout, billing_price_amount: "49.999" }, false],
    ["checkout with eleven integer digits", { ...checkout, billing_price_amount: "12345678901" }, false],
    ["checkout per year", { ...checkout, billing_period: "year" }, false],
    ["checkout currency in lower case", { ...checkout, billing_currency: "eur" }, false],
    ["checkout without billing", { ...checkout, billing_enabled: false, billing_provider: null, billing_hosted_url_hostname: null, refund_policy_version: null, refund_policy_url: null }, false],
    ["checkout off with a price", { ...billing, billing_price_amount: "1" }, false],
  ];
  for (const [name, reply, accepted] of cases) {
    assert.equal(checkPublicAccountConfiguration(reply) !== null, accepted, name);
  }
});

test("the feature flags are kept as booleans and other members are kept", () => {
  const kept = checkPublicAccountConfiguration({ ...enabled, max_owner_memo_enabled: true, extra: { a: 1 } });
  assert.equal(kept.agentic_memo_enabled, false);
  assert.equal(kept.max_owner_memo_enabled, true);
  assert.deepEqual(kept.extra, { a: 1 });
});

test("link and host checks", () => {
  const links = [
    ["https://a.example/terms?v=2", true],
    ["https://a.example:8443/terms", true],
    ["https://a.example/terms#top", false],
    ["https://user@a.example/terms", false],
    ["https://u:p@a.example/terms", false],
    ["http://a.example/terms", false],
    ["/terms", false],
    ["https://a.example/" + "x".repeat(1982), true],
    ["https://a.example/" + "x".repeat(1983), false],
  ];
  for (const [text, ok] of links) assert.equal(passesLinkCheck(text), ok, text);
  const hosts = [
    ["pay.example.com", true],
    ["PAY.example.com", false],
    ["pay.example.com:443", false],
    ["pay.example.com/", false],
    ["pay.example.com?x", false],
    ["user@pay.example.com", false],
    ["", false],
    ["xn--bcher-kva.example", true],
    ["bücher.example", false],
  ];
  for (const [text, ok] of hosts) assert.equal(passesHostCheck(text), ok, text);
});
