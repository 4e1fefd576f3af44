#!/usr/bin/python3
"""The benchmark: runs its parts, keeps the best of repeated runs, reads perf, judges every figure
against its target from one table (TABLE), prints the report, and writes it with its data, plots
and an HTML page to a folder.

The parts, in order: one game (marrowvex_bench: rounds against the floor program, memory, waiting,
start-up); the computer player (marrowvex_bot_bench); the arena (marrowvex_arena); the load (many
games against marrowvex-bot host and the load floor); the pairs (pairs of clients through
marrowvex-server and the floor relay, and every host's CPU per message at full speed with its
system calls); the metrics (the server scraped, against itself not); the balancer (the server
behind HAProxy); the restart (the server restarted in place under paced pairs); the flash crowd
(thousands at once against each server and floor); the silent crowd.

It reports; it never fails on a figure. --quick runs every part with small numbers and ends with
status 1 when a part does not work: a program that cannot measure, or a game lost. --dry-run runs
nothing: it shows every command a run would make with that run's numbers, and writes the report
folder with no figures. It needs Debian's python3 and python3-matplotlib, nothing else.
"""

import argparse
import contextlib
import csv
import ctypes
import datetime
import html
import itertools
import json
import math
import os
import re
import shutil
import signal
import string
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Optional

ROOT = Path(__file__).resolve().parent.parent

# The sizes of every load: (full run, --quick). A quick run only shows that each part works.
SIZES = {
    # many games against a host: at a human pace, at full speed, silent
    "paced_clients": (10000, 50), "paced_rounds": (60, 5), "paced_pace_ms": (1000, 20),
    "floor_paced_rounds": (10, 5),  # the floor's figures hardly change with the rounds
    "fast_clients": (100, 50), "fast_rounds": (5000, 200),
    "idle_clients": (10000, 50), "idle_seconds": (3, 1),
    # pairs through a relay; the floor relay plays as many paced rounds as the server: the last
    # round, when pairs leave, weighs more in a p99 of fewer
    "pairs_paced": (9000, 50), "pairs_rounds": (60, 5), "pairs_pace_ms": (1000, 20),
    "pairs_idle": (9000, 50),
    # full speed: as many messages through a relay as to a host, a relay's round being two
    "pairs_fast": (100, 50), "pairs_fast_rounds": (1000, 100), "bot_fast_rounds": (2000, 200),
    # the runs whose best is kept: a shared machine only ever adds
    "cpu_runs": (3, 1), "paced_runs": (3, 1),
    "balanced_pairs": (1000, 50),
    # paced pairs across a restart in place, signalled half-way through their rounds
    "restart_pairs": (9000, 50), "restart_after_ms": (30000, 50),
    "crowd_clients": (5000, 300), "crowd_addresses": (500, 30),
    # silent connections, one an address, made anew when closed, against newcomers that greet:
    # within the silent budget, and past it as far as the servers' packaged open files allow
    "silent_addresses": (2000, 100), "past_budget_addresses": (10000, 300),
    "silent_newcomers": (40, 5), "silent_seconds": (20, 2),
}
# Thousands of connections to one port from one address make the kernel search long for a free
# port at each connect; from 16 addresses each has a few hundred.
SOURCE_ADDRESSES = 16
# The hosts must not refuse the load itself: every client comes from 127.0.0.1 (the pairs' from
# 127.0.0.1 to 127.0.0.16), and a relay's game is a pair; each load has a host of its own.
HOST_LIMITS = ["--games", "0", "--max-games", "20000", "--max-per-address", "20000"]
SERVER_LIMITS = ["--max-games", "9000", "--max-per-address", "18000"]
# A crowd meets --max-silent at its default: the servers must pace what they accept, never drop
# a greeting client.
CROWD_LIMITS = ["--max-games", "20000", "--max-per-address", "20000"]
START_LIMIT = 10  # seconds a host may take to listen
STOP_LIMIT = 10  # seconds a host may take to end after SIGTERM
SLOW_SCRAPE_MS = 10
BOT, SERVER = "marrowvex-bot", "marrowvex-server"


# --- The table: every row the report prints, what it measures, its target, how it is compared

@dataclass(frozen=True)
class Row:
    """One line of the report. `label` and `shown` name sizes and the subject's figures in braces;
    `shown` also takes {value}, and with a floor {own} and {floor}, each in `form`, which is also
    the precision the target is judged at: a row reads as it is judged."""
    label: str
    figure: str  # the subject's figure the row is about
    shown: str = "{value}"
    form: str = ".2f"
    target: Optional[tuple] = None  # (op, limit), op <=, >=, == or +- (within); None: shown only
    floor: str = ""  # the subject whose same figure it is set against
    by: str = "ratio"  # own / floor's, or "difference": own - floor's
    against: str = ""  # what a program set it against itself, when it gives the ratio
    runs: str = ""  # how many runs and which of them, sizes and figures in braces
    failed: str = ""  # a figure that must be 0 too: games lost on the way
    quick: bool = False  # judged in quick runs too: a count that holds at any size


@dataclass(frozen=True)
class Block:
    title: str  # {subject} is filled in
    part: str
    subjects: tuple
    rows: tuple
    words: dict = field(default_factory=dict)  # what the rows' labels name in braces besides


# The rows of a paced load, which a host's block and a relay's share.
PACED = (
    Row("{paced_games} {unit}, a pick every {pace_ms} ms, {rounds_played} rounds: 0 failed",
        "paced_failed", form=".0f", target=("==", 0)),
    Row("  {timed} p99 <= 5 ms", "p99_ms", "{value} ms", ".3f", ("<=", 5)),
    Row("  {role} peak RSS <= 150 MiB", "rss_mib", "{value} MiB", ".1f", ("<=", 150)),
)
HOST_WORDS = {"unit": "games", "timed": "pick to host's pick", "role": "host"}
RELAY_WORDS = {"unit": "pairs", "timed": "2nd pick to both answers", "role": "relay"}


