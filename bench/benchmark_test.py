"""Tests of the benchmark's driver: how a row is judged and printed, what it reads from perf, the
load tool and the scraper, and a whole dry run's report folder with the full run's numbers."""

import contextlib
import csv
import io
import os
import sys
import tempfile
import unittest
from pathlib import Path
from unittest import mock

sys.path.insert(0, str(Path(__file__).resolve().parent))
import benchmark  # noqa: E402
from benchmark import Figures, Row  # noqa: E402

FULL_SIZES = {name: pair[0] for name, pair in benchmark.SIZES.items()}


def figures_of(**subjects):
    return {name: Figures(values) for name, values in subjects.items()}


class JudgeTest(unittest.TestCase):
    def test_a_row_reads_as_it_is_judged(self):
        ratio = Row("r", "cpu_ns", target=("<=", 1.1), floor="floor")
        within = Row("w", "net", form="+.0f", target=("+-", "bound"))
        difference = Row("d", "calls", target=("<=", 0.05), floor="floor", by="difference")
        counted = Row("c", "failed", form=".0f", target=("==", 0), failed="lost")
        cases = [
            # row, own figures, floor's figures, quick, judged value, verdict
            ("rounded to the shown 1.10, on the target", ratio, {"cpu_ns": 1104}, {"cpu_ns": 1000},
             False, 1.10, "met"),
            ("shown 1.11, over it", ratio, {"cpu_ns": 1106}, {"cpu_ns": 1000}, False, 1.11,
             "MISSED"),
            ("the floor not measured", ratio, {"cpu_ns": 1000}, {}, False, None, "n/a"),
            ("a floor of nothing", ratio, {"cpu_ns": 1000}, {"cpu_ns": 0}, False, None, "n/a"),
            ("too few to judge in a quick run", ratio, {"cpu_ns": 5000}, {"cpu_ns": 1000}, True,
             5.0, "(quick)"),
            ("within a bound the subject measured", within, {"net": -134, "bound": 244.9}, {},
             False, -134, "met"),
            ("past it on the other side", within, {"net": -250, "bound": 244.9}, {}, False,
             -250, "MISSED"),
            ("a margin over the floor", difference, {"calls": 1.83}, {"calls": 1.0}, False, 0.83,
             "MISSED"),
            ("games lost on the way fail a met figure", counted, {"failed": 0, "lost": 2}, {},
             False, 0, "MISSED"),
        ]
        for name, row, own, floor, quick, value, verdict in cases:
            with self.subTest(name):
                figures = figures_of(subject=own, floor=floor)
                judged = benchmark.measure(row, figures, "subject")[0]
                self.assertEqual(value, judged)
                self.assertEqual(verdict, benchmark.judge(row, judged, figures["subject"], quick))

    def test_counts_that_hold_at_any_size_are_judged_in_quick_runs_too(self):
        crowd = Row("all served", "unserved", form=".0f", target=("==", 0), quick=True)
        figures = Figures(unserved=3)
        self.assertEqual("MISSED", benchmark.judge(crowd, 3.0, figures, quick=True))
        self.assertEqual("", benchmark.judge(Row("shown only", "x"), 3.0, figures, quick=False))


