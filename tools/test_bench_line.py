#!/usr/bin/env python3
"""tools/bench_line.py's reading of ping: replies in order, lost ones counted from the summary or
the sequence numbers, and the round trip's figures computed from them.

Usage: tools/test_bench_line.py   (run by CTest as native.bench_line_ping)
"""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_line  # noqa: E402

# iputils ping as it prints a run across the line, with the third reply lost.
OUTPUT = """PING 198.18.0.2 (198.18.0.2) 56(84) bytes of data.
64 bytes from 198.18.0.2: icmp_seq=1 ttl=64 time=39.4 ms
64 bytes from 198.18.0.2: icmp_seq=2 ttl=64 time=42.1 ms
64 bytes from 198.18.0.2: icmp_seq=4 ttl=64 time=37.9 ms
64 bytes from 198.18.0.2: icmp_seq=5 ttl=64 time=121 ms

--- 198.18.0.2 ping statistics ---
6 packets transmitted, 4 received, 33.3333% packet loss, time 1004ms
rtt min/avg/max/mdev = 37.900/60.100/121.000/35.100 ms
"""


class PingTest(unittest.TestCase):
    def test_replies_in_order_and_the_summary_count(self):
        self.assertEqual(bench_line.parse_ping(OUTPUT), (6, [39.4, 42.1, 37.9, 121.0]))

    def test_without_summary_the_highest_sequence_number_counts(self):
        # A ping ended by a signal before it printed its summary.
        cut = OUTPUT.split("\n\n")[0]
        self.assertEqual(bench_line.parse_ping(cut)[0], 5)

    def test_figures(self):
        stats = bench_line.ping_stats(6, [39.4, 42.1, 37.9, 121.0])
        self.assertEqual((stats["received"], stats["loss_percent"]), (4, 33.3))
        self.assertEqual((stats["min_ms"], stats["max_ms"]), (37.9, 121.0))
        self.assertAlmostEqual(stats["median_ms"], 40.75)
        # |42.1 - 39.4|, |37.9 - 42.1|, |121 - 37.9|: the mean step between consecutive replies.
        self.assertAlmostEqual(stats["jitter_ms"], round((2.7 + 4.2 + 83.1) / 3, 2))

    def test_no_reply_has_no_round_trip(self):
        stats = bench_line.ping_stats(3, [])
        self.assertEqual(stats["loss_percent"], 100.0)
        self.assertNotIn("median_ms", stats)


if __name__ == "__main__":
    unittest.main()