ONE_GAME = (
    Row("CPU per round <= 1.10 x floor (worst N)", "worst_cpu_ratio", target=("<=", 1.10),
        against="the floor program", runs="best of {repeats}"),
    Row("rounds/s >= floor (worst N)", "worst_rate_ratio", target=(">=", 1.0),
        against="the floor program", runs="best of {repeats}"),
    # Runs at one N differ by a few pages (which library pages fault in), while a leak of even one
    # byte a round would show as about 100 KiB over 100 000 rounds.
    Row("host peak RSS same at {rounds_first:grouped} and {rounds_last:grouped} rounds (+-32 KiB)",
        "peak_growth_kib", "{value} KiB", "+.0f", ("+-", 32), runs="median of {repeats}"),
    Row("host peak RSS within 10 % of bare SFML", "peak_ratio", form=".3f", target=("<=", 1.10),
        against="a bare SFML process", runs="median of {repeats}"),
    Row("0 ticks blocked in accept", "accept_ticks", form=".0f", target=("==", 0)),
    Row("0 ticks blocked on the peer's pick", "peer_ticks", form=".0f", target=("==", 0)),
    Row("banner <= 1.5 x trivial process", "start_ratio", target=("<=", 1.5),
        against="a trivial process", runs="median of {start_repeats}"),
)
STRATEGY = (
    Row("a pick costs at most 2 us of CPU at any game length", "pick_cpu_us", "{value} us",
        target=("<=", 2), runs="best of {decision_repeats}"),
    # Shared library pages that happen to be resident move the peak by up to 16 pages.
    Row("bot peak RSS does not grow from {rounds_from:grouped} to {rounds_to:grouped} rounds "
        "(<= 64 KiB)",
        "game_peak_growth_kib", "{value} KiB", "+.0f", ("<=", 64),
        runs="median of {game_repeats}"),
)
ARENA = (
    Row("the four habits of the tests: every round won after round 30", "habits_won_pct",
        "{value} %", ".1f", ("==", 100), runs="worst of {seeds} seeds"),
    Row("50/30/20: net of rounds 101-600 >= +24 % (worst {bias_worst_pct:+.1f} %)",
        "bias_mean_pct", "{value} %", "+.1f", (">=", 24), runs="mean of {seeds} seeds"),
    Row("uniform random, {uniform_rounds} rounds: within +-{uniform_bound:.0f} (3 sd) of even",
        "uniform_farthest", form="+.0f", target=("+-", "uniform_bound"),
        runs="farthest of {seeds} seeds"),
)
LOAD = PACED + (
    Row("{fast_clients} games at full speed: >= 100 000 rounds/s ({fast_failed} failed)",
        "rounds_per_second", form=".0f", target=(">=", 100000), failed="fast_failed"),
    Row("{idle_clients} silent clients: 0 host CPU ticks in {idle_seconds} s ({idle_failed} "
        "failed)", "idle_ticks", form=".0f", target=("==", 0), failed="idle_failed"),
)
BOT_AGAINST_FLOOR = (
    Row("marrowvex-bot host at full speed: CPU/message <= 1.1 x floor host's", "cpu_ns",
        target=("<=", 1.1), floor="floor host", runs="best of {cpu_runs}"),
)
PAIRS = PACED + (
    Row("{pairs_fast} pairs at full speed: CPU/message <= 1.1 x bot's ({fast_failed} failed)",
        "cpu_ns", target=("<=", 1.1), floor=BOT, runs="best of {cpu_runs}", failed="fast_failed"),
    Row("{pairs_idle} silent pairs: 0 relay CPU ticks in {idle_seconds} s", "idle_ticks",
        "{value} ({idle_failed} failed)", ".0f", ("==", 0), failed="idle_failed"),
)
AGAINST_FLOOR_RELAY = (
    Row("  receive calls/message <= floor relay's + 0.05", "receive_calls", "{own} vs {floor}",
        target=("<=", 0.05), floor="floor relay", by="difference"),
    Row("  CPU/message at full speed <= 1.1 x floor relay's", "cpu_ns", target=("<=", 1.1),
        floor="floor relay", runs="best of {cpu_runs}"),
    Row("  CPU/round paced, best of {paced_runs}, <= 1.1 x floor relay's", "round_us",
        target=("<=", 1.1), floor="floor relay", runs="best of {paced_runs}"),
    # Not a target: the same over the middle half of the rounds, where only play runs, shows how
    # much of the row above the games' ends make (its window opens once all are greeted).
    Row("    the middle half of the rounds alone ({own} vs {floor} us)", "middle_us",
        floor="floor relay", runs="best of {paced_runs}"),
    Row("  paced p99, best of {paced_runs}, <= 1.5 x floor's ({own} vs {floor} ms)",
        "best_p99_ms", form=".3f", target=("<=", 1.5), floor="floor relay",
        runs="best of {paced_runs}"),
)
METRICS = (
    Row("{pairs_fast} pairs at full speed, scraped: CPU/message <= 1.05 x without", "cpu_ns",
        target=("<=", 1.05), floor="server, no metrics", runs="best of {cpu_runs}"),
    Row("{pairs_paced} pairs held: slowest of {scrapes} scrapes <= 10 ms ({answered} answered)",
        "slowest_scrape_ms", "{value} ms", target=("<=", SLOW_SCRAPE_MS),
        failed="unanswered_scrapes"),
    Row("  median scrape ({over} of {answered} over 10 ms)", "median_scrape_ms", "{value} ms"),
    Row("  paced p99 while scraped <= 1.1 x not ({own} vs {floor} ms)", "best_p99_ms",
        form=".3f", target=("<=", 1.1), floor="server, metrics unscraped",
        runs="best of {paced_runs}"),
)
BALANCER = (
    Row("{balanced_pairs} pairs, a pick every {pairs_pace_ms} ms through HAProxy: 0 failed",
        "paced_failed", form=".0f", target=("==", 0), quick=True),
    Row("  p99 added over direct ({own} vs {floor} ms)", "p99_ms", "{value} ms", ".3f",
        floor="server, direct", by="difference"),
)
RESTART = (
    Row("{restart_pairs} pairs, a pick every {pairs_pace_ms} ms, SIGUSR2 {restart_s:.1f} s in: "
        "0 failed", "paced_failed", form=".0f", target=("==", 0), quick=True),
    Row("  old process ended with its games, new one serves on", "generations_wrong",
        "{generations}", ".0f", ("==", 0), quick=True),
    Row("  p99 around the restart <= 2 x before ({around} vs {before} ms)", "around_ratio",
        target=("<=", 2), against="the rounds before it"),
    Row("  hand-over: signal to the new process listening, all handed", "handover_ms",
        "{value} ms", ".0f"),
)
CROWD = (
    Row("{crowd_clients} at once: all served ({crowd_failed} failed)", "crowd_unserved",
        "{crowd_served}", ".0f", ("==", 0), quick=True),
    Row("  closed unanswered: 0 (its log: dropped {crowd_dropped})", "crowd_unanswered",
        form=".0f", target=("==", 0), quick=True),
    Row("  time to serve them all", "crowd_seconds", "{value} s", ".3f"),
)
SILENT = (
    Row("{silent_addresses} addresses silent, reconnecting: every newcomer answered",
        "silent_unanswered", "{silent_answered} of {silent_newcomers}", ".0f", ("==", 0),
        quick=True),
    Row("  newcomer's wait, median", "silent_median_ms", "{value} ms", ".1f"),
    Row("  newcomer's wait, longest <= 2 s", "silent_max_ms", "{value} ms", ".1f",
        ("<=", 2000)),
    Row("{past_budget_addresses} addresses, past the silent budget: newcomers answered",
        "past_unanswered", "{past_answered} of {silent_newcomers}", ".0f"),
    Row("  newcomer's wait, median", "past_median_ms", "{value} ms", ".1f"),
    Row("  newcomer's wait, longest", "past_max_ms", "{value} ms", ".1f"),
)
TABLE = (
    Block("One game: marrowvex against the floor program", "one game", ("marrowvex",), ONE_GAME),
    Block("The computer player: {subject}", "computer player", (BOT,), STRATEGY),
    Block("The arena: the strategy against the field", "arena", ("arena",), ARENA),
    Block("Load targets: {subject}", "load", (BOT, "load floor"), LOAD, HOST_WORDS),
    Block("Pairs: the hosts at full speed", "pairs", (BOT,), BOT_AGAINST_FLOOR),
    Block("Pair targets: {subject}", "pairs", (SERVER,), PAIRS, RELAY_WORDS),
    Block("Against the floor relay, in the same run:", "pairs", (SERVER,), AGAINST_FLOOR_RELAY),
    Block("Pair targets: {subject}", "pairs", ("floor relay",), PAIRS, RELAY_WORDS),
    Block("Metrics targets: marrowvex-server", "metrics", ("server + metrics",), METRICS),
    Block("Balancer targets: marrowvex-server behind HAProxy", "balancer",
          ("server via HAProxy",), BALANCER),
    Block("Restart targets: marrowvex-server", "restart", ("server restarted",), RESTART),
    Block("Crowd targets: {subject}", "crowd", (BOT, SERVER, "floor host", "floor relay"), CROWD),
    Block("Silent crowd targets: {subject}, at its packaged open-files limit", "silent crowd",
          (BOT, SERVER), SILENT),
)

# System calls by kind, counted by perf on a host's process: each column sums the calls named
# after it; "all" is every system call.
SYSCALL_COLUMNS = {
    "recvfrom": ["recvfrom"], "recvmsg": ["recvmsg"], "read": ["read", "readv"],
    "sendto": ["sendto"], "sendmsg": ["sendmsg"], "write": ["write", "writev"],
    "epoll_wait": ["epoll_wait", "epoll_pwait", "epoll_pwait2"], "epoll_ctl": ["epoll_ctl"],
    "all": [],
}
RECEIVE_COLUMNS = ("recvfrom", "recvmsg", "read")
FULL_SPEED = (BOT, "floor host", SERVER, "floor relay")
CPU_EXTRA_BLOCK = "Pairs: the hosts at full speed"


# --- Judging the table's rows

class Figures(dict):
    """A subject's figures by name; one never measured reads None."""

    def __missing__(self, key):
        return None


class LabelFormatter(string.Formatter):
    """Fills a label in: a name neither a size nor a figure, or a figure not measured, reads
    n/a; {count:grouped} sets a count's thousands apart by spaces, as the programs print them."""

    def get_value(self, key, args, kwargs):
        return kwargs.get(key)

    def format_field(self, value, form):
        if value is None:
            return "n/a"
        if form == "grouped":
            return f"{value:,}".replace(",", " ")
        return super().format_field(value, form)


def formatted(value, form):
    return None if value is None else format(value, form)


def measure(row, figures, subject):
    """The row's value for `subject`, as judged (at the shown precision), and the two figures it
    comes from, (value, own, floor's); each None when not measured."""
    own = figures.get(subject, Figures())[row.figure]
    floor = figures.get(row.floor, Figures())[row.figure] if row.floor else None
    if not row.floor:
        value = own
    elif own is None or floor is None or (row.by == "ratio" and floor == 0):
        value = None
    else:
        value = own / floor if row.by == "ratio" else own - floor
    if value is not None:
        value = float(format(value, value_form(row)))
    return value, own, floor


def value_form(row):
    """A ratio reads to two decimals; anything else as its figures do."""
    return ".2f" if row.floor and row.by == "ratio" else row.form


def judge(row, value, figures, quick):
    """met, MISSED, n/a, (quick) for a figure too small to judge, or nothing for a row without
    a target. `figures` are the subject's."""
    if row.target is None:
        return ""
    op, limit = row.target
    if isinstance(limit, str):
        limit = figures[limit]
    if value is None or limit is None:
        return "n/a"
    if quick and not row.quick:
        return "(quick)"
    met = {"<=": value <= limit, ">=": value >= limit, "==": value == limit,
           "+-": abs(value) <= limit}[op]
    if row.failed and figures[row.failed]:
        met = False
    return "met" if met else "MISSED"


@dataclass
class Line:
    """A row as the report prints it."""
    block: str
    label: str
    measured: str
    target: str
    compared: str
    verdict: str


def target_text(row, figures):
    if row.target is None:
        return ""
    op, limit = row.target
    if isinstance(limit, str):
        limit = figures[limit]
    if limit is None:
        return "n/a"
    return ("within +-" if op == "+-" else op + " ") + f"{limit:g}"


