"""Compactor's checks of the record: identifiers that survive, goals carried over
rounds, records prepared in the background, credentials kept from the summarizer."""

from __future__ import annotations

import asyncio
import copy
import json
import logging
import re
import threading
from typing import Any

import pytest
from hypothesis import given
from hypothesis import strategies as st

from korbix_summarizer import CompactionError, Compactor, compaction, identifiers
from korbix_summarizer.carryover import bound_items, carry_over
from korbix_summarizer.compaction import RETRY_HEADING
from korbix_summarizer.facts import find_identifiers
from korbix_summarizer.redact import redact_text
from support import RENDER, Answer, Client
from test_compaction import RecordingClient, quarter_tokens

pytestmark = pytest.mark.no_refleak

FILLER = " and the rest of the log" * 30


def transcript_of(request: list[dict[str, str]]) -> str:
    return request[0]["content"].split("## Conversation to Summarize:\n", 1)[1]


def compactor(client: Any, **settings: Any) -> Compactor:
    defaults: dict[str, Any] = {"context_window": 4_000, "keep_recent": 2, "summarizer_window": 8_000}
    return Compactor(client, count_tokens=quarter_tokens, **{**defaults, **settings})


# ---------------------------------------------------------------- identifiers and repair


@pytest.mark.parametrize(
    ("text", "found"),
    [
        ("edit app/routes/auth.py, /etc/nginx/nginx.conf, ~/.ssh/config and ./run.sh; POST /api/login",
         ["app/routes/auth.py", "/etc/nginx/nginx.conf", "~/.ssh/config", "./run.sh", "/api/login"]),
        ("see https://github.com/acme/shop/pull/7 (ask ops@acme.io).", ["https://github.com/acme/shop/pull/7", "ops@acme.io"]),
        ("PROJ-123, #4411 and issue 17, CVE-2024-3094; not UTF-8 or SHA-256", ["PROJ-123", "#4411", "issue 17", "CVE-2024-3094"]),
        ("redis-py 5.0.1, v2.1, 1.2.3-rc.1; not 192.168.1.10 or Python 3.13", ["5.0.1", "v2.1", "1.2.3-rc.1"]),
        ("ConnectionRefusedError, KeyError: 'x', ENOENT and SIGSEGV; an Error", ["ConnectionRefusedError", "KeyError", "ENOENT", "SIGSEGV"]),
        ("settings.py, Dockerfile, .env and C:\\Users\\bob\\notes.txt", ["settings.py", "Dockerfile", ".env", "C:\\Users\\bob\\notes.txt"]),
        ("redis://u:[redacted: password]@cache:6379/0", ["redis://u:[redacted: password]@cache:6379/0"]),
        ("torch 2.1.0+cu121 from jürgen@example.de", ["2.1.0+cu121", "jürgen@example.de"]),
        ("and/or 1/2 2024/03/01 client/server, e.g. os.path.join, EXPIRE, window/2", []),
        ("cd ../ and ./ then 60/ min, e2e/", ["e2e"]),
    ],
    ids=["paths", "url-email", "tickets", "versions", "errors", "files", "redacted-url", "build-unicode",
         "near-misses", "directories"],
)
def test_identifiers(text: str, found: list[str]) -> None:
    assert [value for _, _, value, _ in find_identifiers(text)] == found


def overlap_checked_by_scan(text: str, rules: Any) -> list[tuple[int, int, str, str]]:
    """``identifiers.find`` with each match compared against every span taken before it."""
    found, taken = [], []
    for rule in rules:
        for match in rule.pattern.finditer(text) if rule.needle in text else ():
            start, value = match.start(rule.group), match.group(rule.group).rstrip(rule.trailing)
            if rule.slash and len(value) > 1:
                value = value.rstrip("/")
            end = start + len(value)
            if value and not any(start < e and s < end for s, e in taken) and rule.plausible(value):
                taken.append((start, end))
                found.append((start, end, value, rule.kind))
    return sorted(found)


# Pieces that make the rules' matches nest and overlap: URLs around paths, paths
# around file names and versions, names in backticks, e-mail addresses.
PIECES = ["/", ".", "_", "-", "@", "`", ":", "://", "~", "#", " ", "\\", "app", "v2", "1.2.3", "x.py",
          "KeyError", "FOO_BAR", "a_b", "PROJ-12", "https", "C:", "==", "ops", "deadbeef1", "issue 4", "'s"]


