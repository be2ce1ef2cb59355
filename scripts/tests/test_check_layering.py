#!/usr/bin/env python3
"""Runs check_layering.py on the fixture projects in layering/: each is configured
into a temporary build folder (no build), then checked."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
SCRIPT = HERE.parent / "check_layering.py"
CMAKE = os.environ.get("CMAKE", "cmake")
FIXTURES = ["good", "bad_include", "unprefixed", "relative", "cycle"]

# Every line the check prints for a fixture with faults, in order.
EXPECTED = {
    "bad_include": [
        'gw/mid/src/mid.cpp:2: <boost/config.hpp> belongs to Boost, which gw_mid does not link',
        'gw/top/src/top.cpp:2: "low/low.h" belongs to gw_low, which gw_top does not link',
    ],
    "unprefixed": [
        'gw/low/include/low/low.h:2: "types.h" is a public header of gw_low included without'
        ' its prefix (write "low/types.h"; included by gw_low)',
        'gw/mid/src/mid.cpp:1: "low.h" is a public header of gw_low included without its prefix'
        ' (write "low/low.h"; included by gw_mid)',
    ],
    "relative": [
        'gw/mid/src/mid.cpp:2: "../../low/src/low_internal.h" reaches by a relative path into'
        ' the folder of gw_low (from gw_mid); include its public headers with their prefix',
        'gw/mid/tests/mid_test.cpp:2: "../../low/tests/low_test_util.h" reaches by a relative'
        ' path into the folder of gw_low (from gw_mid_tests); include its public headers with'
        ' their prefix',
        'fuzz/fuzz_low.cpp:2: "../gw/mid/tests/mid_test_util.h" reaches by a relative path into'
        ' the tests of gw_mid, which fuzz_low does not link',
    ],
    "cycle": ["cycle in the target graph: gw_ping -> gw_pong -> gw_ping"],
}


class LayeringCheck(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = Path(tempfile.mkdtemp(prefix="layering-"))
        for name in FIXTURES:
            subprocess.run([CMAKE, "-S", HERE / "layering" / name, "-B", cls.tmp / name,
                            "-G", "Ninja"], check=True, capture_output=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def check(self, name, *args):
        return subprocess.run([sys.executable, SCRIPT, "--cmake", CMAKE, "--source-root",
                               HERE / "layering" / name, *args], capture_output=True, text=True)

    def test_good_fixture_passes_with_its_docs(self):
        run = self.check("good", self.tmp / "good", "--check-docs")
        self.assertEqual((run.returncode, run.stdout), (0, ""), run.stderr)

    def test_graph_read_from_dot_file(self):
        for name, status in (("good", 0), ("cycle", 1)):
            dot = self.tmp / f"{name}.dot"
            subprocess.run([CMAKE, f"--graphviz={dot}", self.tmp / name], check=True,
                           capture_output=True)
            self.assertEqual(self.check(name, "--dot", dot).returncode, status, name)

    def test_each_fault_is_reported(self):
        for name, lines in EXPECTED.items():
            with self.subTest(fixture=name):
                run = self.check(name, self.tmp / name)
                self.assertEqual(run.returncode, 1)
                self.assertEqual(run.stdout.splitlines(), lines)

    def test_docs_block_follows_the_build(self):
        docs = self.tmp / "architecture.md"
        good = (HERE / "layering" / "good" / "docs" / "architecture.md").read_text()
        docs.write_text(good.replace("    gw_mid_level --> gw_low\n", ""))
        run = self.check("good", self.tmp / "good", "--check-docs", "--docs", docs)
        self.assertEqual(run.returncode, 1)
        self.assertIn("the graph block differs from the build", run.stdout)
        self.assertIn("+    gw_mid_level --> gw_low", run.stdout)

        run = self.check("good", self.tmp / "good", "--write-docs", "--docs", docs)
        self.assertEqual(run.returncode, 0, run.stdout)
        self.assertEqual(docs.read_text(), good)

        docs.write_text("# no markers\n")
        run = self.check("good", self.tmp / "good", "--check-docs", "--docs", docs)
        self.assertEqual(run.returncode, 1)
        self.assertIn("no <!-- graph:begin --> ... <!-- graph:end --> block", run.stdout)


if __name__ == "__main__":
    unittest.main()