def compared_text(row, names, formatter):
    if row.floor:
        how = "ratio to " if row.by == "ratio" else "difference from "
        words = [how + row.floor + "'s"]
    else:
        words = ["ratio to " + row.against] if row.against else []
    if row.runs:
        words.append(formatter.format(row.runs, **names))
    return ", ".join(words)


def judged_lines(figures, sizes, quick, skipped=(), every=False):
    """Every block of the table as Lines; a block of a part left out, or of a subject with no
    figures, is left out too unless `every` block is wanted."""
    formatter = LabelFormatter()
    lines = []
    for block in TABLE:
        if block.part in skipped:
            continue
        for subject in block.subjects:
            own = figures.get(subject) or Figures()
            if not own and not every:
                continue
            title = block.title.format(subject=subject)
            for row in block.rows:
                value, own_value, floor_value = measure(row, figures, subject)
                names = {**sizes, **block.words, **own,
                         "value": formatted(value, value_form(row)),
                         "own": formatted(own_value, row.form),
                         "floor": formatted(floor_value, row.form)}
                shown = formatter.format(row.shown, **names)
                if value is None and "{value}" in row.shown:
                    shown = "n/a"
                lines.append(Line(title, formatter.format(row.label, **names), shown,
                                  target_text(row, own),
                                  compared_text(row, names, formatter),
                                  judge(row, value, own, quick)))
    return lines


def report_lines(lines, extras, notes, problems):
    """The one-page report: each block's rows, an extra table after the block it is named after
    (or at the end), the notes on what did not run, and what did not work."""
    out, block, extras = [], None, dict(extras)
    for line in lines:
        if line.block != block:
            out += extras.pop(block, [])
            block = line.block
            out += ["", f"{block:<66} {'measured':>14}"]
        out.append(f"{line.label:<66} {line.measured:>14}  {line.verdict}".rstrip())
    out += extras.pop(block, [])
    for rest in extras.values():
        out += rest
    if notes:
        out += [""] + notes
    if problems:
        out += ["", "Did not work:"] + ["  " + problem for problem in problems]
    return out


# --- Running programs: every process started is ended by its pid

STARTED = []


def end_started():
    for process in STARTED:
        if process.poll() is None:
            process.kill()
            process.wait()
    STARTED.clear()
    for pid in ADOPTED:
        with contextlib.suppress(ProcessLookupError, ChildProcessError):
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
    ADOPTED.clear()


def exit_on_signal(number, _frame):
    sys.exit(128 + number)


@dataclass
class Host:
    name: str
    process: Optional[subprocess.Popen]  # None in a dry run
    port: int
    log: Path

    @property
    def pid(self):
        return self.process.pid if self.process else 0


@dataclass
class Run:
    """One benchmark run: its sizes, where things are, and what it found."""
    quick: bool
    dry: bool
    build: Path
    report: Path
    work: Path
    sizes: dict
    log: object
    figures: dict = field(default_factory=dict)  # subject: Figures
    runs: list = field(default_factory=list)  # each full-speed run, for its CSV and plot
    latencies: dict = field(default_factory=dict)  # subject: its plotted run's round times
    served: dict = field(default_factory=dict)  # subject: its crowd's acceptance times
    calls: dict = field(default_factory=dict)  # subject: system calls per message by kind
    notes: list = field(default_factory=list)
    problems: list = field(default_factory=list)
    skipped: set = field(default_factory=set)
    pinned: tuple = ((), ())  # taskset words for the host and the load tool at full speed

    def say(self, text=""):
        print(text, flush=True)
        self.log.write(text + "\n")

    def of(self, subject):
        return self.figures.setdefault(subject, Figures())

    def program(self, name):
        return str(self.build / "bench" / name)

    def failed(self, problem):
        """Counts a part that did not work; a dry run has nothing to fail."""
        if not self.dry:
            self.problems.append(problem)


def slug(name):
    return re.sub(r"[^a-z0-9]+", "-", name.lower()).strip("-")


def free_port(run):
    if run.dry:
        return "PORT"
    return int(subprocess.run([str(ROOT / "scripts" / "free-port.sh")], check=True,
                              capture_output=True, text=True).stdout)


def is_listening(port):
    wanted = f":{port:04X}"
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as rows:
                for row in list(rows)[1:]:
                    words = row.split()
                    if words[3] == "0A" and words[1].endswith(wanted):
                        return True
        except OSError:
            continue
    return False


def start_host(run, name, words, cpu=(), port=None):
    """Starts `words`, the word PORT standing for `port` or a free one, and waits until it
    listens there; None, with its last lines said, when it does not."""
    port = free_port(run) if port is None else port
    command = list(cpu) + [str(port) if word == "PORT" else str(word) for word in words]
    log = run.work / f"{slug(name)}.log"
    if run.dry:
        run.say("would start: " + " ".join(command))
        return Host(name, None, port, log)
    with open(log, "w") as output:
        process = subprocess.Popen(command, stdout=output, stderr=subprocess.STDOUT)
    STARTED.append(process)
    host = Host(name, process, port, log)
    deadline = time.monotonic() + START_LIMIT
    while not is_listening(port):
        if process.poll() is not None or time.monotonic() > deadline:
            run.say(f"load: {name} did not listen on port {port}; its output:")
            run.say("\n".join(log.read_text(errors="replace").splitlines()[-5:]))
            stop_host(run, host)
            return None
        time.sleep(0.05)
    return host


def stop_host(run, host, quiet=False):
    if host.process is None:
        return
    host.process.terminate()
    try:
        status = host.process.wait(STOP_LIMIT)
    except subprocess.TimeoutExpired:
        host.process.kill()
        status = host.process.wait()
    STARTED.remove(host.process)
    if not quiet:
        run.say(f"load: {host.name} ended with status {status}")


def start_helper(run, words, output):
    """A helper for a while, such as a scraper: None in a dry run."""
    if run.dry:
        return None
    process = subprocess.Popen([str(word) for word in words], stdout=output,
                               stderr=subprocess.DEVNULL)
    STARTED.append(process)
    return process


def stop_helper(process, stop=signal.SIGTERM):
    if process is not None:
        process.send_signal(stop)
        process.wait()
        STARTED.remove(process)


def parse_result(text):
    """The figures of the last "result:" line in `text`, whole numbers as int; None without one."""
    lines = [line for line in text.splitlines() if line.startswith("result: ")]
    if not lines:
        return None
    figures = {}
    for pair in lines[-1].split()[1:]:
        key, _, number = pair.partition("=")
        value = float(number)
        figures[key] = int(value) if value.is_integer() else value
    return figures


def run_program(run, words, limit, echo=True):
    """Runs a program to its end, at most `limit` seconds; the figures of its result line, or
    None when it failed (said)."""
    words = [str(word) for word in words]
    if run.dry:
        run.say("would run: " + " ".join(words))
        return None
    try:
        done = subprocess.run(words, capture_output=True, text=True, timeout=limit)
    except subprocess.TimeoutExpired:
        run.say(f"{Path(words[0]).name}: still running after {limit} s, stopped")
        return None
    if echo:
        run.say(done.stdout.rstrip("\n"))
    result = parse_result(done.stdout)
    if done.returncode != 0 or result is None:
        run.say(f"{Path(words[0]).name} failed (status {done.returncode}): "
                f"{done.stderr.strip()}")
        return None
    return result


def run_load(run, host, deadline, options, echo=True, cpu=(), latency=None, served=None):
    """The load tool against `host` with `options`, bounded by `deadline` seconds; the figures
    of its result, or None."""
    words = list(cpu) + [run.program("marrowvex_load"), "--port", host.port, "--host-pid",
                         host.pid, "--deadline-seconds", deadline] + list(options)
    if latency:
        words += ["--latency-csv", latency]
    if served:
        words += ["--served-csv", served]
    result = run_program(run, words, deadline + 30, echo)
    if result is None and not run.dry:
        run.say("load: the load tool failed")
    return result


def perf_events():
    """The tracepoints perf counts the system calls with; none where perf or they are missing."""
    if shutil.which("perf") is None:
        return []
    events = [f"syscalls:sys_enter_{call}" for calls in SYSCALL_COLUMNS.values()
              for call in calls
              if Path(f"/sys/kernel/tracing/events/syscalls/sys_enter_{call}").is_dir()]
    if Path("/sys/kernel/tracing/events/raw_syscalls/sys_enter").is_dir():
        events.append("raw_syscalls:sys_enter")
    return events


def start_counting(run, pid):
    events = perf_events()
    if not events or run.dry:
        return None
    output = run.work / "perf.out"
    output.unlink(missing_ok=True)
    process = start_helper(run, ["perf", "stat", "-x,", "-o", output, "-e", ",".join(events),
                                 "-p", pid], subprocess.DEVNULL)
    time.sleep(0.3)  # perf attaches in a moment; a run it missed the start of would read low
    if process.poll() is not None:
        STARTED.remove(process)
        return None
    return process