@given(st.lists(st.sampled_from(PIECES), max_size=40).map("".join))
def test_identifiers_take_the_same_spans_as_a_scan_of_every_earlier_span(text: str) -> None:
    for rules in (identifiers.EXTRACTIVE, identifiers.FIDELITY):
        assert identifiers.find(text, rules) == overlap_checked_by_scan(text, rules)


POOL = ["app/models/user.py", "https://ci.acme.dev/job/77", "ops@acme.io", "PROJ-2041", "4.2.1",
        "TimeoutError", "/var/log/app.log", "src/api/v2/routes.ts"]


@st.composite
def fact_conversations(draw: st.DrawFn) -> list[dict[str, Any]]:
    """Turns naming identifiers of the pool in user or assistant text, in tool-call
    arguments (both layouts), or deep in a long tool result."""
    messages: list[dict[str, Any]] = [{"role": "system", "content": "You are a coding agent."}]
    for n in range(draw(st.integers(3, 12))):
        text = f"step {n}: " + " and ".join(draw(st.lists(st.sampled_from(POOL), max_size=2)))
        where = draw(st.sampled_from(["user", "assistant", "arguments", "dict arguments", "result"]))
        if where in ("user", "assistant"):
            messages.append({"role": where, "content": text + FILLER})
            continue
        call: dict[str, Any] = {"id": f"c{n}", "type": "function",
                                "function": {"name": "run", "arguments": json.dumps({"target": text})}}
        if where == "dict arguments":
            call = {"id": f"c{n}", "name": "run", "arguments": {"target": {"nested": [text]}}}
        output = FILLER + "\n" + text if where == "result" else "ok" + FILLER
        messages += [{"role": "assistant", "content": None, "tool_calls": [call]},
                     {"role": "tool", "tool_call_id": f"c{n}", "content": output}]
    return messages + [{"role": "user", "content": "go on"}, {"role": "assistant", "content": "on it"}]


@given(fact_conversations())
def test_every_identifier_of_the_span_survives_a_summary_that_names_none(messages) -> None:
    client = RecordingClient()  # its records name no identifier
    result = asyncio.run(compactor(client).compact(messages, force=True))
    span = json.dumps(messages[1: len(messages) - (len(result.messages) - 2)])
    named = {identifier for identifier in POOL if identifier in span}
    block = result.messages[1]["content"]
    assert all(identifier in block for identifier in named)
    assert result.identifiers == len(named)
    assert (result.fidelity, result.fidelity_repaired) == ((0.0 if named else 1.0), 1.0)
    # One item per identifier, unless the quote of another item names it already.
    assert {item.split(" (")[0] for item in result.repaired} <= named
    assert all(len(item) <= 200 for item in result.repaired)


def test_repairs_are_bounded_and_ranked_by_frequency_then_recency() -> None:
    said = ["a.py then b.py", "c.py and a.py", "d.py", "b.py once more? no: e.py"]
    messages = [{"role": "user", "content": text + FILLER} for text in said] + [{"role": "user", "content": "ok"}] * 2
    result = asyncio.run(compactor(RecordingClient(), max_repairs=3).compact(messages, force=True))
    # a.py and b.py occur twice, b.py last; e.py and c.py are quoted in their items.
    assert [item.split(" ")[0] for item in result.repaired] == ["b.py", "a.py", "d.py"]
    assert result.fidelity_repaired == 1.0
    assert 'a.py (user: "c.py and a.py and the rest' in result.repaired[1]


class ListedBack:
    """Names nothing at first; a retry's answer names what its request lists."""

    def __init__(self, fail_retry: bool = False) -> None:
        self.requests: list[list[dict[str, str]]] = []
        self.fail_retry = fail_retry

    async def complete(self, *, messages: list[dict[str, str]], temperature: float, max_tokens: int) -> Answer:
        self.requests.append(messages)
        system = messages[0]["content"]
        listed = []
        if RETRY_HEADING in system:
            if self.fail_retry:
                raise ConnectionError("endpoint gone")
            listed = re.findall(r"^  - (.+)$", system.split(RETRY_HEADING)[1].split("\n\n\n## ")[0], re.M)
        return Answer(json.dumps({"key_facts": listed, "summary": "worked"}))


