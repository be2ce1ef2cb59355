#!/usr/bin/env python3
"""The readers of compare_revisions.py: the benchmark's median row, a thread's
CPU ticks and the service's -prof rows, on small samples of each."""
import importlib.util
import unittest
from pathlib import Path

spec = importlib.util.spec_from_file_location(
    "compare_revisions", Path(__file__).resolve().parent.parent / "compare_revisions.py")
cr = importlib.util.module_from_spec(spec)
spec.loader.exec_module(cr)


class BenchMedian(unittest.TestCase):
    def test_median_row_of_the_named_benchmark_in_ms(self):
        row = {"run_name": cr.BENCH + "/iterations:300/repeats:3/manual_time", "time_unit": "us", "allocs": 92.5, "out_bytes": 164361, "items": 7}
        doc = {"benchmarks": [
            dict(row, run_type="iteration", real_time=900.0),
            dict(row, aggregate_name="mean", real_time=1100.0),
            {"run_name": "BM_ServedEpoch/35/10/0/iterations:300", "aggregate_name": "median", "time_unit": "ms",
             "real_time": 5.0},
            {"run_name": cr.BENCH + "0", "aggregate_name": "median", "time_unit": "ms", "real_time": 7.0},
            dict(row, aggregate_name="median", real_time=1010.0),
        ]}
        ms, counters = cr.bench_median(doc)
        self.assertAlmostEqual(ms, 1.010)
        self.assertEqual(counters, {"allocs": 92.5, "out_bytes": 164361})

    def test_no_median_row_is_an_error(self):
        with self.assertRaises(ValueError):
            cr.bench_median({"benchmarks": [{"run_name": cr.BENCH, "real_time": 1.0}]})


class Readers(unittest.TestCase):
    def test_thread_ticks_after_a_name_with_parentheses(self):
        line = "4242 (a) b (c)) S 1 2 3 4 5 6 7 8 9 10 1234 56 0 0 20 0 9 0\n"
        self.assertEqual(cr.proc_stat_ticks(line), 1290)

    def test_prof_rows_per_call_without_the_largest(self):
        lines = [
            "KXMVOGen2UseSt                              235      123.462      0.525     40.334      125.111     41.245",
            "ThreadFuncDoConv                            240      285.818      1.191     46.783      287.310     47.755",
            "ThreadFuncDoConv:ConvToRtcmMsmEpoch         235        8.273      0.035      0.873        8.779      0.875",
            "KXMVOUseSt2Obs                                1        3.000      3.000      3.000        3.000      3.000",
            "ThreadFuncDoRtcmOut                         235       30.226      0.129      0.304       34.539      0.784",
            "scope calls total mean max wall wallmax",
        ]
        rows = cr.prof_per_call(lines)
        self.assertEqual(set(rows), {"KXMVOGen2UseSt", "ThreadFuncDoConv", "KXMVOUseSt2Obs"})
        self.assertAlmostEqual(rows["ThreadFuncDoConv"], (285.818 - 46.783) / 239)
        self.assertAlmostEqual(rows["KXMVOGen2UseSt"], (123.462 - 40.334) / 234)
        self.assertEqual(rows["KXMVOUseSt2Obs"], 0.0)


if __name__ == "__main__":
    unittest.main()