def stop_counting(run, process):
    """perf's output, once it has stopped counting; empty when nothing counted."""
    if process is None:
        return ""
    stop_helper(process, signal.SIGINT)
    path = run.work / "perf.out"
    return path.read_text() if path.exists() else ""


def calls_per_message(perf_text, messages):
    """`perf stat -x,` output as calls per message by column, two decimals; a column with no
    call perf counted is left out, and all are without messages."""
    if messages <= 0:
        return {}
    counted = {}
    for line in perf_text.splitlines():
        parts = line.split(",")
        if len(parts) < 3 or "sys_enter" not in parts[2]:
            continue
        # A process that never ran reads "<not counted>": no calls.
        value = int(parts[0]) if parts[0].isdigit() else 0
        name = "all" if parts[2] == "raw_syscalls:sys_enter" else parts[2].split("sys_enter_")[1]
        counted[name] = value
    per_message = {}
    for column, calls in SYSCALL_COLUMNS.items():
        found = [counted[call] for call in (calls or ["all"]) if call in counted]
        if found:
            per_message[column] = round(sum(found) / messages, 2)
    return per_message


def keep_least(figures, name, value):
    """Keeps the least of the runs (other work on the machine only ever adds); True when
    `value` is the new least."""
    if value is not None and (figures[name] is None or value < figures[name]):
        figures[name] = value
        return True
    return False


def per(total, count, scale=1.0):
    """total / count * scale; None when either was not measured (negative) or none counted."""
    if total is None or count is None or total < 0 or count <= 0:
        return None
    return total / count * scale


def measured_count(value):
    return None if value is None or value < 0 else value


# --- The parts

def one_game_part(run, options):
    result = run_program(run, [run.program("marrowvex_bench")] +
                         (["--quick"] if run.quick else []) + options, 2400)
    if result is None:
        run.failed("one game: marrowvex_bench could not measure")
        return
    figures = run.of("marrowvex")
    figures.update(result)
    if result["rounds_first"] == result["rounds_last"]:
        figures["peak_growth_kib"] = None  # one round count: nothing to compare


def computer_player_part(run):
    result = run_program(run, [run.program("marrowvex_bot_bench")] +
                         (["--quick"] if run.quick else []), 600)
    if result is None:
        run.failed("computer player: marrowvex_bot_bench could not measure")
        return
    run.of(BOT).update(pick_cpu_us=result["pick_cpu_ns"] / 1000,
                       game_peak_growth_kib=result["peak_growth_kib"],
                       rounds_from=result["rounds_from"], rounds_to=result["rounds_to"],
                       decision_repeats=result["decision_repeats"],
                       game_repeats=result["game_repeats"])


def arena_part(run):
    result = run_program(run, [run.program("marrowvex_arena"), "--csv", run.work / "arena.csv"] +
                         (["--quick"] if run.quick else []), 600)
    if result is None:
        run.failed("arena: marrowvex_arena could not run")
        return
    # Against a uniformly random player a round's net has a variance of 2/3: the bound is three
    # standard deviations of the sum.
    bound = 3 * math.sqrt(2 / 3 * result["uniform_rounds"])
    run.of("arena").update(habits_won_pct=100 * result["habits_won"],
                           bias_mean_pct=100 * result["bias_mean"],
                           bias_worst_pct=100 * result["bias_worst"],
                           uniform_rounds=result["uniform_rounds"],
                           uniform_farthest=result["uniform_farthest"], uniform_bound=bound,
                           seeds=result["seeds"])


def find_program(run, name, variable):
    """marrowvex-bot or marrowvex-server: the one the environment names, else the build's, else
    none."""
    if os.environ.get(variable):
        return os.environ[variable]
    for candidate in (run.build / name, run.build / name.removeprefix("marrowvex-") / name):
        if os.access(candidate, os.X_OK):
            return str(candidate)
    return None


def takes_option(run, program, option):
    """Whether `program --help` names `option`: a build from before it runs without it."""
    if run.dry:
        return True
    helped = subprocess.run([program, "--help"], capture_output=True, text=True)
    return option in helped.stdout + helped.stderr


def measure_host(run, name, program, paced_rounds):
    """The three loads against host `program`; False when it could not be measured in full or
    lost games."""
    limits = HOST_LIMITS
    if not takes_option(run, program, "--max-games"):
        # a bot from before the limits: its defaults are its only limits then
        run.say(f"load: {name} takes no --max-games yet; started with --games 0 alone")
        limits = ["--games", "0"]
    host = start_host(run, name, [program, "host", "PORT"] + limits)
    if host is None:
        return False
    size = run.sizes
    latency = run.work / f"latency-{slug(name)}.csv"
    run.say(f"== load: {name}, {size['paced_clients']} games, one pick a client every "
            f"{size['paced_pace_ms']} ms")
    paced = run_load(run, host, 300, ["--clients", size["paced_clients"], "--rounds",
                                      paced_rounds, "--pace-ms", size["paced_pace_ms"]],
                     latency=latency)
    run.say(f"== load: {name}, {size['fast_clients']} games at full speed")
    fast = run_load(run, host, 300, ["--clients", size["fast_clients"], "--rounds",
                                     size["fast_rounds"]])
    run.say(f"== load: {name}, {size['idle_clients']} clients silent for "
            f"{size['idle_seconds']} s after their greeting")
    idle = run_load(run, host, 120, ["--clients", size["idle_clients"], "--idle-seconds",
                                     size["idle_seconds"]])
    stop_host(run, host)
    if not (paced and fast and idle):
        return run.dry
    run.latencies[name] = latency
    run.of(name).update(paced_games=size["paced_clients"], pace_ms=size["paced_pace_ms"],
                        rounds_played=paced_rounds, paced_failed=paced["failed"],
                        p99_ms=per(paced["p99_us"], 1000),
                        rss_mib=per(paced["host_peak_rss_kib"], 1024),
                        fast_failed=fast["failed"], rounds_per_second=fast["rounds_per_second"],
                        idle_failed=idle["failed"],
                        idle_ticks=measured_count(idle["host_idle_ticks"]))
    return paced["failed"] + fast["failed"] + idle["failed"] == 0


def load_part(run, bot):
    if bot is None:
        run.notes.append("load: marrowvex-bot not built yet")
    elif not measure_host(run, BOT, bot, run.sizes["paced_rounds"]):
        run.failed("load: marrowvex-bot lost games or could not be measured in full")
    # The floor does nothing that can lose a game: a loss there is a fault of the load tool.
    if not measure_host(run, "load floor", run.program("marrowvex_load_floor"),
                        run.sizes["floor_paced_rounds"]):
        run.failed("load: the load floor lost games or could not be measured: the load tool does "
                   "not work")


def full_speed(run, name, words, options, counting=False, scrape_port=None):
    """One full-speed run, host and load tool pinned: keeps its CPU per message, or with
    `counting` its system calls instead (perf adds to the CPU). With `scrape_port`, scraped once
    a second all along. False when it could not be measured."""
    host = start_host(run, name, words, run.pinned[0])
    if host is None:
        return False
    counter = start_counting(run, host.pid) if counting else None
    scraper = start_helper(run, [run.program("marrowvex_scraper"), "--port", scrape_port],
                           subprocess.DEVNULL) if scrape_port else None
    result = run_load(run, host, 300, options, echo=False, cpu=run.pinned[1])
    stop_helper(scraper)
    perf_text = stop_counting(run, counter)
    stop_host(run, host, quiet=True)
    if result is None:
        return run.dry
    ns = per(result["host_run_ns"], result["messages"])
    run.say(f"   {name:<26} {result['messages']:>8} messages  "
            f"{formatted(ns, '.0f') or 'n/a':>8} ns/message  {result['failed']} failed"
            f"{'  (system calls counted)' if counting else ''}")
    figures = run.of(name)
    figures["fast_failed"] = (figures["fast_failed"] or 0) + result["failed"]
    if counting:
        run.calls[name] = calls_per_message(perf_text, result["messages"])
    else:
        turn = sum(1 for each in run.runs if each["program"] == name) + 1
        run.runs.append({"program": name, "run": turn, "ns_per_message": ns})
        keep_least(figures, "cpu_ns", ns)
    return True


def compare_cpu(run, bot, server):
    """Every host at full speed in turn, `cpu_runs` times, the least CPU per message of each
    kept; then once more with perf counting their system calls."""
    size = run.sizes
    run.say(f"== pairs: at full speed, the host's CPU (scheduler time) per message, best of "
            f"{size['cpu_runs']}.\n   A message is a pick a client sends, which the host reads "
            "and answers with one pick:\n   marrowvex-bot and the floor host with its own "
            f"({size['pairs_fast']} games x {size['bot_fast_rounds']} rounds, one a round),\n"
            f"   a relay with the partner's ({size['pairs_fast']} pairs x "
            f"{size['pairs_fast_rounds']} rounds, two a round).")
    floor = run.program("marrowvex_load_floor")
    games = ["--clients", size["pairs_fast"], "--rounds", size["bot_fast_rounds"]]
    pairs = ["--pairs", size["pairs_fast"], "--rounds", size["pairs_fast_rounds"]]
    hosts = {BOT: ([bot, "host", "PORT"] + HOST_LIMITS, games),
             "floor host": ([floor, "host", "PORT"], games),
             SERVER: ([server] + SERVER_LIMITS + ["PORT"], pairs),
             "floor relay": ([floor, "relay", "PORT"], pairs)}
    present = [name for name in FULL_SPEED if hosts[name][0][0] is not None]
    for turn in range(size["cpu_runs"] + 1):
        for name in present:
            if not full_speed(run, name, *hosts[name], counting=turn == size["cpu_runs"]):
                return False
    for name in present:
        if run.calls.get(name):
            run.of(name)["receive_calls"] = round(
                sum(run.calls[name].get(column, 0) for column in RECEIVE_COLUMNS), 2)
    return True