@pytest.mark.parametrize("min_fidelity", [None, 0.9])
def test_min_fidelity_retries_once_with_the_missing_identifiers(min_fidelity: float | None) -> None:
    messages = [{"role": "user", "content": f"look at {name}" + FILLER} for name in POOL[:4]] + [
        {"role": "user", "content": "ok"}] * 2
    client = ListedBack()
    result = asyncio.run(compactor(client, min_fidelity=min_fidelity).compact(messages, force=True))
    assert result.retried == (min_fidelity is not None) and result.requests == len(client.requests)
    if min_fidelity is None:
        assert (result.fidelity, len(client.requests), len(result.repaired)) == (0.0, 1, 4)
    else:
        assert (result.fidelity, len(client.requests), result.repaired) == (1.0, 2, ())
        assert result.record["key_facts"] == sorted(POOL[:4], key=POOL.index)[::-1]  # most recent first
    with pytest.raises(CompactionError, match="request 2 failed") as failed:
        asyncio.run(compactor(ListedBack(fail_retry=True), min_fidelity=0.5).compact(messages, force=True))
    assert isinstance(failed.value.__cause__, ConnectionError)


# ---------------------------------------------------------------- goals carried over


EARLIER = {
    "goals": ["Add rate limiting to POST /api/login", "Don't add any new dependency"],
    "key_decisions": ["Use a fixed window per client IP with INCR and EXPIRE"],
    "key_facts": ["Redis at redis://localhost:6379/0"],
}
ALL = [*EARLIER["goals"], *EARLIER["key_decisions"], *EARLIER["key_facts"]]


@pytest.mark.parametrize(
    ("new", "settled"),
    [
        ({"summary": "forgot everything"}, []),
        ({"goals": ["Rate limiting on POST /api/login: add it"]}, [ALL[0]]),  # restated
        ({"progress": ["Added rate limiting to POST /api/login"]}, [ALL[0]]),  # completed
        ({"progress": ["Started adding rate limiting to POST /api/login"]}, []),  # only partly
        ({"progress": ["Checked: no new dependency added"]}, []),  # a constraint is never completed
        ({"key_decisions": ["Switched from the fixed window to a sliding log per client IP"]}, [ALL[2]]),
        ({"key_facts": ["Redis moved to redis://cache:6379/1"]}, [ALL[3]]),  # replaced
        ({"key_facts": ["Redis at redis://cache:6379/1"]}, []),  # another URL: no restatement
    ],
    ids=["forgotten", "restated", "completed", "partial", "constraint", "replaced-decision", "replaced-fact",
         "other-url"],
)
def test_the_merge_rule(new: dict[str, Any], settled: list[str]) -> None:
    merged = carry_over(EARLIER, new, limit=16)
    assert list(merged.carried) == [item for item in ALL if item not in settled]
    for field in ("goals", "key_decisions", "key_facts"):
        expected = [item for item in EARLIER[field] if item not in settled] + new.get(field, [])
        assert merged.record[field] == expected
    assert merged.dropped == ()


def test_bounded_lists_merge_then_drop_the_oldest_but_keep_the_goal_and_constraints() -> None:
    items = ["Ship v2 of the API"] + [f"migrate table {n}" for n in range(6)] + ["Never touch billing"]
    kept, dropped = bound_items(items, 4, keep_first=True)
    assert (kept[0], kept[-1], len(kept), dropped) == (items[0], items[-1], 4, [])
    assert all(item in "; ".join(kept) for item in items)  # merged, not dropped
    long = ["goal"] + [f"{n} " + "x" * 200 for n in range(4)]
    assert bound_items(long, 2, keep_first=True) == (["goal", long[-1]], long[1:-1])
    assert bound_items(["fix the login bug", "Fix the login bug now", "z"], 2) == (["Fix the login bug now", "z"], [])