class LinesTest(unittest.TestCase):
    def test_labels_take_the_sizes_and_the_figures_and_say_what_was_not_measured(self):
        figures = figures_of(**{
            "marrowvex-server": {"best_p99_ms": 0.5, "receive_calls": 1.0, "paced_games": 9000,
                                 "pace_ms": 1000, "rounds_played": 60},
            "floor relay": {"best_p99_ms": 0.4, "receive_calls": 1.0},
            "marrowvex": {"rounds_first": 1000, "rounds_last": 100000, "peak_growth_kib": 4}})
        lines = {line.label: line for line in
                 benchmark.judged_lines(figures, FULL_SIZES, quick=False)}
        p99 = lines["  paced p99, best of 3, <= 1.5 x floor's (0.500 vs 0.400 ms)"]
        self.assertEqual(("1.25", "met", "<= 1.5", "ratio to floor relay's, best of 3"),
                         (p99.measured, p99.verdict, p99.target, p99.compared))
        self.assertEqual("n/a", lines["9000 pairs, a pick every 1000 ms, 60 rounds: 0 failed"]
                         .measured)
        self.assertIn("100 pairs at full speed: CPU/message <= 1.1 x bot's (n/a failed)", lines)
        self.assertEqual("+4 KiB", lines["host peak RSS same at 1 000 and 100 000 rounds "
                                         "(+-32 KiB)"].measured)
        self.assertEqual("1.00 vs 1.00",
                         lines["  receive calls/message <= floor relay's + 0.05"].measured)

    def test_a_part_left_out_and_a_subject_never_measured_print_no_block(self):
        figures = figures_of(**{"marrowvex-bot": {"crowd_unserved": 0, "crowd_served": 300},
                                "floor host": {}})
        blocks = {line.block for line in benchmark.judged_lines(
            figures, FULL_SIZES, quick=True,
            skipped={"load", "pairs", "computer player", "silent crowd"})}
        self.assertEqual({"Crowd targets: marrowvex-bot"}, blocks)

    def test_an_extra_table_follows_its_block_and_notes_and_problems_close_the_page(self):
        lines = [benchmark.Line("A", "a1", "1", "", "", "met"),
                 benchmark.Line("B", "b1", "2", "", "", "")]
        text = "\n".join(benchmark.report_lines(
            lines, {"A": ["after A"], "gone": ["at the end"]}, ["a note"], ["a problem"]))
        places = [text.index(part) for part in ("a1", "after A", "\nB ", "b1", "at the end",
                                                "a note", "Did not work:\n  a problem")]
        self.assertEqual(sorted(places), places)


class ReadingTest(unittest.TestCase):
    def test_perf_counts_become_calls_per_message_by_kind(self):
        perf = "\n".join([
            "# started on Thu",
            "",
            "3000,,syscalls:sys_enter_recvfrom,100.00,,",
            "500,,syscalls:sys_enter_read,100.00,,",
            "250,,syscalls:sys_enter_readv,100.00,,",
            "<not counted>,,syscalls:sys_enter_sendto,0.00,,",
            "9000,,raw_syscalls:sys_enter,100.00,,",
        ])
        self.assertEqual({"recvfrom": 1.5, "read": 0.38, "sendto": 0.0, "all": 4.5},
                         benchmark.calls_per_message(perf, 2000))
        self.assertEqual({}, benchmark.calls_per_message(perf, 0))
        self.assertEqual({}, benchmark.calls_per_message("", 2000))

    def test_a_result_line_gives_numbers_and_the_last_one_counts(self):
        text = "Load: ...\nresult: completed=1\n  games failed 0\nresult: completed=50 p99_us=-1 " \
               "served_ms=203.5 host_run_ns=71167564\n"
        self.assertEqual({"completed": 50, "p99_us": -1, "served_ms": 203.5,
                          "host_run_ns": 71167564}, benchmark.parse_result(text))
        self.assertIsNone(benchmark.parse_result("marrowvex_load: --port is required\n"))

    def test_unmeasured_figures_stay_unmeasured_and_the_least_run_is_kept(self):
        self.assertIsNone(benchmark.per(-1, 10))
        self.assertIsNone(benchmark.per(100, 0))
        self.assertEqual(0.25, benchmark.per(250000, 1000, 1e-3))
        figures = Figures()
        kept = [benchmark.keep_least(figures, "p99", value) for value in (0.5, None, 0.7, 0.3)]
        self.assertEqual([True, False, False, True], kept)
        self.assertEqual(0.3, figures["p99"])

    def test_scrapes_give_the_slowest_the_median_and_those_unanswered(self):
        with tempfile.TemporaryDirectory() as folder:
            path = Path(folder) / "scrapes"
            path.write_text("200 0.002\nfailed\n200 0.0125\n200 0.001\n503 0.004\n")
            figures = benchmark.scrape_figures(path)
            self.assertEqual({"scrapes": 5, "answered": 3, "unanswered_scrapes": 2, "over": 1,
                              "slowest_scrape_ms": 12.5, "median_scrape_ms": 2.0},
                             figures)
            self.assertEqual({"scrapes": 0, "answered": 0, "unanswered_scrapes": 0, "over": 0},
                             benchmark.scrape_figures(Path(folder) / "none"))