def paced_options(run, pairs):
    """The load tool's options for `pairs` paced pairs from the source addresses."""
    size = run.sizes
    return ["--pairs", pairs, "--rounds", size["pairs_rounds"], "--pace-ms",
            size["pairs_pace_ms"], "--source-addresses", SOURCE_ADDRESSES]


def paced_pairs(run, name, words, pairs, scrape_port=None, latency=None):
    """One paced run of `pairs` pairs through relay `words`, started afresh; its figures, or
    None."""
    size = run.sizes
    host = start_host(run, name, words)
    if host is None:
        return None
    run.say(f"== pairs: {name}, {pairs} pairs, one pick a player every {size['pairs_pace_ms']} "
            f"ms, {size['pairs_rounds']} rounds")
    scraper = None
    if scrape_port:
        with open(run.work / "scrapes", "a") as scrapes:
            scraper = start_helper(run, [run.program("marrowvex_scraper"), "--port",
                                         scrape_port], scrapes)
    result = run_load(run, host, 600, paced_options(run, pairs), latency=latency)
    stop_helper(scraper)
    stop_host(run, host)
    if result is None:
        return None
    return {"paced_games": pairs, "pace_ms": size["pairs_pace_ms"],
            "rounds_played": size["pairs_rounds"], "paced_failed": result["failed"],
            "p99_ms": per(result["p99_us"], 1000),
            "rss_mib": per(result["host_peak_rss_kib"], 1024),
            "round_us": per(result["host_run_ns"], result["rounds"], 1e-3),
            "middle_us": per(result["host_middle_ns"], result["middle_rounds"], 1e-3)}


def idle_pairs(run, name, words):
    size = run.sizes
    host = start_host(run, name, words)
    if host is None:
        return None
    run.say(f"== pairs: {name}, {size['pairs_idle']} pairs silent for {size['idle_seconds']} s "
            "after their acceptance")
    result = run_load(run, host, 300, ["--pairs", size["pairs_idle"], "--idle-seconds",
                                       size["idle_seconds"], "--source-addresses",
                                       SOURCE_ADDRESSES])
    stop_host(run, host)
    return result


def keep_paced(run, name, paced, latency=None):
    """A paced run of `name`: its own rows stay the first run's; the rows set against another
    keep the least of the runs (the latency plot shows the run of the least p99); a game lost in
    any run counts."""
    figures = run.of(name)
    if figures["paced_failed"] is None:
        figures.update(paced)
    else:
        figures["paced_failed"] += paced["paced_failed"]
    keep_least(figures, "round_us", paced["round_us"])
    keep_least(figures, "middle_us", paced["middle_us"])
    if keep_least(figures, "best_p99_ms", paced["p99_ms"]) and latency:
        run.latencies[name] = latency


def pairs_part(run, bot, server):
    size = run.sizes
    floor = run.program("marrowvex_load_floor")
    relays = {"floor relay": [floor, "relay", "PORT"]}
    if server:
        relays = {SERVER: [server] + SERVER_LIMITS + ["PORT"], **relays}
    if not compare_cpu(run, bot, server):
        run.failed("pairs: a host could not be measured at full speed")
    # Both relays are measured before either is judged, in turn, each started afresh: the
    # server's rows are set against the floor relay's of the same run.
    for turn in range(size["paced_runs"]):
        for name, words in relays.items():
            latency = run.work / f"latency-{slug(name)}-{turn}.csv"
            paced = paced_pairs(run, name, words, size["pairs_paced"], latency=latency)
            if paced:
                keep_paced(run, name, paced, latency)
            idle = idle_pairs(run, name, words) if turn == 0 else {}
            if idle:
                run.of(name).update(idle_failed=idle["failed"],
                                    idle_ticks=measured_count(idle["host_idle_ticks"]))
            if paced is None or idle is None:
                run.failed(f"pairs: {name} could not be measured in full")
    for name in relays:
        figures = run.of(name)
        if any(figures[count] for count in ("paced_failed", "idle_failed", "fast_failed")):
            why = "the load tool does not work" if name == "floor relay" else "see above"
            run.failed(f"pairs: the {name} lost games ({why})")


def working_server(run, server):
    """`server`, unless it is missing or a stand-in that does not serve yet (said)."""
    if server is None:
        run.notes.append("pairs: marrowvex-server not built yet")
        return None
    if run.dry:
        return server
    version = subprocess.run([server, "--version"], capture_output=True, text=True).stdout
    if not version.startswith("marrowvex-server"):
        run.notes.append(f"pairs: {server} is a stand-in that does not serve yet")
        return None
    return server


