#!/usr/bin/env python3
"""The window's web process ended (SIGKILL) during the research step of the
whole journey while the provider call of a research turn is under way, the
fake provider holding its answer for a few seconds: the program shows its
own note until the turn's command has ended, then loads the page again; once
reconnected, the memorandum arrives, the provider received each turn once
and no turn was given up as uncertain.

The turn held is the review round's, which runs alone. The first research
round also runs a turn over an invocation channel, whose lease the page
keeps no record of: a page that dies holding it leaves the channel to the
lease's end (ten minutes at the service; the development service never ends
it), which is not what this test is about.

    research_web_process_end.py --velmo BIN --artifacts DIR"""

import os
import signal
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import journey  # noqa: E402
import web_processes  # noqa: E402

HOLD = "research-turn"
RESTORING_NOTE = "VELMO brings it back as soon as the work it was doing has finished."
# How long the provider holds its answer once the page is gone.
HELD_FOR = 4.0


class ResearchRoad(journey.Road):
    def responses_calls(self):
        return [r for r in self.provider.control.call("GET", "/requests") if r["path"] == "/v1/responses"]

    def end_the_page_during_a_provider_call(self, case_id):
        # The case stays after its first research round until released.
        self.service.call("POST", f"/cases/{case_id}/plan", {"hold_research": True})
        before = len(self.responses_calls())
        self.confirm(case_id)
        journey.accessible.wait_until(lambda: len(self.responses_calls()) >= before + 2,
                                      "the first research round's two turns to reach the provider", 120)
        # The provider holds its next answer: the review round's turn, the
        # only one the service offers once the first round is done.
        self.provider.control.call("POST", "/script", [{"hold": HOLD}])
        self.service.call("POST", f"/cases/{case_id}/plan", {"hold_research": False})
        journey.accessible.wait_until(lambda: len(self.responses_calls()) >= before + 3,
                                      "the review turn's call to reach the provider", 120)
        self.screenshot("research-provider-call-held")
        live = web_processes.web_processes(self.process.pid)
        if len(live) != 1:
            raise AssertionError(f"the program has the web processes {live}")
        web_processes.end(live[0], signal.SIGKILL)
        web_processes.wait_gone(live[0])
        # The turn's command still runs: the window shows the program's own
        # note, and no page is loaded while it runs.
        look = self.window.wait_for(lambda seen: any(RESTORING_NOTE in name for name in seen.names(
            journey.pyatspi.ROLE_LABEL)), "the program's note while the turn's command runs", 60,
            within=self.window.app)
        self.screenshot("restoring-note")
        time.sleep(HELD_FOR)
        if web_processes.web_processes(self.process.pid) or look.has(journey.pyatspi.ROLE_DOCUMENT_WEB):
            raise AssertionError("a page was loaded while the turn's provider call was still under way")
        self.provider.control.call("POST", "/release", {"name": HOLD})

    def page_back(self):
        """The page loaded again opens signed in on the connection screen."""
        self.heading("Connect your account", timeout=120)
        self.screenshot("page-back-after-the-end")
        told = web_processes.ends_told(self.log_path)
        if len(told) != 1 or "crashed; loading its page again once the" not in told[0]:
            raise AssertionError(f"the program told of its web process: {told}")
        self.reconnect_with_the_saved_key()

    def each_turn_once(self):
        """Every turn the service offered reached the provider exactly once
        (a turn's calls carry its idempotency key), and every one was
        accepted without a failure reported."""
        keys = [value for call in self.responses_calls() for name, value in call["headers"]
                if name.lower() == "idempotency-key"]
        for task in self.service.call("GET", "/turns")["items"]:
            record = self.service.call("GET", f"/turns/{task['task_id']}")
            calls = keys.count(record["claim"]["provider_idempotency_key"])
            codes = [failure.get("failure_code") for failure in record["failures"]]
            if calls != 1 or record["state"] != "accepted" or codes:
                raise AssertionError(f"the turn {task['task_id']} ({task['kind']}) reached the provider {calls} "
                                     f"times and ended {record['state']!r} with the failures {codes}")

    def run(self):
        self.seed_user()
        self.start_program()
        self.sign_in()
        self.connect_openai()
        case_id = self.check_question()["case_id"]
        self.intake_reply(case_id)
        self.end_the_page_during_a_provider_call(case_id)
        try:
            self.page_back()
            self.memorandum(case_id, receipts=1)
            self.each_turn_once()
        except AssertionError as failure:
            raise AssertionError(f"{failure}\n{self.where_the_turns_stand(case_id)}") from None
        self.close_program()

    def where_the_turns_stand(self, case_id):
        """The service's turns (state, attempts, failures, results) and the
        case, and the provider's calls, for a failure's account."""
        lines = ["the service's turns:"]
        for task in self.service.call("GET", "/turns")["items"]:
            record = self.service.call("GET", f"/turns/{task['task_id']}")
            lines.append(f"  {task['task_id']} {task['kind']} {record['state']!r} attempt {record['attempt']} "
                         f"claims {record['claims']} heartbeats {record['heartbeats']} "
                         f"failures {record['failures']} results {len(record['results'])} "
                         f"disposition {record['disposition']} key {record['claim']['provider_idempotency_key']}")
        record = self.case(case_id)
        lines.append(f"the case: status {record['status']!r}, stage {record.get('stage')!r}, "
                     f"research steps {record.get('research_steps')}")
        keys = [[value for name, value in call["headers"] if name.lower() == "idempotency-key"]
                for call in self.responses_calls()]
        lines.append(f"the provider's Responses calls, by idempotency key: {keys}")
        return "\n".join(lines)


def main():
    return journey.run_road(ResearchRoad, "the research goes on when the window's web process dies during a turn")


if __name__ == "__main__":
    sys.exit(main())