class Forgetful:
    """Each answer holds only the newest user request of its transcript, one goal per
    sentence: whatever the earlier summary said is dropped."""

    async def complete(self, *, messages: list[dict[str, str]], temperature: float, max_tokens: int) -> Answer:
        asks = re.findall(r"^\[User\]: (.*)$", transcript_of(messages), re.M)
        goals = [s.strip() for s in re.split(r"(?<=\.) ", asks[-1])] if asks else []
        return Answer(json.dumps({"goals": goals, "progress": ["worked on it"], "summary": "a round"}))


@pytest.mark.parametrize(("client", "carry"), [(Forgetful(), True), (Forgetful(), False), (None, True)],
                         ids=["forgetful", "forgetful-without-carry-over", "no-llm"])
def test_the_first_goal_and_constraint_survive_twelve_rounds(client: Any, carry: bool) -> None:
    goal = "Build a CSV export for the orders page."
    constraint = "Never load more than 1,000 rows into memory at once."
    messages: list[dict[str, Any]] = [{"role": "system", "content": "You are a coding agent."}]
    compacting = compactor(client, carry_over=carry)
    for round_ in range(12):
        ask = f"{goal} {constraint}" if round_ == 0 else f"Now add column {round_} to the export."
        messages += [
            {"role": "user", "content": ask},
            {"role": "assistant", "content": None, "tool_calls": [
                {"id": f"r{round_}", "type": "function", "function": {"name": "edit", "arguments": "{}"}}]},
            {"role": "tool", "tool_call_id": f"r{round_}", "content": "done" + FILLER},
            {"role": "assistant", "content": f"Round {round_} is done."},
        ]
        result = asyncio.run(compacting.compact(messages, force=True))
        assert result.record is not None
        messages = result.messages
    block = messages[1]["content"]
    assert (goal in block and constraint in block) == carry
    # The message-only record of each round holds its first request: the goal is carried too.
    assert not carry or any(constraint in item for item in result.carried)


@pytest.mark.parametrize("carry", [True, False])
def test_entries_of_the_wrong_shape_become_lists_of_texts_and_texts(carry: bool) -> None:
    answer = {"goals": 5, "key_facts": "port 8080", "progress": None, "current_state": ["build", "deploy"],
              "summary": 7}
    client = Client(json.dumps(answer))
    messages = [{"role": "user", "content": f"step {n}" + FILLER} for n in range(6)]
    result = asyncio.run(compactor(client, carry_over=carry).compact(messages, force=True))
    record = result.record
    assert (record["goals"], record["key_facts"], record["progress"]) == (["5"], ["port 8080"], [])
    assert (record["current_state"], record["summary"]) == ("build; deploy", "7")
    assert "  - port 8080\n" in result.messages[0]["content"]


# ---------------------------------------------------------------- background preparation


def turn(n: int) -> dict[str, Any]:
    return {"role": "user" if n % 2 else "assistant", "content": f"message {n}" + FILLER[:240]}


def grown(compacting: Compactor, messages: list[dict[str, Any]], share: float) -> list[dict[str, Any]]:
    """The conversation with turns appended until it exceeds ``share`` of the window."""
    while compacting.count(messages) <= share * compacting.context_window:
        messages = messages + [turn(len(messages))]
    return messages


def early_call(messages: list[dict[str, Any]]) -> list[dict[str, Any]]:
    """A tool call answered only later, which a span may no longer be cut after."""
    call = {"role": "assistant", "content": None, "tool_calls": [{"id": "late", "name": "wait", "arguments": {}}]}
    return messages[:12] + [call] + messages[12:]


@pytest.mark.parametrize("change", ["none", "copied", "edited", "removed", "late result"])
def test_a_prepared_record_is_applied_only_while_its_span_matches(change: str) -> None:
    async def main() -> None:
        client = RecordingClient()
        async with compactor(client) as compacting:
            messages = early_call(grown(compacting, [{"role": "system", "content": "agent"}], compacting.prepare_at))
            assert compacting.prepare(messages) and compacting.prepare(messages)  # one preparation
            await asyncio.sleep(0.01)
            before = len(client.requests)
            assert before >= 1
            messages = grown(compacting, messages, compacting.trigger)
            if change == "copied":
                messages = copy.deepcopy(messages)
            elif change == "edited":
                messages[4]["content"] += " (edited)"
            elif change == "removed":
                del messages[4]
            elif change == "late result":
                messages.append({"role": "tool", "tool_call_id": "late", "content": "finally"})
            messages = grown(compacting, messages, compacting.trigger)
            result = await compacting.compact(messages)
            tail = result.messages[2:]
            assert tail == messages[len(messages) - len(tail):]
            assert result.compacted == len(messages) - 1 - len(tail)
            if change in ("none", "copied"):
                assert result.prepared and result.requests == 0 and len(client.requests) == before
                assert result.tokens_after <= compacting.trigger * compacting.context_window
                assert "request 1 done" in result.messages[1]["content"]
            else:
                assert not result.prepared and result.requests == len(client.requests) - before >= 1
                assert f"request {before} done" not in result.messages[1]["content"]
        assert asyncio.all_tasks() == {asyncio.current_task()}

    asyncio.run(main())