class ReportFolderTest(unittest.TestCase):
    def test_a_dry_run_shows_the_full_run_and_writes_the_whole_folder(self):
        with tempfile.TemporaryDirectory() as folder:
            output = io.StringIO()
            # The servers as the environment names them: a dry run never starts them.
            servers = {"MARROWVEX_BOT": "/bot", "MARROWVEX_SERVER": "/server"}
            with contextlib.redirect_stdout(output), mock.patch.dict(os.environ, servers):
                status = benchmark.main(["--dry-run", "--build", folder, "--report", folder])
            self.assertEqual(0, status)
            shown = output.getvalue()
            for command in ("marrowvex_load --port PORT --host-pid 0 --deadline-seconds 600 "
                            "--pairs 9000 --rounds 60 --pace-ms 1000 --source-addresses 16",
                            "--clients 5000 --crowd --source-addresses 500",
                            "would start: /server --max-games 9000 --max-per-address 18000 "
                            "--metrics 127.0.0.1:PORT PORT",
                            "haproxy -db -f"):
                self.assertIn(command, shown)
            report = (Path(folder) / "report.txt").read_text()
            for block in benchmark.TABLE:
                for subject in block.subjects:
                    self.assertIn(block.title.format(subject=subject), report)
            page = (Path(folder) / "index.html").read_text()
            for name, _ in benchmark.PLOTS:
                self.assertGreater((Path(folder) / name).stat().st_size, 1000, name)
                self.assertIn(f'src="{name}"', page)
            with open(Path(folder) / "table.csv", newline="") as table:
                rows = list(csv.DictReader(table))
            self.assertEqual(sum(len(block.rows) * len(block.subjects)
                                 for block in benchmark.TABLE), len(rows))

    def test_the_plots_draw_what_the_parts_measured(self):
        with tempfile.TemporaryDirectory() as folder:
            data = Path(folder)
            benchmark.write_csv(data / "latency.csv", ["subject", "micros", "count"],
                                [["marrowvex-server", 0, 3], ["marrowvex-server", 250, 90],
                                 ["marrowvex-server", 91000, 7], ["floor relay", 200, 100]])
            benchmark.write_csv(data / "cpu.csv", ["program", "run", "ns_per_message", "best"],
                                [["floor relay", 1, 8000, 7500], ["floor relay", 2, 7500, 7500],
                                 ["marrowvex-server", 1, "", ""]])
            benchmark.write_csv(data / "crowd.csv", ["subject", "seconds", "served"],
                                [["floor host", 0.01, 1], ["floor host", 0.2, 2]])
            benchmark.write_csv(data / "arena.csv", ["opponent", "mean", "worst", "best"],
                                [["always Zombies", 996.5, 996, 997],
                                 ["uniform random", -18.0, -40, 4]])
            benchmark.draw_plots(data, quick=False)
            for name, _ in benchmark.PLOTS:
                self.assertTrue((data / name).read_bytes().startswith(b"\x89PNG"), name)

    def test_a_part_that_does_not_exist_is_refused(self):
        with contextlib.redirect_stderr(io.StringIO()) as error:
            with self.assertRaises(SystemExit) as stop:
                benchmark.parse_arguments(["--only", "pairs,lunch"])
        self.assertEqual(2, stop.exception.code)
        self.assertIn("lunch", error.getvalue())


if __name__ == "__main__":
    unittest.main()