def scrape_figures(path):
    """The scrapes' lines (marrowvex_scraper's) as counts, and the slowest and the median of
    those answered, in ms."""
    lines = path.read_text().splitlines() if path.exists() else []
    times = sorted(float(line.split()[1]) * 1000 for line in lines if line.startswith("200 "))
    figures = {"scrapes": len(lines), "answered": len(times),
               "unanswered_scrapes": len(lines) - len(times),
               "over": sum(1 for ms in times if ms > SLOW_SCRAPE_MS)}
    if times:
        figures.update(slowest_scrape_ms=times[-1], median_scrape_ms=times[(len(times) - 1) // 2])
    return figures


def metrics_part(run, server):
    """At full speed, the server scraped once a second against itself without --metrics, in
    turn, the best of each; paced with the pairs held, scraped against the same server with
    --metrics on and not scraped, in turn, the lower p99 of each, and each scrape's time."""
    size = run.sizes
    run.say("== metrics: marrowvex-server with --metrics scraped once a second, and without")
    options = ["--pairs", size["pairs_fast"], "--rounds", size["pairs_fast_rounds"]]
    scraped, without = "server + metrics", "server, no metrics"
    unscraped = "server, metrics unscraped"
    worked = True
    for _ in range(size["cpu_runs"]):
        port = free_port(run)
        worked = (worked and full_speed(run, without, [server] + SERVER_LIMITS + ["PORT"], options)
                  and full_speed(run, scraped, [server] + SERVER_LIMITS +
                                 ["--metrics", f"127.0.0.1:{port}", "PORT"], options,
                                 scrape_port=port))
    scrapes = run.work / "scrapes"
    scrapes.unlink(missing_ok=True)
    for _ in range(size["paced_runs"]):
        for name in (unscraped, scraped):
            port = free_port(run)
            words = [server] + SERVER_LIMITS + ["--metrics", f"127.0.0.1:{port}", "PORT"]
            paced = paced_pairs(run, name, words, size["pairs_paced"],
                                scrape_port=port if name == scraped else None)
            if paced is None:
                worked = False
                continue
            figures = run.of(name)
            figures["paced_failed"] = (figures["paced_failed"] or 0) + paced["paced_failed"]
            worked = worked and paced["paced_failed"] == 0
            keep_least(figures, "best_p99_ms", paced["p99_ms"])
    if not run.dry:
        run.of(scraped).update(scrape_figures(scrapes))
    if not worked:
        run.failed("metrics: marrowvex-server lost games or could not be measured in full")


HAPROXY_CONFIG = """global
  maxconn {maxconn}
defaults
  mode tcp
  timeout connect 5s
  timeout client 600s
  timeout server 600s
frontend players
  bind 127.0.0.1:{front}
  default_backend marrowvex
backend marrowvex
  server a1 127.0.0.1:{server_port} send-proxy-v2
"""


def balancer_part(run, server):
    """The paced pairs through HAProxy, which tells the server each player's address in a PROXY
    header (v2), against the same pairs straight to the server."""
    pairs = run.sizes["balanced_pairs"]
    direct = paced_pairs(run, "server, direct", [server] + SERVER_LIMITS + ["PORT"], pairs)
    through = paced_through_balancer(run, server, "server via HAProxy", pairs)
    if direct is None or through is None:
        run.failed("balancer: marrowvex-server could not be measured, directly or behind HAProxy")
        return
    run.of("server, direct").update(direct)
    run.of("server via HAProxy").update(through)
    if direct["paced_failed"] or through["paced_failed"]:
        run.failed("balancer: marrowvex-server lost games, directly or behind HAProxy")


def paced_through_balancer(run, server, name, pairs):
    """The paced pairs through HAProxy into a server started with --proxy-from 127.0.0.1; their
    figures, or None."""
    size = run.sizes
    host = start_host(run, name, [server] + SERVER_LIMITS + ["--proxy-from", "127.0.0.1", "PORT"])
    if host is None:
        return None
    config = run.work / "haproxy.cfg"
    front = free_port(run)
    # Twice the players: room to spare, and still within the open-files limit at two
    # descriptors a connection.
    config.write_text(HAPROXY_CONFIG.format(maxconn=4 * pairs + 100, front=front,
                                            server_port=host.port))
    balancer = start_host(run, "HAProxy", ["haproxy", "-db", "-f", config], port=front)
    result = None
    if balancer:
        run.say(f"== balancer: {name}, {pairs} pairs through HAProxy, one pick a player every "
                f"{size['pairs_pace_ms']} ms, {size['pairs_rounds']} rounds")
        result = run_load(run, Host(name, host.process, front, host.log), 600,
                          paced_options(run, pairs))
        stop_host(run, balancer, quiet=True)
    stop_host(run, host)
    if result is None:
        return None
    return {"paced_failed": result["failed"], "p99_ms": per(result["p99_us"], 1000)}


# Process ids that a restarted server started and left to this process when it ended; ended by
# pid like every other process started here.
ADOPTED = []
PR_SET_CHILD_SUBREAPER = 36


def adopt_orphans(adopting):
    """Makes this process the parent of the processes its children leave behind (a restarted
    server's successor), so that it can end them and collect their status."""
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, int(adopting), 0, 0, 0)


def end_adopted(pid):
    """Ends `pid`, a successor this process adopted, within STOP_LIMIT; its exit status, or None
    when it had to be killed or was not there to end."""
    ADOPTED.remove(pid)
    try:
        os.kill(pid, signal.SIGTERM)
        deadline = time.monotonic() + STOP_LIMIT
        while time.monotonic() < deadline:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done == pid:
                return os.waitstatus_to_exitcode(status)
            time.sleep(0.05)
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
    except (ProcessLookupError, ChildProcessError):
        pass  # it had ended already, and its old parent collected it
    return None


def handed_over(log):
    """From an old server's log: the new process's pid and the seconds from the signal to the
    hand-over done, or (None, None)."""
    text = log.read_text(errors="replace") if log.exists() else ""
    found = re.findall(r"^restart: process (\d+) listens: .*; ([0-9.]+) s from the signal$", text,
                       re.MULTILINE)
    return (int(found[-1][0]), float(found[-1][1])) if found else (None, None)


def restart_part(run, server):
    """Paced pairs through the server, sent SIGUSR2 half-way through their rounds: the games,
    both processes' ends, the rounds' p99 around the restart against before it, and the
    hand-over's time from the old process's log."""
    size = run.sizes
    name, pairs = "server restarted", size["restart_pairs"]
    adopt_orphans(True)
    try:
        host = start_host(run, name, [server] + SERVER_LIMITS + ["PORT"])
        if host is None:
            run.failed("restart: marrowvex-server did not start")
            return
        run.say(f"== restart: {name}, {pairs} pairs, one pick a player every "
                f"{size['pairs_pace_ms']} ms, {size['pairs_rounds']} rounds, SIGUSR2 "
                f"{size['restart_after_ms']} ms into play")
        result = run_load(run, host, 600, paced_options(run, pairs) +
                          ["--restart-after-ms", size["restart_after_ms"]])
        if run.dry:
            return
        try:
            old_ended = host.process.wait(STOP_LIMIT) == 0
            STARTED.remove(host.process)
        except subprocess.TimeoutExpired:
            old_ended = False
            stop_host(run, host)
        successor, seconds = handed_over(host.log)
        new_serves = False
        if successor is not None:
            ADOPTED.append(successor)
            new_serves = is_listening(host.port) and end_adopted(successor) == 0
        run.say(f"restart: the old process {host.pid} "
                f"{'ended with its games' if old_ended else 'outlived its games'}; the new "
                f"process {successor or 'none'} "
                f"{'served on and ended well' if new_serves else 'did not serve on'}")
    finally:
        adopt_orphans(False)
    if result is None:
        run.failed("restart: the paced pairs could not be measured")
        return
    around, before = result["p99_around_restart_us"], result["p99_before_restart_us"]
    run.of(name).update(
        restart_pairs=pairs, paced_failed=result["failed"], restart_s=result["restart_s"],
        generations_wrong=int(not old_ended) + int(not new_serves),
        generations="both" if old_ended and new_serves else
        ("the new one did not serve on" if old_ended else "the old one outlived its games"),
        around=per(around, 1000), before=per(before, 1000),
        around_ratio=per(around, before) if around >= 0 else None,
        handover_ms=None if seconds is None else seconds * 1000)
    if result["failed"] or not (old_ended and new_serves):
        run.failed("restart: games were lost, or a process did not end or serve as it should")


def dropped(log):
    """A server's own count of connections closed without an answer, from its summary line."""
    text = log.read_text(errors="replace") if log.exists() else ""
    found = re.findall(r"^[a-z]* ended: .*, dropped (\d+)", text, re.MULTILINE)
    return int(found[-1]) if found else None


def flash_crowd(run, name, words):
    """Every client connects and greets at once, from many addresses; False when not all were
    served (accepted)."""
    size = run.sizes
    host = start_host(run, name, words)
    if host is None:
        return False
    clients = size["crowd_clients"]
    served = run.work / f"served-{slug(name)}.csv"
    run.say(f"== crowd: {name}, {clients} clients from {size['crowd_addresses']} addresses at "
            "once")
    result = run_load(run, host, 120, ["--clients", clients, "--crowd", "--source-addresses",
                                       size["crowd_addresses"]], served=served)
    stop_host(run, host)
    if result is None:
        return run.dry
    run.served[name] = served
    run.of(name).update(crowd_served=result["completed"],
                        crowd_unserved=clients - result["completed"],
                        crowd_failed=result["failed"], crowd_unanswered=result["unanswered"],
                        crowd_dropped=dropped(host.log), crowd_seconds=result["served_ms"] / 1000)
    return result["completed"] == clients


def crowd_part(run, bot, server):
    floor = run.program("marrowvex_load_floor")
    crowds = {}
    if bot:
        crowds[BOT] = [bot, "host", "PORT", "--games", "0"] + CROWD_LIMITS
    if server:
        crowds[SERVER] = [server] + CROWD_LIMITS + ["PORT"]
    crowds.update({"floor host": [floor, "host", "PORT"], "floor relay": [floor, "relay", "PORT"]})
    for name, words in crowds.items():
        if not flash_crowd(run, name, words):
            why = ": the load tool does not work" if name.startswith("floor") else ""
            run.failed(f"crowd: the {name} did not serve the whole crowd{why}")


# The open files each server's unit gives it, as packaged: the silent budget is half of them.
PACKAGED_FILES = {BOT: 4096, SERVER: 8192}


def silent_crowd(run, name, words, addresses, prefix):
    """Newcomers that greet at once, while `addresses` silent connections, one an address,
    are made anew whenever the server closes them; the newcomers' waits as `prefix`_ figures."""
    size = run.sizes
    files = PACKAGED_FILES[name]
    host = start_host(run, name, ["prlimit", f"--nofile={files}:{files}"] + words)
    if host is None:
        return False
    run.say(f"== silent crowd: {name}, {addresses} addresses silent, "
            f"{size['silent_newcomers']} newcomers in {size['silent_seconds']} s")
    result = run_program(run, [run.program("marrowvex_silent_crowd"), "--port", host.port,
                               "--addresses", addresses, "--newcomers",
                               size["silent_newcomers"], "--seconds", size["silent_seconds"]],
                         size["silent_seconds"] + 120)
    stop_host(run, host)
    if result is None:
        return run.dry
    run.of(name).update({f"{prefix}_unanswered": result["unanswered"],
                         f"{prefix}_answered": result["answered"],
                         f"{prefix}_median_ms": result["wait_median_ms"],
                         f"{prefix}_max_ms": result["wait_max_ms"]})
    return True


def silent_crowd_part(run, bot, server):
    hosts = {}
    if bot:
        hosts[BOT] = [bot, "host", "PORT", "--games", "0"]
    if server:
        hosts[SERVER] = [server, "PORT"]
    for name, words in hosts.items():
        if not silent_crowd(run, name, words, run.sizes["silent_addresses"], "silent"):
            run.failed(f"silent crowd: {name} could not be measured")
        elif run.of(name).get("silent_unanswered"):
            run.failed(f"silent crowd: {name} left newcomers unanswered within its budget")
        if not silent_crowd(run, name, words, run.sizes["past_budget_addresses"], "past"):
            run.failed(f"silent crowd: {name} could not be measured past its budget")


# The parts in the order they run, each with what it does.
PARTS = {
    "one game": "two marrowvex processes over 127.0.0.1 against the floor program, their memory "
                "against a bare SFML process, waiting, and start-up (marrowvex_bench)",
    "computer player": "a pick's cost in process, and the bot's memory over long games "
                       "(marrowvex_bot_bench)",
    "arena": "the bot's strategy in process against a field of opponents (marrowvex_arena)",
    "load": "many games at once against marrowvex-bot host and the load floor, each client its "
            "own connection, all in one process (marrowvex_load); the host's CPU, memory and "
            "descriptors from /proc",
    "pairs": "two clients a game through a relay that pairs them in the order they greet, each "
             "checking every pick passed on and the end; the time runs from a round's second "
             "pick leaving to the second of its answers arriving; and every host at full speed",
    "metrics": "marrowvex-server with --metrics scraped once a second, against itself without",
    "balancer": "marrowvex-server behind HAProxy, which tells it each player's address in a "
                "PROXY header, against the server reached directly",
    "restart": "marrowvex-server sent SIGUSR2 half-way through paced pairs: it restarts in "
               "place, hands its listeners over and finishes its games; the rounds whose 2nd "
               "pick left within half a second of the signal are timed apart",
    "crowd": "every client connects and greets at once, from many addresses of 127.0.0.0/8; "
             "each leaves once all are answered; served is accepted",
    "silent crowd": "silent connections, one from each of many addresses and made anew when "
                    "closed, while newcomers greet the moment they connect; from the connect to "
                    "the server's greeting (marrowvex_silent_crowd)",
}
# What a report folder holds, cleared before a run writes it anew.
REPORT_FILES = ("report.txt", "log.txt", "table.csv", "latency.csv", "cpu.csv", "syscalls.csv",
                "crowd.csv", "arena.csv", "figures.json", "index.html",
                "latency.png", "cpu.png", "crowd.png", "arena.png")


def run_parts(run, parts, bench_options):
    bot = find_program(run, BOT, "MARROWVEX_BOT")
    server = None
    if {"pairs", "metrics", "balancer", "restart", "crowd", "silent crowd"} & set(parts):
        server = working_server(run, find_program(run, SERVER, "MARROWVEX_SERVER"))
    for part in PARTS:
        if part not in parts or (part in ("metrics", "balancer", "restart") and server is None):
            run.skipped.add(part)
            continue
        run.say(f"\n=== {part}: {PARTS[part]}")
        if part == "one game":
            one_game_part(run, bench_options)
        elif part == "computer player":
            computer_player_part(run)
        elif part == "arena":
            arena_part(run)
        elif part == "load":
            load_part(run, bot)
        elif part == "pairs":
            pairs_part(run, bot, server)
        elif part == "crowd":
            crowd_part(run, bot, server)
        elif part == "silent crowd":
            silent_crowd_part(run, bot, server)
        elif part == "restart" and takes_option(run, server, "--drain"):
            restart_part(run, server)
        elif part == "restart":
            run.skipped.add(part)
            run.notes.append("restart: marrowvex-server does not restart in place (--drain) yet")
        elif part == "metrics" and takes_option(run, server, "--metrics"):
            metrics_part(run, server)
        elif part == "metrics":
            run.skipped.add(part)
            run.notes.append("metrics: marrowvex-server serves no metrics (--metrics) yet")
        elif shutil.which("haproxy") is None and not run.dry:
            run.skipped.add(part)
            run.notes.append("balancer: HAProxy is not installed")
        elif takes_option(run, server, "--proxy-from"):
            balancer_part(run, server)
        else:
            run.skipped.add(part)
            run.notes.append("balancer: marrowvex-server takes no PROXY header (--proxy-from) "
                             "yet")


# --- The report folder: the table, the data as CSV, the plots drawn from it, one HTML page

def cpu_table(run):
    """The full-speed runs and the system calls, as the report prints them after the hosts'
    block."""
    lines = [f"   full speed, host CPU per message (scheduler), best of {run.sizes['cpu_runs']}"]
    for name in FULL_SPEED + ("server, no metrics", "server + metrics"):
        each = [formatted(entry["ns_per_message"], ".0f") or "n/a" for entry in run.runs
                if entry["program"] == name]
        if each:
            best = formatted(run.figures[name]["cpu_ns"], ".0f") or "n/a"
            lines.append(f"   {name:<26} {best:>8} ns   (runs: {' '.join(each)})")
    lines += ["   system calls per message at full speed (perf on the host's process; read counts",
              "   readv, write writev, epoll_wait epoll_pwait; all is every system call)",
              f"   {'per message':<16}" + "".join(f"{column:>11}" for column in SYSCALL_COLUMNS)]
    for name in FULL_SPEED:
        if name in run.calls:
            lines.append(f"   {name:<16}" + "".join(
                f"{formatted(run.calls[name].get(column), '.2f') or 'n/a':>11}"
                for column in SYSCALL_COLUMNS))
    return lines


def write_csv(path, header, rows):
    with open(path, "w", newline="") as output:
        writer = csv.writer(output)
        writer.writerow(header)
        writer.writerows(rows)


def read_csv(path):
    if path is None or not Path(path).exists():
        return []
    with open(path, newline="") as data:
        return list(csv.DictReader(data))


def write_data(run, lines):
    """The CSV files: the table, and beside each plot the data it draws."""
    folder = run.report
    write_csv(folder / "table.csv", ["block", "row", "measured", "target", "compared", "verdict"],
              [[line.block, line.label.strip(), line.measured, line.target, line.compared,
                line.verdict] for line in lines])
    write_csv(folder / "latency.csv", ["subject", "micros", "count"],
              [[subject, row["micros"], row["count"]] for subject, path in run.latencies.items()
               for row in read_csv(path)])
    write_csv(folder / "cpu.csv", ["program", "run", "ns_per_message", "best"],
              [[entry["program"], entry["run"], formatted(entry["ns_per_message"], ".0f") or "",
                formatted(run.figures[entry["program"]]["cpu_ns"], ".0f") or ""]
               for entry in run.runs])
    write_csv(folder / "syscalls.csv", ["program"] + list(SYSCALL_COLUMNS),
              [[name] + [run.calls[name].get(column, "") for column in SYSCALL_COLUMNS]
               for name in run.calls])
    write_csv(folder / "crowd.csv", ["subject", "seconds", "served"],
              [[subject, row["seconds"], row["served"]] for subject, path in run.served.items()
               for row in read_csv(path)])
    write_csv(folder / "arena.csv", ["opponent", "mean", "worst", "best"],
              [[row["opponent"], row["mean"], row["worst"], row["best"]]
               for row in read_csv(run.work / "arena.csv")])


# What each plot sets side by side: a program and the floor it is judged against.
LATENCY_PAIRS = ((BOT, "load floor", "from a pick to the host's"),
                 (SERVER, "floor relay", "from a round's 2nd pick to both answers"))
CPU_PAIRS = ((BOT, "floor host"), (SERVER, "floor relay"),
             ("server + metrics", "server, no metrics"))
CROWD_LINES = (BOT, SERVER, "floor host", "floor relay")
PLOTS = (("latency.png", "The paced rounds' times, a CDF on a log axis, each server against "
          "its floor (in the pairs, the run of the least p99)"),
         ("cpu.png", "Host CPU per message at full speed, the best run as a bar, each run as a "
          "dot, against the floors"),
         ("crowd.png", "The flash crowd: clients served over time, each server and floor"),
         ("arena.png", "The strategy's score against each opponent of the arena"))


def by_key(rows, key):
    grouped = {}
    for row in rows:
        grouped.setdefault(row[key], []).append(row)
    return grouped


def plot_latency(pyplot, ticker, folder):
    latency = by_key(read_csv(folder / "latency.csv"), "subject")
    figure, axes = pyplot.subplots(1, 2, figsize=(11, 4.2), sharey=True)
    for axis, (program, floor, what) in zip(axes, LATENCY_PAIRS):
        for subject, style in ((program, "-"), (floor, "--")):
            rows = latency.get(subject, [])
            total = sum(int(row["count"]) for row in rows)
            if total == 0:
                continue
            # A time under a microsecond reads 0, which a log axis cannot show: 1 us.
            times = [max(int(row["micros"]), 1) / 1000 for row in rows]
            shares = [seen / total for seen in itertools.accumulate(int(row["count"])
                                                                    for row in rows)]
            axis.step(times, shares, style, where="post", label=f"{subject} ({total} rounds)")
        axis.axhline(0.99, color="grey", linewidth=0.6, linestyle=":")
        axis.set_xscale("log")
        axis.xaxis.set_major_locator(ticker.LogLocator(subs=(1, 2, 5)))
        axis.xaxis.set_major_formatter(ticker.FormatStrFormatter("%g"))
        axis.set_xlabel(f"ms {what}")
        axis.set_title(f"{program} against the {floor}")
        axis.grid(True, which="both", linewidth=0.3)
        if axis.get_legend_handles_labels()[0]:
            axis.legend(loc="lower right", fontsize="small")
        else:
            axis.text(0.5, 0.5, "not measured", ha="center", transform=axis.transAxes)
    axes[0].set_ylabel("share of the rounds at most this long")
    return figure


def plot_cpu(pyplot, ticker, folder):
    runs = by_key(read_csv(folder / "cpu.csv"), "program")
    figure, axis = pyplot.subplots(figsize=(9, 4.5))
    ticks, at = [], 0.0
    for program, floor in CPU_PAIRS:
        for subject, colour in ((program, "tab:blue"), (floor, "tab:grey")):
            rows = runs.get(subject, [])
            best = next((float(row["best"]) / 1000 for row in rows if row["best"]), 0)
            each = [float(row["ns_per_message"]) / 1000 for row in rows if row["ns_per_message"]]
            axis.bar(at, best, color=colour, width=0.8)
            axis.plot([at] * len(each), each, "k.", markersize=5)
            ticks.append((at, subject))
            at += 1
        at += 0.6
    axis.set_xticks([x for x, _ in ticks], [name for _, name in ticks], rotation=20, ha="right",
                    fontsize="small")
    axis.set_ylabel("us of host CPU per message")
    axis.grid(True, axis="y", linewidth=0.3)
    return figure


def plot_crowd(pyplot, ticker, folder):
    crowd = by_key(read_csv(folder / "crowd.csv"), "subject")
    figure, axis = pyplot.subplots(figsize=(9, 4.2))
    for subject in CROWD_LINES:
        rows = crowd.get(subject, [])
        if rows:
            axis.step([0.0] + [float(row["seconds"]) for row in rows],
                      [0] + [int(row["served"]) for row in rows], where="post",
                      linestyle="--" if subject.startswith("floor") else "-", label=subject)
    axis.set_xlabel("seconds from the first connect")
    axis.set_ylabel("clients served (accepted)")
    axis.grid(True, linewidth=0.3)
    if axis.get_legend_handles_labels()[0]:
        axis.legend(loc="best")
    return figure


def plot_arena(pyplot, ticker, folder):
    rows = read_csv(folder / "arena.csv")
    figure, axis = pyplot.subplots(figsize=(9, 0.25 * len(rows) + 1.5))
    means = [float(row["mean"]) for row in rows]
    spread = [[mean - float(row["worst"]) for mean, row in zip(means, rows)],
              [float(row["best"]) - mean for mean, row in zip(means, rows)]]
    axis.barh(range(len(rows)), means, xerr=spread if rows else None, color="tab:green",
              error_kw={"elinewidth": 0.8, "capsize": 2})
    axis.set_yticks(range(len(rows)), [row["opponent"] for row in rows], fontsize="small")
    axis.invert_yaxis()
    axis.axvline(0, color="black", linewidth=0.6)
    axis.set_xlabel("the bot's wins minus losses per 1 000 rounds (bar: mean; line: worst to best)")
    axis.grid(True, axis="x", linewidth=0.3)
    return figure


def draw_plots(folder, quick):
    """Draws every plot of PLOTS from the CSV files in `folder`, into it."""
    import matplotlib
    matplotlib.use("Agg")
    from matplotlib import pyplot, ticker
    for (name, caption), draw in zip(PLOTS, (plot_latency, plot_cpu, plot_crowd, plot_arena)):
        figure = draw(pyplot, ticker, folder)
        figure.suptitle(caption.split(",")[0] + (" (quick run: small numbers)" if quick else ""),
                        fontsize="medium")
        figure.tight_layout()
        figure.savefig(folder / name, dpi=100)
        pyplot.close(figure)


PAGE = """<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>marrowvex benchmark</title>
<style>
body {{ font-family: sans-serif; margin: 2em; max-width: 80em; }}
table {{ border-collapse: collapse; }}
td, th {{ padding: 0.1em 0.6em; text-align: left; vertical-align: top; }}
td.measured {{ text-align: right; font-family: monospace; white-space: nowrap; }}
th.block {{ padding-top: 1em; border-bottom: 1px solid #888; }}
.MISSED {{ color: #b00; font-weight: bold; }} .met {{ color: #070; }}
figure {{ display: inline-block; margin: 1em 1em 0 0; }} pre {{ font-size: small; }}
</style></head><body>
<h1>marrowvex benchmark</h1>
<p>{heading}</p>
<table>
{rows}
</table>
<pre>{after}</pre>
{plots}
<p>The data: {data}; the whole output: <a href="log.txt">log.txt</a>.</p>
</body></html>
"""


def write_html(folder, heading, lines, after):
    rows, block = [], None
    for line in lines:
        if line.block != block:
            block = line.block
            rows.append(f'<tr><th class="block" colspan="5">{html.escape(block)}</th></tr>\n'
                        "<tr><th>row</th><th>measured</th><th>target</th><th>compared</th>"
                        "<th>verdict</th></tr>")
        cells = (("row", line.label.strip()), ("measured", line.measured),
                 ("target", line.target), ("compared", line.compared),
                 (line.verdict.strip("()"), line.verdict))
        rows.append("<tr>" + "".join(f'<td class="{kind}">{html.escape(text)}</td>'
                                     for kind, text in cells) + "</tr>")
    plots = "\n".join(f'<figure><img src="{name}" alt="{html.escape(caption)}"><figcaption>'
                      f"{html.escape(caption)}</figcaption></figure>" for name, caption in PLOTS
                      if (folder / name).exists())
    data = ", ".join(f'<a href="{name}">{name}</a>' for name in REPORT_FILES
                     if name.endswith((".csv", ".json")))
    (folder / "index.html").write_text(PAGE.format(
        heading=html.escape(heading), rows="\n".join(rows), after=html.escape("\n".join(after)),
        plots=plots, data=data))


def write_report(run, heading):
    """Prints the report and writes its folder."""
    lines = judged_lines(run.figures, run.sizes, run.quick, run.skipped, every=run.dry)
    after = {} if "pairs" in run.skipped else {CPU_EXTRA_BLOCK: cpu_table(run)}
    notes = run.notes + [f"Left out: {part}" for part in PARTS if part in run.skipped]
    text = [heading] + report_lines(lines, after, notes, run.problems)
    run.say("\n".join(text))
    (run.report / "report.txt").write_text("\n".join(text) + "\n")
    write_data(run, lines)
    (run.report / "figures.json").write_text(json.dumps(
        {"heading": heading, "quick": run.quick, "sizes": run.sizes, "figures": run.figures,
         "system_calls": run.calls, "full_speed_runs": run.runs, "notes": notes,
         "problems": run.problems}, indent=1, sort_keys=True) + "\n")
    try:
        draw_plots(run.report, run.quick)
    except Exception as error:  # the rest of the report still says what was measured
        run.say(f"plots: could not be drawn: {error!r}")
        run.failed("the plots could not be drawn")
    write_html(run.report, heading, lines, after.get(CPU_EXTRA_BLOCK, []))
    run.say(f"\nReport: {run.report / 'index.html'}")


def heading_of(quick, dry):
    load = os.getloadavg()
    kind = "dry run: nothing was measured" if dry else ("quick run" if quick else "full run")
    return (f"marrowvex benchmark, {kind}, {datetime.datetime.now():%Y-%m-%d %H:%M}: "
            f"{os.cpu_count()} cores, load average {load[0]:.2f} {load[1]:.2f} {load[2]:.2f} at "
            "the start")


def parse_arguments(argv):
    parser = argparse.ArgumentParser(
        prog="scripts/bench.sh", description="Runs the benchmark and writes its report folder.")
    parser.add_argument("--quick", action="store_true",
                        help="every part with small numbers; status 1 when a part does not work")
    parser.add_argument("--dry-run", action="store_true",
                        help="run nothing: show the commands, write the folder without figures")
    parser.add_argument("--only", metavar="PART,...", help="only these parts: " + ", ".join(PARTS))
    parser.add_argument("--rounds", metavar="N,N,...", help="marrowvex_bench's round counts")
    parser.add_argument("--marrowvex", metavar="PATH", help="the marrowvex for marrowvex_bench")
    parser.add_argument("--build", default="build", help="the build folder (build)")
    parser.add_argument("--report", help="the report folder (BUILD/bench-report)")
    arguments = parser.parse_args(argv)
    parts = PARTS
    if arguments.only:
        parts = tuple(part.strip() for part in arguments.only.split(","))
        unknown = [part for part in parts if part not in PARTS]
        if unknown:
            parser.error(f"no part {', '.join(unknown)}; the parts: {', '.join(PARTS)}")
    return arguments, parts


def main(argv):
    arguments, parts = parse_arguments(argv)
    build = (ROOT / arguments.build).resolve()
    report = Path(arguments.report or build / "bench-report").resolve()
    report.mkdir(parents=True, exist_ok=True)
    for name in REPORT_FILES:
        (report / name).unlink(missing_ok=True)
    bench_options = []
    if arguments.rounds:
        bench_options += ["--rounds", arguments.rounds]
    if arguments.marrowvex:
        bench_options += ["--marrowvex", arguments.marrowvex]
    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, exit_on_signal)
    sizes = {name: pair[1 if arguments.quick else 0] for name, pair in SIZES.items()}
    heading = heading_of(arguments.quick, arguments.dry_run)
    with tempfile.TemporaryDirectory(prefix="marrowvex-bench.") as work, \
            open(report / "log.txt", "w") as log:
        run = Run(arguments.quick, arguments.dry_run, build, report, Path(work), sizes, log)
        if shutil.which("taskset") and (os.cpu_count() or 1) >= 2:
            # At full speed a host's CPU per message depends on whether it shares the load tool's
            # CPU, so those runs pin both and every host is measured in the same placement. Paced
            # runs are not pinned: pinned, the rounds' p99 rose several times.
            run.pinned = (("taskset", "-c", "0"), ("taskset", "-c", "1"))
        run.say(heading)
        try:
            run_parts(run, parts, bench_options)
        finally:
            end_started()
        write_report(run, heading)
        return 1 if arguments.quick and run.problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