class Gated(RecordingClient):
    """Answers once ``gate`` is set."""

    def __init__(self) -> None:
        super().__init__()
        self.gate = asyncio.Event()

    async def complete(self, **request: Any) -> Answer:
        await self.gate.wait()
        return await super().complete(**request)


def test_compact_waits_for_a_running_preparation_and_cancelling_it_ends_the_preparation() -> None:
    async def main() -> None:
        client = Gated()
        compacting = compactor(client)
        messages = grown(compacting, [{"role": "system", "content": "agent"}], compacting.prepare_at)
        assert compacting.prepare(messages)
        messages = grown(compacting, messages, compacting.trigger)
        asyncio.get_running_loop().call_later(0.05, client.gate.set)
        result = await compacting.compact(messages)
        assert result.prepared and result.requests == 0 and len(client.requests) == 1

        client.gate.clear()
        assert compacting.prepare(grown(compacting, result.messages, compacting.prepare_at))
        waiting = asyncio.create_task(compacting.compact(grown(compacting, result.messages, compacting.trigger)))
        await asyncio.sleep(0.01)
        waiting.cancel()
        with pytest.raises(asyncio.CancelledError):
            await waiting
        assert asyncio.all_tasks() == {asyncio.current_task()}

        assert compacting.prepare(grown(compacting, result.messages, compacting.prepare_at))
        await compacting.aclose()  # cancels the running preparation
        assert asyncio.all_tasks() == {asyncio.current_task()}
        assert len(client.requests) == 1

    asyncio.run(main())


def test_a_background_failure_waits_for_the_next_compaction(caplog: pytest.LogCaptureFixture) -> None:
    async def main() -> None:
        loop = asyncio.get_running_loop()
        unhandled: list[dict[str, Any]] = []
        loop.set_exception_handler(lambda _, context: unhandled.append(context))
        client = RecordingClient(fail_at=1)
        compacting = compactor(client)
        messages = grown(compacting, [{"role": "system", "content": "agent"}], compacting.prepare_at)
        assert compacting.prepare(messages)
        await asyncio.sleep(0.01)  # the request has failed; nothing was raised anywhere
        result = await compacting.compact(grown(compacting, messages, compacting.trigger))
        assert isinstance(result.prepare_error, CompactionError)
        assert isinstance(result.prepare_error.__cause__, ConnectionError)
        assert not result.prepared and result.record is not None and len(client.requests) == 2
        again = await compacting.compact(result.messages, force=True)
        assert again.prepare_error is None  # reported once

        failing = compactor(RecordingClient(fail_at=1))
        assert failing.prepare(messages)
        await asyncio.sleep(0.01)
        assert not failing.prepare(messages[:3])  # history rewound: the failed preparation goes, its error stays
        await failing.aclose()
        assert unhandled == []

    with caplog.at_level(logging.WARNING):
        asyncio.run(main())
    assert [r.getMessage() for r in caplog.records if "background" in r.getMessage()] == [
        "A background summary failed and no compaction reported it: summarizer request 1 failed: "
        "ConnectionError: endpoint unreachable"]
    assert not any("never retrieved" in r.getMessage() for r in caplog.records)


def test_a_prepared_record_that_leaves_too_much_is_built_upon() -> None:
    async def main() -> None:
        client = RecordingClient()
        async with compactor(client) as compacting:
            messages = grown(compacting, [{"role": "system", "content": "agent"}], compacting.prepare_at)
            assert compacting.prepare(messages)
            await asyncio.sleep(0.01)
            messages = grown(compacting, messages, 1.6)
            result = await compacting.compact(messages)
        assert result.prepared and result.requests == len(client.requests) - 1 >= 1
        assert "## Previous Summary (build on this):\n" + SUMMARY_OF_REQUEST_1 in client.requests[1][0]["content"]
        tail = result.messages[2:]
        assert tail == messages[len(messages) - len(tail):] and result.compacted == len(messages) - 1 - len(tail)
        assert result.tokens_after <= compacting.target * compacting.context_window + 200

    asyncio.run(main())


SUMMARY_OF_REQUEST_1 = RENDER({"progress": ["request 1 done"], "summary": "request 1"})


# ---------------------------------------------------------------- redaction


SECRETS = [  # (text, the secret in it, the kind its marker names)
    ("OPENAI_API_KEY={}", "sk-proj-Ab3dEf9hIjKlMnOpQrStUvWxYz0123456789abcdEFGH", "api key"),
    ("key: {}", "sk-ant-api03-AbCdEf0123456789_abcdefGHIJKLmnop-qrstuv", "api key"),
    ("export GITHUB_TOKEN={}", "ghp_AbCdEf0123456789AbCdEf0123456789abcd", "github token"),
    ("pat {} here", "github_pat_11ABCDEFG0123456789_abcdefghijklmnopqrstuvwxyzABCDEF", "github token"),
    ("SLACK={}", "xoxb-1234567890-0987654321-AbCdEfGhIjKlMnOp", "slack token"),
    ("maps key {} in the page", "AIzaSyA-1234567890abcdefghijklmnopqrstu", "api key"),
    ("stripe.api_key = '{}'", "sk_live_51HabcdEFGHijklMNOPqrstUVwx", "api key"),
    ("curl -H 'Authorization: Bearer {}' https://api.x.io", "abcdef0123456789abcdef", "bearer token"),
    ("DATABASE_URL=postgres://admin:{}@db.internal:5432/shop", "S3cr3tPw", "password"),
    ("aws_access_key_id = {}", "AKIAIOSFODNN7EXAMPLE", "aws access key"),
    ("aws_secret_access_key = {}", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "aws secret key"),
    ('{{"password": "{}"}}', "correct horse battery staple", "password"),
    ("mysql --password={} prod", "Tr0ub4dor", "password"),
    ("token: {}", "8f14e45fceea167a5a36dedd4bea2543", "token"),
    ("-----BEGIN RSA PRIVATE KEY-----\n{}\n-----END RSA PRIVATE KEY-----", "MIIEowIBAAKCAQEA1234", "private key"),
    ("-----BEGIN OPENSSH PRIVATE KEY-----\n{}", "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAE", "private key"),  # cut off
]
NEAR_MISSES = [
    "sha256 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
    "commit 3f2a1b9c8d7e6f5a4b3c2d1e0f9a8b7c6d5e4f3a, uuid 123e4567-e89b-12d3-a456-426614174000",
    "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==",
    "the token: expired, max_tokens=2048, token_count=5, password_hash=$2b$12$abc",
    'password = os.environ["DB_PASSWORD"]; token = settings.API_TOKEN; api_key: ${OPENAI_API_KEY}',
    "scikit-learn, risk-assessment-framework, http://localhost:8080/api/v1, https://user@example.com/x",
    'A Bearer token is required; WWW-Authenticate: Bearer realm="api"; login(password=password)',
]


@pytest.mark.parametrize(("text", "secret", "kind"), SECRETS)
def test_credentials_are_replaced_by_a_marker_naming_their_kind(text: str, secret: str, kind: str) -> None:
    redacted, count = redact_text(text.format(secret))
    marker = f"[redacted: {kind}]"
    assert count == 1 and secret not in redacted
    # Only the secret goes; a private key goes with its BEGIN and END lines.
    assert redacted == (marker if "PRIVATE" in text else text.format(marker))


@pytest.mark.parametrize("text", NEAR_MISSES)
def test_near_misses_stay(text: str) -> None:
    assert redact_text(text) == (text, 0)


class Echo(RecordingClient):
    """A summarizer that copies its whole request into the record."""

    async def complete(self, **request: Any) -> Answer:
        self.requests.append(request["messages"])
        return Answer(json.dumps({"key_facts": request["messages"][0]["content"].splitlines()}))


@pytest.mark.parametrize("redact", [True, False])
def test_redacted_credentials_reach_no_request_and_no_record(redact: bool) -> None:
    secrets = ["sk-proj-Ab3dEf9hIjKlMnOpQrStUvWxYz0123456789abcdEFGH", "hunter2!x", "S3cr3tPw",
               "ghp_AbCdEf0123456789AbCdEf0123456789abcd", "MIIEowIBAAKCAQEA1234", "xoxb-1234567890-AbCdEfGh"]
    earlier = RENDER({"key_facts": [f"deploy token is {secrets[5]}"]})
    messages = [
        {"role": "system", "content": "agent"}, {"role": "system", "content": earlier},
        {"role": "user", "content": [{"type": "text", "text": f"use OPENAI_API_KEY={secrets[0]}"}]},
        {"role": "assistant", "content": None, "tool_calls": [
            {"id": "a", "type": "function", "function": {"name": "login", "arguments": json.dumps({"password": secrets[1]})}},
            {"id": "b", "name": "clone", "arguments": {"url": f"https://bot:{secrets[2]}@git.acme.io/shop.git"}}]},
        {"role": "tool", "tool_call_id": "a", "content": f"ok, GITHUB_TOKEN={secrets[3]}"},
        {"role": "tool", "tool_call_id": "b", "content": f"-----BEGIN PRIVATE KEY-----\n{secrets[4]}\n-----END PRIVATE KEY-----"},
        {"role": "user", "content": "next"}, {"role": "assistant", "content": "sure"},
    ]
    original = copy.deepcopy(messages)
    client = Echo()
    result = asyncio.run(compactor(client, redact=redact).compact(messages, force=True))
    assert messages == original
    sent = json.dumps(client.requests) + json.dumps(result.record) + result.messages[1]["content"]
    assert [secret for secret in secrets if secret in sent] == ([] if redact else secrets)
    assert result.redacted == (6 if redact else 0)
    if redact:
        assert "https://bot:[redacted: password]@git.acme.io/shop.git" in sent


LONG_SPAN = [{"role": "system", "content": "agent"}] + [
    {"role": ("user", "assistant")[n % 2], "content": f"step {n}: edit app/models/m{n}.py, token=S3cr3t{n}x{FILLER}"}
    for n in range(12)
]


def test_a_large_span_is_read_in_a_worker_thread_with_the_same_result(monkeypatch: pytest.MonkeyPatch) -> None:
    threads: list[int] = []

    def spy(views: Any) -> Any:
        threads.append(threading.get_ident())
        return facts_of(views)

    facts_of = compaction.span_facts
    monkeypatch.setattr(compaction, "span_facts", spy)
    outcomes = []
    for limit in (10**9, 0):
        monkeypatch.setattr(compaction, "OFF_LOOP_TOKENS", limit)
        client = RecordingClient()
        result = asyncio.run(compactor(client, redact=True).compact(LONG_SPAN, force=True))
        outcomes.append((client.requests, result.messages, result.identifiers, result.repaired, result.redacted))
    assert threads[0] == threading.get_ident() != threads[1]
    assert outcomes[0] == outcomes[1] and outcomes[0][4] == 10


def test_a_compaction_cancelled_while_its_span_is_read_sends_nothing(monkeypatch: pytest.MonkeyPatch) -> None:
    started, release = threading.Event(), threading.Event()
    facts_of = compaction.span_facts

    def slow(views: Any) -> Any:
        started.set()
        release.wait(10)
        return facts_of(views)

    async def main() -> tuple[RecordingClient, Any]:
        client = RecordingClient()
        instance = compactor(client)
        task = asyncio.create_task(instance.compact(LONG_SPAN, force=True))
        await asyncio.to_thread(started.wait, 10)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        monkeypatch.setattr(compaction, "span_facts", facts_of)
        release.set()
        return client, await instance.compact(LONG_SPAN, force=True)

    monkeypatch.setattr(compaction, "OFF_LOOP_TOKENS", 0)
    monkeypatch.setattr(compaction, "span_facts", slow)
    client, result = asyncio.run(main())
    assert len(client.requests) == result.requests == 1 and result.record is not None
